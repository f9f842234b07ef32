// The files and folders of files.h on Windows: every name goes to the
// system as UTF-16 through Win32Path (long paths with "\\?\"), and every
// size is 64 bits wide.
#include "platform/files_windows.h"

#include <algorithm>
#include <cstdint>

#include "platform/errors.h"
#include "platform/wide_windows.h"

namespace platform {

namespace {

// A handle closed when it goes.
class THandle {
public:
    explicit THandle(HANDLE Handle) : FHandle(Handle) {}
    ~THandle() {
        if (FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    HANDLE Get() const { return FHandle; }
    bool Valid() const { return FHandle != INVALID_HANDLE_VALUE; }

private:
    HANDLE FHandle;
};

// A name that is no valid UTF-8 names nothing on Windows.
bool WidePath(const std::string& Path, std::wstring& Wide) {
    try {
        Wide = Win32Path(Path);
        return true;
    } catch (const EConvertError&) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
}

std::wstring WidePathOrFail(const std::string& Path) {
    std::wstring Wide;
    if (!WidePath(Path, Wide)) throw EInOutError("The name \"" + Path + "\" is no valid UTF-8", ERROR_INVALID_NAME);
    return Wide;
}

// The attributes of the name itself (a link is not followed).
DWORD OwnAttributes(const std::string& Path) {
    std::wstring Wide;
    if (Path.empty() || !WidePath(Path, Wide)) return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesW(Wide.c_str());
}

// What the name leads to (links followed), a folder too, opened for its
// attributes and times only: such access meets no other program's share
// mode, so a file that another handle holds alone is still seen.
HANDLE OpenForAttributes(const std::string& Path, DWORD Access = FILE_READ_ATTRIBUTES) {
    std::wstring Wide;
    if (Path.empty() || !WidePath(Path, Wide)) return INVALID_HANDLE_VALUE;
    return CreateFileW(Wide.c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool InfoOf(const std::string& Path, BY_HANDLE_FILE_INFORMATION& Info) {
    THandle File(OpenForAttributes(Path));
    return File.Valid() && GetFileInformationByHandle(File.Get(), &Info);
}

// The attributes of what the name leads to; INVALID_FILE_ATTRIBUTES when
// nothing (a broken link: nothing).
DWORD TargetAttributes(const std::string& Path) {
    const DWORD Own = OwnAttributes(Path);
    if (Own == INVALID_FILE_ATTRIBUTES || !(Own & FILE_ATTRIBUTE_REPARSE_POINT)) return Own;
    BY_HANDLE_FILE_INFORMATION Info{};
    return InfoOf(Path, Info) ? Info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

[[noreturn]] void RaiseInOut(DWORD Err) {
    throw EInOutError(SystemErrorMessage(static_cast<int>(Err)), static_cast<int>(Err));
}

std::string CannotCreateFolder(const std::string& Path, const std::string& Reason) {
    return "Cannot create folder \"" + AbbreviatePath(Path) + "\". " + Reason;
}

// The characters of the root that a path starts with, which is no folder
// to make: "C:\", "C:", "\", "\\server\share\", and their "\\?\" forms.
size_t RootLength(const std::string& P) {
    auto Delim = [&](size_t I) { return I < P.size() && IsPathDelimiter(P[I]); };
    // After a share's server and name, and the separator after them.
    auto ShareEnd = [&](size_t I) {
        for (int Part = 0; Part < 2; ++Part) {
            while (I < P.size() && !Delim(I)) ++I;
            if (I < P.size()) ++I;
        }
        return I;
    };
    size_t Start = 0;
    if (P.rfind("\\\\?\\", 0) == 0) {
        Start = 4;
        if (P.compare(4, 4, "UNC\\") == 0) return ShareEnd(8);
    } else if (Delim(0) && Delim(1)) {
        return ShareEnd(2);
    }
    if (P.size() >= Start + 2 && P[Start + 1] == ':') return Delim(Start + 2) ? Start + 3 : Start + 2;
    return Delim(Start) ? Start + 1 : Start;
}

// The UTF-16 characters that UTF-8 text takes: one per character, two for
// one beyond U+FFFF.
size_t Utf16Length(const std::string& Text) {
    size_t Units = 0;
    for (const char C : Text) {
        const auto Byte = static_cast<uint8_t>(C);
        if ((Byte & 0xC0) != 0x80) ++Units;
        if (Byte >= 0xF0) ++Units;
    }
    return Units;
}

}  // namespace

TDateTime LocalTimeFromFileTime(const FILETIME& Time) {
    SYSTEMTIME Utc{}, Local{};
    if (!FileTimeToSystemTime(&Time, &Utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &Utc, &Local))
        return TDateTime{1601, 1, 1};
    return TDateTime{Local.wYear, Local.wMonth, Local.wDay, Local.wHour, Local.wMinute, Local.wSecond,
                     Local.wMilliseconds};
}

bool FileTimeFromLocalTime(const TDateTime& D, FILETIME& Time) {
    if (D.Year < 1601 || D.Year > 30827) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    SYSTEMTIME Local{}, Utc{};
    Local.wYear = static_cast<WORD>(D.Year);
    Local.wMonth = static_cast<WORD>(D.Month);
    Local.wDay = static_cast<WORD>(D.Day);
    Local.wHour = static_cast<WORD>(D.Hour);
    Local.wMinute = static_cast<WORD>(D.Minute);
    Local.wSecond = static_cast<WORD>(D.Second);
    Local.wMilliseconds = static_cast<WORD>(D.MilliSecond);
    return TzSpecificLocalTimeToSystemTime(nullptr, &Local, &Utc) && SystemTimeToFileTime(&Utc, &Time);
}

TPermissionBits PermissionsOfAttributes(DWORD Attributes) {
    TPermissionBits Bits = (Attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    if (Attributes & FILE_ATTRIBUTE_DIRECTORY) Bits |= 0111;
    return Bits;
}

DWORD AttributesWithPermissions(DWORD Attributes, TPermissionBits Bits) {
    // FILE_ATTRIBUTE_NORMAL stands only alone.
    Attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
    if (Bits & 0222)
        Attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    else
        Attributes |= FILE_ATTRIBUTE_READONLY;
    return Attributes == 0 ? FILE_ATTRIBUTE_NORMAL : Attributes;
}

TFileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& Info) {
    return TFileIdentity{Info.dwVolumeSerialNumber,
                         (static_cast<uint64_t>(Info.nFileIndexHigh) << 32) | Info.nFileIndexLow};
}

DWORD MovePath(const std::string& From, const std::string& To, bool Replace) {
    std::wstring WideFrom, WideTo;
    if (!WidePath(From, WideFrom) || !WidePath(To, WideTo)) return ERROR_INVALID_NAME;
    const DWORD Flags = MOVEFILE_WRITE_THROUGH | (Replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExW(WideFrom.c_str(), WideTo.c_str(), Flags)) return 0;
    DWORD Err = GetLastError();
    if (!Replace) return Err == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : Err;
    // Windows says "access denied" when another program has the file to be
    // replaced open: named for what it is.
    if (Err == ERROR_ACCESS_DENIED && HeldByAnotherProgram(To)) return ERROR_SHARING_VIOLATION;
    // Windows refuses to replace a read-only file, which Linux replaces as
    // any other (the folder's permission decides): the attribute goes for
    // the rename, and comes back when it fails all the same.
    const DWORD Attributes = GetFileAttributesW(WideTo.c_str());
    if (Err != ERROR_ACCESS_DENIED || Attributes == INVALID_FILE_ATTRIBUTES ||
        !(Attributes & FILE_ATTRIBUTE_READONLY) ||
        (Attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return Err;
    if (!SetFileAttributesW(WideTo.c_str(), AttributesWithPermissions(Attributes, 0666))) return Err;
    if (MoveFileExW(WideFrom.c_str(), WideTo.c_str(), Flags)) return 0;
    Err = GetLastError();
    SetFileAttributesW(WideTo.c_str(), Attributes);
    return Err;
}

bool FileExists(const std::string& Path) {
    const DWORD Attributes = TargetAttributes(Path);
    return Attributes != INVALID_FILE_ATTRIBUTES && !(Attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& Path) {
    const DWORD Attributes = TargetAttributes(Path);
    return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathExists(const std::string& Path) { return OwnAttributes(Path) != INVALID_FILE_ATTRIBUTES; }

// A reparse point is a link of some kind (a symbolic link, a junction) or
// a file the system stands in for; either is taken as a link here.
bool IsFileOrLink(const std::string& Path) {
    const DWORD Attributes = OwnAttributes(Path);
    return Attributes != INVALID_FILE_ATTRIBUTES &&
           ((Attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(Attributes & FILE_ATTRIBUTE_DIRECTORY));
}

// Asks for the access a replacement needs, sharing everything: only an
// open that shares no deletion refuses it. The link itself, not its target.
bool HeldByAnotherProgram(const std::string& Path) {
    std::wstring Wide;
    if (Path.empty() || !WidePath(Path, Wide)) return false;
    const HANDLE File =
        CreateFileW(Wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (File != INVALID_HANDLE_VALUE) {
        CloseHandle(File);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

// As unlink does on Linux, the name goes whatever the file's read-only
// attribute says.
bool DeleteFile(const std::string& Path) {
    std::wstring Wide;
    if (Path.empty() || !WidePath(Path, Wide)) return false;
    if (DeleteFileW(Wide.c_str())) return true;
    if (GetLastError() != ERROR_ACCESS_DENIED) return false;
    const DWORD Attributes = GetFileAttributesW(Wide.c_str());
    if (Attributes == INVALID_FILE_ATTRIBUTES || !(Attributes & FILE_ATTRIBUTE_READONLY) ||
        (Attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return false;
    if (!SetFileAttributesW(Wide.c_str(), AttributesWithPermissions(Attributes, 0666))) return false;
    if (DeleteFileW(Wide.c_str())) return true;
    SetFileAttributesW(Wide.c_str(), Attributes);
    return false;
}

std::string PathLengthProblem(const std::string& Path) {
    // "\\?\" and the final NUL come off the system's 32767.
    constexpr size_t MaxUnits = 32767 - 5;
    const size_t Units = Utf16Length(Path);
    if (Units <= MaxUnits) return {};
    return "The path has " + std::to_string(Units) + " characters; at most " + std::to_string(MaxUnits) +
           " are allowed";
}

// Every prefix in turn after the root (a drive, a share), which cannot be
// made and need not be.
void ForceDirectories(const std::string& Path) {
    if (Path.empty()) return;
    CheckPathBounds(Path);
    if (DirectoryExists(Path)) return;
    const size_t Root = RootLength(Path);
    std::string Full = Path;
    while (Full.size() > Root && IsPathDelimiter(Full.back())) Full.pop_back();
    auto Make = [&](const std::string& Folder) {
        if (CreateDirectoryW(WidePathOrFail(Folder).c_str(), nullptr)) return;
        const DWORD Err = GetLastError();
        // A folder there is what was wanted; anything else there fails the
        // next level, as on Linux.
        if (Err == ERROR_ALREADY_EXISTS || DirectoryExists(Folder)) return;
        throw EInOutError(CannotCreateFolder(Folder, SystemErrorMessage(static_cast<int>(Err))), static_cast<int>(Err));
    };
    for (size_t I = Root + 1; I < Full.size(); ++I)
        if (IsPathDelimiter(Full[I]) && !IsPathDelimiter(Full[I - 1])) Make(Full.substr(0, I));
    if (Full.size() > Root) Make(Full);
    if (!DirectoryExists(Full))
        throw EInOutError(CannotCreateFolder(Full, SystemErrorMessage(ERROR_ALREADY_EXISTS)), ERROR_ALREADY_EXISTS);
}

// GetTempPathW (TMP, TEMP, the user's profile or the Windows folder: at
// most MAX_PATH characters), then its long form, since it may come in the
// short 8.3 one.
std::string TempDirectory() {
    wchar_t Buffer[MAX_PATH + 1];
    const DWORD Length = GetTempPathW(MAX_PATH + 1, Buffer);
    if (Length == 0 || Length > MAX_PATH) return ".";
    std::wstring Dir(Buffer, Length);
    const DWORD Needed = GetLongPathNameW(Dir.c_str(), nullptr, 0);
    if (Needed > 0) {
        std::wstring Long(Needed, L'\0');
        const DWORD Got = GetLongPathNameW(Dir.c_str(), Long.data(), Needed);
        if (Got > 0 && Got < Needed) Dir = Long.substr(0, Got);
    }
    std::string Result = Narrow(Dir);
    while (Result.size() > RootLength(Result) && IsPathDelimiter(Result.back())) Result.pop_back();
    return Result;
}

// GetTempFileNameW with the unique number 0 picks a free name and makes
// the empty file.
std::string CreateUniqueFile(const std::string& Dir, const std::string& Prefix) {
    auto Fail = [&](DWORD Err) {
        throw ETempFolderError("Cannot create a temporary file in \"" + Dir + "\". " +
                                   SystemErrorMessage(static_cast<int>(Err)) + ". " + STempFolderAdvice,
                               static_cast<int>(Err));
    };
    std::wstring WideDir, WidePrefix;
    try {
        WideDir = Dir.empty() ? std::wstring(L".") : Win32Path(Dir);
        WidePrefix = Widen(Prefix);
    } catch (const EConvertError&) {
        Fail(ERROR_INVALID_NAME);
    }
    wchar_t Name[MAX_PATH + 1] = {};
    if (GetTempFileNameW(WideDir.c_str(), WidePrefix.c_str(), 0, Name) == 0) Fail(GetLastError());
    return Narrow(Name);
}

std::string CreateFileBeside(const std::string& Path, TRemoveOnSignal* OnSignal) {
    const std::string Prefix = HiddenPrefixBeside(Path);
    DWORD Err = ERROR_FILE_EXISTS;
    for (int Try = 0; Try < 100 && (Err == ERROR_FILE_EXISTS || Err == ERROR_ALREADY_EXISTS); ++Try) {
        const std::string Candidate = Prefix + RandomSuffix();
        std::wstring Wide;
        if (!WidePath(Candidate, Wide)) {
            Err = ERROR_INVALID_NAME;
            break;
        }
        // Registered before it exists (see TRemoveOnSignal).
        if (OnSignal) OnSignal->Register(Candidate);
        // CREATE_NEW: never an existing file, nor through a link there.
        const HANDLE File = CreateFileW(Wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (File != INVALID_HANDLE_VALUE) {
            CloseHandle(File);
            return Candidate;
        }
        Err = GetLastError();
        if (OnSignal) OnSignal->Release();
    }
    const std::string Folder = ExtractFilePath(Path);
    throw EInOutError("Cannot create a file in the folder \"" + (Folder.empty() ? std::string(".") : Folder) +
                          "\". " + SystemErrorMessage(static_cast<int>(Err)),
                      static_cast<int>(Err));
}

void RenameFile(const std::string& From, const std::string& To) {
    if (const DWORD Err = MovePath(From, To, true))
        throw EInOutError("Cannot rename \"" + From + "\" to \"" + To + "\". " +
                              SystemErrorMessage(static_cast<int>(Err)),
                          static_cast<int>(Err));
}

bool RenameNoReplace(const std::string& From, const std::string& To) {
    const DWORD Err = MovePath(From, To, false);
    if (Err == 0) return true;
    if (Err == ERROR_ALREADY_EXISTS) return false;
    throw EInOutError("Cannot rename \"" + From + "\" to \"" + To + "\". " + SystemErrorMessage(static_cast<int>(Err)),
                      static_cast<int>(Err));
}

// FlushFileBuffers wants a handle open for writing, so a read-only file
// loses its attribute meanwhile. A folder cannot be flushed by a program on
// Windows (NTFS journals its entries itself, and MoveFileExW is told to
// write through): it is passed over.
void SyncPath(const std::string& Path) {
    const std::wstring Wide = WidePathOrFail(Path);
    const DWORD Attributes = GetFileAttributesW(Wide.c_str());
    if (Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
    const bool ReadOnly = Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_READONLY) &&
                          SetFileAttributesW(Wide.c_str(), AttributesWithPermissions(Attributes, 0666));
    DWORD Err = 0;
    {
        THandle File(CreateFileW(Wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!File.Valid() || !FlushFileBuffers(File.Get())) Err = GetLastError();
    }
    if (ReadOnly) SetFileAttributesW(Wide.c_str(), Attributes);
    if (Err != 0)
        throw EInOutError("Cannot write \"" + Path + "\" to the disk. " + SystemErrorMessage(static_cast<int>(Err)),
                          static_cast<int>(Err));
}

namespace {

// Returns true when the folder was read to its end and holds nothing.
// Depth counts the levels below the listed folder: a deeper one is left
// out, so that the recursion stays within its stack.
bool ListInto(const std::string& Dir, size_t Depth, std::vector<std::string>& Out, const TSkipCallback& OnSkip) {
    auto Skip = [&](const std::string& Path, const std::string& Reason) {
        if (OnSkip) OnSkip(Path, Reason);
    };
    // A root ("C:\") has its separator already, and a drive's current
    // folder ("C:") takes none.
    const std::string Base = IsPathDelimiter(Dir.back()) || Dir.back() == ':' ? Dir : Dir + '/';
    std::wstring Pattern;
    if (!WidePath(Base + "*", Pattern)) {
        Skip(Dir, "cannot read the folder: " + SystemErrorMessage(ERROR_INVALID_NAME));
        return false;
    }
    WIN32_FIND_DATAW Found{};
    const HANDLE Find = FindFirstFileExW(Pattern.c_str(), FindExInfoBasic, &Found, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH);
    if (Find == INVALID_HANDLE_VALUE) {
        const DWORD Err = GetLastError();
        // A drive's root has no "." or "..": empty, it has no entry at all.
        if (Err == ERROR_FILE_NOT_FOUND) return true;
        Skip(Dir, "cannot read the folder: " + SystemErrorMessage(static_cast<int>(Err)));
        return false;
    }
    bool Empty = true;
    for (bool More = true; More; More = FindNextFileW(Find, &Found)) {
        const std::wstring WideName = Found.cFileName;
        if (WideName == L"." || WideName == L"..") continue;
        Empty = false;
        const std::string Full = Base + Narrow(WideName);
        const DWORD Attributes = Found.dwFileAttributes;
        const bool Folder = Attributes & FILE_ATTRIBUTE_DIRECTORY;
        if (Attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            const bool Link = Found.dwReserved0 == IO_REPARSE_TAG_SYMLINK || Found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
            // A link to a file is archived as that file; a link to a folder
            // (a junction too) is left out, so a link back up the tree
            // cannot loop. A reparse point of another kind (a file the
            // system stands in for) is taken as a file, never as a folder.
            if (Folder)
                Skip(Full, Link ? "symbolic link to a folder; such links are not followed"
                                : "reparse point to a folder; such folders are not followed");
            else if (FileExists(Full))
                Out.push_back(Full);
            else if (!Link)
                Skip(Full, "cannot read it");
            else
                Skip(Full, DirectoryExists(Full) ? "symbolic link to a folder; such links are not followed"
                                                 : "broken symbolic link");
        } else if (Folder) {
            // An empty folder comes itself, so that it is not lost; one that
            // could not be read is not taken for empty (it was reported).
            if (Depth >= MaxPathDepth)
                Skip(Full, "more than " + std::to_string(MaxPathDepth) + " folder levels deep");
            else if (ListInto(Full, Depth + 1, Out, OnSkip))
                Out.push_back(Full + '/');
        } else {
            Out.push_back(Full);
        }
    }
    const DWORD Err = GetLastError();
    FindClose(Find);
    if (Err == ERROR_NO_MORE_FILES) return Empty;
    Skip(Dir, "cannot read the whole folder: " + SystemErrorMessage(static_cast<int>(Err)));
    return false;
}

}  // namespace

std::vector<std::string> ListFilesRecursive(const std::string& Path, const TSkipCallback& OnSkip) {
    if (!DirectoryExists(Path)) throw EDirectoryNotFoundException(SPathNotFound);
    std::vector<std::string> Out;
    std::string Dir = Path;
    while (Dir.size() > RootLength(Dir) && IsPathDelimiter(Dir.back())) Dir.pop_back();
    ListInto(Dir, 0, Out, OnSkip);
    return Out;
}

TPermissionBits FilePermissions(const std::string& Path) {
    const DWORD Attributes = TargetAttributes(Path);
    if (Attributes == INVALID_FILE_ATTRIBUTES) RaiseInOut(GetLastError());
    return PermissionsOfAttributes(Attributes);
}

TDateTime FileLastWriteTime(const std::string& Path) {
    THandle File(OpenForAttributes(Path));
    FILETIME Written{};
    if (!File.Valid() || !GetFileTime(File.Get(), nullptr, nullptr, &Written)) RaiseInOut(GetLastError());
    return LocalTimeFromFileTime(Written);
}

void SetFileTimes(const std::string& Path, const TDateTime& LocalTime) {
    FILETIME Time{};
    if (!FileTimeFromLocalTime(LocalTime, Time)) RaiseInOut(GetLastError());
    THandle File(OpenForAttributes(Path, FILE_WRITE_ATTRIBUTES));
    if (!File.Valid() || !SetFileTime(File.Get(), nullptr, &Time, &Time)) RaiseInOut(GetLastError());
}

// 255 UTF-16 units; as bytes of UTF-8 the header's count is the one that
// always fits.
size_t MaxFileNameLength() { return 255; }

bool SameFile(const std::string& A, const std::string& B) {
    BY_HANDLE_FILE_INFORMATION InfoA{}, InfoB{};
    return InfoOf(A, InfoA) && InfoOf(B, InfoB) && IdentityOf(InfoA) == IdentityOf(InfoB);
}

}  // namespace platform
