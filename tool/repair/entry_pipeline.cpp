#include "tool/repair/entry_pipeline.h"

#include <system_error>

#include "platform/errors.h"

namespace orpf {

int TEntryPipeline::Start(int Count, const TMakeWorker& MakeWorker, const std::function<void(int)>& BeforeStart) {
    for (int I = 0; I < Count; ++I) {
        try {
            FWorkers.push_back(MakeWorker(I));
        } catch (const platform::Exception&) {
            // No handle for another thread (a limit on open files): those
            // that have theirs do the work. The first one's failure is the
            // job's own.
            if (I == 0) throw;
            break;
        }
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
    for (auto& Worker : FWorkers) Worker->Pieces = this;
    // Four pieces per thread keep every thread busy while an entry's own
    // thread inflates, joins and writes; at most 2 MiB each (input and
    // output), and no more than 48 MiB on a machine of many cores.
    FPieceLimit = std::min<size_t>(4 * FPool.size() + 2, 24);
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

// Pieces go first: they hold memory and an entry's thread waits for them.
void TEntryPipeline::Work(TEntryWorker& Worker, size_t Index) {
    std::unique_lock<std::mutex> L(FLock);
    for (;;) {
        FChanged.wait(L, [&] { return FClosing || !FQueue.empty() || !FPieceQueue.empty() || Index >= FKeep; });
        if (FClosing || Index >= FKeep) return;
        if (!FPieceQueue.empty()) {
            RunPiece(L, Worker);
            continue;
        }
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

void TEntryPipeline::RunPiece(std::unique_lock<std::mutex>& L, TPieceWorker& Worker) {
    TPiece& Piece = *FPieceQueue.front();
    FPieceQueue.pop_front();
    Piece.Taken = true;
    L.unlock();
    DeflatePiece(Piece, Worker);
    L.lock();
    Piece.Done = true;
    FChanged.notify_all();
}

bool TEntryPipeline::Submit(TPiece& Piece, TPieceWorker& Worker, const TPiece* OwnFront) {
    if (FPool.empty()) {
        DeflatePiece(Piece, Worker);
        Piece.Submitted = Piece.Taken = Piece.Done = true;
        ++FPiecesOut;
        return true;
    }
    std::unique_lock<std::mutex> L(FLock);
    for (;;) {
        if (FPiecesOut < FPieceLimit) {
            FPieceQueue.push_back(&Piece);
            Piece.Submitted = true;
            ++FPiecesOut;
            FChanged.notify_all();
            return true;
        }
        if (OwnFront && OwnFront->Done) return false;
        if (!FPieceQueue.empty())
            RunPiece(L, Worker);
        else
            FChanged.wait(L);
    }
}

void TEntryPipeline::WaitFor(const TPiece& Piece, TPieceWorker& Worker) {
    std::unique_lock<std::mutex> L(FLock);
    while (!Piece.Done) {
        if (!FPieceQueue.empty())
            RunPiece(L, Worker);
        else
            FChanged.wait(L);
    }
}

void TEntryPipeline::Withdraw(const std::deque<std::unique_ptr<TPiece>>& Pieces) {
    std::unique_lock<std::mutex> L(FLock);
    for (const auto& Piece : Pieces) {
        if (!Piece->Submitted) continue;
        if (!Piece->Taken) std::erase(FPieceQueue, Piece.get());
        FChanged.wait(L, [&] { return !Piece->Taken || Piece->Done; });
        --FPiecesOut;
    }
    FChanged.notify_all();
}

void TEntryPipeline::Add(std::unique_ptr<TEntryTask> Task) {
    TEntryTask& Added = *Task;
    FWindowBytes += Added.Where.UncompressedSize;
    FInFlight.push_back(std::move(Task));
    // Before any thread can take it.
    if (FInFlight.size() == 1) OfferHead(Added);
    if (FPool.empty()) {
        // Its failure is kept in it, as a worker keeps it: the entry is
        // appended, or left out, in its turn.
        try {
            FProcess(*FWorkers.front(), Added);
        } catch (...) {
            Added.Error = std::current_exception();
        }
        Added.Complete = true;
        return;
    }
    std::lock_guard<std::mutex> L(FLock);
    FQueue.push(&Added);
    // Threads waiting for pieces share the condition: wake them all.
    FChanged.notify_all();
}

void TEntryPipeline::OfferHead(TEntryTask& Task) {
    if (Task.Offered || !FOnHead) return;
    Task.Offered = true;
    FOnHead(Task);
}

TEntryTask* TEntryPipeline::Oldest(bool Wait) {
    if (FInFlight.empty()) return nullptr;
    TEntryTask* Task = FInFlight.front().get();
    std::unique_lock<std::mutex> L(FLock);
    if (!Task->Complete && !Task->Offered) {
        L.unlock();
        OfferHead(*Task);
        L.lock();
    }
    if (!Wait && !Task->Complete) return nullptr;
    FChanged.wait(L, [&] { return Task->Complete; });
    return Task;
}

void TEntryPipeline::DropOldest() {
    FWindowBytes -= FInFlight.front()->Where.UncompressedSize;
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

}  // namespace orpf
