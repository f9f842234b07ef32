// The repair's copy of the entries. The job's thread walks the directory,
// finds each entry's data and queues it; worker threads take the largest
// waiting entry, read its data with handles of their own, inflate it,
// verify its CRC-32 and deflate it anew; the job's thread appends the
// results to the output in directory order. A large entry is deflated in
// pieces of a fixed size that any idle worker takes, so one entry keeps
// every core busy. Each entry's deflated form depends only on its bytes
// (one zlib stream at the fixed settings, or pieces cut at fixed places),
// never on the thread that makes it, so the output does not depend on the
// number of threads. With no workers the job's thread does each entry
// itself, one after another.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <system_error>
#include <thread>

#include "archive/compression.h"
#include "archive/crc32.h"
#include "archive/entry_scan.h"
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
// Entries of this size or more are deflated in pieces of kPieceSize bytes
// (uncompressed). The cut costs about 0.01 % of compressed size.
constexpr uint64_t kPieceThreshold = uint64_t(4) << 20;
constexpr size_t kPieceSize = size_t(1) << 20;

// A run of a large entry's bytes, deflated on its own (TDeflatePieceCoder).
struct TPiece {
    std::vector<uint8_t> Before;  // the bytes before it, at most 32 KiB: its dictionary
    std::vector<uint8_t> Data;
    bool Last = false;
    std::vector<uint8_t> Out;     // its deflated bytes, once done
    std::exception_ptr Error;
    // Guarded by the pipeline's lock: handed over (counted in the bound),
    // taken by a thread, deflated.
    bool Submitted = false;
    bool Taken = false;
    bool Done = false;
};

}  // namespace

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
    virtual bool Submit(TPiece& Piece, TEntryWorker& Worker, const TPiece* OwnFront) = 0;
    // Deflates queued pieces or waits until Piece is done.
    virtual void WaitFor(const TPiece& Piece, TEntryWorker& Worker) = 0;
    // Whether Piece is deflated (or failed).
    virtual bool IsDone(const TPiece& Piece) = 0;
    // A done piece is joined: its place in the bound is free.
    virtual void Release() = 0;
    // Takes back those of Pieces not started yet, waits for those being
    // deflated, and frees the places of those handed over.
    virtual void Withdraw(const std::deque<std::unique_ptr<TPiece>>& Pieces) = 0;
};

struct TEntryTask {
    int Index = 0;
    std::string Name;
    TZipHeader Central;     // the input's directory header
    std::string Comment;    // its comment, decoded
    TEntryLocation Where;   // its data in the input
    std::unique_ptr<TEntryOutput> Out;  // the deflated bytes; none when they are kept
    TZipHeader Result;      // the output entry's header, for AddRaw
    uint32_t RawCrc = 0;    // CRC-32 of the compressed bytes verified, when they are kept
    // Why the bytes are copied as they are, unchecked (encrypted, a method
    // this library cannot read); empty when they are verified.
    std::string Unverified;
    std::exception_ptr Error;
    // Why the entry is kept damaged (what could be read of it); empty when
    // it is whole.
    std::string Damage;
    // Where bytes kept damaged must end: the next local header found by the
    // scan (a lost candidate's data may hold the next entry), else the end of
    // the file.
    int64_t DataLimit = INT64_MAX;
    std::string KeptAs;      // the name a folder entry holding data is kept under, as a file
    uint64_t KeptBytes = 0;  // the bytes kept damaged
    bool Complete = false;  // guarded by the pipeline's lock
};

// What a thread that processes entries needs of its own.
struct TEntryWorker {
    TEntryWorker(TOutputBudget& Budget, platform::TFileStream* LogFile) : Budget(Budget), Log(LogFile) {}
    TOutputBudget& Budget;
    std::unique_ptr<platform::TFileStream> Input;  // positioned reads of the input file
    TSpillLog Log;  // for the outputs this thread makes
    TPieceRunner* Pieces = nullptr;
    std::unique_ptr<TDeflatePieceCoder> Coder;  // for pieces, made on first use

    TDeflatePieceCoder& PieceCoder() {
        if (!Coder) Coder = std::make_unique<TDeflatePieceCoder>();
        return *Coder;
    }
};

