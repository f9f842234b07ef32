// How an atomic output is made and named on Windows. Every file has a
// name there: it is made hidden and temporary, and marked for deletion
// (FileDispositionInfo) at once, so that the system deletes it when its
// last handle closes, also when the process is killed or its console
// closed. The mark is cleared only when the file is complete, just before
// its rename, and set again when the rename fails.
// First: it includes <windows.h> and takes back the names its macros
// would rename (DeleteFile).
#include "platform/files_windows.h"

#include "platform/atomic_output.h"
#include "platform/errors.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/native_handle_windows.h"
#include "platform/wide_windows.h"

namespace platform {

namespace {

constexpr DWORD BuildingAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY;

// Sets or clears the handle's file's mark for deletion when its last
// handle closes. A read-only file takes no mark: its attribute goes first.
bool MarkForDeletion(HANDLE Handle, bool Delete) {
    // Its one member is named DeleteFile, a macro of windows.h that
    // files_windows.h takes away: set without its name.
    FILE_DISPOSITION_INFO Info{static_cast<BOOLEAN>(Delete ? TRUE : FALSE)};
    if (SetFileInformationByHandle(Handle, FileDispositionInfo, &Info, sizeof Info)) return true;
    if (!Delete) return false;
    FILE_BASIC_INFO Basic{};
    if (!GetFileInformationByHandleEx(Handle, FileBasicInfo, &Basic, sizeof Basic) ||
        !(Basic.FileAttributes & FILE_ATTRIBUTE_READONLY))
        return false;
    Basic.CreationTime.QuadPart = Basic.LastAccessTime.QuadPart = Basic.LastWriteTime.QuadPart =
        Basic.ChangeTime.QuadPart = 0;
    Basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (Basic.FileAttributes == 0) Basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(Handle, FileBasicInfo, &Basic, sizeof Basic) &&
           SetFileInformationByHandle(Handle, FileDispositionInfo, &Info, sizeof Info);
}

// Adds or takes away the hidden and temporary attributes (the times stay:
// 0 leaves a time as it is).
bool SetBuilding(HANDLE Handle, bool Building) {
    FILE_BASIC_INFO Basic{};
    if (!GetFileInformationByHandleEx(Handle, FileBasicInfo, &Basic, sizeof Basic)) return false;
    Basic.CreationTime.QuadPart = Basic.LastAccessTime.QuadPart = Basic.LastWriteTime.QuadPart =
        Basic.ChangeTime.QuadPart = 0;
    Basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
    if (Building)
        Basic.FileAttributes |= BuildingAttributes;
    else
        Basic.FileAttributes &= ~BuildingAttributes;
    if (Basic.FileAttributes == 0) Basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(Handle, FileBasicInfo, &Basic, sizeof Basic) != 0;
}

}  // namespace

// A file marked for deletion goes with the last handle on it, a killed
// process's too: none is ever left to remove.
void TAtomicOutput::RemoveLeftovers() {}

void TAtomicOutput::Create() {
    const std::string Prefix = HiddenPrefixBeside(FName);
    DWORD Err = ERROR_FILE_EXISTS;
    for (int Try = 0; Try < 100 && (Err == ERROR_FILE_EXISTS || Err == ERROR_ALREADY_EXISTS); ++Try) {
        const std::string Candidate = Prefix + RandomSuffix();
        std::wstring Wide;
        try {
            Wide = Win32Path(Candidate);
        } catch (const EConvertError&) {
            Err = ERROR_INVALID_NAME;
            break;
        }
        // Registered before it exists (see TRemoveOnSignal); the mark
        // covers the time between its clearing and the rename.
        FOnSignal.Register(Candidate);
        // CREATE_NEW: never an existing file, nor through a link there.
        // DELETE for the mark; others may only rename or delete it, as
        // MoveFileExW does (the rename into place).
        const HANDLE File = CreateFileW(Wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                        nullptr, CREATE_NEW, BuildingAttributes, nullptr);
        if (File == INVALID_HANDLE_VALUE) {
            Err = GetLastError();
            FOnSignal.Release();
            continue;
        }
        // Where the mark is refused (a file system without it), the file
        // is only left behind by a kill, as the registered name is.
        (void)MarkForDeletion(File, true);
        FHandle = HandleOf(File);
        FBuilding = Candidate;
        return;
    }
    const std::string Folder = ExtractFilePath(FName);
    throw EInOutError("Cannot create a file in the folder \"" + (Folder.empty() ? std::string(".") : Folder) +
                          "\". " + SystemErrorMessage(static_cast<int>(Err)),
                      static_cast<int>(Err));
}

std::unique_ptr<TFileStream> TAtomicOutput::Open() const {
    // A file marked for deletion opens by no name: a duplicate of the handle.
    HANDLE Copy = nullptr;
    const HANDLE Process = GetCurrentProcess();
    if (!DuplicateHandle(Process, Win32Handle(FHandle), Process, &Copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        const DWORD Err = GetLastError();
        throw EFOpenError(CannotOpenMessage(FName, static_cast<int>(Err)), static_cast<int>(Err));
    }
    // Named for the file it is: the listing of a folder that holds it
    // (orpf create) knows it by that name (TFileStream::IsFileAt).
    return std::unique_ptr<TFileStream>(new TFileStream(HandleOf(Copy), FBuilding, true));
}

void TAtomicOutput::Sync() const {
    if (!FlushFileBuffers(Win32Handle(FHandle))) {
        const DWORD Err = GetLastError();
        throw EInOutError("Cannot write \"" + FName + "\" to the disk. " + SystemErrorMessage(static_cast<int>(Err)),
                          static_cast<int>(Err));
    }
}

bool TAtomicOutput::PutAt(const std::string& To, bool Replace) {
    const HANDLE Handle = Win32Handle(FHandle);
    // Complete: it shows as a file like any other, and stays.
    SetBuilding(Handle, false);
    DWORD Err = MarkForDeletion(Handle, false) ? 0 : GetLastError();
    if (Err == 0) Err = MovePath(FBuilding, To, Replace);
    if (Err == 0) return true;
    SetBuilding(Handle, true);
    MarkForDeletion(Handle, true);
    if (Err == ERROR_ALREADY_EXISTS && !Replace) return false;
    if (ErrorKindOf(static_cast<int>(Err)) == TErrorKind::Held)
        throw EInOutError("The output file \"" + To +
                              "\" is open in another program, which keeps it from being replaced: close it there, "
                              "or choose another name for the output",
                          static_cast<int>(Err));
    throw EInOutError("Cannot rename \"" + FBuilding + "\" to \"" + To + "\". " +
                          SystemErrorMessage(static_cast<int>(Err)),
                      static_cast<int>(Err));
}

void TAtomicOutput::Discard() {
    // Marked, it goes as the handle closes; else by its name, which the
    // handle's sharing allows (deleted once the handle closes).
    if (!MarkForDeletion(Win32Handle(FHandle), true)) DeleteFile(FBuilding);
    Settle();
}

void TAtomicOutput::Settle() {
    if (FHandle != TNativeHandle::None) CloseHandle(Win32Handle(FHandle));
    FHandle = TNativeHandle::None;
    FBuilding.clear();
    FOnSignal.Release();
}

}  // namespace platform
