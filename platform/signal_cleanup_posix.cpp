#include "platform/signal_cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "platform/native_handle_posix.h"

namespace platform {

namespace {

// A fixed table: the handler may neither allocate nor lock. A slot is
// filled while Busy and read by the handler only once Ready.
enum : int { Free = 0, Busy = 1, Ready = 2 };
struct TSlot {
    std::atomic<int> State{Free};
    int Folder = AT_FDCWD;
    char Name[PATH_MAX] = {};
};
constexpr int SlotCount = 16;
TSlot GSlots[SlotCount];

constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t GStopSignal = 0;

// Ends the process by Signal with its default action, as if the signal
// had not been caught. Safe in a handler too: only async-signal-safe calls.
[[noreturn]] void EndBySignal(int Signal) {
    // The signal is blocked inside its own handler, so it is let through
    // explicitly.
    struct sigaction Default {};
    Default.sa_handler = SIG_DFL;
    sigemptyset(&Default.sa_mask);
    ::sigaction(Signal, &Default, nullptr);
    sigset_t Only;
    sigemptyset(&Only);
    sigaddset(&Only, Signal);
    ::pthread_sigmask(SIG_UNBLOCK, &Only, nullptr);
    ::raise(Signal);
    // Only reached when the default action does not end the process.
    ::_exit(128 + Signal);
}

extern "C" void RemoveAndEnd(int Signal) {
    for (TSlot& S : GSlots)
        if (S.State.load(std::memory_order_acquire) == Ready) ::unlinkat(S.Folder, S.Name, 0);
    EndBySignal(Signal);
}

extern "C" void NoteSignal(int Signal) { GStopSignal = Signal; }

// Handler for the stop signals, except those the process was started with
// ignored: "nohup orpf ..." must outlive the terminal.
void Install(void (*Handler)(int)) {
    struct sigaction Action {};
    Action.sa_handler = Handler;
    sigemptyset(&Action.sa_mask);
    for (const int Signal : StopSignals) sigaddset(&Action.sa_mask, Signal);
    for (const int Signal : StopSignals) {
        struct sigaction Old {};
        if (::sigaction(Signal, nullptr, &Old) == 0 && Old.sa_handler == SIG_IGN) continue;
        ::sigaction(Signal, &Action, nullptr);
    }
}

}  // namespace

void RemoveFilesOnSignal() { Install(RemoveAndEnd); }

void NoteStopSignals() { Install(NoteSignal); }

std::string StopRequestsHelp() {
    return "Stopped by Ctrl-C, SIGTERM or SIGHUP, it cleans up and ends by that signal (the shell shows 130 for "
           "Ctrl-C).";
}

TStopReason StopReason() {
    switch (GStopSignal) {
        case SIGINT: return TStopReason::Interrupt;
        case SIGTERM: return TStopReason::Terminate;
        case SIGHUP: return TStopReason::HangUp;
        default: return TStopReason::None;
    }
}

void EndByStop(TStopReason Reason) {
    switch (Reason) {
        case TStopReason::Interrupt: EndBySignal(SIGINT);
        case TStopReason::Terminate: EndBySignal(SIGTERM);
        case TStopReason::HangUp: EndBySignal(SIGHUP);
        case TStopReason::None: break;
    }
    ::_exit(1);
}

TRemoveOnSignal::TRemoveOnSignal(TRemoveOnSignal&& Other) noexcept : FSlot(Other.FSlot) { Other.FSlot = -1; }

TRemoveOnSignal::~TRemoveOnSignal() { Release(); }

namespace {

// The slot now holding Folder and Name for the handler, -1 when none does.
int Fill(int Folder, const std::string& Name) {
    if (Name.empty() || Name.size() >= PATH_MAX) return -1;
    for (int I = 0; I < SlotCount; ++I) {
        int Expected = Free;
        if (!GSlots[I].State.compare_exchange_strong(Expected, Busy, std::memory_order_acquire)) continue;
        GSlots[I].Folder = Folder;
        std::memcpy(GSlots[I].Name, Name.c_str(), Name.size() + 1);
        GSlots[I].State.store(Ready, std::memory_order_release);
        return I;
    }
    return -1;
}

}  // namespace

void TRemoveOnSignal::Register(const std::string& Path) {
    Release();
    FSlot = Fill(AT_FDCWD, Path);
}

void TRemoveOnSignal::RegisterAt(TNativeHandle Folder, const std::string& Name) {
    Release();
    FSlot = Fill(Descriptor(Folder), Name);
}

void TRemoveOnSignal::Release() {
    if (FSlot < 0) return;
    GSlots[FSlot].State.store(Free, std::memory_order_release);
    FSlot = -1;
}

}  // namespace platform
