// The kinds of the system's failures, from POSIX's errno values.
#include "platform/errors.h"

#include <cerrno>
#include <span>

namespace platform {

namespace {

// The codes of each kind: EACCES and EPERM read alike to the user.
std::span<const int> Codes(TErrorKind Kind) {
    static constexpr int AccessDenied[] = {EACCES, EPERM}, NotFound[] = {ENOENT}, ReadOnly[] = {EROFS},
                         NoSpace[] = {ENOSPC}, IsFolder[] = {EISDIR};
    switch (Kind) {
    case TErrorKind::AccessDenied: return AccessDenied;
    case TErrorKind::NotFound: return NotFound;
    case TErrorKind::ReadOnly: return ReadOnly;
    case TErrorKind::NoSpace: return NoSpace;
    case TErrorKind::IsFolder: return IsFolder;
    case TErrorKind::None:
    case TErrorKind::Other: break;
    }
    return {};
}

}  // namespace

TErrorKind ErrorKindOf(int Code) {
    if (Code == 0) return TErrorKind::None;
    for (const TErrorKind Kind : {TErrorKind::AccessDenied, TErrorKind::NotFound, TErrorKind::ReadOnly,
                                  TErrorKind::NoSpace, TErrorKind::IsFolder})
        for (const int C : Codes(Kind))
            if (C == Code) return Kind;
    return TErrorKind::Other;
}

bool MentionsError(const std::string& Text, TErrorKind Kind) {
    for (const int C : Codes(Kind))
        if (Text.find(SystemErrorMessage(C)) != std::string::npos) return true;
    return false;
}

std::string EFOpenError::SystemMessage() const { return FErrno == 0 ? std::string() : SystemErrorMessage(FErrno); }

}  // namespace platform
