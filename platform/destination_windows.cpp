// Extraction's destination on Windows. Every name below the folder is
// opened relative to its parent folder's handle (NtCreateFile with a root
// directory, as the system's own openat), never by a path the system would
// walk again: a folder renamed or replaced by a junction meanwhile cannot
// send a file elsewhere. Each folder is opened as itself
// (FILE_OPEN_REPARSE_POINT), and a reparse point there (a junction, a
// symbolic link) is refused, never followed. The file made beside its final
// name is renamed and, when not kept, removed through its own handle: no
// name is looked up again for either.
#include "platform/destination.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/signal_cleanup.h"
#include "platform/windows_names.h"
#include "platform/wide_windows.h"
// After our headers: windows.h renames CreateFile and DeleteFile.
#include <windows.h>
#include <winternl.h>

#include "platform/native_handle_windows.h"
#undef CreateFile
#undef DeleteFile

namespace platform {

namespace {

// The NTSTATUS values told apart here (ntstatus.h clashes with winnt.h).
constexpr NTSTATUS StatusNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS StatusNotADirectory = static_cast<NTSTATUS>(0xC0000103);

// The code of "a folder stands where a file was to be made": what the
// system itself reports for a folder opened as a file.
constexpr DWORD FolderThere = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED, missing from mingw's headers

// A handle closed when it goes.
class THandle {
public:
    explicit THandle(HANDLE Handle = INVALID_HANDLE_VALUE) : FHandle(Handle) {}
    ~THandle() { Reset(INVALID_HANDLE_VALUE); }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    HANDLE Get() const { return FHandle; }
    bool Valid() const { return FHandle != INVALID_HANDLE_VALUE && FHandle != nullptr; }
    void Reset(HANDLE Handle) {
        if (Valid()) ::CloseHandle(FHandle);
        FHandle = Handle;
    }
    HANDLE Release() {
        const HANDLE Handle = FHandle;
        FHandle = INVALID_HANDLE_VALUE;
        return Handle;
    }

private:
    HANDLE FHandle;
};

// A folder is only passed through: its attributes are read, its names opened.
constexpr ACCESS_MASK FolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens Name in Folder, as itself when it is a reparse point. Information
// receives FILE_CREATED or FILE_OPENED. Out is INVALID_HANDLE_VALUE on failure.
NTSTATUS OpenBelow(HANDLE Folder, const std::wstring& Name, ACCESS_MASK Access, ULONG Share, ULONG Disposition,
                   ULONG Options, HANDLE& Out, ULONG_PTR* Information = nullptr) {
    Out = INVALID_HANDLE_VALUE;
    // A UNICODE_STRING counts bytes in 16 bits.
    if (Name.empty() || Name.size() > 32767) return static_cast<NTSTATUS>(0xC0000033);  // STATUS_OBJECT_NAME_INVALID
    UNICODE_STRING Unicode;
    Unicode.Buffer = const_cast<PWSTR>(Name.c_str());
    Unicode.Length = static_cast<USHORT>(Name.size() * sizeof(wchar_t));
    Unicode.MaximumLength = Unicode.Length;
    OBJECT_ATTRIBUTES Attributes;
    // Case-insensitive, as every Win32 open is.
    InitializeObjectAttributes(&Attributes, &Unicode, OBJ_CASE_INSENSITIVE, Folder, nullptr);
    IO_STATUS_BLOCK Status{};
    HANDLE Handle = nullptr;
    const NTSTATUS Result = ::NtCreateFile(&Handle, Access, &Attributes, &Status, nullptr, FILE_ATTRIBUTE_NORMAL, Share,
                                           Disposition, Options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                                           nullptr, 0);
    if (Result < 0) return Result;
    Out = Handle;
    if (Information) *Information = Status.Information;
    return Result;
}

DWORD Win32Error(NTSTATUS Status) { return ::RtlNtStatusToDosError(Status); }

int Code(DWORD Error) { return static_cast<int>(Error); }

bool Attributes(HANDLE Handle, DWORD& Out) {
    BY_HANDLE_FILE_INFORMATION Info{};
    if (!::GetFileInformationByHandle(Handle, &Info)) return false;
    Out = Info.dwFileAttributes;
    return true;
}

TFileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& Info) {
    return {Info.dwVolumeSerialNumber, (static_cast<uint64_t>(Info.nFileIndexHigh) << 32) | Info.nFileIndexLow};
}

EInOutError CannotOpenFolder(const std::string& Path, DWORD Error) {
    return EInOutError("Cannot open folder \"" + AbbreviatePath(Path) + "\". " + SystemErrorMessage(Code(Error)),
                       Code(Error));
}

std::string Join(const std::string& Folder, const std::string& Relative) {
    return Folder.empty() ? Relative : IncludeTrailingPathDelimiter(Folder) + Relative;
}

// ".." anywhere would lead out of the folder; the walk itself never goes up.
bool HasParentName(const std::string& Relative) {
    for (size_t Start = 0; Start <= Relative.size();) {
        size_t Stop = Relative.find('/', Start);
        if (Stop == std::string::npos) Stop = Relative.size();
        if (Relative.compare(Start, Stop - Start, "..") == 0 && Stop - Start == 2) return true;
        Start = Stop + 1;
    }
    return false;
}

EArgumentException ParentNameError(const std::string& Shown) {
    return EArgumentException(std::string(SInvalidArgument) + ": \"..\" in \"" + Shown + "\"");
}

// Every name of Relative that Windows cannot hold as spelled is refused
// before anything is made: "nul.txt" would write to the null device, "a."
// would become "a", "a:b" a stream of "a".
void CheckNames(const std::string& Relative, const std::string& Shown) {
    for (size_t Start = 0; Start <= Relative.size();) {
        size_t Stop = Relative.find('/', Start);
        if (Stop == std::string::npos) Stop = Relative.size();
        const std::string_view Name(Relative.data() + Start, Stop - Start);
        if (const TWindowsNameFault Fault = WindowsNameFault(Name); Fault != TWindowsNameFault::None)
            throw EArgumentException(std::string(SInvalidArgument) + ": \"" + Shown + "\": \"" + std::string(Name) +
                                     "\" has " + DescribeWindowsNameFault(Name, Fault));
        Start = Stop + 1;
    }
}

// A name longer than the 255 UTF-16 characters that NTFS, FAT and exFAT
// hold: refused before the folders ahead of it are made (the system would
// refuse it only then, with a code that varies by file system and host).
// Relative is UTF-8 (CheckNames refused any other bytes).
bool HasLongName(const std::string& Relative) {
    size_t Units = 0;
    for (const char C : Relative) {
        const auto Byte = static_cast<unsigned char>(C);
        if (C == '/') {
            Units = 0;
            continue;
        }
        // One UTF-16 character per UTF-8 character, two beyond U+FFFF.
        if ((Byte & 0xC0) != 0x80) ++Units;
        if (Byte >= 0xF0) ++Units;
        if (Units > 255) return true;
    }
    return false;
}

// The key two spellings of one name share on Windows: the invariant
// uppercase the file systems compare by.
std::string CaseKey(const std::string& Path) {
    const std::wstring Wide = Widen(Path);
    if (Wide.empty()) return {};
    std::wstring Upper(Wide.size(), L'\0');
    const int Got = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, Wide.c_str(), static_cast<int>(Wide.size()),
                                    Upper.data(), static_cast<int>(Upper.size()), nullptr, nullptr, 0);
    if (Got <= 0) return AsciiUpper(Path);
    Upper.resize(static_cast<size_t>(Got));
    return Narrow(Upper);
}

