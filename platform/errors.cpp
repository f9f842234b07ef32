// What errors do the same on every system; the system's codes and their
// texts are in errors_<system>.cpp.
#include "platform/errors.h"

namespace platform {

TErrorKind ErrorKindOf(int Code) {
    if (Code == 0) return TErrorKind::None;
    for (const TErrorKind Kind : {TErrorKind::AccessDenied, TErrorKind::NotFound, TErrorKind::ReadOnly,
                                  TErrorKind::NoSpace, TErrorKind::IsFolder, TErrorKind::NameTooLong,
                                  TErrorKind::Held})
        for (const int C : SystemCodesOf(Kind))
            if (C == Code) return Kind;
    return TErrorKind::Other;
}

int ErrnoOf(const std::exception_ptr& Error) {
    if (!Error) return 0;
    try {
        std::rethrow_exception(Error);
    } catch (const Exception& E) {
        return E.Errno();
    } catch (...) {
        return 0;
    }
}

std::string Exception::SystemMessage() const { return FErrno == 0 ? std::string() : SystemErrorMessage(FErrno); }

std::string CannotOpenMessage(const std::string& FileName, int Errno) {
    return CannotOpenMessage(FileName, SystemErrorMessage(Errno));
}

std::string CannotOpenMessage(const std::string& FileName, const std::string& Reason) {
    return "Cannot open file \"" + FileName + "\". " + Reason;
}

std::string CannotCreateMessage(const std::string& FileName, int Errno) {
    return CannotCreateMessage(FileName, SystemErrorMessage(Errno));
}

std::string CannotCreateMessage(const std::string& FileName, const std::string& Reason) {
    return "Cannot create file \"" + FileName + "\". " + Reason;
}

}  // namespace platform
