// Where extracted files go. Entry names come from archives that anyone may
// have made, and the destination may hold links, planted by an earlier
// entry or by someone else: every name below the folder is reached from the
// folder's open handle, one folder at a time, without following a link, so
// that no write lands outside it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/native_handle.h"
#include "platform/permissions.h"
#include "platform/signal_cleanup.h"
#include "platform/windows_names.h"

namespace platform {

// An existing name where a file was to be made, without leave to replace it.
class EFileExists : public EFCreateError {
public:
    using EFCreateError::EFCreateError;
    const char* ClassName() const noexcept override { return "EFileExists"; }
};

// A symbolic link where the path needs a folder.
class ELinkInPath : public EInOutError {
public:
    using EInOutError::EInOutError;
    const char* ClassName() const noexcept override { return "ELinkInPath"; }
};

// A file whose name an earlier entry of the same extraction made a folder
// of ("d/f", then a file "d"): the archive contradicts itself, and only
// that entry is at fault. (A folder that stood before the extraction is
// the destination's: EFCreateError of kind IsFolder.)
class EFolderOfEarlierEntry : public EFCreateError {
public:
    using EFCreateError::EFCreateError;
    const char* ClassName() const noexcept override { return "EFolderOfEarlierEntry"; }
};

// The reason of an EFolderOfEarlierEntry.
inline constexpr const char* SFolderOfEarlierEntry = "A folder of that name was made by an earlier entry";

class TDestinationFile;

// The process's umask, read without changing it.
TPermissionBits ProcessUmask();

class TDestinationFolder {
public:
    // The folder Path ("" is the current folder), opened at the first
    // ForceFolders or CreateFile and kept open from then on: one object
    // serves a whole extraction, and every file of it lands in the folder
    // opened then, even if Path is meanwhile renamed or replaced by a link.
    // A link at Path itself is followed: the user named it. With
    // CreateMissing, the folder and its missing parents are made first
    // (ForceDirectories). A use raises EInOutError while the folder cannot
    // be made or opened.
    explicit TDestinationFolder(const std::string& Path, bool CreateMissing = true);
    ~TDestinationFolder();
    TDestinationFolder(const TDestinationFolder&) = delete;
    TDestinationFolder& operator=(const TDestinationFolder&) = delete;

    const std::string& Path() const { return FPath; }

    // Makes the missing folders of Relative, a path below this folder with
    // '/' between names (empty and "." names are skipped). A name that is a
    // link raises ELinkInPath, ".." EArgumentException, a path out of
    // CheckPathBounds' bounds EInOutError, a name longer than the system
    // holds (255 bytes on POSIX, 255 UTF-16 characters on Windows) an
    // EInOutError of kind NameTooLong, all before anything is made.
    // On Windows a name that system cannot hold as spelled (windows_names.h)
    // or that differs only in case from one this object made raises
    // EArgumentException too, also before anything is made (CreateFile as
    // well); there a folder's permissions are not set (Windows has no mode
    // for folders that keeps files out).
    // With Permissions, the last folder of Relative, when this process made
    // it (a folder that stood before keeps its mode), gets those bits (less the
    // umask, with setuid, setgid and sticky dropped), and always rwx for its
    // owner, so that the extraction can go on inside it.
    void ForceFolders(const std::string& Relative, std::optional<TPermissionBits> Permissions = std::nullopt);

    // Makes the file Relative, after its missing folders as ForceFolders
    // does, open for writing only (mode 0666 less the umask), under a new
    // name beside its own (removed on a signal, see TRemoveOnSignal) that
    // Keep renames to Relative's name: a file not kept never stands under
    // that name. An existing name of any kind is refused (EFileExists), now
    // or by Keep, unless Replace: then Keep renames over it, so a link
    // there is replaced, never followed, a file with other (hard) links
    // keeps its bytes under those, and a file that is not kept leaves the
    // old one as it was. A name too long (as ForceFolders) raises
    // EFCreateError of kind NameTooLong, and a name that this object made a
    // folder of EFolderOfEarlierEntry, both before anything is made.
    std::unique_ptr<TDestinationFile> CreateFile(const std::string& Relative, bool Replace);

private:
    // The folder itself, opened (and made) at the first call.
    TNativeHandle Root();
    // A new handle of the folder that the names before End of Relative
    // lead to, made where missing.
    TNativeHandle OpenFolders(const std::string& Relative, size_t End);
    std::string Shown(const std::string& Relative, size_t End) const;

    std::string FPath;
    bool FCreateMissing;
    TNativeHandle FHandle = TNativeHandle::None;
    // What this object made, as the system compares names (on Windows
    // without regard to case).
    TCaseClashes FMadeNames;
};

// A file being made below a destination folder. Freed before Keep (a
// failed write, a CRC mismatch) it is closed and its name removed, so no
// half-written file stays behind.
class TDestinationFile {
public:
    ~TDestinationFile();
    TDestinationFile(const TDestinationFile&) = delete;
    TDestinationFile& operator=(const TDestinationFile&) = delete;

    TFileStream& Stream() { return *FStream; }
    const std::string& FileName() const { return FFileName; }
    // Writes what is still buffered, sets the modification (and access) time
    // and the permission bits (less the umask, without setuid, setgid and
    // sticky) through the open file when they are given, closes the file
    // and keeps it.
    void Keep(const TDateTime* Modified = nullptr, std::optional<TPermissionBits> Permissions = std::nullopt);

private:
    friend class TDestinationFolder;
    TDestinationFile(TNativeHandle Folder, std::string Name, std::string FileName, TFileIdentity Identity,
                     std::unique_ptr<TFileStream> Stream, TRemoveOnSignal OnSignal);

    TNativeHandle FFolder;  // the folder holding it, for removing the name
    // Windows: the file itself, renamed and removed through this handle.
    TNativeHandle FFile = TNativeHandle::None;
    TRemoveOnSignal FOnSignal;
    std::string FName;  // its name there
    std::string FFinalName;  // the name Keep renames it to
    bool FReplace = false;   // whether that may replace a name there
    std::string FFileName;
    TFileIdentity FIdentity;  // of the file made, so that a name taken over since is left alone
    std::unique_ptr<TFileStream> FStream;
    bool FKept = false;
};

}  // namespace platform
