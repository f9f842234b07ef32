#include "platform/destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/files.h"
#include "platform/native_handle_posix.h"
#include "platform/rename_posix.h"
#include "platform/signal_cleanup.h"

namespace platform {

namespace {

// A descriptor closed when it goes.
class TDescriptor {
public:
    explicit TDescriptor(int Handle = -1) : FHandle(Handle) {}
    ~TDescriptor() {
        if (FHandle >= 0) ::close(FHandle);
    }
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;
    int Get() const { return FHandle; }
    void Reset(int Handle) {
        if (FHandle >= 0) ::close(FHandle);
        FHandle = Handle;
    }
    int Release() {
        const int Handle = FHandle;
        FHandle = -1;
        return Handle;
    }

private:
    int FHandle;
};

// O_PATH: a folder is only passed through, so it need not be readable.
constexpr int FolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

TFileIdentity IdentityOf(const struct stat& St) {
    return {static_cast<uint64_t>(St.st_dev), static_cast<uint64_t>(St.st_ino)};
}

// Removes Name from Folder if it is still the file Identity, so that a
// name someone else has taken over since is left alone.
void RemoveIfSame(int Folder, const std::string& Name, const TFileIdentity& Identity) {
    struct stat St {};
    if (::fstatat(Folder, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 && IdentityOf(St) == Identity)
        ::unlinkat(Folder, Name.c_str(), 0);
}

// The folders this process made: only those take the mode of their entry,
// a folder that stood before (a user's ~/.ssh at 0700) keeps its own. One
// per folder made, so bounded by the work done.
std::mutex GMadeLock;
std::set<std::pair<uint64_t, uint64_t>> GMadeFolders;  // TFileIdentity's fields

void NoteMadeFolder(int Handle) {
    struct stat St {};
    if (::fstat(Handle, &St) != 0) return;
    const TFileIdentity Id = IdentityOf(St);
    const std::lock_guard<std::mutex> Lock(GMadeLock);
    GMadeFolders.emplace(Id.Device, Id.Number);
}

bool MadeHere(int Handle) {
    struct stat St {};
    if (::fstat(Handle, &St) != 0) return false;
    const TFileIdentity Id = IdentityOf(St);
    const std::lock_guard<std::mutex> Lock(GMadeLock);
    return GMadeFolders.count({Id.Device, Id.Number}) != 0;
}

EInOutError CannotOpenFolder(const std::string& Path, int Errno) {
    return EInOutError("Cannot open folder \"" + AbbreviatePath(Path) + "\". " + SystemErrorMessage(Errno), Errno);
}

std::string Join(const std::string& Folder, const std::string& Relative) {
    return Folder.empty() ? Relative : IncludeTrailingPathDelimiter(Folder) + Relative;
}

}  // namespace

TDestinationFolder::TDestinationFolder(const std::string& Path, bool CreateMissing)
    : FPath(Path), FCreateMissing(CreateMissing) {
    if (Path.find('\0') != std::string::npos) throw EArgumentException(SInvalidArgument);
}

TDestinationFolder::~TDestinationFolder() {
    if (FHandle != TNativeHandle::None) ::close(Descriptor(FHandle));
}

TNativeHandle TDestinationFolder::Root() {
    if (FHandle != TNativeHandle::None) return FHandle;
    if (FCreateMissing) ForceDirectories(FPath);
    const int Handle = ::open(FPath.empty() ? "." : FPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (Handle < 0) throw CannotOpenFolder(FPath, errno);
    return FHandle = HandleOf(Handle);
}

std::string TDestinationFolder::Shown(const std::string& Relative, size_t End) const {
    return AbbreviatePath(Join(FPath, Relative.substr(0, End)));
}

TNativeHandle TDestinationFolder::OpenFolders(const std::string& Relative, size_t End) {
    const int Top = Descriptor(Root());
    TDescriptor Current;
    std::string Name;
    for (size_t Start = 0; Start < End;) {
        size_t Stop = Relative.find('/', Start);
        if (Stop == std::string::npos || Stop > End) Stop = End;
        Name.assign(Relative, Start, Stop - Start);
        Start = Stop + 1;
        if (Name.empty() || Name == ".") continue;
        const int Parent = Current.Get() >= 0 ? Current.Get() : Top;
        int Next = ::openat(Parent, Name.c_str(), FolderFlags);
        if (Next < 0 && errno == ENOENT) {
            // EEXIST: made in the meantime, by someone else; the open below
            // still refuses it if it is no folder.
            if (::mkdirat(Parent, Name.c_str(), 0777) != 0 && errno != EEXIST) {
                const int Err = errno;
                throw EInOutError("Cannot create folder \"" + Shown(Relative, Stop) + "\". " + SystemErrorMessage(Err), Err);
            }
            Next = ::openat(Parent, Name.c_str(), FolderFlags);
            if (Next >= 0) NoteMadeFolder(Next);
        }
        if (Next < 0) {
            const int Err = errno;
            struct stat St {};
            if (::fstatat(Parent, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(St.st_mode))
                throw ELinkInPath("Path \"" + AbbreviatePath(Join(FPath, Relative)) + "\" crosses a link at \"" +
                                  Shown(Relative, Stop) + "\"");
            throw EInOutError("Cannot create folder \"" + Shown(Relative, Stop) + "\". " + SystemErrorMessage(Err), Err);
        }
        Current.Reset(Next);
    }
    if (Current.Get() >= 0) return HandleOf(Current.Release());
    const int Copy = ::fcntl(Top, F_DUPFD_CLOEXEC, 0);
    if (Copy < 0) throw CannotOpenFolder(FPath, errno);
    return HandleOf(Copy);
}

namespace {

// True when Pred holds for one of the names of Relative ('/' between them,
// empty names included).
bool AnyName(const std::string& Relative, const std::function<bool(std::string_view)>& Pred) {
    const std::string_view All(Relative);
    for (size_t Start = 0; Start <= All.size();) {
        size_t Stop = All.find('/', Start);
        if (Stop == std::string_view::npos) Stop = All.size();
        if (Pred(All.substr(Start, Stop - Start))) return true;
        Start = Stop + 1;
    }
    return false;
}

// ".." anywhere would lead out of the folder; the walk itself never goes up.
bool HasParentName(const std::string& Relative) {
    return AnyName(Relative, [](std::string_view Name) { return Name == ".."; });
}

EArgumentException ParentNameError(const std::string& Shown) {
    return EArgumentException(std::string(SInvalidArgument) + ": \"..\" in \"" + Shown + "\"");
}

// A name longer than NAME_MAX bytes, which no Linux file system holds: it
// is refused before the folders ahead of it are made. (A file system that
// holds fewer answers ENAMETOOLONG itself, of the same kind.)
bool HasLongName(const std::string& Relative) {
    return AnyName(Relative, [](std::string_view Name) { return Name.size() > NAME_MAX; });
}

}  // namespace

TPermissionBits ProcessUmask() {
    static const TPermissionBits Mask = [] {
        // Linux shows it in /proc; elsewhere it is read by setting it, once,
        // before any file is made.
        std::FILE* Status = std::fopen("/proc/self/status", "re");
        if (Status) {
            char Line[256];
            unsigned Value = 0;
            bool Found = false;
            while (!Found && std::fgets(Line, sizeof Line, Status)) Found = std::sscanf(Line, "Umask: %o", &Value) == 1;
            std::fclose(Status);
            if (Found) return Value & 0777;
        }
        const mode_t Old = ::umask(022);
        ::umask(Old);
        return static_cast<TPermissionBits>(Old) & 0777;
    }();
    return Mask;
}

void TDestinationFolder::ForceFolders(const std::string& Relative, std::optional<TPermissionBits> Permissions) {
    Root();  // opened first, as the folder's own failures come before those of the names below it
    if (HasParentName(Relative)) throw ParentNameError(Shown(Relative, Relative.size()));
    if (HasLongName(Relative))
        throw EInOutError("Cannot create folder \"" + Shown(Relative, Relative.size()) + "\". " +
                              SystemErrorMessage(ENAMETOOLONG),
                          ENAMETOOLONG);
    CheckPathBounds(Join(FPath, Relative));
    TDescriptor Folder(Descriptor(OpenFolders(Relative, Relative.size())));
    const std::string Path = NormalRelative(Relative);
    FMadeNames.Add(Path, Path, true);
    // The destination itself ("", "./") is the user's: its mode stays, as
    // does that of any folder that stood before the extraction.
    const bool NamesAFolder = AnyName(Relative, [](std::string_view Name) { return !Name.empty() && Name != "."; });
    if (!Permissions || !NamesAFolder || !MadeHere(Folder.Get())) return;
    // The descriptor only passes through (O_PATH); the folder itself, reached
    // from it, takes the mode.
    TDescriptor Open(::openat(Folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const mode_t Mode = static_cast<mode_t>(((*Permissions & 0777) & ~ProcessUmask()) | 0700);
    if (Open.Get() < 0 || ::fchmod(Open.Get(), Mode) != 0)
        throw EInOutError("Cannot set the permissions of folder \"" + Shown(Relative, Relative.size()) + "\". " +
                          SystemErrorMessage(errno));
}

std::unique_ptr<TDestinationFile> TDestinationFolder::CreateFile(const std::string& Relative, bool Replace) {
    Root();  // as in ForceFolders
    const std::string FileName = Join(FPath, Relative);
    if (HasParentName(Relative)) throw ParentNameError(AbbreviatePath(FileName));
    const size_t Slash = Relative.find_last_of('/');
    const size_t FolderEnd = Slash == std::string::npos ? 0 : Slash;
    const std::string Name = Relative.substr(Slash == std::string::npos ? 0 : Slash + 1);
    if (Name.empty() || Name == ".")
        throw EFCreateError(CannotCreateMessage(AbbreviatePath(FileName), SystemErrorMessage(EISDIR)), EISDIR);
    auto TooLong = [&] {
        return EFCreateError(CannotCreateMessage(AbbreviatePath(FileName), SystemErrorMessage(ENAMETOOLONG)), ENAMETOOLONG);
    };
    if (HasLongName(Relative)) throw TooLong();
    const std::string Path = NormalRelative(Relative);
    if (FMadeNames.IsFolder(Path))
        throw EFolderOfEarlierEntry(CannotCreateMessage(AbbreviatePath(FileName), SFolderOfEarlierEntry), EISDIR);
    CheckPathBounds(Join(FPath, Relative.substr(0, FolderEnd)));
    if (FileName.size() >= PATH_MAX) throw TooLong();

    TDescriptor Folder(Descriptor(OpenFolders(Relative, FolderEnd)));
    const std::string FolderPath = NormalRelative(Relative.substr(0, FolderEnd));
    FMadeNames.Add(FolderPath, FolderPath, true);
    // Refused before any byte is written: a folder is never replaced by a
    // file, nor anything without leave to replace it.
    struct stat Existing {};
    if (::fstatat(Folder.Get(), Name.c_str(), &Existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(Existing.st_mode))
            throw EFCreateError(CannotCreateMessage(AbbreviatePath(FileName), SystemErrorMessage(EISDIR)), EISDIR);
        if (!Replace) throw EFileExists(CannotCreateMessage(AbbreviatePath(FileName), SystemErrorMessage(EEXIST)), EEXIST);
    } else if (errno == ENAMETOOLONG) {
        throw TooLong();
    }
    // The file is made under a new name beside its own and renamed to it
    // once it is complete (Keep): a file cut short (a failure, a signal)
    // never stands under the entry's name; a link there is replaced, never
    // followed; a file with other (hard) names lives on under those; and an
    // entry that fails leaves an old file as it was.
    // The name is registered for removal on a signal before the file
    // exists, so that no moment is left in which it stands unknown to the
    // handler. (A name taken meanwhile by someone else would have to carry
    // this process's id: the handler may remove that only in the instant
    // between its registration and the failed open.)
    std::string MadeName;
    TRemoveOnSignal OnSignal;
    int Handle = -1;
    for (int Attempt = 0; Handle < 0; ++Attempt) {
        static std::atomic<unsigned> Counter{0};
        char Tag[64];
        std::snprintf(Tag, sizeof Tag, ".%ld.%u.part", static_cast<long>(::getpid()), Counter++);
        MadeName.assign(1, '.');
        MadeName.append(Name.size() + std::strlen(Tag) < NAME_MAX ? Name : std::string("orpf"));
        MadeName.append(Tag);
        OnSignal.RegisterAt(HandleOf(Folder.Get()), MadeName);
        Handle = ::openat(Folder.Get(), MadeName.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0666);
        if (Handle >= 0) break;
        const int Err = errno;  // before a message is built
        OnSignal.Release();
        if (Err == EEXIST && Attempt < 100) continue;  // a name taken by someone else
        throw EFCreateError(CannotCreateMessage(AbbreviatePath(FileName), SystemErrorMessage(Err)), Err);
    }
    struct stat St {};
    if (::fstat(Handle, &St) != 0) {
        const int Err = errno;
        ::close(Handle);
        ::unlinkat(Folder.Get(), MadeName.c_str(), 0);  // made by us this instant, under our own name
        throw EFCreateError(CannotCreateMessage(AbbreviatePath(FileName), SystemErrorMessage(Err)), Err);
    }
    std::unique_ptr<TFileStream> Stream;
    try {
        Stream.reset(new TFileStream(HandleOf(Handle), FileName, true));  // closes Handle when it raises
    } catch (...) {
        RemoveIfSame(Folder.Get(), MadeName, IdentityOf(St));
        throw;
    }
    auto File = std::unique_ptr<TDestinationFile>(new TDestinationFile(
        HandleOf(Folder.Release()), MadeName, FileName, IdentityOf(St), std::move(Stream), std::move(OnSignal)));
    File->FFinalName = Name;
    File->FReplace = Replace;
    FMadeNames.Add(Path, Path, false);
    return File;
}

TDestinationFile::TDestinationFile(TNativeHandle Folder, std::string Name, std::string FileName, TFileIdentity Identity,
                                   std::unique_ptr<TFileStream> Stream, TRemoveOnSignal OnSignal)
    : FFolder(Folder),
      FOnSignal(std::move(OnSignal)),
      FName(std::move(Name)),
      FFileName(std::move(FileName)),
      FIdentity(Identity),
      FStream(std::move(Stream)) {}

TDestinationFile::~TDestinationFile() {
    if (!FKept) RemoveIfSame(Descriptor(FFolder), FName, FIdentity);
    FStream.reset();
    ::close(Descriptor(FFolder));
}

void TDestinationFile::Keep(const TDateTime* Modified, std::optional<TPermissionBits> Permissions) {
    FStream->Flush();
    if (Modified) FStream->SetLastWriteTime(*Modified);
    if (Permissions) {
        try {
            FStream->SetPermissions((*Permissions & 0777) & ~ProcessUmask());
        } catch (const EInOutError& E) {
            throw EInOutError("Cannot set the permissions of \"" + AbbreviatePath(FFileName) + "\". " + E.what());
        }
    }
    FStream.reset();
    // rename replaces the name itself, whatever it is (a link too); without
    // leave to replace, a name that appeared meanwhile stays. Until the
    // rename is done the new file is not kept.
    const int Folder = Descriptor(FFolder);
    const int Err = RenameAt(Folder, FName.c_str(), Folder, FFinalName.c_str(), FReplace);
    if (Err == EEXIST) throw EFileExists(CannotCreateMessage(AbbreviatePath(FFileName), SystemErrorMessage(Err)), Err);
    if (Err != 0) throw EFCreateError(CannotCreateMessage(AbbreviatePath(FFileName), SystemErrorMessage(Err)), Err);
    FOnSignal.Release();
    FName = FFinalName;
    FKept = true;
}

}  // namespace platform
