// How an atomic output is made and named on Linux. The file is made with
// O_TMPFILE in its folder: it has no name, so a killed process leaves
// nothing; it is linked under a name (through /proc/self/fd) once complete.
// A file system that makes no unnamed files (or an old kernel) gets the
// named hidden file instead, held under an exclusive flock while it is
// built: the lock goes with the process however it ends, so a hidden file
// of the output's name that no one holds was left by a killed run.
#include "platform/atomic_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/errors.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/native_handle_posix.h"
#include "platform/rename_posix.h"

namespace platform {

namespace {

std::string FolderOf(const std::string& Name) {
    const std::string Folder = ExtractFilePath(Name);
    return Folder.empty() ? std::string(".") : Folder;
}

// Links the unnamed file open as Fd under Name, never over anything there
// (a link there is not followed). Returns 0, or the system's error code:
// EEXIST when Name is taken.
int LinkUnnamed(int Fd, const std::string& Name) {
    const std::string Open = "/proc/self/fd/" + std::to_string(Fd);
    if (::linkat(AT_FDCWD, Open.c_str(), AT_FDCWD, Name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int Err = errno;
    if (Err != ENOENT) return Err;
    // No /proc: the descriptor itself, which only a process allowed to
    // read any folder (CAP_DAC_READ_SEARCH) may link.
    if (::linkat(Fd, "", AT_FDCWD, Name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno == ENOENT ? Err : errno;
}

[[noreturn]] void CannotName(const std::string& To, int Err) {
    throw EInOutError("Cannot give the finished file the name \"" + To + "\". " + SystemErrorMessage(Err), Err);
}

}  // namespace

// A candidate is opened and locked without waiting: the lock is free only
// when no process holds the file. It is removed only when its name still
// leads to the file that was locked. A builder locks its file right after
// making it and then checks that it still has a name (Create), so a file
// removed here in that instant is made anew.
void TAtomicOutput::RemoveLeftovers() {
    const std::string Prefix = HiddenPrefixBeside(FName);
    std::unique_ptr<DIR, int (*)(DIR*)> Folder(::opendir(FolderOf(FName).c_str()), ::closedir);
    if (!Folder) return;  // Create says why, when it matters
    const int At = ::dirfd(Folder.get());
    while (const dirent* Entry = ::readdir(Folder.get())) {
        const std::string Name = Entry->d_name;
        if (!IsHiddenNameOf(Name, Prefix)) continue;
        const int Fd = ::openat(At, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (Fd < 0) continue;
        struct stat Held {}, Named {};
        if (::fstat(Fd, &Held) == 0 && S_ISREG(Held.st_mode) && ::flock(Fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(At, Name.c_str(), &Named, AT_SYMLINK_NOFOLLOW) == 0 && Named.st_dev == Held.st_dev &&
            Named.st_ino == Held.st_ino && ::unlinkat(At, Name.c_str(), 0) == 0)
            FLeftovers.push_back(ExtractFilePath(FName) + Name);
        ::close(Fd);
    }
}

void TAtomicOutput::Create() {
    // Locked, though no one else can reach it: held as a named file would
    // be while it is linked under a hidden name (PutAt).
    int Fd = ::open(FolderOf(FName).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (Fd >= 0) {
        (void)::flock(Fd, LOCK_EX);
        FHandle = HandleOf(Fd);
        return;
    }
    // No unnamed file here (EOPNOTSUPP, EISDIR on a kernel without
    // O_TMPFILE, ...): a named one. An error that names can have too
    // (no folder, no permission) shows from here.
    const std::string Prefix = HiddenPrefixBeside(FName);
    int Err = EEXIST;
    for (int Try = 0; Try < 100 && Err == EEXIST; ++Try) {
        const std::string Candidate = Prefix + RandomSuffix();
        // Registered before it exists (see TRemoveOnSignal).
        FOnSignal.Register(Candidate);
        Fd = ::open(Candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (Fd < 0) {
            Err = errno;
            FOnSignal.Release();
            continue;
        }
        // Where the file system refuses locks the file is kept unlocked:
        // RemoveLeftovers then never takes it for a leftover either.
        int Locked;
        do Locked = ::flock(Fd, LOCK_EX);
        while (Locked != 0 && errno == EINTR);
        struct stat St {};
        if (::fstat(Fd, &St) == 0 && St.st_nlink > 0) {
            FHandle = HandleOf(Fd);
            FBuilding = Candidate;
            return;
        }
        // Another run took it for a leftover before the lock was ours.
        ::close(Fd);
        FOnSignal.Release();
        Err = EEXIST;
    }
    throw EInOutError("Cannot create a file in the folder \"" + FolderOf(FName) + "\". " + SystemErrorMessage(Err),
                      Err);
}

std::unique_ptr<TFileStream> TAtomicOutput::Open() const {
    // A duplicate shares the open file and its lock.
    const int Copy = ::fcntl(Descriptor(FHandle), F_DUPFD_CLOEXEC, 0);
    if (Copy < 0) throw EFOpenError(CannotOpenMessage(FName, errno), errno);
    return std::unique_ptr<TFileStream>(new TFileStream(HandleOf(Copy), FName, true));
}

void TAtomicOutput::Sync() const {
    if (::fsync(Descriptor(FHandle)) != 0)
        throw EInOutError("Cannot write \"" + FName + "\" to the disk. " + SystemErrorMessage(errno), errno);
}

bool TAtomicOutput::PutAt(const std::string& To, bool Replace) {
    if (!FBuilding.empty()) {
        if (Replace) {
            RenameFile(FBuilding, To);
            return true;
        }
        return RenameNoReplace(FBuilding, To);
    }
    const int Fd = Descriptor(FHandle);
    if (!Replace) {
        const int Err = LinkUnnamed(Fd, To);
        if (Err == EEXIST) return false;
        if (Err != 0) CannotName(To, Err);
        return true;
    }
    // A link cannot replace: the file is linked under a hidden name beside
    // To, which is then renamed over it. Killed in between, it is a
    // leftover the next run removes (the lock goes with the process).
    const std::string Prefix = HiddenPrefixBeside(To);
    int Err = EEXIST;
    for (int Try = 0; Try < 100 && Err == EEXIST; ++Try) {
        const std::string Hidden = Prefix + RandomSuffix();
        FOnSignal.Register(Hidden);
        Err = LinkUnnamed(Fd, Hidden);
        if (Err != 0) {
            FOnSignal.Release();
            continue;
        }
        Err = RenameAt(AT_FDCWD, Hidden.c_str(), AT_FDCWD, To.c_str(), true);
        if (Err != 0) ::unlink(Hidden.c_str());
        FOnSignal.Release();
        if (Err != 0) CannotName(To, Err);
        return true;
    }
    CannotName(To, Err);
}

void TAtomicOutput::Discard() {
    // Removed while the name is still registered: a signal meanwhile
    // removes it as well.
    if (!FBuilding.empty()) DeleteFile(FBuilding);
    Settle();
}

void TAtomicOutput::Settle() {
    if (FHandle != TNativeHandle::None) ::close(Descriptor(FHandle));
    FHandle = TNativeHandle::None;
    FBuilding.clear();
    FOnSignal.Release();
}

}  // namespace platform
