// TFileStream's system calls on Windows: a HANDLE from CreateFileW, read and
// written at explicit offsets (an OVERLAPPED's, which a handle opened
// without FILE_FLAG_OVERLAPPED takes as the place of a synchronous call).
#include <windows.h>
#include <winioctl.h>

#include <algorithm>

#include "platform/errors.h"
#include "platform/file_stream.h"
#include "platform/files_windows.h"
#include "platform/native_handle_windows.h"
#include "platform/wide_windows.h"

namespace platform {

namespace {

// ReadFile and WriteFile count in a DWORD: larger transfers go in pieces.
constexpr int64_t MaxTransfer = int64_t{1} << 30;

OVERLAPPED At(int64_t Position) {
    OVERLAPPED Ov{};
    Ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(Position) & 0xFFFFFFFFu);
    Ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(Position) >> 32);
    return Ov;
}

bool IsFolder(const std::wstring& Name) {
    const DWORD Attributes = GetFileAttributesW(Name.c_str());
    return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool SetEnd(HANDLE Handle, int64_t Size) {
    FILE_END_OF_FILE_INFO Info{};
    Info.EndOfFile.QuadPart = Size;
    return SetFileInformationByHandle(Handle, FileEndOfFileInfo, &Info, sizeof Info) != 0;
}

}  // namespace

