// Files, folders and paths, as the library and the tool need them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/permissions.h"
#include "platform/signal_cleanup.h"

namespace platform {

// The separator the system writes between a path's folders. Windows takes
// '/' as well, and a drive's ':' ends the drive part ("D:p.orpf").
#ifdef _WIN32
inline constexpr char PathDelim = '\\';
inline constexpr bool IsPathDelimiter(char C) { return C == '\\' || C == '/'; }
#else
inline constexpr char PathDelim = '/';
inline constexpr bool IsPathDelimiter(char C) { return C == '/'; }
#endif

// True for a regular file, following symbolic links; a folder is no file.
bool FileExists(const std::string& Path);
bool DirectoryExists(const std::string& Path);
// True when anything at all stands at Path, a broken symbolic link included.
bool PathExists(const std::string& Path);
// True when Path itself is a regular file or a symbolic link (to anything:
// the link is not followed); false for a folder, a device, a FIFO, a socket.
bool IsFileOrLink(const std::string& Path);
// True when another program has the file at Path open in a way that keeps
// it from being replaced or deleted (on Windows, an open without
// FILE_SHARE_DELETE, which most programs make). Never on Linux, where a
// name is replaced whoever has the file open.
bool HeldByAnotherProgram(const std::string& Path);
// Returns false when the file could not be deleted.
bool DeleteFile(const std::string& Path);
// Creates the folder and its missing parents; EInOutError on failure,
// also for a path out of CheckPathBounds' bounds.
void ForceDirectories(const std::string& Path);

// Folder paths are bounded: names from an archive may be 64 KiB long, and a
// path that long would have a folder made per segment.
inline constexpr size_t MaxPathDepth = 256;
// EInOutError "Cannot create folder "<Path, cut>". ..." when Path has more
// bytes than PATH_MAX leaves room for (Windows: more UTF-16 characters than
// the 32767 of a "\\?\" path), or more than MaxPathDepth segments.
void CheckPathBounds(const std::string& Path);
// The system's part of it: "" when Path is short enough for the system,
// else why not ("The path has N bytes; at most M are allowed").
std::string PathLengthProblem(const std::string& Path);
// Path as is, or cut in the middle to about MaxLength bytes, for messages.
std::string AbbreviatePath(const std::string& Path, size_t MaxLength = 160);

// The user's temporary folder, without a final separator (but for a root):
// on Linux TMPDIR when set, else /tmp; on Windows what GetTempPathW gives
// (TMP, TEMP, the profile's or the Windows folder), in its long form.
std::string TempDirectory();
// Creates a new empty file with a unique name starting with Prefix in Dir,
// as mkstemp does (mode 0600, never an existing file), and returns its path.
// On Windows GetTempFileNameW picks the name and makes the file ("<first 3
// characters of Prefix><hex number>.tmp"). ETempFolderError naming Dir, with
// the system's text, on failure.
std::string CreateUniqueFile(const std::string& Dir, const std::string& Prefix);

// Creates a new empty file in Path's folder, named "." + Path's file name
// (cut to fit the system's name limit) + "." + a random suffix, as a file
// that is built there and renamed to Path once complete. Created with
// O_EXCL (never an existing file, never through a link) and the mode a new
// file gets (0666 less the umask). Returns its path; EInOutError naming the
// folder on failure. With OnSignal, the name is registered there for
// removal on a signal before the file is made.
std::string CreateFileBeside(const std::string& Path, TRemoveOnSignal* OnSignal = nullptr);
// The name of a file built beside Path but for its random suffix: Path's
// folder, ".", Path's file name (cut between characters to leave the
// suffix room under the system's name limit) and ".".
std::string HiddenPrefixBeside(const std::string& Path);
// The suffix: HiddenSuffixLength random letters and digits.
inline constexpr size_t HiddenSuffixLength = 6;
std::string RandomSuffix();
// Whether a file name (no folder) is Prefix's file name followed by a
// suffix as RandomSuffix makes them.
bool IsHiddenNameOf(const std::string& FileName, const std::string& Prefix);

// Renames From to To, replacing whatever stands at To: a symbolic link there
// is replaced, not followed. Both must lie in one file system. EInOutError
// naming both on failure.
void RenameFile(const std::string& From, const std::string& To);
// The same, but never replaces anything: false when To exists.
bool RenameNoReplace(const std::string& From, const std::string& To);
// Puts the file's data (or a folder's entries) on the device, so that a
// crash after a rename cannot leave an empty file under the new name.
// EInOutError naming the file on failure.
void SyncPath(const std::string& Path);

// What a listing leaves out, and why: a folder it cannot read, a name it
// cannot reach (beyond PATH_MAX, or gone meanwhile), a broken link, a link
// to a folder, what is no regular file.
using TSkipCallback = std::function<void(const std::string& Path, const std::string& Reason)>;

// Every file below Path, depth first; a subfolder is walked where it is met.
// An empty subfolder comes itself, as its path and a '/'. Below Path the
// names are joined with '/' on every system (Windows takes it), so that what
// follows Path is an archive entry's name as it is. Symbolic links to
// folders (on Windows, reparse points: junctions too) are not followed (no
// loops). Raises EDirectoryNotFoundException
// when Path is no folder. OnSkip, when given, hears of everything left out.
std::vector<std::string> ListFilesRecursive(const std::string& Path, const TSkipCallback& OnSkip = nullptr);

// The permission bits of a file (links followed); EInOutError when it
// cannot be read.
TPermissionBits FilePermissions(const std::string& Path);
// Last-write time in local time; EInOutError when the file cannot be read.
TDateTime FileLastWriteTime(const std::string& Path);
// (TFileStream has the same two, and their setters, for an open file.)
// Sets access and last-write time (Linux keeps no settable creation time;
// Windows' stays as it is).
void SetFileTimes(const std::string& Path, const TDateTime& LocalTime);

// Path pieces, split at the last IsPathDelimiter (on Windows also at a
// drive's ':'). A path that ends in a separator of either kind has one.
std::string ExtractFileName(const std::string& Path);  // after the last separator
std::string ExtractFilePath(const std::string& Path);  // up to and including the last separator
std::string IncludeTrailingPathDelimiter(const std::string& Path);

// True when both names lead to the same file (same device and inode; on
// Windows the same volume serial number and file index).
bool SameFile(const std::string& A, const std::string& B);

// Which file it is, whatever names it has: the file system and the file's
// number there.
struct TFileIdentity {
    uint64_t Device = 0;
    uint64_t Number = 0;
    bool operator==(const TFileIdentity&) const = default;
};

// The longest name of one file (no folders) that the system takes, in bytes.
// Windows counts 255 UTF-16 units: 255 bytes of UTF-8 always fit in them
// (a longer name of other letters may too, but is refused before any work).
size_t MaxFileNameLength();

}  // namespace platform
