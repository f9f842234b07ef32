// The scheduler of the repair's entries. The job's thread walks the
// directory, finds each entry's data and queues it; worker threads take the
// largest waiting entry and process it (TEntryCopier), and deflate the
// pieces of large entries (TPieceSink) in between; the job's thread takes
// the results back out in directory order and appends them to the output.
// Each entry's deflated form depends only on its bytes (one zlib stream at
// the fixed settings, or pieces cut at fixed places), never on the thread
// that makes it, so the output does not depend on the number of threads.
// With no workers the job's thread does each entry itself, one after
// another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "tool/repair/deflate_pieces.h"
#include "tool/repair/entry_copy.h"

namespace orpf {

// The window of entries taken but not yet appended: queuing stops while
// they hold this much data (uncompressed) or are this many. Their deflated
// bytes are no larger, which bounds the temporary files. The window is wide
// so that one slow entry does not idle the other threads: they go on with
// the entries behind it.
constexpr uint64_t kWindowBytes = uint64_t(1) << 30;
constexpr size_t kMaxInFlight = 4096;

// The entries between the directory walk and the output: the window of
// entries taken but not yet appended (directory order), the queue of those
// waiting for a worker (largest first) and the workers. The job's thread
// adds entries and takes them back out in directory order once complete;
// with no workers it processes each one itself as it adds it.
class TEntryPipeline : public TPieceRunner {
public:
    using TProcess = std::function<void(TEntryWorker&, TEntryTask&)>;
    using TMakeWorker = std::function<std::unique_ptr<TEntryWorker>(int Index)>;

    using THead = std::function<void(TEntryTask&)>;

    // OnHead is called on the job's thread, once, for each entry that comes
    // to the head of the window (all entries before it appended) while it is
    // not complete: for one the job's thread processes itself, before it
    // does.
    explicit TEntryPipeline(TProcess Process, THead OnHead = nullptr)
        : FProcess(std::move(Process)), FOnHead(std::move(OnHead)) {}
    ~TEntryPipeline() { Stop(); }
    TEntryPipeline(const TEntryPipeline&) = delete;
    TEntryPipeline& operator=(const TEntryPipeline&) = delete;

    // Starts up to Count workers, each with what MakeWorker gives it, and
    // returns how many run. A thread the system refuses (std::system_error:
    // no memory for its stack, a limit on threads) ends the starting, and as
    // the work of each thread needs memory too, half of those that started
    // end again to leave room for it. A worker whose handles cannot be
    // opened (MakeWorker fails: no descriptor left) ends the starting too.
    // The workers left do all the work; with none, the job's thread does.
    int Start(int Count, const TMakeWorker& MakeWorker, const std::function<void(int)>& BeforeStart);

    // Puts Task at the end of the window: for a worker, or processed here
    // and now when there are none (its failure then set in it).
    void Add(std::unique_ptr<TEntryTask> Task);
    // Puts Task, complete already (its Error set), at the end of the window.
    void AddDone(std::unique_ptr<TEntryTask> Task) {
        Task->Complete = true;
        FWindowBytes += Task->Where.UncompressedSize;
        FInFlight.push_back(std::move(Task));
    }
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

    bool Submit(TPiece& Piece, TPieceWorker& Worker, const TPiece* OwnFront) override;
    void WaitFor(const TPiece& Piece, TPieceWorker& Worker) override;
    bool IsDone(const TPiece& Piece) override {
        std::lock_guard<std::mutex> L(FLock);
        return Piece.Done;
    }
    void Release() override {
        std::lock_guard<std::mutex> L(FLock);
        --FPiecesOut;
        FChanged.notify_all();
    }
    void Withdraw(const std::deque<std::unique_ptr<TPiece>>& Pieces) override;

private:
    void Work(TEntryWorker& Worker, size_t Index);
    void OfferHead(TEntryTask& Task);
    // Takes the oldest queued piece and deflates it on Worker's thread; L
    // is held again when it returns.
    void RunPiece(std::unique_lock<std::mutex>& L, TPieceWorker& Worker);
    // Ends the workers from Keep on, idle as they are before any entry comes.
    void Retire(size_t Keep);

    // Largest first: a large entry taken late would leave the other threads
    // idle at the end.
    struct TSmaller {
        bool operator()(const TEntryTask* A, const TEntryTask* B) const {
            const uint64_t SizeA = A->Where.UncompressedSize, SizeB = B->Where.UncompressedSize;
            return SizeA != SizeB ? SizeA < SizeB : A->Index > B->Index;
        }
    };

    const TProcess FProcess;
    const THead FOnHead;
    std::vector<std::unique_ptr<TEntryWorker>> FWorkers;  // the first one is the job's when no thread started
    std::vector<std::thread> FPool;
    std::deque<std::unique_ptr<TEntryTask>> FInFlight;    // the window, in directory order; the job's thread's
    uint64_t FWindowBytes = 0;                            // uncompressed bytes of the window's entries
    std::mutex FLock;
    std::condition_variable FChanged;
    std::priority_queue<TEntryTask*, std::vector<TEntryTask*>, TSmaller> FQueue;  // guarded by FLock
    bool FClosing = false;                                                         // guarded by FLock
    size_t FKeep = SIZE_MAX;  // workers from this index on end; guarded by FLock
    // Pieces waiting for a thread, oldest first, and those handed over and
    // not yet joined (of every entry); guarded by FLock.
    std::deque<TPiece*> FPieceQueue;
    size_t FPiecesOut = 0;
    size_t FPieceLimit = 1;
};

}  // namespace orpf
