// An open file or folder as the system holds it: a descriptor on Linux, a
// HANDLE (a pointer) on Windows. Only platform/ looks inside; the code above
// it holds files through streams and folder objects, and at most passes one
// of these along between them.
#pragma once

#include <cstdint>

namespace platform {

// Wide enough for a pointer; no arithmetic, no silent mix with an int.
// None is -1 on either system (Windows' INVALID_HANDLE_VALUE).
enum class TNativeHandle : intptr_t { None = -1 };

}  // namespace platform