TFileStream::TFileStream(const std::string& FileName, TFileMode Mode, size_t BufferSize)
    : FFileName(FileName), FBuffer(std::max<size_t>(BufferSize, 4096)) {
    const bool Create = Mode == TFileMode::fmCreateExclusive;
    FWritable = Mode != TFileMode::fmOpenReadShareDenyWrite;
    if (FileName.find('\0') != std::string::npos) throw EArgumentException(SInvalidArgument);
    auto Fail = [&](DWORD Err) {
        std::string Reason = SystemErrorMessage(static_cast<int>(Err));
        // The system's words say nothing of what to do; the same advice as
        // on Linux, where our own locks exclude.
        if (ErrorKindOf(static_cast<int>(Err)) == TErrorKind::Held)
            Reason += " (another program is writing it, or holds it open; close it there and try again)";
        if (Create) throw EFCreateError(CannotCreateMessage(FileName, Reason), static_cast<int>(Err));
        throw EFOpenError(CannotOpenMessage(FileName, Reason), static_cast<int>(Err));
    };
    std::wstring Wide;
    try {
        Wide = Win32Path(FileName);
    } catch (const EConvertError&) {
        Fail(ERROR_INVALID_NAME);
    }
    // Readers share with readers; a writer with no one, but its file may be
    // renamed or deleted meanwhile (the rename into place, the removal on
    // Ctrl-C). A file to be made anew is opened as it is and emptied only
    // once this handle holds it alone: creating over a file that another
    // program reads fails instead of destroying it.
    const DWORD Access = FWritable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    const DWORD Share = FWritable ? FILE_SHARE_DELETE : FILE_SHARE_READ;
    const DWORD Flags =
        FILE_ATTRIBUTE_NORMAL | (Mode == TFileMode::fmOpenReadWriteNoLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const HANDLE Handle =
        CreateFileW(Wide.c_str(), Access, Share, nullptr, Create ? OPEN_ALWAYS : OPEN_EXISTING, Flags, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) {
        const DWORD Err = GetLastError();
        // Windows opens no folder as a file, and says "access denied".
        Fail(Err == ERROR_ACCESS_DENIED && IsFolder(Wide) ? ERROR_DIRECTORY_NOT_SUPPORTED : Err);
    }
    if (Mode == TFileMode::fmOpenReadWriteNoLink) {
        BY_HANDLE_FILE_INFORMATION Info{};
        if (GetFileInformationByHandle(Handle, &Info) && (Info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            CloseHandle(Handle);
            throw EFOpenError(CannotOpenMessage(FileName, "The name is a link (a reparse point), which is not followed"));
        }
    }
    Adopt(HandleOf(Handle), Create, true);
}

TFileStream::TFileStream(TNativeHandle Handle, const std::string& FileName, bool Writable, size_t BufferSize)
    : FFileName(FileName), FWritable(Writable), FBuffer(std::max<size_t>(BufferSize, 4096)) {
    Adopt(Handle, false, false);
}

// A ZIP stream seeks, and reading a device or a pipe would block or never
// end: only a file on a disk is taken. (Blocking means nothing here: no
// open of a file waits on Windows.) Closes Handle when it raises.
void TFileStream::Adopt(TNativeHandle Adopted, bool Create, bool /*Blocking*/) {
    const HANDLE Handle = Win32Handle(Adopted);
    auto Refuse = [&](const std::string& Reason) {
        CloseHandle(Handle);
        if (Create) throw EFCreateError(CannotCreateMessage(FFileName, Reason));
        throw EFOpenError(CannotOpenMessage(FFileName, Reason));
    };
    if (GetFileType(Handle) != FILE_TYPE_DISK) Refuse("Not a regular file");
    BY_HANDLE_FILE_INFORMATION Info{};
    if (!GetFileInformationByHandle(Handle, &Info)) Refuse(SystemErrorMessage(static_cast<int>(GetLastError())));
    if (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) Refuse(SystemErrorMessage(ERROR_DIRECTORY_NOT_SUPPORTED));
    LARGE_INTEGER Size{};
    if (!GetFileSizeEx(Handle, &Size)) Refuse(SystemErrorMessage(static_cast<int>(GetLastError())));
    if (Create && Size.QuadPart != 0 && !SetEnd(Handle, 0)) Refuse(SystemErrorMessage(static_cast<int>(GetLastError())));
    FHandle = Adopted;
    FDiskSize = Create ? 0 : Size.QuadPart;
}

// A duplicated handle is the same open file as Other's; all reads are
// positioned, so the two never disturb each other.
TFileStream::TFileStream(const TFileStream& Other, TNativeHandle Handle, size_t BufferSize)
    : FFileName(Other.FFileName), FHandle(Handle), FBuffer(std::max<size_t>(BufferSize, 4096)) {
    LARGE_INTEGER Size{};
    if (!GetFileSizeEx(Win32Handle(FHandle), &Size)) {
        const DWORD Err = GetLastError();
        CloseHandle(Win32Handle(FHandle));
        throw EFOpenError(CannotOpenMessage(FFileName, static_cast<int>(Err)), static_cast<int>(Err));
    }
    FDiskSize = Size.QuadPart;
}

// A random name in Dir, made anew (CREATE_NEW) with the mark that deletes
// it when its last handle closes; it is opened by no other name, and read
// through duplicates of this handle (OpenReader).
namespace {

[[noreturn]] void NoTemporaryFile(const std::string& Dir, DWORD Err) {
    throw ETempFolderError("Cannot create a temporary file in \"" + Dir + "\". " +
                               SystemErrorMessage(static_cast<int>(Err)) + ". " + STempFolderAdvice,
                           static_cast<int>(Err));
}

}  // namespace

std::unique_ptr<TFileStream> TFileStream::CreateTemporary(const std::string& Dir) {
    DWORD Err = ERROR_FILE_EXISTS;
    for (int Try = 0; Try < 100 && (Err == ERROR_FILE_EXISTS || Err == ERROR_ALREADY_EXISTS); ++Try) {
        std::wstring Wide;
        try {
            Wide = Win32Path(IncludeTrailingPathDelimiter(Dir.empty() ? std::string(".") : Dir) + "orpf" +
                             RandomSuffix() + ".tmp");
        } catch (const EConvertError&) {
            NoTemporaryFile(Dir, ERROR_INVALID_NAME);
        }
        const HANDLE Handle = CreateFileW(
            Wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (Handle != INVALID_HANDLE_VALUE)
            return std::unique_ptr<TFileStream>(new TFileStream(HandleOf(Handle), Dir, true));
        Err = GetLastError();
    }
    NoTemporaryFile(Dir, Err);
}

bool TFileStream::IsFileAt(const std::string& Path) const {
    std::wstring Wide, Own;
    try {
        Wide = Win32Path(Path);
        Own = Win32Path(FFileName);
    } catch (const EConvertError&) {
        return false;
    }
    const HANDLE Other = CreateFileW(Wide.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A file marked for deletion (an output being built) opens by no name:
    // then only its name tells.
    if (Other == INVALID_HANDLE_VALUE) {
        const auto Full = [](const std::wstring& Name) {
            std::wstring F = FullPathName(Name);
            return F.empty() ? Name : F;
        };
        const std::wstring A = Full(Wide), B = Full(Own);
        return CompareStringOrdinal(A.c_str(), static_cast<int>(A.size()), B.c_str(), static_cast<int>(B.size()),
                                    TRUE) == CSTR_EQUAL;
    }
    BY_HANDLE_FILE_INFORMATION Mine{}, At{};
    const bool Same = GetFileInformationByHandle(Win32Handle(FHandle), &Mine) &&
                      GetFileInformationByHandle(Other, &At) && IdentityOf(Mine) == IdentityOf(At);
    CloseHandle(Other);
    return Same;
}

namespace {

[[noreturn]] void RaiseInOut() {
    const DWORD Err = GetLastError();
    throw EInOutError(SystemErrorMessage(static_cast<int>(Err)), static_cast<int>(Err));
}

FILE_BASIC_INFO BasicInfo(HANDLE Handle) {
    FILE_BASIC_INFO Info{};
    if (!GetFileInformationByHandleEx(Handle, FileBasicInfo, &Info, sizeof Info)) RaiseInOut();
    return Info;
}

}  // namespace

TPermissionBits TFileStream::Permissions() const {
    return PermissionsOfAttributes(BasicInfo(Win32Handle(FHandle)).FileAttributes);
}

TDateTime TFileStream::LastWriteTime() const {
    FILETIME Written{};
    if (!GetFileTime(Win32Handle(FHandle), nullptr, nullptr, &Written)) RaiseInOut();
    return LocalTimeFromFileTime(Written);
}

// Only the read-only attribute follows the bits; the times stay (0 leaves
// a time as it is).
void TFileStream::SetPermissions(TPermissionBits Bits) {
    const HANDLE Handle = Win32Handle(FHandle);
    FILE_BASIC_INFO Info = BasicInfo(Handle);
    Info.CreationTime.QuadPart = Info.LastAccessTime.QuadPart = Info.LastWriteTime.QuadPart =
        Info.ChangeTime.QuadPart = 0;
    Info.FileAttributes = AttributesWithPermissions(Info.FileAttributes, Bits);
    if (!SetFileInformationByHandle(Handle, FileBasicInfo, &Info, sizeof Info)) RaiseInOut();
}

void TFileStream::SetLastWriteTime(const TDateTime& LocalTime) {
    FILETIME Time{};
    if (!FileTimeFromLocalTime(LocalTime, Time) || !SetFileTime(Win32Handle(FHandle), nullptr, &Time, &Time))
        RaiseInOut();
}

std::unique_ptr<TFileStream> TFileStream::OpenReader(size_t BufferSize) const {
    HANDLE Copy = nullptr;
    const HANDLE Process = GetCurrentProcess();
    if (!DuplicateHandle(Process, Win32Handle(FHandle), Process, &Copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        const DWORD Err = GetLastError();
        throw EFOpenError(CannotOpenMessage(FFileName, static_cast<int>(Err)), static_cast<int>(Err));
    }
    return std::unique_ptr<TFileStream>(new TFileStream(*this, HandleOf(Copy), BufferSize));
}

// Only a sparse file gives blocks back (FSCTL_SET_ZERO_DATA would write
// zeros into any other), and this layer makes none sparse: on Windows the
// range usually stays as it is. Best effort, like the Linux hole punching.
void TFileStream::DiscardRange(int64_t At, int64_t Count) const {
    if (!FWritable || At < 0 || Count <= 0) return;
    const HANDLE Handle = Win32Handle(FHandle);
    BY_HANDLE_FILE_INFORMATION Info{};
    if (!GetFileInformationByHandle(Handle, &Info) || !(Info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE)) return;
    FILE_ZERO_DATA_INFORMATION Range{};
    Range.FileOffset.QuadPart = At;
    Range.BeyondFinalZero.QuadPart = At + Count;
    DWORD Returned = 0;
    (void)DeviceIoControl(Handle, FSCTL_SET_ZERO_DATA, &Range, sizeof Range, nullptr, 0, &Returned, nullptr);
}

// Windows has no copy between two open files inside the kernel that takes
// offsets: the bytes go through this stream's buffer.
int64_t TFileStream::CopyFrom(TStream& Source, int64_t Count) { return TStream::CopyFrom(Source, Count); }

TFileStream::~TFileStream() {
    try {
        FlushWrites();
    } catch (...) {
        // Callers that care about write errors call Flush before freeing.
    }
    if (FHandle != TNativeHandle::None) CloseHandle(Win32Handle(FHandle));
}

int64_t TFileStream::PRead(void* Buffer, int64_t Count, int64_t At) const {
    int64_t Done = 0;
    while (Done < Count) {
        const DWORD Want = static_cast<DWORD>(std::min(Count - Done, MaxTransfer));
        OVERLAPPED Ov = platform::At(At + Done);
        DWORD Got = 0;
        if (!ReadFile(Win32Handle(FHandle), static_cast<uint8_t*>(Buffer) + Done, Want, &Got, &Ov)) {
            const DWORD Err = GetLastError();
            if (Err == ERROR_HANDLE_EOF) break;
            throw EReadError(std::string(SReadError) + ": " + SystemErrorMessage(static_cast<int>(Err)),
                             static_cast<int>(Err));
        }
        if (Got == 0) break;
        Done += Got;
    }
    return Done;
}

void TFileStream::PWrite(const void* Buffer, int64_t Count, int64_t At) {
    int64_t Done = 0;
    while (Done < Count) {
        const DWORD Want = static_cast<DWORD>(std::min(Count - Done, MaxTransfer));
        OVERLAPPED Ov = platform::At(At + Done);
        DWORD Put = 0;
        const BOOL Ok = WriteFile(Win32Handle(FHandle), static_cast<const uint8_t*>(Buffer) + Done, Want, &Put, &Ov);
        if (!Ok || Put == 0) {
            const DWORD Err = Ok ? ERROR_WRITE_FAULT : GetLastError();
            throw EWriteError(std::string(SWriteError) + ": " + SystemErrorMessage(static_cast<int>(Err)),
                              static_cast<int>(Err));
        }
        Done += Put;
    }
    FDiskSize = std::max(FDiskSize, At + Count);
}

int TFileStream::NotWritableError() { return ERROR_INVALID_HANDLE; }

void TFileStream::SetSize(int64_t NewSize) {
    FlushWrites();
    FBufLen = 0;
    if (NewSize < 0 || !SetEnd(Win32Handle(FHandle), NewSize)) {
        const DWORD Err = NewSize < 0 ? ERROR_NEGATIVE_SEEK : GetLastError();
        throw EWriteError(std::string(SWriteError) + ": " + SystemErrorMessage(static_cast<int>(Err)),
                          static_cast<int>(Err));
    }
    FDiskSize = NewSize;
    if (FPosition > NewSize) FPosition = NewSize;
}

// FlushFileBuffers writes the file's data and its size (metadata) to the
// device, as fsync does.
void TFileStream::Sync() {
    FlushWrites();
    if (!FlushFileBuffers(Win32Handle(FHandle))) {
        const DWORD Err = GetLastError();
        throw EWriteError(std::string(SWriteError) + ": " + SystemErrorMessage(static_cast<int>(Err)),
                          static_cast<int>(Err));
    }
}

}  // namespace platform