namespace {

// Passes reads of the compressed bytes through and keeps the CRC-32 of each
// byte the first time it goes by: a decompressor that reads ahead and seeks
// back is counted once.
class TRawCrcStream : public platform::TStream {
public:
    explicit TRawCrcStream(platform::TStream& Base) : FBase(Base) {}
    int64_t Read(void* Buffer, int64_t Count) override {
        const int64_t At = FBase.Position();
        const int64_t Got = FBase.Read(Buffer, Count);
        if (Got > 0 && At + Got > FFrontier && At <= FFrontier) {
            const int64_t Skip = FFrontier - At;
            FCrc = Crc32(FCrc, static_cast<const uint8_t*>(Buffer) + Skip, static_cast<size_t>(Got - Skip));
            FFrontier = At + Got;
        }
        return Got;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, platform::TSeekOrigin Origin) override { return FBase.Seek(Offset, Origin); }
    int64_t GetSize() override { return FBase.GetSize(); }
    // The CRC-32 of all of Base, reading what the decompressor left.
    uint32_t Finish() {
        FBase.Seek(FFrontier, platform::TSeekOrigin::soBeginning);
        uint8_t Chunk[65536];
        while (Read(Chunk, sizeof Chunk) > 0) {
        }
        return FCrc;
    }

private:
    platform::TStream& FBase;
    int64_t FFrontier = 0;
    uint32_t FCrc = 0;
};

// A large entry's deflater: cuts the bytes written into pieces of
// kPieceSize, hands them to the runner and appends the deflated pieces to
// Out in order. A piece is handed over once the next byte arrives, or at
// Finish, so that the last one is known. While too many pieces are out,
// the thread deflates waiting pieces itself.
class TPieceSink : public platform::TStream {
public:
    TPieceSink(TEntryWorker& Worker, platform::TStream& Out) : FWorker(Worker), FOut(Out) {
        FCurrent.reserve(kPieceSize);
    }
    // Pieces still out (a failure) are taken back or waited for.
    ~TPieceSink() override {
        if (!FPieces.empty()) FWorker.Pieces->Withdraw(FPieces);
    }
    TPieceSink(const TPieceSink&) = delete;
    TPieceSink& operator=(const TPieceSink&) = delete;

    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* Buffer, int64_t Count) override {
        const auto* In = static_cast<const uint8_t*>(Buffer);
        for (int64_t Left = Count; Left > 0;) {
            if (FCurrent.size() == kPieceSize) Submit(false);
            const size_t Take = std::min(static_cast<size_t>(Left), kPieceSize - FCurrent.size());
            FCurrent.insert(FCurrent.end(), In, In + Take);
            In += Take;
            Left -= static_cast<int64_t>(Take);
        }
        return Count;
    }
    int64_t Seek(int64_t, platform::TSeekOrigin) override { return 0; }

    // Hands over the last piece and appends every piece.
    void Finish() {
        Submit(true);
        while (!FPieces.empty()) {
            FWorker.Pieces->WaitFor(*FPieces.front(), FWorker);
            JoinDone();
        }
    }

private:
    void Submit(bool Last) {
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
        const auto OwnFront = [&] { return &Added == FPieces.front().get() ? nullptr : FPieces.front().get(); };
        do {
            JoinDone();
        } while (!FWorker.Pieces->Submit(Added, FWorker, OwnFront()));
        JoinDone();
    }

    // Appends the done pieces at the front, in order.
    void JoinDone() {
        TPieceRunner& Runner = *FWorker.Pieces;
        while (!FPieces.empty() && Runner.IsDone(*FPieces.front())) {
            std::unique_ptr<TPiece> Piece = std::move(FPieces.front());
            FPieces.pop_front();
            Runner.Release();
            if (Piece->Error) std::rethrow_exception(Piece->Error);
            FOut.WriteBuffer(Piece->Out.data(), static_cast<int64_t>(Piece->Out.size()));
        }
    }

    TEntryWorker& FWorker;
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
    std::unique_ptr<TZCompressionStream> Deflater;
    std::unique_ptr<TPieceSink> Pieces;
    platform::TStream* Stream = nullptr;

    TDeflateTarget(TEntryWorker& Worker, TEntryOutput& Out, const TEntryLocation& W) {
        if (W.UncompressedSize >= kPieceThreshold || W.SizeWrapped) {
            Pieces = std::make_unique<TPieceSink>(Worker, Out);
            Stream = Pieces.get();
        } else {
            Deflater = std::make_unique<TZCompressionStream>(Out);
            Stream = Deflater.get();
        }
    }
    // The end of the deflate stream, after every byte was written.
    void Finish() {
        if (Deflater) Deflater->Finish();
        if (Pieces) Pieces->Finish();
    }
};

