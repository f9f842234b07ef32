// The repair's copy of the entries. The job's thread walks the directory,
// finds each entry's data and queues it; worker threads take the largest
// waiting entry, read its data with handles of their own, inflate it,
// verify its CRC-32 and deflate it anew; the job's thread appends the
// results to the output in directory order. Each entry is one zlib stream
// at the fixed settings whichever thread makes it, so the output does not
// depend on the number of threads. With no workers the job's thread does
// each entry itself, one after another.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>

#include "archive/compression.h"
#include "archive/zip_file.h"
#include "platform/encoding.h"
#include "platform/file_stream.h"
#include "tool/repair/entry_output.h"
#include "tool/repair/runner.h"

namespace orpf {

using namespace brannic::zip;

namespace {

// A finished entry's deflated bytes stay in memory up to this size, and
// while all waiting entries together hold less than the budget; beyond,
// they go to the thread's temporary file.
constexpr int64_t kEntryMemoryLimit = 1 << 20;
constexpr int64_t kMemoryBudget = 16 << 20;
// The window of entries taken but not yet appended: queuing stops while
// they hold this much data (uncompressed) or are this many. Their deflated
// bytes are no larger, which bounds the temporary files. The window is wide
// so that one slow entry does not idle the other threads: they go on with
// the entries behind it.
constexpr uint64_t kWindowBytes = uint64_t(1) << 30;
constexpr size_t kMaxInFlight = 4096;

}  // namespace

struct TEntryTask {
    int Index = 0;
    std::string Name;
    TZipHeader Central;  // the input's directory header
    int64_t DataAt = 0;  // position of its compressed bytes in the input
    std::unique_ptr<TEntryOutput> Out;  // the deflated bytes; none when they are kept
    TZipHeader Result;   // the output entry's header, for AddRaw
    std::exception_ptr Error;
    bool Complete = false;  // guarded by the pipeline's lock
};

// What a thread that processes entries needs of its own.
struct TEntryWorker {
    TEntryWorker(TOutputBudget& Budget, platform::TFileStream* LogFile) : Budget(Budget), Log(LogFile) {}
    TOutputBudget& Budget;
    std::unique_ptr<platform::TFileStream> Input;  // positioned reads of the input file
    TSpillLog Log;  // for the outputs this thread makes
};

// Inflates Task's compressed bytes, checks their CRC-32 against the
// directory's and, unless the compressed bytes are kept, deflates them anew.
void TRunner::ProcessEntry(const TZipFile& Input, TEntryWorker& Worker, TEntryTask& Task) {
    const TZipHeader& C = Task.Central;
    // Exactly the directory's compressed size: a stream that claims to go on
    // past it fails here, as it would when reading the entry alone.
    platform::TStreamRange Raw(*Worker.Input, Task.DataAt, C.CompressedSize);
    // The factories get the input archive as the asking object; the built-in
    // ones do not touch it (the job's thread goes on reading it meanwhile).
    const auto& Handler = TZipFile::GetCompressionHandler(TZipCompression(C.CompressionMethod & 0xFF));
    std::unique_ptr<platform::TStream> Source = Handler.second(Raw, Input, C);
    std::unique_ptr<TZCompressionStream> Deflater;
    if (!FSettings.KeepCompressed) {
        Task.Out = std::make_unique<TEntryOutput>(Worker.Budget, Worker.Log, kEntryMemoryLimit);
        Deflater = std::make_unique<TZCompressionStream>(*Task.Out);
    }

    platform::TNullStream Discard;
    platform::TStream& Sink = Deflater ? static_cast<platform::TStream&>(*Deflater) : Discard;
    uint64_t Reported = 0;
    CopyEntryBytes(*Source, Sink, C.UncompressedSize, &C.CRC32, Task.Name, [&](uint64_t Done) {
        FBytesDone.fetch_add(Done - Reported, std::memory_order_relaxed);
        Reported = Done;
        return !Terminated() && !FStopWorkers.load(std::memory_order_relaxed);
    }, false);

    TZipHeader& R = Task.Result;
    R.Flag = FLAG_UTF8;
    R.ModifiedDateTime = DateTimeToWinFileDate(FSettings.EntryTime ? *FSettings.EntryTime : platform::Now());
    R.CRC32 = C.CRC32;
    R.UncompressedSize = C.UncompressedSize;
    R.FileName = platform::StringToUtf8Bytes(Task.Name);
    if (Deflater) {
        Deflater->Finish();
        Task.Out->Finish();
        R.CompressionMethod = zcDeflate;
        R.CompressedSize = static_cast<uint32_t>(Task.Out->GetSize());
    } else {
        R.CompressionMethod = C.CompressionMethod;
        R.CompressedSize = C.CompressedSize;
    }
}

namespace {

// The entries between the directory walk and the output: the window of
// entries taken but not yet appended (directory order), the queue of those
// waiting for a worker (largest first) and the workers. The job's thread
// adds entries and takes them back out in directory order once complete;
// with no workers it processes each one itself as it adds it.
class TEntryPipeline {
public:
    using TProcess = std::function<void(TEntryWorker&, TEntryTask&)>;
    using TMakeWorker = std::function<std::unique_ptr<TEntryWorker>(int Index)>;

