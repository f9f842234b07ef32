// The in-place repair: a damaged project file made a valid ZIP64 archive
// without a copy, by a corrected directory appended after its old end
// (archive/in_place.h), and its undo. Every entry is verified first, on
// all cores; the file is changed only once all of them passed. Knows
// nothing of any window.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "archive/errors.h"

namespace orpf {

// The in-place repair cannot, or should not, change this file; the file
// was left as it was. The message says why and what to do instead.
class EInPlaceRefused : public brannic::zip::EZipException {
public:
    using brannic::zip::EZipException::EZipException;
    const char* ClassName() const noexcept override { return "EInPlaceRefused"; }
};

enum class TInPlaceOutcome {
    Fixed,            // the directory was appended
    NothingToRepair,  // a valid archive as it stands
    AlreadyFixed,     // repaired in place before
    Undone,           // the original is back
};

struct TInPlaceReport {
    TInPlaceOutcome Outcome = TInPlaceOutcome::NothingToRepair;
    int Entries = 0;            // entries verified (Fixed, NothingToRepair)
    uint64_t BytesAdded = 0;    // Fixed: the appended bytes; Undone: the bytes cut off
    int HeadersChanged = 0;     // local headers whose flag was changed (recorded for the undo)
    bool WasInterrupted = false;  // Undone: the fix had been stopped before its end
};

class TInPlaceRepair {
public:
    // Threads: verifying threads (at least 1).
    TInPlaceRepair(std::string FileName, int Threads);

    // Verifies every entry, then fixes the file in place. Raises
    // EInPlaceRefused (or the damage found, an EZipDamage) with the file
    // unchanged; EZipAborted when stopped before the file was touched.
    TInPlaceReport Fix();
    // Gives back the original of a file repaired in place (also of one
    // whose repair was stopped). EInPlaceRefused when it was not.
    TInPlaceReport Undo();

    // May be called from another thread: stops the verification; the file
    // is left as it was. Once the writing has begun it runs to its end.
    void Terminate() { FStop.store(true, std::memory_order_relaxed); }

    // Progress, for a progress line on another thread.
    int Count() const { return FCount.load(std::memory_order_relaxed); }
    int Verified() const { return FVerified.load(std::memory_order_relaxed); }
    uint64_t BytesDone() const { return FBytesDone.load(std::memory_order_relaxed); }
    uint64_t BytesTotal() const { return FBytesTotal.load(std::memory_order_relaxed); }
    // The entry whose verification failed, -1 when none did, and its name.
    int FailedIndex() const { return FFailedIndex.load(); }
    std::string FailedName() const;

private:
    const std::string FFileName;
    const int FThreads;
    std::atomic<bool> FStop{false};
    std::atomic<int> FCount{0};
    std::atomic<int> FVerified{0};
    std::atomic<uint64_t> FBytesDone{0};
    std::atomic<uint64_t> FBytesTotal{0};
    std::atomic<int> FFailedIndex{-1};
    mutable std::mutex FLock;
    std::string FFailedName;
};

}  // namespace orpf