// Path and Key: NormalRelative of the entry's path and its CaseKey.
void RefuseCaseClash(const TCaseClashes& Made, const std::string& Path, const std::string& Key, bool Folder,
                     const std::string& Shown) {
    const std::string Earlier = Made.Clash(Path, Key, Folder);
    if (!Earlier.empty())
        throw EArgumentException(std::string(SInvalidArgument) + ": \"" + Shown + "\" differs only in case from \"" +
                                 Earlier + "\", made before it; Windows takes them for one name");
}

// Deletes the file open as Handle once its last handle closes, whatever
// name it has by then. A read-only file is made writable first: the system
// refuses to delete it otherwise.
void DeleteThrough(HANDLE Handle) {
    FILE_BASIC_INFO Basic{};
    if (::GetFileInformationByHandleEx(Handle, FileBasicInfo, &Basic, sizeof Basic) &&
        (Basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
        FILE_BASIC_INFO Clear{};  // times of 0 stay as they are
        Clear.FileAttributes = (Basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
        ::SetFileInformationByHandle(Handle, FileBasicInfo, &Clear, sizeof Clear);
    }
    // (Its one member, DeleteFile, is renamed by windows.h's macro.)
    FILE_DISPOSITION_INFO Disposition{TRUE};
    ::SetFileInformationByHandle(Handle, FileDispositionInfo, &Disposition, sizeof Disposition);
}

}  // namespace

TPermissionBits ProcessUmask() { return 0; }  // Windows has none

TDestinationFolder::TDestinationFolder(const std::string& Path, bool CreateMissing)
    : FPath(Path), FCreateMissing(CreateMissing) {
    if (Path.find('\0') != std::string::npos) throw EArgumentException(SInvalidArgument);
}

TDestinationFolder::~TDestinationFolder() {
    if (FHandle != TNativeHandle::None) ::CloseHandle(Win32Handle(FHandle));
}

TNativeHandle TDestinationFolder::Root() {
    if (FHandle != TNativeHandle::None) return FHandle;
    if (FCreateMissing) ForceDirectories(FPath);
    // The folder the user named is followed, link or not.
    const std::wstring Wide = FPath.empty() ? std::wstring(L".") : Win32Path(FPath);
    THandle Folder(::CreateFileW(Wide.c_str(), FolderAccess, ShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!Folder.Valid()) throw CannotOpenFolder(FPath, ::GetLastError());
    DWORD Attrs = 0;
    if (!Attributes(Folder.Get(), Attrs)) throw CannotOpenFolder(FPath, ::GetLastError());
    if (!(Attrs & FILE_ATTRIBUTE_DIRECTORY)) throw CannotOpenFolder(FPath, ERROR_DIRECTORY);
    return FHandle = HandleOf(Folder.Release());
}

std::string TDestinationFolder::Shown(const std::string& Relative, size_t End) const {
    return AbbreviatePath(Join(FPath, Relative.substr(0, End)));
}

TNativeHandle TDestinationFolder::OpenFolders(const std::string& Relative, size_t End) {
    const HANDLE Top = Win32Handle(Root());
    THandle Current;
    std::string Name;
    for (size_t Start = 0; Start < End;) {
        size_t Stop = Relative.find('/', Start);
        if (Stop == std::string::npos || Stop > End) Stop = End;
        Name.assign(Relative, Start, Stop - Start);
        Start = Stop + 1;
        if (Name.empty() || Name == ".") continue;
        const HANDLE Parent = Current.Valid() ? Current.Get() : Top;
        const std::wstring Wide = Widen(Name);
        auto LinkError = [&] {
            return ELinkInPath("Path \"" + AbbreviatePath(Join(FPath, Relative)) + "\" crosses a link at \"" +
                               Shown(Relative, Stop) + "\"");
        };
        auto CannotCreate = [&](DWORD Error) {
            return EInOutError("Cannot create folder \"" + Shown(Relative, Stop) + "\". " + SystemErrorMessage(Code(Error)),
                               Code(Error));
        };
        // Opened, or made when missing, in one step: nothing can come
        // between the test and the making.
        HANDLE Next = INVALID_HANDLE_VALUE;
        const NTSTATUS Status = OpenBelow(Parent, Wide, FolderAccess, ShareAll, FILE_OPEN_IF,
                                          FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, Next);
        if (Status < 0) {
            // A file, or a link to one: a link is named as such.
            HANDLE Probe = INVALID_HANDLE_VALUE;
            DWORD Attrs = 0;
            if (Status == StatusNotADirectory &&
                OpenBelow(Parent, Wide, FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll, FILE_OPEN, 0, Probe) >= 0) {
                const THandle Owned(Probe);
                if (Attributes(Owned.Get(), Attrs) && (Attrs & FILE_ATTRIBUTE_REPARSE_POINT)) throw LinkError();
            }
            throw CannotCreate(Win32Error(Status));
        }
        Current.Reset(Next);
        DWORD Attrs = 0;
        if (!Attributes(Current.Get(), Attrs)) throw CannotCreate(::GetLastError());
        // A junction or a symbolic link to a folder, opened as itself.
        if (Attrs & FILE_ATTRIBUTE_REPARSE_POINT) throw LinkError();
        if (!(Attrs & FILE_ATTRIBUTE_DIRECTORY)) throw CannotCreate(ERROR_DIRECTORY);
    }
    if (Current.Valid()) return HandleOf(Current.Release());
    HANDLE Copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), Top, ::GetCurrentProcess(), &Copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        throw CannotOpenFolder(FPath, ::GetLastError());
    return HandleOf(Copy);
}

void TDestinationFolder::ForceFolders(const std::string& Relative, std::optional<TPermissionBits> Permissions) {
    Root();  // opened first, as the folder's own failures come before those of the names below it
    const std::string Whole = Shown(Relative, Relative.size());
    if (HasParentName(Relative)) throw ParentNameError(Whole);
    CheckNames(Relative, Whole);
    if (HasLongName(Relative))
        throw EInOutError("Cannot create folder \"" + Whole + "\". " + SystemErrorMessage(Code(ERROR_FILENAME_EXCED_RANGE)),
                          Code(ERROR_FILENAME_EXCED_RANGE));
    const std::string Path = NormalRelative(Relative);
    const std::string Key = CaseKey(Path);
    RefuseCaseClash(FMadeNames, Path, Key, true, Whole);
    CheckPathBounds(Join(FPath, Relative));
    const THandle Folder(Win32Handle(OpenFolders(Relative, Relative.size())));
    FMadeNames.Add(Path, Key, true);
    // A folder's permissions mean nothing here: Windows' read-only
    // attribute on a folder does not keep files from being made in it.
    (void)Permissions;
}

std::unique_ptr<TDestinationFile> TDestinationFolder::CreateFile(const std::string& Relative, bool Replace) {
    Root();  // as in ForceFolders
    const std::string FileName = Join(FPath, Relative);
    const std::string Whole = AbbreviatePath(FileName);
    if (HasParentName(Relative)) throw ParentNameError(Whole);
    const size_t Slash = Relative.find_last_of('/');
    const size_t FolderEnd = Slash == std::string::npos ? 0 : Slash;
    const std::string Name = Relative.substr(Slash == std::string::npos ? 0 : Slash + 1);
    if (Name.empty() || Name == ".")
        throw EFCreateError(CannotCreateMessage(Whole, SystemErrorMessage(Code(FolderThere))), Code(FolderThere));
    CheckNames(Relative, Whole);
    if (HasLongName(Relative))
        throw EFCreateError(CannotCreateMessage(Whole, SystemErrorMessage(Code(ERROR_FILENAME_EXCED_RANGE))),
                            Code(ERROR_FILENAME_EXCED_RANGE));
    const std::string Path = NormalRelative(Relative);
    const std::string Key = CaseKey(Path);
    // "case/x" then a file "CASE": a clash with the folder "case" made for
    // the first; "d/f" then a file "d": the folder made for the first.
    RefuseCaseClash(FMadeNames, Path, Key, false, Whole);
    if (FMadeNames.IsFolder(Key))
        throw EFolderOfEarlierEntry(CannotCreateMessage(Whole, SFolderOfEarlierEntry), Code(FolderThere));
    CheckPathBounds(Join(FPath, Relative.substr(0, FolderEnd)));

    const THandle Folder(Win32Handle(OpenFolders(Relative, FolderEnd)));
    const std::string FolderPath = NormalRelative(Relative.substr(0, FolderEnd));
    FMadeNames.Add(FolderPath, CaseKey(FolderPath), true);
    const std::wstring WideName = Widen(Name);
    // Refused before any byte is written: a folder (a junction too) is
    // never replaced by a file, nor anything without leave to replace it.
    {
        HANDLE Probe = INVALID_HANDLE_VALUE;
        if (OpenBelow(Folder.Get(), WideName, FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll, FILE_OPEN, 0, Probe) >= 0) {
            const THandle Existing(Probe);
            DWORD Attrs = 0;
            if (Attributes(Existing.Get(), Attrs) && (Attrs & FILE_ATTRIBUTE_DIRECTORY))
                throw EFCreateError(CannotCreateMessage(Whole, SystemErrorMessage(Code(FolderThere))), Code(FolderThere));
            if (!Replace)
                throw EFileExists(CannotCreateMessage(Whole, SystemErrorMessage(Code(ERROR_FILE_EXISTS))),
                                  Code(ERROR_FILE_EXISTS));
        }
    }
    // Made under a new name beside its own and renamed to it by Keep, as on
    // every system (see destination.h). It is shared for deletion only: the
    // handler of Ctrl-C removes it by name while it is open here.
    std::string MadeName;
    TRemoveOnSignal OnSignal;
    HANDLE Made = INVALID_HANDLE_VALUE;
    for (int Attempt = 0;; ++Attempt) {
        static std::atomic<unsigned> Counter{0};
        char Tag[64];
        std::snprintf(Tag, sizeof Tag, ".%lu.%u.part", static_cast<unsigned long>(::GetCurrentProcessId()), Counter++);
        MadeName.assign(1, '.');
        // A name holds 255 UTF-16 characters.
        MadeName.append(WideName.size() + std::strlen(Tag) < 255 ? Name : std::string("orpf"));
        MadeName.append(Tag);
        OnSignal.RegisterAt(HandleOf(Folder.Get()), MadeName);
        const NTSTATUS Status = OpenBelow(Folder.Get(), Widen(MadeName), GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE,
                                          FILE_SHARE_DELETE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, Made);
        if (Status >= 0) break;
        OnSignal.Release();
        if (Status == StatusNameCollision && Attempt < 100) continue;  // a name taken by someone else
        const DWORD Error = Win32Error(Status);
        throw EFCreateError(CannotCreateMessage(Whole, SystemErrorMessage(Code(Error))), Code(Error));
    }
    THandle Ours(Made);
    BY_HANDLE_FILE_INFORMATION Info{};
    HANDLE ForStream = nullptr;
    // The stream takes one handle; this object keeps another of the same
    // open file, through which Keep renames it and a failure removes it.
    if (!::GetFileInformationByHandle(Ours.Get(), &Info) ||
        !::DuplicateHandle(::GetCurrentProcess(), Ours.Get(), ::GetCurrentProcess(), &ForStream, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        const DWORD Error = ::GetLastError();
        DeleteThrough(Ours.Get());
        throw EFCreateError(CannotCreateMessage(Whole, SystemErrorMessage(Code(Error))), Code(Error));
    }
    std::unique_ptr<TFileStream> Stream;
    try {
        Stream.reset(new TFileStream(HandleOf(ForStream), FileName, true));  // closes ForStream when it raises
    } catch (...) {
        DeleteThrough(Ours.Get());
        throw;
    }
    const HANDLE FolderHandle = Folder.Get();
    HANDLE FolderCopy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), FolderHandle, ::GetCurrentProcess(), &FolderCopy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        const DWORD Error = ::GetLastError();
        Stream.reset();
        DeleteThrough(Ours.Get());
        throw EFCreateError(CannotCreateMessage(Whole, SystemErrorMessage(Code(Error))), Code(Error));
    }
    auto File = std::unique_ptr<TDestinationFile>(new TDestinationFile(
        HandleOf(FolderCopy), MadeName, FileName, IdentityOf(Info), std::move(Stream), std::move(OnSignal)));
    File->FFile = HandleOf(Ours.Release());
    File->FFinalName = Name;
    File->FReplace = Replace;
    FMadeNames.Add(Path, Key, false);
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
    // Through the handle: the file this object made, whatever name it has.
    if (!FKept && FFile != TNativeHandle::None) DeleteThrough(Win32Handle(FFile));
    FStream.reset();
    if (FFile != TNativeHandle::None) ::CloseHandle(Win32Handle(FFile));
    ::CloseHandle(Win32Handle(FFolder));
}