    explicit TEntryPipeline(TProcess Process) : FProcess(std::move(Process)) {}
    ~TEntryPipeline() { Stop(); }
    TEntryPipeline(const TEntryPipeline&) = delete;
    TEntryPipeline& operator=(const TEntryPipeline&) = delete;

    // Starts up to Count workers, each with what MakeWorker gives it, and
    // returns how many run. A thread the system refuses (std::system_error:
    // no memory for its stack, a limit on threads) ends the starting, and as
    // the work of each thread needs memory too, half of those that started
    // end again to leave room for it. The workers left do all the work; with
    // none, the job's thread does.
    int Start(int Count, const TMakeWorker& MakeWorker, const std::function<void(int)>& BeforeStart);

    // Puts Task at the end of the window: for a worker, or processed here
    // and now when there are none (its failure then goes to the caller).
    void Add(std::unique_ptr<TEntryTask> Task);
    // While this holds, the caller appends before it adds.
    bool Full() const { return FInFlight.size() >= kMaxInFlight || FWindowBytes >= kWindowBytes; }
    bool Empty() const { return FInFlight.empty(); }
    int OldestIndex() const { return FInFlight.front()->Index; }
    // The oldest entry of the window once it is complete (its Error set when
    // it failed); nullptr when the window is empty, or when the entry is not
    // complete and Wait is false.
    TEntryTask* Oldest(bool Wait);
    // Frees the oldest entry, once appended, and its output.
    void DropOldest();
    // Ends the workers: entries not taken yet are dropped, those being
    // processed are waited for.
    void Stop();

private:
    void Work(TEntryWorker& Worker, size_t Index);
    // Ends the workers from Keep on, idle as they are before any entry comes.
    void Retire(size_t Keep);

    // Largest first: a large entry taken late would leave the other threads
    // idle at the end.
    struct TSmaller {
        bool operator()(const TEntryTask* A, const TEntryTask* B) const {
            const uint64_t SizeA = A->Central.UncompressedSize, SizeB = B->Central.UncompressedSize;
            return SizeA != SizeB ? SizeA < SizeB : A->Index > B->Index;
        }
    };