// A folder entry's name ends with a separator ('\\' from Windows writers);
// the empty name is the destination folder itself.
bool FolderName(const std::string& Name) { return Name.empty() || Name.back() == '/' || Name.back() == '\\'; }

// A folder holds no bytes: an entry that says otherwise would be refused
// by every extraction, or its data dropped.
void CheckFolderEmpty(const std::string& Name, uint64_t Size, bool SizeWrapped) {
    if (FolderName(Name) && (Size > 0 || SizeWrapped))
        throw EZipFormatError("Folder entry holds data (" + std::to_string(Size) + " bytes): \"" + Name + "\"");
}

// Passes writes through and counts them with their CRC-32.
class TCountingSink : public platform::TStream {
public:
    explicit TCountingSink(platform::TStream& Base) : FBase(Base) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* Buffer, int64_t Count) override {
        FBase.WriteBuffer(Buffer, Count);
        FCrc = Crc32(FCrc, Buffer, static_cast<size_t>(Count));
        FCount += static_cast<uint64_t>(Count);
        return Count;
    }
    int64_t Seek(int64_t, platform::TSeekOrigin) override { return 0; }
    uint64_t Count() const { return FCount; }
    uint32_t Crc() const { return FCrc; }

private:
    platform::TStream& FBase;
    uint32_t FCrc = 0;
    uint64_t FCount = 0;
};

