/*
 * Cuts the bytes written into pieces, has a runner deflate them and writes the results in order.
 * Write fills a buffer, Submit queues it as a piece with the tail of the one before, and JoinDone
 * appends what is done at the front of the queue. Finish must follow the last Write: it alone
 * marks a piece as the last and waits for those still out.
 */
#include "tool/repair/deflate_pieces.h"

#include <algorithm>

namespace orpf {

using namespace brannic::zip;

void DeflatePiece(TPiece& Piece, TPieceWorker& Worker) {
    try {
        Worker.PieceCoder().Deflate(Piece.Before.data(), Piece.Before.size(), Piece.Data.data(), Piece.Data.size(),
                                    Piece.Last, Piece.Out);
    } catch (...) {
        // Kept for JoinDone, which throws it on the sink's own thread; this may be another.
        Piece.Error = std::current_exception();
    }
    // Only its deflated bytes are needed from now on.
    Piece.Data = {};
    Piece.Before = {};
}

TPieceSink::TPieceSink(TPieceWorker& Worker, platform::TStream& Out) : FWorker(Worker), FOut(Out) {
    FCurrent.reserve(kPieceSize);
}

TPieceSink::~TPieceSink() {
    if (!FPieces.empty()) FWorker.Pieces->Withdraw(FPieces);
}

int64_t TPieceSink::Write(const void* Buffer, int64_t Count) {
    const auto* In = static_cast<const uint8_t*>(Buffer);
    for (int64_t Left = Count; Left > 0;) {
        // 4 MiB exactly hands over three pieces here and the fourth in Finish, marked last.
        if (FCurrent.size() == kPieceSize) Submit(false);
        const size_t Take = std::min(static_cast<size_t>(Left), kPieceSize - FCurrent.size());
        FCurrent.insert(FCurrent.end(), In, In + Take);
        In += Take;
        Left -= static_cast<int64_t>(Take);
    }
    return Count;
}

void TPieceSink::Finish() {
    Submit(true);
    while (!FPieces.empty()) {
        FWorker.Pieces->WaitFor(*FPieces.front(), FWorker);
        JoinDone();
    }
}

void TPieceSink::Submit(bool Last) {
    auto Piece = std::make_unique<TPiece>();
    Piece->Before = std::move(FTail);
    Piece->Last = Last;
    const size_t Keep = std::min(FCurrent.size(), TDeflatePieceCoder::DictionarySize);
    FTail.assign(FCurrent.end() - static_cast<std::ptrdiff_t>(Keep), FCurrent.end());
    Piece->Data.swap(FCurrent);
    FCurrent.clear();
    FCurrent.reserve(kPieceSize);
    // Kept before it is handed over, so that a failure takes it back.
    FPieces.push_back(std::move(Piece));
    TPiece& Added = *FPieces.back();
    // Null when Added is itself the oldest, as it cannot be done before it is queued. Worked out
    // anew each round, since JoinDone takes pieces off the front.
    const auto OwnFront = [&] { return &Added == FPieces.front().get() ? nullptr : FPieces.front().get(); };
    do {
        JoinDone();
    } while (!FWorker.Pieces->Submit(Added, FWorker, OwnFront()));
    JoinDone();
}

void TPieceSink::JoinDone() {
    TPieceRunner& Runner = *FWorker.Pieces;
    while (!FPieces.empty() && Runner.IsDone(*FPieces.front())) {
        std::unique_ptr<TPiece> Piece = std::move(FPieces.front());
        FPieces.pop_front();
        // Popped and released before any error is thrown, so that the destructor's Withdraw does
        // not free this place again.
        Runner.Release();
        if (Piece->Error) std::rethrow_exception(Piece->Error);
        FOut.WriteBuffer(Piece->Out.data(), static_cast<int64_t>(Piece->Out.size()));
    }
}

TDeflateTarget::TDeflateTarget(TPieceWorker& Worker, platform::TStream& Out, const TEntryLocation& W) {
    if (DeflatedInPieces(W)) {
        Pieces = std::make_unique<TPieceSink>(Worker, Out);
        Stream = Pieces.get();
    } else {
        Deflater = std::make_unique<TZCompressionStream>(Out);
        Stream = Deflater.get();
    }
}

void TDeflateTarget::Finish() {
    // The constructor made just one of the two, so one of these calls runs.
    if (Deflater) Deflater->Finish();
    if (Pieces) Pieces->Finish();
}

}  // namespace orpf