    const TProcess FProcess;
    std::vector<std::unique_ptr<TEntryWorker>> FWorkers;  // the first one is the job's when no thread started
    std::vector<std::thread> FPool;
    std::deque<std::unique_ptr<TEntryTask>> FInFlight;    // the window, in directory order; the job's thread's
    uint64_t FWindowBytes = 0;                            // uncompressed bytes of the window's entries
    std::mutex FLock;
    std::condition_variable FChanged;
    std::priority_queue<TEntryTask*, std::vector<TEntryTask*>, TSmaller> FQueue;  // guarded by FLock
    bool FClosing = false;                                                         // guarded by FLock
    size_t FKeep = SIZE_MAX;  // workers from this index on end; guarded by FLock
};

int TEntryPipeline::Start(int Count, const TMakeWorker& MakeWorker, const std::function<void(int)>& BeforeStart) {
    for (int I = 0; I < Count; ++I) {
        FWorkers.push_back(MakeWorker(I));
        try {
            if (BeforeStart) BeforeStart(I);
            FPool.emplace_back(&TEntryPipeline::Work, this, std::ref(*FWorkers.back()), FPool.size());
        } catch (const std::system_error&) {
            FWorkers.pop_back();
            Retire((FPool.size() + 1) / 2);
            break;
        }
    }
    if (FPool.empty()) FWorkers.push_back(MakeWorker(0));
    return static_cast<int>(FPool.size());
}

void TEntryPipeline::Retire(size_t Keep) {
    {
        std::lock_guard<std::mutex> L(FLock);
        FKeep = Keep;
    }
    FChanged.notify_all();
    for (size_t I = Keep; I < FPool.size(); ++I) FPool[I].join();
    FPool.resize(Keep);
    FWorkers.resize(Keep);
}

void TEntryPipeline::Work(TEntryWorker& Worker, size_t Index) {
    std::unique_lock<std::mutex> L(FLock);
    for (;;) {
        FChanged.wait(L, [&] { return FClosing || !FQueue.empty() || Index >= FKeep; });
        if (FQueue.empty() || Index >= FKeep) return;
        TEntryTask* Task = FQueue.top();
        FQueue.pop();
        L.unlock();
        try {
            FProcess(Worker, *Task);
        } catch (...) {
            Task->Error = std::current_exception();
        }
        L.lock();
        Task->Complete = true;
        FChanged.notify_all();
    }
}

void TEntryPipeline::Add(std::unique_ptr<TEntryTask> Task) {
    TEntryTask& Added = *Task;
    FWindowBytes += Added.Central.UncompressedSize;
    FInFlight.push_back(std::move(Task));
    if (FPool.empty()) {
        FProcess(*FWorkers.front(), Added);
        Added.Complete = true;
        return;
    }
    std::lock_guard<std::mutex> L(FLock);
    FQueue.push(&Added);
    FChanged.notify_one();
}

TEntryTask* TEntryPipeline::Oldest(bool Wait) {
    if (FInFlight.empty()) return nullptr;
    TEntryTask* Task = FInFlight.front().get();
    std::unique_lock<std::mutex> L(FLock);
    if (!Wait && !Task->Complete) return nullptr;
    FChanged.wait(L, [&] { return Task->Complete; });
    return Task;
}

void TEntryPipeline::DropOldest() {
    FWindowBytes -= FInFlight.front()->Central.UncompressedSize;
    FInFlight.pop_front();
}

void TEntryPipeline::Stop() {
    {
        std::lock_guard<std::mutex> L(FLock);
        FClosing = true;
        FQueue = {};  // not started: dropped
    }
    FChanged.notify_all();
    for (auto& T : FPool) T.join();
    FPool.clear();
}

}  // namespace

void TRunner::CopyEntries(TZipFile& Input, TZipFile& Output, platform::TFileStream& TempFile, int Workers) {
    const int Count = Input.GetFileCount();
    auto* InputFile = dynamic_cast<platform::TFileStream*>(Input.Stream());
    if (!InputFile) throw EZipException(SZipErrorRead);
    TOutputBudget Budget(kMemoryBudget);

    TEntryPipeline Pipeline([&](TEntryWorker& Worker, TEntryTask& Task) { ProcessEntry(Input, Worker, Task); });
    // Each worker reads the input with a handle of its own; the first one's
    // temporary file is the job's.
    const auto MakeWorker = [&](int I) {
        auto Worker = std::make_unique<TEntryWorker>(Budget, I == 0 ? &TempFile : nullptr);
        Worker->Input = InputFile->OpenReader();
        return Worker;
    };
    const int Started = Pipeline.Start(Workers, MakeWorker, FSettings.BeforeThreadStart);
    FCompressionThreads.store(Started, std::memory_order_relaxed);
    const bool Inline = Started == 0;

    // Appends a complete entry to the output, or raises its failure.
    const auto Append = [&](TEntryTask& Task) {
        SetCurrentEntry(Task.Index, Task.Name);
        FProgressValue.store(Task.Index, std::memory_order_relaxed);
        if (Task.Error) std::rethrow_exception(Task.Error);
        if (Terminated()) throw EZipAborted();
        if (Task.Out) {
            Task.Out->SetPosition(0);
            Output.AddRaw(*Task.Out, Task.Result);
        } else {
            platform::TStreamRange Raw(*InputFile, Task.DataAt, Task.Central.CompressedSize);
            Output.AddRaw(Raw, Task.Result);
        }
        // The output's stream has put the entry on the disk: a write error
        // (a full disk) was this entry's, and the entries before it are whole.
        Pipeline.DropOldest();
    };

    try {
        for (int I = 0; I < Count; ++I) {
            if (Terminated()) throw EZipAborted();
            // Append what is complete; wait for the oldest while the window is full.
            while (TEntryTask* Done = Pipeline.Oldest(Pipeline.Full())) Append(*Done);
            auto Task = std::make_unique<TEntryTask>();
            Task->Index = I;
            Task->Name = Input.GetFileName(I);
            Task->Central = Input.GetFileInfo(I);
            SetCurrentEntry(I, Task->Name);
            Task->DataAt = Input.LocateData(I);
            if (Inline) FProgressValue.store(I, std::memory_order_relaxed);
            Pipeline.Add(std::move(Task));
        }
        while (TEntryTask* Done = Pipeline.Oldest(true)) Append(*Done);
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
                while (!Pipeline.Empty() && Pipeline.OldestIndex() < FailedIndex) Append(*Pipeline.Oldest(true));
                SetCurrentEntry(FailedIndex, FailedName);
            } catch (...) {
                Failure = std::current_exception();
            }
        }
        FStopWorkers.store(true);
        Pipeline.Stop();
        std::rethrow_exception(Failure);
    }
}

}  // namespace orpf
