// A TNativeHandle as the HANDLE it is on Windows; for the *_windows.cpp
// files only.
#pragma once

#include <windows.h>

#include "platform/native_handle.h"

namespace platform {

inline HANDLE Win32Handle(TNativeHandle Handle) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(Handle)); }

// INVALID_HANDLE_VALUE, a failed CreateFileW, is None.
inline TNativeHandle HandleOf(HANDLE Handle) { return static_cast<TNativeHandle>(reinterpret_cast<intptr_t>(Handle)); }

}  // namespace platform