std::string MessageOf(const std::exception_ptr& Error) {
    try {
        std::rethrow_exception(Error);
    } catch (const std::exception& E) {
        return E.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// What every output entry takes from its input entry: the name (UTF-8,
// flag bit 11, which covers the comment too), the comment, and the Unix
// mode when the entry was made on Unix and has one (setuid, setgid and
// sticky dropped), else 0644 for a file and 0755 for a folder; made by this
// platform. The time is the repair's, or with Preserve the entry's own, as
// are then its MS-DOS and internal attributes.
void TRunner::Describe(const TEntryTask& Task, TZipHeader& R) const {
    const TZipHeader& C = Task.Central;
    const bool Folder = !Task.Name.empty() && Task.Name.back() == '/';
    R.Flag = FLAG_UTF8;
    R.FileName = platform::StringToUtf8Bytes(Task.Name);
    R.FileComment = platform::StringToUtf8Bytes(Task.Comment);
    R.MadeByVersion = static_cast<uint16_t>(HOST_THIS << 8);
    const uint32_t Mode = C.ExternalAttributes >> UNIX_MODE_SHIFT;
    if (HOST_THIS == HOST_UNIX) {
        R.ExternalAttributes = C.MadeByVersion >> 8 == HOST_UNIX && (Mode & 0777) != 0
                                   ? ((Mode & ~07000u) << UNIX_MODE_SHIFT) | (Folder ? DOS_DIRECTORY_ATTRIBUTE : 0)
                                   : UnixExternalAttributes(Folder ? 0755 : 0644, Folder);
    }
    if (FSettings.Preserve) {
        R.ModifiedDateTime = C.ModifiedDateTime;
        R.ExternalAttributes = (R.ExternalAttributes & 0xFFFF0000u) | (C.ExternalAttributes & 0xFFFF) |
                               (Folder ? DOS_DIRECTORY_ATTRIBUTE : 0);
        R.InternalAttributes = C.InternalAttributes;
    } else {
        R.ModifiedDateTime = DateTimeToWinFileDate(FSettings.EntryTime ? *FSettings.EntryTime : platform::Now());
    }
}

// Encrypted entries, and under salvage entries of a method this library
// cannot read: the compressed bytes are copied as they are, with the
// method, the flag bits that belong to them (encryption, the method's
// options, the data descriptor, whose flag changes how the password is
// checked), the time and the extra fields (an AES entry's own block).
void TRunner::CopyUnverified(TEntryWorker& Worker, TEntryTask& Task) {
    const TEntryLocation& W = Task.Where;
    CheckFolderEmpty(Task.Name, W.UncompressedSize, W.SizeWrapped);
    if (W.SizeWrapped)
        throw EZipFormatError("Entry size is stored modulo 4 GiB and its data cannot be read to tell it: \"" +
                              Task.Name + "\"");
    platform::TStreamRange Window(*Worker.Input, W.DataAt, static_cast<int64_t>(W.CompressedSize));
    TRawCrcStream RawCrc(Window);
    Task.RawCrc = RawCrc.Finish();
    if (RawCrc.Position() != static_cast<int64_t>(W.CompressedSize)) throw EZipTruncated(SZipErrorRead);
    FBytesDone.fetch_add(W.UncompressedSize, std::memory_order_relaxed);

    TZipHeader& R = Task.Result;
    Describe(Task, R);
    R.Flag |= W.Flag & (FLAG_ENCRYPTED | 0x0006 | FLAG_DATA_DESCRIPTOR | 0x0040);
    R.CompressionMethod = W.Method;
    R.ModifiedDateTime = W.LocalHeader.ModifiedDateTime;
    R.CRC32 = W.CRC32;
    R.ExtraField = StripZip64Extra(W.LocalHeader.ExtraField);
    R.SetSizes(W.UncompressedSize, W.CompressedSize);
    if (FSettings.OnEntryVerified) FSettings.OnEntryVerified(Task.Index);
}

// Inflates Task's compressed bytes through the library's verifying entry
// stream (exact size, end of the compressed data, CRC-32) and, unless the
// compressed bytes are kept, deflates them anew. Kept bytes get a CRC-32 of
// their own, so that the copy in the output can be checked against what
// was verified here.
void TRunner::ProcessEntry(const TZipFile& Input, TEntryWorker& Worker, TEntryTask& Task) {
    if (!Task.Unverified.empty()) return CopyUnverified(Worker, Task);
    const TEntryLocation& W = Task.Where;
    CheckFolderEmpty(Task.Name, W.UncompressedSize, W.SizeWrapped);
    platform::TStreamRange Window(*Worker.Input, W.DataAt, static_cast<int64_t>(W.CompressedSize));
    TRawCrcStream RawCrc(Window);
    TEntryLocation FromStart = W;
    FromStart.DataAt = 0;  // RawCrc starts at the data
    const auto Entry = FSettings.KeepCompressed ? Input.OpenEntry(FromStart, RawCrc) : Input.OpenEntry(W, *Worker.Input);
    // Whether an entry goes in pieces depends on its header alone, so that
    // every thread count cuts it the same.
    std::optional<TDeflateTarget> Deflate;
    platform::TNullStream Discard;
    platform::TStream* Target = &Discard;
    if (!FSettings.KeepCompressed) {
        Task.Out = std::make_unique<TEntryOutput>(Worker.Budget, Worker.Log, kEntryMemoryLimit);
        Target = Deflate.emplace(Worker, *Task.Out, W).Stream;
    }

    uint64_t Reported = 0;
    // With a wrapped size the count is known once the data ends.
    const uint64_t Size = Entry->CopyTo(*Target, [&](uint64_t Done) {
        FBytesDone.fetch_add(Done - Reported, std::memory_order_relaxed);
        Reported = Done;
        return !Terminated() && !FStopWorkers.load(std::memory_order_relaxed);
    }, false);
    if (Size > W.UncompressedSize) FBytesTotal.fetch_add(Size - W.UncompressedSize, std::memory_order_relaxed);
    CheckFolderEmpty(Task.Name, Size, false);

    TZipHeader& R = Task.Result;
    Describe(Task, R);
    R.CRC32 = W.CRC32;
    if (Task.Out) {
        if (Deflate) Deflate->Finish();
        Task.Out->Finish();
        R.CompressionMethod = zcDeflate;
        R.SetSizes(Size, static_cast<uint64_t>(Task.Out->GetSize()));
    } else {
        R.CompressionMethod = W.Method;
        // Flag bits 1 and 2 belong to the method and so to the kept bytes
        // (LZMA: bit 1, an end marker closes them).
        R.Flag |= W.Flag & 0x0006;
        R.SetSizes(Size, W.CompressedSize);
        Task.RawCrc = RawCrc.Finish();
    }
    if (FSettings.OnEntryVerified) FSettings.OnEntryVerified(Task.Index);
}

// What can be read of a damaged entry, deflated anew under the CRC-32 of
// the bytes kept: stored data, all of its bytes; other methods, the bytes
// the decoder gives before its error, no more than the size declared when
// one is. The data ends where its compressed size says, or at DataLimit
// when that is unknown, never past the file. Throws Task's damage when no
// byte can be read. Where the entry is cut into pieces depends on its
// header alone, as for whole entries.
void TRunner::KeepDamaged(const TZipFile& Input, TEntryWorker& Worker, TEntryTask& Task) {
    const TEntryLocation& W = Task.Where;
    const int64_t FileEnd = Worker.Input->GetSize();
    int64_t End = std::min(Task.DataLimit, FileEnd);
    const bool CompressedKnown = !W.SizeWrapped && (W.CompressedSize > 0 || !(W.Flag & FLAG_DATA_DESCRIPTOR));
    if (CompressedKnown && W.DataAt <= End && W.CompressedSize < static_cast<uint64_t>(End - W.DataAt))
        End = W.DataAt + static_cast<int64_t>(W.CompressedSize);
    const bool SizeKnown = !W.SizeWrapped && (W.UncompressedSize > 0 || !(W.Flag & FLAG_DATA_DESCRIPTOR));
    if (W.DataAt >= End) throw EZipFormatError(Task.Damage);

    Task.Out = std::make_unique<TEntryOutput>(Worker.Budget, Worker.Log, kEntryMemoryLimit);
    TDeflateTarget Deflate(Worker, *Task.Out, W);
    TCountingSink Sink(*Deflate.Stream);
    const auto Stop = [&] { return Terminated() || FStopWorkers.load(std::memory_order_relaxed); };
    std::vector<uint8_t> Chunk(64 << 10);
    platform::TStreamRange Window(*Worker.Input, W.DataAt, std::max<int64_t>(End - W.DataAt, 0));
    if (W.Method == zcStored) {
        for (;;) {
            if (Stop()) throw EZipAborted();
            const int64_t N = Window.Read(Chunk.data(), static_cast<int64_t>(Chunk.size()));
            if (N <= 0) break;
            Sink.WriteBuffer(Chunk.data(), N);
        }
    } else {
        const uint64_t Cap = SizeKnown ? W.UncompressedSize : UINT64_MAX;
        const auto Open = [&](platform::TStreamRange& Data) {
            Data.Seek(0, platform::TSeekOrigin::soBeginning);
            TZipHeader Item = W.LocalHeader;
            Item.CompressionMethod = W.Method;
            Item.Flag = W.Flag;
            // No size may bound the decoding (the LZMA decoder fits its
            // dictionary to the uncompressed size).
            Item.SetSizes(UINT64_MAX, 0);
            // zlib gives every byte that comes before the damage, a byte at
            // a time; a faster inflater may hold back the rest of its block.
            if (W.Method == zcDeflate) return std::unique_ptr<platform::TStream>(std::make_unique<TZDecompressionStream>(Data));
            return TZipFile::GetCompressionHandler(static_cast<TZipCompression>(W.Method & 0xFF)).second(Data, Input, Item);
        };
        try {
            const auto Decoder = Open(Window);
            for (;;) {
                if (Stop()) throw EZipAborted();
                const uint64_t Want = std::min<uint64_t>(Chunk.size(), Cap - Sink.Count());
                const int64_t N = Want ? Decoder->Read(Chunk.data(), static_cast<int64_t>(Want)) : 0;
                if (N <= 0) break;
                Sink.WriteBuffer(Chunk.data(), N);
            }
        } catch (...) {
            if (!IsDamage(std::current_exception())) throw;
            // The bytes of the read that failed came before the error: the
            // data is decoded again, the last stretch a byte at a time.
            platform::TStreamRange Again(*Worker.Input, W.DataAt, std::max<int64_t>(End - W.DataAt, 0));
            try {
                const auto Decoder = Open(Again);
                for (uint64_t Skipped = 0; Skipped < Sink.Count();) {
                    if (Stop()) throw EZipAborted();
                    const int64_t N = Decoder->Read(Chunk.data(), static_cast<int64_t>(std::min<uint64_t>(Chunk.size(), Sink.Count() - Skipped)));
                    if (N <= 0) break;
                    Skipped += static_cast<uint64_t>(N);
                }
                uint8_t Byte;
                while (Sink.Count() < Cap && Decoder->Read(&Byte, 1) == 1) Sink.WriteBuffer(&Byte, 1);
            } catch (...) {
                if (!IsDamage(std::current_exception())) throw;
            }
        }
    }
    if (Sink.Count() == 0) throw EZipFormatError(Task.Damage);
    Deflate.Finish();
    Task.Out->Finish();
    Task.KeptBytes = Sink.Count();
    FBytesDone.fetch_add(Sink.Count(), std::memory_order_relaxed);

    // A folder holding data is kept as the file its data can be.
    const bool Folder = FolderName(Task.Name);
    if (Folder) {
        Task.KeptAs = Task.Name;
        while (!Task.KeptAs.empty() && FolderName(Task.KeptAs)) Task.KeptAs.pop_back();
        if (Task.KeptAs.empty()) throw EZipFormatError(Task.Damage);
    }
    TZipHeader& R = Task.Result;
    const std::string InputName = Task.Name;
    if (Folder) Task.Name = Task.KeptAs;
    Describe(Task, R);
    Task.Name = InputName;
    if (Folder && HOST_THIS == HOST_UNIX) R.ExternalAttributes = UnixExternalAttributes(0644, false);
    R.CRC32 = Sink.Crc();
    R.CompressionMethod = zcDeflate;
    R.SetSizes(Sink.Count(), static_cast<uint64_t>(Task.Out->GetSize()));
}

// Kept compressed bytes went from the input to the output without passing
// through this process (copy_file_range). They are read back from the
// output and must be the bytes the worker verified: the input may have
// changed in between.
void TRunner::VerifyKeptCopy(TZipFile& Output, const TEntryTask& Task) {
    const int64_t Size = static_cast<int64_t>(Task.Where.CompressedSize);
    // A data descriptor (kept for encrypted entries) follows the data.
    const TZipHeader& R = Task.Result;
    const int64_t Descriptor = R.Flag & FLAG_DATA_DESCRIPTOR ? (R.NeedsZip64Sizes() ? 24 : 16) : 0;
    const int64_t At = Output.EndFileData() - Descriptor - Size;
    std::vector<uint8_t> Chunk(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(Size, 1), 1 << 20)));
    uint32_t Crc = 0;
    for (int64_t Done = 0; Done < Size;) {
        const int64_t N = Output.Stream()->ReadAt(Chunk.data(), std::min<int64_t>(Size - Done, static_cast<int64_t>(Chunk.size())), At + Done);
        if (N <= 0) throw EZipException(SZipErrorRead);
        Crc = Crc32(Crc, Chunk.data(), static_cast<size_t>(N));
        Done += N;
    }
    if (Crc != Task.RawCrc)
        // Not damage: the input changed under the repair, and a salvage
        // would meet the same.
        throw EZipException("The copied data of \"" + Task.Name +
                            "\" differs from the data verified: the input changed during the repair");
}

