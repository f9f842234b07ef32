// What the Windows file layer shares between its files: times, permission
// bits, identity and the rename into place. For the *_windows.cpp files
// only.
#pragma once

#include <windows.h>
// Its macros would rename our DeleteFile and TDestinationFolder::CreateFile.
#undef DeleteFile
#undef CreateFile

// Codes that mingw-w64's headers lack.
#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif

#include <string>

#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/permissions.h"

namespace platform {

// A FILETIME (UTC) as local time, by the time-zone rules of its own date,
// as localtime does on Linux; 1601-01-01 for a time the system cannot
// convert.
TDateTime LocalTimeFromFileTime(const FILETIME& Time);
// The reverse; false (GetLastError set) for a time out of the system's range.
bool FileTimeFromLocalTime(const TDateTime& LocalTime, FILETIME& Time);

// Windows keeps one bit of these: read-only. A file reads as 0666 or, when
// read-only, 0444; a folder has the execute bits as well.
TPermissionBits PermissionsOfAttributes(DWORD Attributes);
// Attributes with read-only set exactly when Bits has no write bit.
DWORD AttributesWithPermissions(DWORD Attributes, TPermissionBits Bits);

TFileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& Info);

// Renames From to To (full names). Replace: over a file standing at To (a
// symbolic link there is replaced, not followed; a read-only file too, as
// on Linux); else a name that is taken stays, and the result is
// ERROR_ALREADY_EXISTS. The rename is written through to the disk. Returns
// 0, or the system's error code.
DWORD MovePath(const std::string& From, const std::string& To, bool Replace);

}  // namespace platform
