// A large entry deflated in pieces of a fixed size that any idle thread
// takes, so that one entry keeps every core busy. Where the entry is cut
// depends on its header alone, and each piece's bytes on its own data and
// the 32 KiB before it, so every thread count writes the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include "archive/compression.h"
#include "archive/zip_file.h"
#include "platform/stream.h"

namespace orpf {

// Entries of this size or more are deflated in pieces of kPieceSize bytes
// (uncompressed). The cut costs about 0.01 % of compressed size.
constexpr uint64_t kPieceThreshold = uint64_t(4) << 20;
constexpr size_t kPieceSize = size_t(1) << 20;

// Whether an entry is deflated in pieces: a large one, or one whose size
// was wrapped. Its header alone decides, so every thread count cuts it the same.
inline bool DeflatedInPieces(const brannic::zip::TEntryLocation& W) {
    return W.UncompressedSize >= kPieceThreshold || W.SizeWrapped;
}

// A run of a large entry's bytes, deflated on its own (TDeflatePieceCoder).
struct TPiece {
    std::vector<uint8_t> Before;  // the bytes before it, at most 32 KiB: its dictionary
    std::vector<uint8_t> Data;
    bool Last = false;
    std::vector<uint8_t> Out;     // its deflated bytes, once done
    std::exception_ptr Error;
    // Guarded by the runner's lock: handed over (counted in the bound),
    // taken by a thread, deflated.
    bool Submitted = false;
    bool Taken = false;
    bool Done = false;
};

class TPieceRunner;

// What a thread that deflates pieces needs of its own.
struct TPieceWorker {
    TPieceRunner* Pieces = nullptr;
    std::unique_ptr<brannic::zip::TDeflatePieceCoder> Coder;  // made on first use

    brannic::zip::TDeflatePieceCoder& PieceCoder() {
        if (!Coder) Coder = std::make_unique<brannic::zip::TDeflatePieceCoder>();
        return *Coder;
    }
};

// Deflates Piece with Worker's coder; a failure is kept in the piece.
// Frees the piece's input.
void DeflatePiece(TPiece& Piece, TPieceWorker& Worker);

// Where an entry's pieces are deflated: by whichever thread is free. The
// pieces submitted and not yet joined, of all entries, are bounded, which
// bounds the memory they hold.
class TPieceRunner {
public:
    virtual ~TPieceRunner() = default;
    // Queues Piece once the bound allows (true); meanwhile deflates queued
    // pieces (any entry's) on Worker's thread, or waits. Gives up (false)
    // once OwnFront, the caller's oldest piece out, is done, so that the
    // caller can join it. Without workers Piece is deflated here and now.
    virtual bool Submit(TPiece& Piece, TPieceWorker& Worker, const TPiece* OwnFront) = 0;
    // Deflates queued pieces or waits until Piece is done.
    virtual void WaitFor(const TPiece& Piece, TPieceWorker& Worker) = 0;
    // Whether Piece is deflated (or failed).
    virtual bool IsDone(const TPiece& Piece) = 0;
    // A done piece is joined: its place in the bound is free.
    virtual void Release() = 0;
    // Takes back those of Pieces not started yet, waits for those being
    // deflated, and frees the places of those handed over.
    virtual void Withdraw(const std::deque<std::unique_ptr<TPiece>>& Pieces) = 0;
};

// A large entry's deflater: cuts the bytes written into pieces of
// kPieceSize, hands them to the runner and appends the deflated pieces to
// Out in order. A piece is handed over once the next byte arrives, or at
// Finish, so that the last one is known. While too many pieces are out,
// the thread deflates waiting pieces itself.
class TPieceSink : public platform::TStream {
public:
    TPieceSink(TPieceWorker& Worker, platform::TStream& Out);
    // Pieces still out (a failure) are taken back or waited for.
    ~TPieceSink() override;
    TPieceSink(const TPieceSink&) = delete;
    TPieceSink& operator=(const TPieceSink&) = delete;

    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t, platform::TSeekOrigin) override { return 0; }

    // Hands over the last piece and appends every piece.
    void Finish();

private:
    void Submit(bool Last);
    // Appends the done pieces at the front, in order.
    void JoinDone();

    TPieceWorker& FWorker;
    platform::TStream& FOut;
    std::vector<uint8_t> FCurrent;  // the piece being filled
    std::vector<uint8_t> FTail;     // the last 32 KiB handed over
    std::deque<std::unique_ptr<TPiece>> FPieces;  // handed over, not yet appended
};

// The stream an entry's bytes are deflated through into Out: one deflate
// stream, or pieces that every thread takes for a large entry (or one whose
// size was wrapped). Where the entry is cut depends on its header alone, so
// every thread count writes the same bytes.
struct TDeflateTarget {
    std::unique_ptr<brannic::zip::TZCompressionStream> Deflater;
    std::unique_ptr<TPieceSink> Pieces;
    platform::TStream* Stream = nullptr;

    TDeflateTarget(TPieceWorker& Worker, platform::TStream& Out, const brannic::zip::TEntryLocation& W);
    // The end of the deflate stream, after every byte was written.
    void Finish();
};

}  // namespace orpf
