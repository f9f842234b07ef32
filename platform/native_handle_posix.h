// A TNativeHandle as the descriptor it is on Linux; for the *_posix.cpp
// files only.
#pragma once

#include "platform/native_handle.h"

namespace platform {

inline int Descriptor(TNativeHandle Handle) { return static_cast<int>(Handle); }

// -1, a failed open, is None.
inline TNativeHandle HandleOf(int Descriptor) { return static_cast<TNativeHandle>(Descriptor); }

}  // namespace platform