void TDestinationFile::Keep(const TDateTime* Modified, std::optional<TPermissionBits> Permissions) {
    FStream->Flush();
    if (Modified) FStream->SetLastWriteTime(*Modified);
    FStream.reset();
    const HANDLE File = Win32Handle(FFile);
    // Windows keeps one permission: a file without any write bit is read-only.
    if (Permissions && (*Permissions & 0222) == 0) {
        FILE_BASIC_INFO Basic{};
        if (!::GetFileInformationByHandleEx(File, FileBasicInfo, &Basic, sizeof Basic)) Basic.FileAttributes = 0;
        FILE_BASIC_INFO Set{};  // times of 0 stay as they are
        Set.FileAttributes = (Basic.FileAttributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY;
        if (!::SetFileInformationByHandle(File, FileBasicInfo, &Set, sizeof Set)) {
            const int Error = Code(::GetLastError());
            throw EInOutError("Cannot set the permissions of \"" + AbbreviatePath(FFileName) + "\". " +
                              SystemErrorMessage(Error), Error);
        }
    }
    // Renamed through its handle, to a name in the folder's handle: the
    // name itself is replaced (a link too, never its target); without
    // leave to replace, a name that appeared meanwhile stays. Straight to
    // the system: kernel32's form would make the bare name a full path of
    // the current folder's on some hosts (Wine).
    const std::wstring Final = Widen(FFinalName);
    std::vector<unsigned char> Buffer(sizeof(FILE_RENAME_INFO) + Final.size() * sizeof(wchar_t));
    auto* Rename = reinterpret_cast<FILE_RENAME_INFO*>(Buffer.data());
    Rename->ReplaceIfExists = FReplace ? TRUE : FALSE;
    Rename->RootDirectory = Win32Handle(FFolder);
    Rename->FileNameLength = static_cast<DWORD>(Final.size() * sizeof(wchar_t));
    std::memcpy(Rename->FileName, Final.data(), Final.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK Status{};
    const NTSTATUS Result = ::NtSetInformationFile(File, &Status, Rename, static_cast<ULONG>(Buffer.size()),
                                                   static_cast<FILE_INFORMATION_CLASS>(FileRenameInformation));
    if (Result < 0) {
        const DWORD Error = Win32Error(Result);
        if (Result == StatusNameCollision || Error == ERROR_ALREADY_EXISTS || Error == ERROR_FILE_EXISTS)
            throw EFileExists(CannotCreateMessage(AbbreviatePath(FFileName), SystemErrorMessage(Code(ERROR_FILE_EXISTS))),
                              Code(ERROR_FILE_EXISTS));
        throw EFCreateError(CannotCreateMessage(AbbreviatePath(FFileName), SystemErrorMessage(Code(Error))), Code(Error));
    }
    FOnSignal.Release();
    FName = FFinalName;
    FKept = true;
}

}  // namespace platform
