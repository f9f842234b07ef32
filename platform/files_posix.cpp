/*
 * Carries out the file and folder operations of files.h with POSIX and Linux system calls, keeping
 * no state between calls. Tests such as FileExists answer with a bool, while operations that must
 * succeed turn errno into an exception holding both its text and its number. A file can be built
 * under a hidden name from CreateFileBeside, put on the device by SyncPath and then given its
 * final name by RenameFile or RenameNoReplace, which share RenameAt. ListFilesRecursive checks and
 * trims its path, then lets ListInto recurse, with one result vector and one skip callback passed
 * down through the levels.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/errors.h"
#include "platform/rename_posix.h"

namespace platform {

bool FileExists(const std::string& Path) {
    struct stat St {};
    return !Path.empty() && ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

bool DirectoryExists(const std::string& Path) {
    struct stat St {};
    return !Path.empty() && ::stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

bool PathExists(const std::string& Path) {
    struct stat St {};
    return !Path.empty() && ::lstat(Path.c_str(), &St) == 0;
}

bool IsFileOrLink(const std::string& Path) {
    struct stat St {};
    return !Path.empty() && ::lstat(Path.c_str(), &St) == 0 && (S_ISREG(St.st_mode) || S_ISLNK(St.st_mode));
}

bool HeldByAnotherProgram(const std::string&) { return false; }

bool DeleteFile(const std::string& Path) { return ::unlink(Path.c_str()) == 0; }

namespace {

std::string CannotCreateFolder(const std::string& Path, const std::string& Reason) {
    return "Cannot create folder \"" + AbbreviatePath(Path) + "\". " + Reason;
}

}  // namespace

std::string PathLengthProblem(const std::string& Path) {
    // PATH_MAX counts the final NUL, so with 4096 a path of 4095 bytes still passes and one of
    // 4096 does not.
    if (Path.size() < PATH_MAX) return {};
    return "The path has " + std::to_string(Path.size()) + " bytes; at most " + std::to_string(PATH_MAX - 1) +
           " are allowed";
}

// Every prefix in turn from the root, made in one buffer whose separator is
// cut to NUL for its mkdir: no recursion and no copy per level.
void ForceDirectories(const std::string& Path) {
    if (Path.empty()) return;
    CheckPathBounds(Path);
    if (DirectoryExists(Path)) return;
    // Final separators are dropped so that the last folder is made by the mkdir after the loop; a
    // lone "/" stays.
    std::string Buffer = Path;
    while (Buffer.size() > 1 && Buffer.back() == PathDelim) Buffer.pop_back();
    auto Make = [&](size_t End) {
        Buffer[End] = '\0';
        // errno is read in the same declaration, right after mkdir, before anything else can
        // change it. EEXIST is accepted here even if a file has the name: the next level's mkdir
        // then fails, or the check at the end does.
        const int Result = ::mkdir(Buffer.c_str(), 0777), Err = errno;
        Buffer[End] = PathDelim;
        if (Result != 0 && Err != EEXIST) throw EInOutError(CannotCreateFolder(Buffer.substr(0, End), SystemErrorMessage(Err)), Err);
    };
    // Starting at 1 passes over the root's own separator, and of a run of separators only the
    // first counts. "/a//b/c" makes "/a" and "/a//b" here, and the whole path below.
    for (size_t I = 1; I < Buffer.size(); ++I)
        if (Buffer[I] == PathDelim && Buffer[I - 1] != PathDelim) Make(I);
    if (::mkdir(Buffer.c_str(), 0777) != 0 && errno != EEXIST)
        throw EInOutError(CannotCreateFolder(Buffer, SystemErrorMessage(errno)), errno);
    // EEXIST from the last mkdir may also mean a file or a broken link at that name, so only this
    // check proves that a folder is there.
    if (!DirectoryExists(Buffer)) throw EInOutError(CannotCreateFolder(Buffer, SystemErrorMessage(ENOTDIR)), ENOTDIR);
}

std::string TempDirectory() {
    const char* Env = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    std::string Dir = Env && *Env ? Env : "/tmp";
    while (Dir.size() > 1 && Dir.back() == PathDelim) Dir.pop_back();
    return Dir;
}

std::string CreateUniqueFile(const std::string& Dir, const std::string& Prefix) {
    // mkstemp overwrites the six X in place, so Template holds the real name afterwards.
    std::string Template = IncludeTrailingPathDelimiter(Dir) + Prefix + "XXXXXX";
    const int Fd = ::mkstemp(Template.data());
    if (Fd < 0)
        throw ETempFolderError("Cannot create a temporary file in \"" + Dir + "\". " + SystemErrorMessage(errno) +
                                   ". " + STempFolderAdvice,
                               errno);
    ::close(Fd);
    return Template;
}

std::string CreateFileBeside(const std::string& Path, TRemoveOnSignal* OnSignal) {
    const std::string Prefix = HiddenPrefixBeside(Path);
    // Starting as EEXIST lets the loop begin. Only a taken name leads to another try, up to 100;
    // any other error, such as a missing folder, ends it at once.
    int Err = EEXIST;
    for (int Try = 0; Try < 100 && Err == EEXIST; ++Try) {
        const std::string Candidate = Prefix + RandomSuffix();
        // Registered before it exists (see TRemoveOnSignal); a random name
        // that someone else holds is as unlikely as guessing it.
        if (OnSignal) OnSignal->Register(Candidate);
        const int Fd = ::open(Candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (Fd >= 0) {
            ::close(Fd);
            // The registration is left in force here: the file now exists and is the caller's to
            // rename or delete.
            return Candidate;
        }
        Err = errno;
        // No file was made under this name, and whatever holds it belongs to someone else, so a
        // signal must not remove it.
        if (OnSignal) OnSignal->Release();
    }
    const std::string Folder = ExtractFilePath(Path);
    throw EInOutError("Cannot create a file in the folder \"" + (Folder.empty() ? std::string(".") : Folder) +
                      "\". " + SystemErrorMessage(Err),
                      Err);
}

// Gives 0 or the errno value and does not throw, so that each caller decides what an error means.
int RenameAt(int FromFolder, const char* From, int ToFolder, const char* To, bool Replace) {
    if (Replace) return ::renameat(FromFolder, From, ToFolder, To) == 0 ? 0 : errno;
    if (::renameat2(FromFolder, From, ToFolder, To, RENAME_NOREPLACE) == 0) return 0;
    const int Err = errno;
    // Only these two say that the flag or the call is not supported; any other error, EEXIST
    // included, is the real answer. In the fallback both names lead to the file for a moment, and
    // a folder cannot be moved that way, since it takes no hard link.
    if (Err != EINVAL && Err != ENOSYS) return Err;
    // A file system without RENAME_NOREPLACE: a hard link fails just as
    // atomically when the name is taken.
    if (::linkat(FromFolder, From, ToFolder, To, 0) != 0) return errno;
    ::unlinkat(FromFolder, From, 0);
    return 0;
}

void RenameFile(const std::string& From, const std::string& To) {
    if (const int Err = RenameAt(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), true))
        throw EInOutError("Cannot rename \"" + From + "\" to \"" + To + "\". " + SystemErrorMessage(Err), Err);
}

bool RenameNoReplace(const std::string& From, const std::string& To) {
    const int Err = RenameAt(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), false);
    if (Err == 0) return true;
    if (Err == EEXIST) return false;
    throw EInOutError("Cannot rename \"" + From + "\" to \"" + To + "\". " + SystemErrorMessage(Err), Err);
}

void SyncPath(const std::string& Path) {
    // Read access is enough for fsync on Linux, and it is the only access with which a folder can
    // be opened.
    const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    // The error is kept before close, which may set errno itself.
    int Err = Fd < 0 ? errno : ::fsync(Fd) == 0 ? 0 : errno;
    if (Fd >= 0) ::close(Fd);
    if (Err != 0) throw EInOutError("Cannot write \"" + Path + "\" to the disk. " + SystemErrorMessage(Err), Err);
}

namespace {

// Returns true when the folder was read to its end and holds nothing.
bool ListInto(const std::string& Dir, std::vector<std::string>& Out, const TSkipCallback& OnSkip) {
    auto Skip = [&](const std::string& Path, const std::string& Reason) {
        if (OnSkip) OnSkip(Path, Reason);
    };
    // Closes the folder on every return and when something below throws. It stays open while
    // subfolders are walked, so each level of depth holds one descriptor.
    std::unique_ptr<DIR, int (*)(DIR*)> Handle(::opendir(Dir.c_str()), ::closedir);
    if (!Handle) {
        Skip(Dir, "cannot read the folder: " + SystemErrorMessage(errno));
        return false;
    }
    bool Empty = true;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on every turn because the calls in the loop body may have set it.
        errno = 0;
        const dirent* Entry = ::readdir(Handle.get());
        if (!Entry) {
            if (errno == 0) return Empty;
            Skip(Dir, "cannot read the whole folder: " + SystemErrorMessage(errno));
            return false;
        }
        const std::string Name = Entry->d_name;
        if (Name == "." || Name == "..") continue;
        // Set before the entry is looked at: a folder whose entries are all skipped is not empty
        // and does not come itself.
        Empty = false;
        const std::string Full = IncludeTrailingPathDelimiter(Dir) + Name;
        struct stat St {};
        // lstat looks at the entry itself, so a link to a folder is seen as a link and does not
        // reach the recursion.
        if (::lstat(Full.c_str(), &St) != 0) {
            Skip(Full, SystemErrorMessage(errno));
            continue;
        }
        if (S_ISDIR(St.st_mode)) {
            // An empty folder comes itself, so that it is not lost; one that
            // could not be read is not taken for empty (it was reported).
            if (ListInto(Full, Out, OnSkip)) Out.push_back(Full + PathDelim);
        } else if (S_ISLNK(St.st_mode)) {
            // A link to a file is archived as that file; a link to a folder
            // is left out, so a link back up the tree cannot loop.
            struct stat Target {};
            if (::stat(Full.c_str(), &Target) != 0)
                Skip(Full, errno == ENOENT ? "broken symbolic link" : "symbolic link: " + SystemErrorMessage(errno));
            else if (S_ISREG(Target.st_mode))
                Out.push_back(Full);
            else if (S_ISDIR(Target.st_mode))
                Skip(Full, "symbolic link to a folder; such links are not followed");
            else
                Skip(Full, "symbolic link to something that is no regular file");
        } else if (S_ISREG(St.st_mode)) {
            Out.push_back(Full);
        } else {
            Skip(Full, "not a regular file");
        }
    }
}

}  // namespace

std::vector<std::string> ListFilesRecursive(const std::string& Path, const TSkipCallback& OnSkip) {
    if (!DirectoryExists(Path)) throw EDirectoryNotFoundException(SPathNotFound);
    std::vector<std::string> Out;
    // Joining adds a separator of its own, so "a/" and "a" give the same names; "/" stays as it
    // is.
    std::string Dir = Path;
    while (Dir.size() > 1 && Dir.back() == PathDelim) Dir.pop_back();
    ListInto(Dir, Out, OnSkip);
    return Out;
}

TPermissionBits FilePermissions(const std::string& Path) {
    struct stat St {};
    if (::stat(Path.c_str(), &St) != 0) throw EInOutError(SystemErrorMessage(errno), errno);
    // The mask drops the file type and keeps the set-user-ID, set-group-ID and sticky bits with
    // the nine permission bits.
    return St.st_mode & 07777;
}

namespace {

TDateTime LastWriteTime(const struct stat& St) {
    // Nanoseconds are cut, not rounded, to milliseconds: 1999999 gives 1.
    return LocalTimeFromUnix(St.st_mtim.tv_sec, static_cast<int>(St.st_mtim.tv_nsec / 1000000));
}

}  // namespace

TDateTime FileLastWriteTime(const std::string& Path) {
    struct stat St {};
    if (::stat(Path.c_str(), &St) != 0) throw EInOutError(SystemErrorMessage(errno), errno);
    return LastWriteTime(St);
}

namespace {

void ToTimes(const TDateTime& LocalTime, struct timespec (&Times)[2]) {
    Times[0].tv_sec = Times[1].tv_sec = UnixFromLocalTime(LocalTime);
    // Milliseconds to nanoseconds: 250 gives 250000000.
    Times[0].tv_nsec = Times[1].tv_nsec = static_cast<long>(LocalTime.MilliSecond) * 1000000;
}

}  // namespace

void SetFileTimes(const std::string& Path, const TDateTime& LocalTime) {
    struct timespec Times[2];
    ToTimes(LocalTime, Times);
    // With flags 0 a symbolic link is followed, so its target's times are set.
    if (::utimensat(AT_FDCWD, Path.c_str(), Times, 0) != 0) throw EInOutError(SystemErrorMessage(errno), errno);
}

size_t MaxFileNameLength() { return NAME_MAX; }

bool SameFile(const std::string& A, const std::string& B) {
    struct stat Sa {}, Sb {};
    if (::stat(A.c_str(), &Sa) != 0 || ::stat(B.c_str(), &Sb) != 0) return false;
    // Inode numbers are unique only within one file system, so the device must match too.
    return Sa.st_dev == Sb.st_dev && Sa.st_ino == Sb.st_ino;
}

}  // namespace platform
