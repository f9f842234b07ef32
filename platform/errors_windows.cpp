// The kinds of the system's failures, from Win32's error codes (those of
// GetLastError), and their texts.
#include <span>

#include "platform/errors.h"
#include "platform/files_windows.h"
#include "platform/wide_windows.h"

namespace platform {

// The codes of each kind. A sharing violation (another program has the
// file open) is no lack of permission: it is Held, and so is a byte range
// another program locked or mapped. Windows opens a folder as a file with "access
// denied"; the file layer turns that into ERROR_DIRECTORY_NOT_SUPPORTED.
std::span<const int> SystemCodesOf(TErrorKind Kind) {
    static constexpr int AccessDenied[] = {ERROR_ACCESS_DENIED, ERROR_PRIVILEGE_NOT_HELD},
                         NotFound[] = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_DRIVE,
                                       ERROR_BAD_NETPATH, ERROR_BAD_NET_NAME},
                         ReadOnly[] = {ERROR_WRITE_PROTECT},
                         NoSpace[] = {ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL, ERROR_DISK_QUOTA_EXCEEDED},
                         IsFolder[] = {ERROR_DIRECTORY_NOT_SUPPORTED},
                         NameTooLong[] = {ERROR_FILENAME_EXCED_RANGE},
                         Held[] = {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_USER_MAPPED_FILE};
    switch (Kind) {
    case TErrorKind::AccessDenied: return AccessDenied;
    case TErrorKind::NotFound: return NotFound;
    case TErrorKind::ReadOnly: return ReadOnly;
    case TErrorKind::NoSpace: return NoSpace;
    case TErrorKind::IsFolder: return IsFolder;
    case TErrorKind::NameTooLong: return NameTooLong;
    case TErrorKind::Held: return Held;
    case TErrorKind::None:
    case TErrorKind::Other: break;
    }
    return {};
}

// The system's sentence without its line end and final full stop, so that
// it reads like strerror's text where messages go on after it.
std::string SystemErrorMessage(int Errno) {
    wchar_t* Text = nullptr;
    const DWORD Length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(Errno), 0, reinterpret_cast<wchar_t*>(&Text), 0, nullptr);
    std::wstring Wide(Text ? Text : L"", Text ? Length : 0);
    if (Text) LocalFree(Text);
    while (!Wide.empty() && (Wide.back() == L'\r' || Wide.back() == L'\n' || Wide.back() == L' ')) Wide.pop_back();
    if (!Wide.empty() && Wide.back() == L'.') Wide.pop_back();
    // Wine has no text for the code this layer gives a folder opened as a
    // file: Windows' own.
    if (Wide.empty() && Errno == ERROR_DIRECTORY_NOT_SUPPORTED) return "An operation is not supported on a directory";
    if (Wide.empty()) return "System error " + std::to_string(static_cast<DWORD>(Errno));
    try {
        return Narrow(Wide);
    } catch (const Exception&) {
        return "System error " + std::to_string(static_cast<DWORD>(Errno));
    }
}

}  // namespace platform
