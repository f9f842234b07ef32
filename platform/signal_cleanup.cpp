#include "platform/signal_cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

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

extern "C" void RemoveAndEnd(int Signal) {
    for (TSlot& S : GSlots)
        if (S.State.load(std::memory_order_acquire) == Ready) ::unlinkat(S.Folder, S.Name, 0);
    // Ended by the signal itself, so that the caller sees what happened.
    std::signal(Signal, SIG_DFL);
    std::raise(Signal);
}

}  // namespace

void RemoveFilesOnSignal() {
    struct sigaction Action {};
    Action.sa_handler = RemoveAndEnd;
    sigemptyset(&Action.sa_mask);
    for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&Action.sa_mask, Signal);
    for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(Signal, &Action, nullptr);
}

TRemoveOnSignal::TRemoveOnSignal(int Folder, const std::string& Name) {
    if (Name.empty() || Name.size() >= PATH_MAX) return;
    for (int I = 0; I < SlotCount; ++I) {
        int Expected = Free;
        if (!GSlots[I].State.compare_exchange_strong(Expected, Busy, std::memory_order_acquire)) continue;
        GSlots[I].Folder = Folder;
        std::memcpy(GSlots[I].Name, Name.c_str(), Name.size() + 1);
        GSlots[I].State.store(Ready, std::memory_order_release);
        FSlot = I;
        return;
    }
}

TRemoveOnSignal::~TRemoveOnSignal() { Release(); }

void TRemoveOnSignal::Release() {
    if (FSlot < 0) return;
    GSlots[FSlot].State.store(Free, std::memory_order_release);
    FSlot = -1;
}

}  // namespace platform
