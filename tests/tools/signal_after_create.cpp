// Loaded with LD_PRELOAD into a program under test: right after an open
// that creates a new file (O_CREAT | O_EXCL) succeeds, raises the signal
// numbered by ORPF_TEST_SIGNAL_AFTER_CREATE. That is the first instant a
// file under construction stands on the disk, so the program's handler
// must already know its name to remove it. With ORPF_TEST_NO_TMPFILE set,
// it also refuses every open of an unnamed file (O_TMPFILE) with
// EOPNOTSUPP, as a file system that cannot make one does.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include <cstdarg>
#include <cstdlib>

namespace {

void RaiseAfterCreate(int Handle, int Flags) {
    const char* Signal = std::getenv("ORPF_TEST_SIGNAL_AFTER_CREATE");
    if (Handle >= 0 && (Flags & O_CREAT) && (Flags & O_EXCL) && Signal) ::raise(std::atoi(Signal));
}

// True (errno set) when the open is to be refused.
bool Refused(int Flags) {
    if ((Flags & O_TMPFILE) != O_TMPFILE || !std::getenv("ORPF_TEST_NO_TMPFILE")) return false;
    errno = EOPNOTSUPP;
    return true;
}

mode_t ModeOf(int Flags, va_list Args) { return (Flags & (O_CREAT | O_TMPFILE)) ? va_arg(Args, mode_t) : 0; }

template <typename TFunction>
TFunction Next(const char* Name) {
    return reinterpret_cast<TFunction>(::dlsym(RTLD_NEXT, Name));
}

}  // namespace

extern "C" {

int open(const char* Path, int Flags, ...) {
    va_list Args;
    va_start(Args, Flags);
    const mode_t Mode = ModeOf(Flags, Args);
    va_end(Args);
    if (Refused(Flags)) return -1;
    static const auto Real = Next<int (*)(const char*, int, ...)>("open");
    const int Handle = Real(Path, Flags, Mode);
    RaiseAfterCreate(Handle, Flags);
    return Handle;
}

int open64(const char* Path, int Flags, ...) {
    va_list Args;
    va_start(Args, Flags);
    const mode_t Mode = ModeOf(Flags, Args);
    va_end(Args);
    if (Refused(Flags)) return -1;
    static const auto Real = Next<int (*)(const char*, int, ...)>("open64");
    const int Handle = Real(Path, Flags, Mode);
    RaiseAfterCreate(Handle, Flags);
    return Handle;
}

int openat(int Folder, const char* Path, int Flags, ...) {
    va_list Args;
    va_start(Args, Flags);
    const mode_t Mode = ModeOf(Flags, Args);
    va_end(Args);
    if (Refused(Flags)) return -1;
    static const auto Real = Next<int (*)(int, const char*, int, ...)>("openat");
    const int Handle = Real(Folder, Path, Flags, Mode);
    RaiseAfterCreate(Handle, Flags);
    return Handle;
}

int openat64(int Folder, const char* Path, int Flags, ...) {
    va_list Args;
    va_start(Args, Flags);
    const mode_t Mode = ModeOf(Flags, Args);
    va_end(Args);
    if (Refused(Flags)) return -1;
    static const auto Real = Next<int (*)(int, const char*, int, ...)>("openat64");
    const int Handle = Real(Folder, Path, Flags, Mode);
    RaiseAfterCreate(Handle, Flags);
    return Handle;
}

}  // extern "C"
