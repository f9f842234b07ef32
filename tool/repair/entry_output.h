// Where a deflated entry waits for its turn to be appended to the output:
// in memory while it is small and the shared budget allows, otherwise in
// its thread's temporary file. Entries are appended in directory order, so
// one slow entry makes the finished ones behind it wait; these classes
// bound what that costs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_stream.h"
#include "platform/stream.h"

namespace orpf {

// Memory held by entries not yet appended, shared by all threads.
class TOutputBudget {
public:
    explicit TOutputBudget(int64_t MemoryLimit) : FMemoryLimit(MemoryLimit) {}

    // Takes N bytes of memory; false (nothing taken) when that would pass the limit.
    bool TakeMemory(int64_t N) {
        if (FMemory.fetch_add(N, std::memory_order_relaxed) + N <= FMemoryLimit) return true;
        FMemory.fetch_sub(N, std::memory_order_relaxed);
        return false;
    }
    void GiveMemory(int64_t N) { FMemory.fetch_sub(N, std::memory_order_relaxed); }

private:
    const int64_t FMemoryLimit;
    std::atomic<int64_t> FMemory{0};
};

// One thread's temporary file. The thread appends regions, one entry's
// output each, one region at a time; the job's thread reads a region once
// it is finished and then releases it. Released blocks go back to the file
// system, and the file starts over when no region is left, so the disk it
// takes follows the bytes still waiting.
class TSpillLog {
public:
    // Uses File (which it does not own), or creates a temporary file of its
    // own on first use when File is null (MyCreateTempFile: it goes with
    // its stream, and a killed process leaves none).
    explicit TSpillLog(platform::TFileStream* File = nullptr) : FFile(File) {}
    TSpillLog(const TSpillLog&) = delete;
    TSpillLog& operator=(const TSpillLog&) = delete;

    // Creates the file now rather than on first use: a thread that cannot
    // have its file (no descriptor left) is better not started.
    void Open();
    // Writing thread: starts a region and returns its position.
    int64_t BeginRegion();
    // A failed write names the temporary folder: the output's disk may
    // have all the room it needs.
    void Append(const void* Buffer, int64_t Count);
    // Writing thread: the region is complete; readers see all of it.
    void EndRegion();
    // Any thread, for a finished region.
    int64_t ReadAt(void* Buffer, int64_t Count, int64_t At) const { return FFile->ReadAt(Buffer, Count, At); }
    void ReleaseRegion(int64_t Start, int64_t Count);
    const platform::TFileStream& File() const { return *FFile; }

private:
    platform::TFileStream* FFile;
    std::unique_ptr<platform::TFileStream> FOwnFile;
    std::mutex FLock;
    int FLiveRegions = 0;  // guarded by FLock
};

// Lets an entry's output go into the archive being written from the moment
// the entry comes to the head of the output order, rather than wait for
// its turn: the job's thread opens the gate, and the entry's thread then
// moves what it has made there and writes the rest after it.
class TOutputGate {
public:
    // Job's thread: the entry's bytes go into Output from DataAt on, the
    // stream being the entry's thread's alone until the entry is complete.
    // False, and nothing changes, when the entry's output is finished already.
    bool Open(platform::TStream& Output, int64_t DataAt) {
        std::lock_guard<std::mutex> L(FLock);
        if (FFinished) return false;
        FOutput = &Output;
        FDataAt = DataAt;
        return true;
    }
    // Job's thread, once the entry is complete.
    bool Opened() const {
        std::lock_guard<std::mutex> L(FLock);
        return FOutput != nullptr;
    }
    // All of the entry's output is in the archive, from DataAt() on.
    bool Streamed() const {
        std::lock_guard<std::mutex> L(FLock);
        return FOutput != nullptr && FFinished;
    }
    int64_t DataAt() const { return FDataAt; }

private:
    friend class TEntryOutput;
    mutable std::mutex FLock;
    platform::TStream* FOutput = nullptr;  // guarded by FLock
    int64_t FDataAt = 0;
    bool FMoved = false;     // what was made before the gate opened is there; guarded by FLock
    bool FFinished = false;  // guarded by FLock
};

// One entry's output. The thread that deflates the entry writes it (and
// calls Finish); afterwards the job's thread reads it from the start, unless
// it went through Gate into the archive. Freeing it gives back its memory
// and its region of the log.
class TEntryOutput : public platform::TStream {
public:
    TEntryOutput(TOutputBudget& Budget, TSpillLog& Log, int64_t MemoryLimit, TOutputGate* Gate = nullptr)
        : FBudget(Budget), FLog(Log), FMemoryLimit(MemoryLimit), FGate(Gate) {}
    ~TEntryOutput() override;

    // Writes append, wherever the position stands.
    int64_t Write(const void* Buffer, int64_t Count) override;
    void Finish();
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, platform::TSeekOrigin Origin) override;
    int64_t GetSize() override { return FSize; }
    int64_t FileExtent(const platform::TFileStream*& File, int64_t& At) override {
        if (!Spilled()) return -1;
        File = &FLog.File();
        At = FLogStart + FPosition;
        return std::max<int64_t>(0, FSize - FPosition);
    }
    bool Spilled() const { return FLogStart >= 0; }

private:
    void Spill();
    void Keep(const void* Buffer, int64_t Count);
    // With the gate's lock held, once it is open: what was kept until then
    // goes into the archive.
    void MoveThrough();

    TOutputBudget& FBudget;
    TSpillLog& FLog;
    const int64_t FMemoryLimit;
    TOutputGate* const FGate;
    // In the pieces written (a deflater writes up to 64 KiB at a time), so
    // the memory taken is what the budget counts, with no spare capacity.
    std::vector<platform::TBytes> FMemory;
    int64_t FMemoryTaken = 0;  // counted in the budget
    int64_t FLogStart = -1;    // the log region's start once spilled
    int64_t FSize = 0;
    int64_t FPosition = 0;     // for reading
};

}  // namespace orpf
