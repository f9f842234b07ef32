// The kinds of the system's failures, from POSIX's errno values, and their
// texts.
#include "platform/errors.h"

#include <cerrno>
#include <cstring>
#include <span>

namespace platform {

// The codes of each kind: EACCES and EPERM read alike to the user.
std::span<const int> SystemCodesOf(TErrorKind Kind) {
    static constexpr int AccessDenied[] = {EACCES, EPERM}, NotFound[] = {ENOENT}, ReadOnly[] = {EROFS},
                         NoSpace[] = {ENOSPC}, IsFolder[] = {EISDIR},
                         NameTooLong[] = {ENAMETOOLONG};
    switch (Kind) {
    case TErrorKind::AccessDenied: return AccessDenied;
    case TErrorKind::NotFound: return NotFound;
    case TErrorKind::ReadOnly: return ReadOnly;
    case TErrorKind::NoSpace: return NoSpace;
    case TErrorKind::IsFolder: return IsFolder;
    case TErrorKind::NameTooLong: return NameTooLong;
    // Nothing the system refuses for another program's open file: only our
    // own locks exclude, and the file layer words that failure itself.
    case TErrorKind::Held:
    case TErrorKind::None:
    case TErrorKind::Other: break;
    }
    return {};
}

std::string SystemErrorMessage(int Errno) {
    return std::strerror(Errno);
}

}  // namespace platform
