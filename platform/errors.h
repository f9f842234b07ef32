// Error classes of the runtime layer. Every failure is an exception carrying
// a message; the archive library lets these pass through unchanged. A
// failure of the system also carries its code, so that callers tell kinds
// apart by the code, never by the message.
#pragma once

#include <exception>
#include <span>
#include <stdexcept>
#include <string>

namespace platform {

// The failures of the system that callers tell apart; the system's own code
// stays inside the exception, for its message.
enum class TErrorKind {
    None,          // no failure of the system: a reason of our own
    AccessDenied,  // no permission, or an operation not permitted
    NotFound,      // no such file or folder
    ReadOnly,      // a read-only file system
    NoSpace,       // no room left on the device
    IsFolder,      // a folder where a file was meant
    NameTooLong,   // a name (or a path) longer than the system holds
    Held,          // another program has the file open in a way that excludes this use
    Other,
};

// The kind of a failure with the system's code Code (0: None).
TErrorKind ErrorKindOf(int Code);
// The system's codes of one kind (errors_<system>.cpp), for ErrorKindOf.
std::span<const int> SystemCodesOf(TErrorKind Kind);

// Errno is the system's error code (errno on Linux, GetLastError's on
// Windows), or 0 when the failure is a reason of our own (a read that came up short at the end of a file, a file that is
// no regular file).
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& Message, int Errno = 0) : std::runtime_error(Message), FErrno(Errno) {}
    virtual const char* ClassName() const noexcept { return "Exception"; }
    int Errno() const noexcept { return FErrno; }
    TErrorKind Kind() const noexcept { return ErrorKindOf(FErrno); }
    // The system's text for the failure, "" for a reason of our own.
    std::string SystemMessage() const;

private:
    int FErrno;
};

// The system's code that Error carries: 0 for none, or when it is no
// Exception.
int ErrnoOf(const std::exception_ptr& Error);

// Whether Error holds an exception of type T (or derived from it).
template <class T>
bool Holds(const std::exception_ptr& Error) {
    if (!Error) return false;
    try {
        std::rethrow_exception(Error);
    } catch (const T&) {
        return true;
    } catch (...) {
        return false;
    }
}

#define PLATFORM_ERROR(Name, Base)                                            \
    class Name : public Base {                                                \
    public:                                                                   \
        using Base::Base;                                                     \
        const char* ClassName() const noexcept override { return #Name; }     \
    }

// Stream and file errors; IsValid swallows this whole family.
PLATFORM_ERROR(EStreamError, Exception);
PLATFORM_ERROR(EFileStreamError, EStreamError);
PLATFORM_ERROR(EFCreateError, EFileStreamError);
// A read the system failed carries its code; one that came up short at the
// end of the data carries 0 (the archive library calls that damage).
PLATFORM_ERROR(EReadError, EStreamError);
PLATFORM_ERROR(EWriteError, EStreamError);
PLATFORM_ERROR(EInOutError, Exception);
PLATFORM_ERROR(EArgumentException, Exception);
PLATFORM_ERROR(EArgumentOutOfRangeException, EArgumentException);
PLATFORM_ERROR(EListError, Exception);
PLATFORM_ERROR(EConvertError, Exception);
PLATFORM_ERROR(EDirectoryNotFoundException, EInOutError);

#undef PLATFORM_ERROR

// An open that failed carries the system's error code, or 0 when the file
// was refused for a reason of our own (no regular file): a caller may pass
// over a file that may not be read, or is gone, and fail on anything else.
class EFOpenError : public EFileStreamError {
public:
    using EFileStreamError::EFileStreamError;
    const char* ClassName() const noexcept override { return "EFOpenError"; }
};

// The user's temporary folder cannot take a file (missing, full, no write
// access): its message ends with STempFolderAdvice.
class ETempFolderError : public EInOutError {
public:
    using EInOutError::EInOutError;
    const char* ClassName() const noexcept override { return "ETempFolderError"; }
};

// The fixed texts of the runtime.
inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";
// Ends the message of an ETempFolderError: the variable the system takes
// the temporary folder from.
#ifdef _WIN32
inline constexpr const char* STempFolderAdvice = "Set TMP to a folder with room and write access.";
#else
inline constexpr const char* STempFolderAdvice = "Set TMPDIR to a folder with room and write access.";
#endif
inline constexpr const char* SArgumentOutOfRange = "Argument out of range";
inline constexpr const char* SItemNotFound = "Item not found";
inline constexpr const char* SInvalidArgument = "Invalid argument";
inline constexpr const char* SPathNotFound = "The specified path was not found";

// "Cannot open file "%s". %s" with the system's text for errno.
std::string CannotOpenMessage(const std::string& FileName, int Errno);
// The same with a reason of our own ("Not a regular file").
std::string CannotOpenMessage(const std::string& FileName, const std::string& Reason);
// "Cannot create file "%s". %s" with the system's text for errno.
std::string CannotCreateMessage(const std::string& FileName, int Errno);
std::string CannotCreateMessage(const std::string& FileName, const std::string& Reason);
// The system's message text for an errno value.
std::string SystemErrorMessage(int Errno);

}  // namespace platform
