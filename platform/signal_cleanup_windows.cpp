// Ctrl-C, Ctrl-Break, the console closed, the user logging off and the
// system shutting down, through the console's control handler. Windows runs
// the handler on a thread of its own while the program goes on, so it may
// wait and call the system freely; it still neither allocates nor locks, as
// the program's threads may hold the heap's or stdio's locks at that moment.
//
// Exit code: a program that Ctrl-C (or any of these events) ends without a
// handler of its own ends with STATUS_CONTROL_C_EXIT (0xC000013A, shown by
// cmd as -1073741510), and that is what ends this one after its cleanup,
// so that a caller (a batch file, a script) sees what it would have seen.
// A process started with Ctrl-C ignored (SetConsoleCtrlHandler(NULL, TRUE)
// in its parent, or a new process group) never hears of CTRL_C_EVENT:
// the system keeps that ignored without our help.
#include "platform/signal_cleanup.h"

#include <atomic>
#include <cstring>
#include <string>

#include "platform/wide_windows.h"
#include <windows.h>

#include "platform/native_handle_windows.h"

namespace platform {

namespace {

constexpr UINT ControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// A fixed table, as on Linux. A slot is filled while Busy and read by the
// handler only once Ready. Paths are full, for the handler's thread.
enum : int { Free = 0, Busy = 1, Ready = 2 };
constexpr size_t MaxPath = 32768;  // the longest Win32 path, "\\?\" form
struct TSlot {
    std::atomic<int> State{Free};
    wchar_t Name[MaxPath] = {};
};
constexpr int SlotCount = 16;
TSlot GSlots[SlotCount];

std::atomic<int> GStopReason{static_cast<int>(TStopReason::None)};
std::atomic<PHANDLER_ROUTINE> GInstalled{nullptr};

TStopReason ReasonOf(DWORD Event) {
    switch (Event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: return TStopReason::Interrupt;
        case CTRL_CLOSE_EVENT: return TStopReason::HangUp;
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: return TStopReason::Terminate;
        default: return TStopReason::None;
    }
}

DWORD EventOf(TStopReason Reason) {
    switch (Reason) {
        case TStopReason::Interrupt: return CTRL_C_EVENT;
        case TStopReason::HangUp: return CTRL_CLOSE_EVENT;
        case TStopReason::Terminate: return CTRL_SHUTDOWN_EVENT;
        case TStopReason::None: break;
    }
    return CTRL_C_EVENT;
}

BOOL WINAPI RemoveAndEnd(DWORD Event) {
    if (ReasonOf(Event) == TStopReason::None) return FALSE;
    // The files are open in the program with FILE_SHARE_DELETE: deleted
    // now, they are gone once the process's handles close with it.
    for (TSlot& S : GSlots)
        if (S.State.load(std::memory_order_acquire) == Ready) ::DeleteFileW(S.Name);
    ::TerminateProcess(::GetCurrentProcess(), ControlCExit);
    return TRUE;
}

BOOL WINAPI NoteStop(DWORD Event) {
    const TStopReason Reason = ReasonOf(Event);
    if (Reason == TStopReason::None) return FALSE;
    GStopReason.store(static_cast<int>(Reason), std::memory_order_release);
    // For these the system ends the process as soon as the handler returns
    // (a closed console allows 5 s at most): the handler holds on while the
    // program stops its work and ends by EndByStop, which ends this thread.
    if (Event == CTRL_CLOSE_EVENT || Event == CTRL_LOGOFF_EVENT || Event == CTRL_SHUTDOWN_EVENT) ::Sleep(4000);
    return TRUE;
}

void Install(PHANDLER_ROUTINE Handler) {
    if (::SetConsoleCtrlHandler(Handler, TRUE)) GInstalled.store(Handler);
}

// Path, made absolute now: the handler's thread must not depend on the
// current folder, nor call anything that builds a path.
std::wstring FullPath(const std::wstring& Path) {
    const DWORD Needed = ::GetFullPathNameW(Path.c_str(), 0, nullptr, nullptr);
    if (Needed == 0) return {};
    std::wstring Full(Needed, L'\0');
    const DWORD Got = ::GetFullPathNameW(Path.c_str(), Needed, Full.data(), nullptr);
    if (Got == 0 || Got >= Needed) return {};
    Full.resize(Got);
    return Full;
}

// The slot now holding Path for the handler, -1 when none does.
int Fill(const std::wstring& Path) {
    if (Path.empty() || Path.size() >= MaxPath) return -1;
    for (int I = 0; I < SlotCount; ++I) {
        int Expected = Free;
        if (!GSlots[I].State.compare_exchange_strong(Expected, Busy, std::memory_order_acquire)) continue;
        std::memcpy(GSlots[I].Name, Path.c_str(), (Path.size() + 1) * sizeof(wchar_t));
        GSlots[I].State.store(Ready, std::memory_order_release);
        return I;
    }
    return -1;
}

}  // namespace

void RemoveFilesOnSignal() { Install(RemoveAndEnd); }

void NoteStopSignals() { Install(NoteStop); }

std::string StopRequestsHelp() {
    return "Stopped by Ctrl-C, Ctrl-Break or closing the console, it cleans up and ends with exit code 0xC000013A "
           "(-1073741510 in %ERRORLEVEL%), as Windows gives any program stopped that way.";
}

TStopReason StopReason() { return static_cast<TStopReason>(GStopReason.load(std::memory_order_acquire)); }

void EndByStop(TStopReason Reason) {
    ::ExitProcess(Reason == TStopReason::None ? 1 : ControlCExit);
}

void DeliverStopRequestForTest(TStopReason Reason, unsigned WaitMs) {
    const PHANDLER_ROUTINE Handler = GInstalled.load();
    if (!Handler) return;
    struct TCall {
        PHANDLER_ROUTINE Handler;
        DWORD Event;
    };
    static TCall Call;  // outlives a thread left running past WaitMs
    Call = {Handler, EventOf(Reason)};
    const HANDLE Thread = ::CreateThread(
        nullptr, 0,
        [](LPVOID Arg) -> DWORD {
            const auto* C = static_cast<const TCall*>(Arg);
            return C->Handler(C->Event) ? 1 : 0;
        },
        &Call, 0, nullptr);
    if (!Thread) return;
    ::WaitForSingleObject(Thread, WaitMs);
    ::CloseHandle(Thread);
}

TRemoveOnSignal::TRemoveOnSignal(TRemoveOnSignal&& Other) noexcept : FSlot(Other.FSlot) { Other.FSlot = -1; }

TRemoveOnSignal::~TRemoveOnSignal() { Release(); }

void TRemoveOnSignal::Register(const std::string& Path) {
    Release();
    try {
        FSlot = Fill(FullPath(Win32Path(Path)));
    } catch (const std::exception&) {
        // No UTF-8: no such file can be made either.
    }
}

void TRemoveOnSignal::RegisterAt(TNativeHandle Folder, const std::string& Name) {
    Release();
    // The folder's path as the handle knows it now ("\\?\C:\..."): the
    // handler deletes by name.
    std::wstring Path(MaxPath, L'\0');
    const DWORD Got = ::GetFinalPathNameByHandleW(Win32Handle(Folder), Path.data(), static_cast<DWORD>(Path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (Got == 0 || Got >= Path.size()) return;
    Path.resize(Got);
    try {
        if (Path.back() != L'\\') Path += L'\\';
        Path += Widen(Name);
    } catch (const std::exception&) {
        return;
    }
    FSlot = Fill(Path);
}

void TRemoveOnSignal::Release() {
    if (FSlot < 0) return;
    GSlots[FSlot].State.store(Free, std::memory_order_release);
    FSlot = -1;
}

}  // namespace platform
