// The repair's pipelined copy: the job's thread reads each entry's
// compressed bytes in directory order and hands them to worker threads,
// which inflate, verify and deflate them; the job's thread appends the
// results to the output in directory order. Each entry is still one zlib
// stream at the fixed settings, so the output is byte for byte the one the
// sequential copy writes.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "archive/compression.h"
#include "archive/zip_file.h"
#include "tool/repair/runner.h"
#include "platform/encoding.h"
#include "tool/repair/spill_buffer.h"

namespace orpf {

using namespace brannic::zip;

namespace {

// Entry data up to this size stays in memory; larger data goes to a
// temporary file. With at most Threads + 2 entries in flight, each holding
// its compressed input and its output, memory stays bounded.
constexpr size_t kInMemoryLimit = 4 << 20;

}  // namespace

struct TEntryTask {
    int Index = 0;
    std::string Name;
    TZipHeader Central;  // the input's directory header
    TSpillBuffer Raw{kInMemoryLimit};
    TSpillBuffer Out{kInMemoryLimit};
    TZipHeader Result;  // the output entry's header, for AddRaw
    std::exception_ptr Error;
    bool Complete = false;  // guarded by the pipeline's lock
    std::atomic<uint64_t> BytesDone{0};
};

// Inflates Task's compressed bytes, checks their CRC-32 against the
// directory's, and (unless the compressed bytes are kept) deflates them anew.
void TRunner::ProcessEntry(const TZipFile& Input, TEntryTask& Task) const {
    const TZipHeader& C = Task.Central;
    Task.Raw.SetPosition(0);
    // The factories get the input archive as the asking object; the built-in
    // ones do not touch it (the job's thread goes on reading it meanwhile).
    const auto& Handler = TZipFile::GetCompressionHandler(TZipCompression(C.CompressionMethod & 0xFF));
    std::unique_ptr<platform::TStream> Source = Handler.second(Task.Raw, Input, C);
    std::unique_ptr<TZCompressionStream> Deflater;
    if (!FSettings.KeepCompressed) Deflater = std::make_unique<TZCompressionStream>(Task.Out);

    platform::TStream* Sink = Deflater.get();
    platform::TNullStream Discard;
    if (!Sink) Sink = &Discard;
    CopyEntryBytes(*Source, *Sink, C.UncompressedSize, &C.CRC32, Task.Name, [&](uint64_t Done) {
        Task.BytesDone.store(Done, std::memory_order_relaxed);
        return !Terminated() && !FStopWorkers.load(std::memory_order_relaxed);
    }, false);

    TZipHeader& R = Task.Result;
    R.Flag = FLAG_UTF8;
    R.ModifiedDateTime = DateTimeToWinFileDate(platform::Now());
    R.CRC32 = C.CRC32;
    R.UncompressedSize = C.UncompressedSize;
    R.FileName = platform::StringToUtf8Bytes(Task.Name);
    if (Deflater) {
        Deflater->Finish();
        R.CompressionMethod = zcDeflate;
        R.CompressedSize = static_cast<uint32_t>(Task.Out.GetSize());
    } else {
        R.CompressionMethod = C.CompressionMethod;
        R.CompressedSize = C.CompressedSize;
    }
}

void TRunner::CopyEntriesPipelined(TZipFile& Input, TZipFile& Output, int Workers) {
    const int Count = Input.GetFileCount();
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<TEntryTask*> Queue;       // read, waiting for a worker
    std::deque<std::unique_ptr<TEntryTask>> InFlight;  // directory order
    bool Closing = false;

    auto Work = [&] {
        std::unique_lock<std::mutex> L(Lock);
        for (;;) {
            Changed.wait(L, [&] { return Closing || !Queue.empty(); });
            if (Queue.empty()) return;
            TEntryTask* Task = Queue.front();
            Queue.pop_front();
            L.unlock();
            try {
                ProcessEntry(Input, *Task);
            } catch (...) {
                Task->Error = std::current_exception();
            }
            L.lock();
            Task->Complete = true;
            Changed.notify_all();
        }
    };
    std::vector<std::thread> Pool;
    auto StopPool = [&] {
        {
            std::lock_guard<std::mutex> L(Lock);
            Closing = true;
            Queue.clear();  // not started: dropped
        }
        Changed.notify_all();
        for (auto& T : Pool) T.join();
        Pool.clear();
    };
    for (int I = 0; I < Workers; ++I) Pool.emplace_back(Work);

    uint64_t Written = 0;
    // Appends the oldest task to the output once it is complete.
    auto WriteOldest = [&](bool Wait) {
        TEntryTask* Task = InFlight.front().get();
        {
            std::unique_lock<std::mutex> L(Lock);
            if (!Wait && !Task->Complete) return false;
            Changed.wait(L, [&] { return Task->Complete; });
        }
        SetCurrentEntry(Task->Index, Task->Name);
        FProgressValue.store(Task->Index, std::memory_order_relaxed);
        if (Task->Error) std::rethrow_exception(Task->Error);
        if (Terminated()) throw EZipAborted();
        (FSettings.KeepCompressed ? Task->Raw : Task->Out).SetPosition(0);
        Output.AddRaw(FSettings.KeepCompressed ? Task->Raw : Task->Out, Task->Result);
        Written += Task->Central.UncompressedSize;
        InFlight.pop_front();
        return true;
    };

    try {
        const size_t MaxInFlight = static_cast<size_t>(Workers) + 2;
        for (int I = 0; I < Count; ++I) {
            if (Terminated()) throw EZipAborted();
            // Write what is complete; wait for the oldest when the window is full.
            while (!InFlight.empty()) {
                if (InFlight.size() >= MaxInFlight)
                    WriteOldest(true);
                else if (!WriteOldest(false))
                    break;
            }
            auto Task = std::make_unique<TEntryTask>();
            Task->Index = I;
            Task->Name = Input.GetFileName(I);
            Task->Central = Input.GetFileInfo(I);
            SetCurrentEntry(I, Task->Name);
            Input.ReadRaw(I, Task->Raw, [this](uint64_t) { return !Terminated(); });
            TEntryTask* Raw = Task.get();
            InFlight.push_back(std::move(Task));
            if (Workers == 0) {
                ProcessEntry(Input, *Raw);
                Raw->Complete = true;
            } else {
                std::lock_guard<std::mutex> L(Lock);
                Queue.push_back(Raw);
                Changed.notify_one();
            }
            uint64_t Busy = 0;
            for (const auto& T : InFlight) Busy += T->BytesDone.load(std::memory_order_relaxed);
            FBytesDone.store(Written + Busy, std::memory_order_relaxed);
        }
        while (!InFlight.empty()) {
            WriteOldest(true);
            FBytesDone.store(Written, std::memory_order_relaxed);
        }
    } catch (...) {
        // A failure here belongs to entry FCurrentIndex: the entries before
        // it that are still in flight are written first, so the output holds
        // all of them (or the earliest failure among them is the one shown).
        std::exception_ptr Failure = std::current_exception();
        if (!Terminated()) {
            const int FailedIndex = FCurrentIndex.load();
            std::string FailedName;
            {
                std::lock_guard<std::mutex> L(FFailureLock);
                FailedName = FCurrentName;
            }
            try {
                while (!InFlight.empty() && InFlight.front()->Index < FailedIndex) WriteOldest(true);
                SetCurrentEntry(FailedIndex, FailedName);
            } catch (...) {
                Failure = std::current_exception();
            }
        }
        FStopWorkers.store(true);
        StopPool();
        std::rethrow_exception(Failure);
    }
    StopPool();
}

}  // namespace orpf