namespace {

// The entries between the directory walk and the output: the window of
// entries taken but not yet appended (directory order), the queue of those
// waiting for a worker (largest first) and the workers. The job's thread
// adds entries and takes them back out in directory order once complete;
// with no workers it processes each one itself as it adds it.
class TEntryPipeline : public TPieceRunner {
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

    bool Submit(TPiece& Piece, TEntryWorker& Worker, const TPiece* OwnFront) override;
    void WaitFor(const TPiece& Piece, TEntryWorker& Worker) override;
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
    // Takes the oldest queued piece and deflates it on Worker's thread; L
    // is held again when it returns.
    void RunPiece(std::unique_lock<std::mutex>& L, TEntryWorker& Worker);
    static void Deflate(TPiece& Piece, TEntryWorker& Worker);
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

void TEntryPipeline::Deflate(TPiece& Piece, TEntryWorker& Worker) {
    try {
        Worker.PieceCoder().Deflate(Piece.Before.data(), Piece.Before.size(), Piece.Data.data(), Piece.Data.size(),
                                    Piece.Last, Piece.Out);
    } catch (...) {
        Piece.Error = std::current_exception();
    }
    // Only its deflated bytes are needed from now on.
    Piece.Data = {};
    Piece.Before = {};
}

void TEntryPipeline::RunPiece(std::unique_lock<std::mutex>& L, TEntryWorker& Worker) {
    TPiece& Piece = *FPieceQueue.front();
    FPieceQueue.pop_front();
    Piece.Taken = true;
    L.unlock();
    Deflate(Piece, Worker);
    L.lock();
    Piece.Done = true;
    FChanged.notify_all();
}

bool TEntryPipeline::Submit(TPiece& Piece, TEntryWorker& Worker, const TPiece* OwnFront) {
    if (FPool.empty()) {
        Deflate(Piece, Worker);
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

void TEntryPipeline::WaitFor(const TPiece& Piece, TEntryWorker& Worker) {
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

TEntryTask* TEntryPipeline::Oldest(bool Wait) {
    if (FInFlight.empty()) return nullptr;
    TEntryTask* Task = FInFlight.front().get();
    std::unique_lock<std::mutex> L(FLock);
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

}  // namespace

void TRunner::Note(const TEntryTask& Task, const std::string& Reason, bool Lost, bool KeptDamaged) {
    (Lost ? FEntriesLost : KeptDamaged ? FEntriesKeptDamaged : FEntriesUnverified).fetch_add(1, std::memory_order_relaxed);
    if (FSettings.OnEntryNote) FSettings.OnEntryNote(TEntryNote{Task.Index + 1, Task.Name, Reason, Lost, KeptDamaged});
}

void TRunner::CopyEntries(TZipFile& Input, TZipFile& Output, platform::TFileStream& TempFile, int Workers) {
    const int Count = Input.GetFileCount();
    auto* InputFile = dynamic_cast<platform::TFileStream*>(Input.Stream());
    if (!InputFile) throw EZipException(SZipErrorRead);
    TOutputBudget Budget(kMemoryBudget);
    const bool Salvage = FSettings.Salvage;
    const bool KeepDamagedOn = Salvage && FSettings.KeepDamaged;
    FEntriesFound.store(Count, std::memory_order_relaxed);

    // With KeepDamaged an entry whose data fails its check is kept with
    // what can be read of it.
    TEntryPipeline Pipeline([&](TEntryWorker& Worker, TEntryTask& Task) {
        if (!Task.Damage.empty()) return KeepDamaged(Input, Worker, Task);
        try {
            ProcessEntry(Input, Worker, Task);
        } catch (...) {
            if (!KeepDamagedOn || !Task.Unverified.empty() || !IsDamage(std::current_exception())) throw;
            Task.Damage = MessageOf(std::current_exception());
            KeepDamaged(Input, Worker, Task);
        }
    });
    // Each worker reads the input with a handle of its own; the first one's
    // temporary file is the job's.
    const auto MakeWorker = [&](int I) {
        auto Worker = std::make_unique<TEntryWorker>(Budget, I == 0 ? &TempFile : nullptr);
        Worker->Input = InputFile->OpenReader();
        Worker->Log.Open();
        return Worker;
    };
    const int Started = Pipeline.Start(Workers, MakeWorker, FSettings.BeforeThreadStart);
    FCompressionThreads.store(Started, std::memory_order_relaxed);
    const bool Inline = Started == 0;

    // Appends a complete entry to the output, or raises its failure; under
    // salvage, damage of the input's data leaves the entry out instead.
    const auto Append = [&](TEntryTask& Task) {
        SetCurrentEntry(Task.Index, Task.Name);
        FProgressValue.store(Task.Index, std::memory_order_relaxed);
        if (Task.Error) {
            if (Salvage && IsDamage(Task.Error)) {
                Note(Task, MessageOf(Task.Error), true);
                Pipeline.DropOldest();
                return;
            }
            std::rethrow_exception(Task.Error);
        }
        if (Terminated()) throw EZipAborted();
        if (Task.Out) {
            Task.Out->SetPosition(0);
            Output.AddRaw(*Task.Out, Task.Result);
        } else {
            platform::TStreamRange Raw(*InputFile, Task.Where.DataAt, static_cast<int64_t>(Task.Where.CompressedSize));
            Output.AddRaw(Raw, Task.Result);
        }
        // The output's stream has put the entry on the disk: a write error
        // (a full disk) was this entry's, and the entries before it are whole.
        if (!Task.Out) VerifyKeptCopy(Output, Task);
        FBytesWritten.fetch_add(Task.Result.UncompressedSize64, std::memory_order_relaxed);
        if (!Task.Unverified.empty()) Note(Task, "copied, not verified (" + Task.Unverified + ")", false);
        if (!Task.Damage.empty()) {
            const TEntryLocation& W = Task.Where;
            const bool SizeKnown = !W.SizeWrapped && (W.UncompressedSize > 0 || !(W.Flag & FLAG_DATA_DESCRIPTOR));
            std::string Reason = "kept damaged";
            if (!Task.KeptAs.empty()) Reason += " as the file \"" + Task.KeptAs + "\"";
            Reason += ", " + std::to_string(Task.KeptBytes) +
                      (SizeKnown ? " of " + std::to_string(W.UncompressedSize) + " bytes" : " bytes of a size not known") +
                      " (" + Task.Damage + ")";
            Note(Task, Reason, false, true);
        }
        Pipeline.DropOldest();
    };

    // Queues a located entry, or (salvage) one that could not be located
    // as lost, in its place in the order.
    const auto Queue = [&](std::unique_ptr<TEntryTask> Task, const std::exception_ptr& Damage) {
        const TEntryLocation& Where = Task->Where;
        // An entry found with its data in a place that cannot be checked is
        // kept with what can be read of it; one with no data (a header cut
        // off) or encrypted data cannot be.
        if (Damage && KeepDamagedOn && Where.DataAt > Where.HeaderAt && !(Where.Flag & FLAG_ENCRYPTED) &&
            Where.Method <= 0xFF && TZipFile::HasCompressionHandler(static_cast<TZipCompression>(Where.Method))) {
            Task->Damage = MessageOf(Damage);
            Pipeline.Add(std::move(Task));
            return;
        }
        if (Damage) {
            Task->Error = Damage;
            Pipeline.AddDone(std::move(Task));
            return;
        }
        const TEntryLocation& W = Task->Where;
        if (W.Flag & FLAG_ENCRYPTED)
            Task->Unverified = "encrypted";
        else if (Salvage && (W.Method > 0xFF || !TZipFile::HasCompressionHandler(static_cast<TZipCompression>(W.Method))))
            Task->Unverified = MethodDescription(W.Method) + " cannot be read here";
        if (Inline) FProgressValue.store(Task->Index, std::memory_order_relaxed);
        Pipeline.Add(std::move(Task));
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
            Task->Comment = Input.GetFileComment(I);
            SetCurrentEntry(I, Task->Name);
            std::exception_ptr Damage;
            try {
                Task->Where = Input.Locate(I);
            } catch (const EZipDamage&) {
                if (!Salvage) throw;
                Damage = std::current_exception();
            }
            Queue(std::move(Task), Damage);
        }
        // The entries a damaged directory lacks are found by their local
        // headers, between and after the entries it gave.
        if (Salvage && Input.DirectoryFailure()) {
            FScanTotal.store(static_cast<uint64_t>(Input.ScanLimit()), std::memory_order_relaxed);
            TEntryScanner Scanner(Input, Input.StartFileData(), Input.ScanLimit(), [&](uint64_t At) {
                FScanDone.store(At, std::memory_order_relaxed);
                return !Terminated();
            });
            TScannedEntry Found;
            // With KeepDamaged each entry found waits for the next one, whose
            // header ends the bytes that may be kept of it.
            std::unique_ptr<TEntryTask> Held;
            std::exception_ptr HeldDamage;
            const auto QueueHeld = [&](int64_t Limit) {
                if (!Held) return;
                Held->DataLimit = std::min(Limit, Input.NextLocatedAt(Held->Where.DataAt));
                Queue(std::move(Held), HeldDamage);
                HeldDamage = nullptr;
            };
            for (int I = Count;; ++I) {
                while (TEntryTask* Done = Pipeline.Oldest(Pipeline.Full())) Append(*Done);
                SetCurrentEntry(I, "");
                if (!Scanner.Next(Found)) break;
                QueueHeld(Found.Where.HeaderAt);
                if (I == INT32_MAX) throw EZipFormatError("Too many entries");
                auto Task = std::make_unique<TEntryTask>();
                Task->Index = I;
                Task->Name = Found.Where.Name;
                Task->Where = std::move(Found.Where);
                Task->Where.Index = I;
                TZipHeader& C = Task->Central;
                C = Task->Where.LocalHeader;
                C.CRC32 = Task->Where.CRC32;
                C.SetSizes(Task->Where.UncompressedSize, Task->Where.CompressedSize);
                FEntriesFound.store(I + 1, std::memory_order_relaxed);
                FProgressMax.store(I + 1, std::memory_order_relaxed);
                FBytesTotal.fetch_add(Task->Where.UncompressedSize, std::memory_order_relaxed);
                SetCurrentEntry(I, Task->Name);
                std::exception_ptr Damage =
                    Found.Damage.empty() ? nullptr : std::make_exception_ptr(EZipFormatError(Found.Damage));
                if (KeepDamagedOn) {
                    Held = std::move(Task);
                    HeldDamage = Damage;
                } else {
                    Queue(std::move(Task), Damage);
                }
            }
            QueueHeld(Input.ScanLimit());
            FScanDone.store(FScanTotal.load(), std::memory_order_relaxed);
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
