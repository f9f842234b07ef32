// Permission bits as the library keeps them: in Unix's layout (07777: read,
// write and execute for owner, group and others, then setuid, setgid and
// sticky), which ZIP entries made on Unix carry as well. A system without
// such bits maps what it has onto them (Windows: a read-only file is one
// without any write bit).
#pragma once

#include <cstdint>

namespace platform {

using TPermissionBits = uint32_t;

}  // namespace platform
