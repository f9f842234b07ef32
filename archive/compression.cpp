// The class-level compression registry and the streams it hands out.
#include "archive/compression.h"

#include <algorithm>
#include <map>
#include <condition_variable>
#include <mutex>

#include "archive/methods.h"
#include "archive/zip_file.h"

namespace brannic::zip {

const char* ZErrorText(int Code) {
    switch (Code) {
        case Z_ERRNO: return "file error";
        case Z_STREAM_ERROR: return "stream error";
        case Z_DATA_ERROR: return "data error";
        case Z_MEM_ERROR: return "insufficient memory";
        case Z_BUF_ERROR: return "buffer error";
        case Z_VERSION_ERROR: return "incompatible version";
    }
    return "unknown zlib error";
}

namespace {

// zlib and bzip2 count in 32-bit units; larger transfers go in slices of
// this size, for every method.
constexpr int64_t MaxSlice = int64_t(1) << 30;

using THandlerPair = std::pair<TStreamConstructor, TStreamConstructor>;

std::map<TZipCompression, THandlerPair>& Registry() {
    static std::map<TZipCompression, THandlerPair> Handlers;
    return Handlers;
}

std::unique_ptr<TStream> StoredFactory(TStream& InStream, const TZipFile&, const TZipHeader&) {
    return std::make_unique<TStoredStream>(InStream);
}

std::unique_ptr<TStream> DeflateFactory(TStream& InStream, const TZipFile&, const TZipHeader&) {
    return std::make_unique<TZCompressionStream>(InStream);
}

// zlib's inflate reads method 8 on every build, so a stream is damaged or
// intact whichever system reads it. ISA-L's faster inflate accepts code sets
// that zlib refuses (incomplete ones whose missing codes go unused), and a
// check of every block beside it cost what it saved.
std::unique_ptr<TStream> InflateFactory(TStream& InStream, const TZipFile&, const TZipHeader&) {
    return std::make_unique<TZDecompressionStream>(InStream);
}

}  // namespace

// call_once makes a second call, from any thread, wait for the first and then
// do nothing, so a registration made after it is never overwritten.
void TZipFile::ClassInitialize() {
    static std::once_flag Once;
    std::call_once(Once, [] {
        auto& Handlers = Registry();
        Handlers[zcStored] = {StoredFactory, StoredFactory};
        Handlers[zcDeflate] = {DeflateFactory, InflateFactory};
        // Read only: no compressor, so adding an entry with them is refused.
        Handlers[zcDeflate64] = {nullptr, Deflate64Decompressor};
        Handlers[zcBZIP2] = {nullptr, Bzip2Decompressor};
        Handlers[zcLZMA] = {nullptr, LzmaDecompressor};
        Handlers[zcZstandard] = {nullptr, ZstdDecompressor};
        Handlers[zcXZ] = {nullptr, XzDecompressor};
    });
}

void TZipFile::RegisterCompressionHandler(TZipCompression Compression, TStreamConstructor CompressStream,
                                          TStreamConstructor DecompressStream) {
    ClassInitialize();
    Registry()[Compression] = {std::move(CompressStream), std::move(DecompressStream)};
}

bool TZipFile::HasCompressionHandler(TZipCompression Compression) {
    ClassInitialize();
    return Registry().count(Compression) != 0;
}

const std::pair<TStreamConstructor, TStreamConstructor>& TZipFile::GetCompressionHandler(
    TZipCompression Compression) {
    ClassInitialize();
    const auto& Handlers = Registry();
    const auto It = Handlers.find(Compression);
    if (It == Handlers.end()) throw platform::EListError(platform::SItemNotFound);
    return It->second;
}

EZipOutOfMemory::EZipOutOfMemory(const std::string& Detail)
    : EZipException("not enough memory to decode it (" + Detail + "); close other programs or use -j 1") {}

namespace {

struct TDecoderMemoryState {
    std::mutex Lock;
    std::condition_variable Freed;
    uint64_t Limit = MaxDecoderMemory;
    uint64_t Held = 0;
    uint64_t Peak = 0;
    int Waiting = 0;
};

TDecoderMemoryState& DecoderMemory() {
    static TDecoderMemoryState State;
    return State;
}

}  // namespace

void TDecoderMemory::SetLimit(uint64_t Bytes) {
    auto& M = DecoderMemory();
    {
        std::lock_guard<std::mutex> L(M.Lock);
        M.Limit = Bytes;
    }
    M.Freed.notify_all();
}

uint64_t TDecoderMemory::Limit() {
    auto& M = DecoderMemory();
    std::lock_guard<std::mutex> L(M.Lock);
    return M.Limit;
}

uint64_t TDecoderMemory::Peak() {
    auto& M = DecoderMemory();
    std::lock_guard<std::mutex> L(M.Lock);
    return M.Peak;
}

void TDecoderMemory::ResetPeak() {
    auto& M = DecoderMemory();
    std::lock_guard<std::mutex> L(M.Lock);
    M.Peak = M.Held;
}

int TDecoderMemory::Waiting() {
    auto& M = DecoderMemory();
    std::lock_guard<std::mutex> L(M.Lock);
    return M.Waiting;
}

void TDecoderMemory::Take(uint64_t Bytes) {
    if (FHeld == 0 && Bytes < Small) return;
    auto& M = DecoderMemory();
    std::unique_lock<std::mutex> L(M.Lock);
    // What this decoder holds already counts as its own.
    const auto Fits = [&] { return M.Held == FHeld || M.Held + Bytes <= M.Limit; };
    if (!Fits()) {
        ++M.Waiting;
        M.Freed.wait(L, Fits);
        --M.Waiting;
    }
    M.Held += Bytes;
    FHeld += Bytes;
    M.Peak = std::max(M.Peak, M.Held);
}

TDecoderMemory::~TDecoderMemory() {
    if (FHeld == 0) return;
    auto& M = DecoderMemory();
    {
        std::lock_guard<std::mutex> L(M.Lock);
        M.Held -= FHeld;
    }
    M.Freed.notify_all();
}

uint64_t MaxDecodedSize(uint16_t Method, uint64_t CompressedSize) {
    uint64_t Ratio;
    switch (Method) {
        case zcStored: Ratio = 1; break;
        case zcDeflate: Ratio = 1032; break;
        case zcLZMA:
        case zcXZ: Ratio = uint64_t(1) << 14; break;
        case zcZstandard: Ratio = uint64_t(1) << 15; break;
        // A length of 65538 at distance 1 takes 18 bits when the dynamic
        // codes give symbol 285 and distance code 0 one bit each.
        case zcDeflate64: Ratio = uint64_t(1) << 15; break;
        case zcBZIP2: Ratio = uint64_t(1) << 22; break;
        default: return UINT64_MAX;
    }
    // Headers and the last, partly filled block: a little room above the ratio.
    const uint64_t Room = CompressedSize + 64;
    return Room > UINT64_MAX / Ratio ? UINT64_MAX : Room * Ratio;
}

// --- deflate ---

TZCompressionStream::TZCompressionStream(TStream& Target, int Level)
    : FTarget(Target), FTargetPos(Target.Position()), FBuffer(BufferSize) {
    const int Code = deflateInit2(&FZ, Level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (Code < 0) throw EZCompressionError(ZErrorText(Code));
    FZ.next_out = FBuffer.data();
    FZ.avail_out = BufferSize;
}

TZCompressionStream::~TZCompressionStream() {
    if (!FFinished && !FFailed) {
        try {
            Finish();
        } catch (...) {
            // A destructor cannot report; writers call Finish themselves.
        }
    }
    deflateEnd(&FZ);
}

void TZCompressionStream::Restore() {
    if (FTarget.Position() != FTargetPos) FTarget.Seek(FTargetPos, TSeekOrigin::soBeginning);
}

void TZCompressionStream::Emit(size_t Count) {
    FTarget.WriteBuffer(FBuffer.data(), static_cast<int64_t>(Count));
    FTargetPos += static_cast<int64_t>(Count);
    FTotalOut += Count;
    FZ.next_out = FBuffer.data();
    FZ.avail_out = BufferSize;
}

int64_t TZCompressionStream::Read(void*, int64_t) { throw EZCompressionError(SZInvalidOperation); }

int64_t TZCompressionStream::Write(const void* Buffer, int64_t Count) {
    if (FFinished || FFailed) throw EZCompressionError(SZInvalidOperation);
    if (Count <= 0) return 0;
    try {
        Restore();
        const auto* In = static_cast<const Bytef*>(Buffer);
        for (int64_t Left = Count; Left > 0;) {
            const auto Slice = static_cast<uInt>(std::min(Left, MaxSlice));
            FZ.next_in = const_cast<Bytef*>(In);
            FZ.avail_in = Slice;
            while (FZ.avail_in > 0) {
                // Z_BUF_ERROR only says no progress was possible this call.
                const int Code = deflate(&FZ, Z_NO_FLUSH);
                if (Code < 0 && Code != Z_BUF_ERROR) throw EZCompressionError(ZErrorText(Code));
                if (FZ.avail_out == 0) Emit(BufferSize);
            }
            In += Slice;
            Left -= Slice;
        }
    } catch (...) {
        // zlib still points into the caller's buffer, which the unwinding
        // may free; and part of the output is lost, so the data cannot be
        // finished anyway.
        FFailed = true;
        FZ.next_in = nullptr;
        FZ.avail_in = 0;
        throw;
    }
    FTotalIn += static_cast<uint64_t>(Count);
    return Count;
}

int64_t TZCompressionStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    if (Offset == 0 && Origin == TSeekOrigin::soCurrent) return static_cast<int64_t>(FTotalIn);
    throw EZCompressionError(SZInvalidOperation);
}

void TZCompressionStream::Finish() {
    if (FFailed) throw EZCompressionError(SZInvalidOperation);
    if (FFinished) return;
    FFinished = true;  // a failed finish is not retried by the destructor
    Restore();
    for (;;) {
        const int Code = deflate(&FZ, Z_FINISH);
        if (Code < 0 && Code != Z_BUF_ERROR) throw EZCompressionError(ZErrorText(Code));
        if (Code == Z_STREAM_END) break;
        Emit(BufferSize - FZ.avail_out);
    }
    if (FZ.avail_out < BufferSize) Emit(BufferSize - FZ.avail_out);
}

// --- deflate in pieces ---

TDeflatePieceCoder::TDeflatePieceCoder(int Level) {
    const int Code = deflateInit2(&FZ, Level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (Code < 0) throw EZCompressionError(ZErrorText(Code));
}

TDeflatePieceCoder::~TDeflatePieceCoder() { deflateEnd(&FZ); }

void TDeflatePieceCoder::Deflate(const uint8_t* Before, size_t BeforeSize, const uint8_t* Data, size_t Size,
                                 bool Last, std::vector<uint8_t>& Out) {
    if (Size > static_cast<size_t>(MaxSlice)) throw EZCompressionError(SZInvalidOperation);
    // Reset keeps the allocated window and tables: a piece costs no setup.
    int Code = deflateReset(&FZ);
    if (Code == Z_OK && BeforeSize > 0) {
        const size_t Dictionary = std::min(BeforeSize, DictionarySize);
        Code = deflateSetDictionary(&FZ, Before + BeforeSize - Dictionary, static_cast<uInt>(Dictionary));
    }
    if (Code != Z_OK) throw EZCompressionError(ZErrorText(Code));
    FZ.next_in = const_cast<Bytef*>(Data);
    FZ.avail_in = static_cast<uInt>(Size);
    // The bound covers a whole stream; a sync flush adds an empty stored
    // block (5 bytes) and the bit alignment before it.
    const size_t Start = Out.size();
    size_t Room = deflateBound(&FZ, static_cast<uLong>(Size)) + 16;
    const int Flush = Last ? Z_FINISH : Z_SYNC_FLUSH;
    Out.resize(Start + Room);
    size_t Used = 0;
    for (;;) {
        FZ.next_out = Out.data() + Start + Used;
        FZ.avail_out = static_cast<uInt>(Room - Used);
        Code = deflate(&FZ, Flush);
        Used = Room - FZ.avail_out;
        if (Code < 0 && Code != Z_BUF_ERROR) {
            Out.resize(Start);
            throw EZCompressionError(ZErrorText(Code));
        }
        // Done when the input is used up and zlib had room to spare: with a
        // full buffer, more output may be waiting.
        if ((Last ? Code == Z_STREAM_END : FZ.avail_in == 0 && FZ.avail_out > 0)) break;
        Room += Room / 2 + 64;
        Out.resize(Start + Room);
    }
    Out.resize(Start + Used);
}

// --- the shared read loop of the decompressors ---

TMethodDecompressionStream::TMethodDecompressionStream(TStream& Source)
    : FSource(Source), FSourcePos(Source.Position()), FBuffer(BufferSize) {}

int64_t TMethodDecompressionStream::Read(void* Buffer, int64_t Count) {
    if (Count <= 0 || FEnded) return 0;
    if (FSource.Position() != FSourcePos) FSource.Seek(FSourcePos, TSeekOrigin::soBeginning);
    auto* Out = static_cast<uint8_t*>(Buffer);
    int64_t Done = 0;
    while (Done < Count && !FEnded) {
        const TDecoderWork Now = Work();
        if (Now.Work >= FLimit.Work || Now.Output >= FLimit.Output) {
            FLimited = true;
            break;
        }
        if (FInLeft == 0 && !FDry) {
            const int64_t N = FSource.Read(FBuffer.data(), static_cast<int64_t>(FBuffer.size()));
            if (N <= 0) {
                FDry = true;  // the decoder may still hold output; else the data was cut off
            } else {
                FSourcePos += N;
                FIn = FBuffer.data();
                FInLeft = static_cast<size_t>(N);
            }
        }
        // The step takes no more input and gives no more output than the
        // limit leaves.
        const auto Room = static_cast<size_t>(
            std::min<uint64_t>({static_cast<uint64_t>(Count - Done), MaxSlice, FLimit.Output - Now.Output}));
        const auto Feed = static_cast<size_t>(std::min<uint64_t>(FInLeft, FLimit.Work - Now.Work));
        size_t InLeft = Feed;
        uint8_t* At = Out + Done;
        size_t OutLeft = Room;
        try {
            FEnded = Decode(FIn, InLeft, At, OutLeft);
        } catch (...) {
            // The work of a step that failed counts all the same.
            FTotalIn += Feed - InLeft;
            FTotalOut += Room - OutLeft;
            try {
                throw;
            } catch (const std::bad_alloc&) {
                throw EZipOutOfMemory("the decoder's memory was refused");
            }
        }
        const size_t Used = Feed - InLeft;
        FInLeft -= Used;
        const size_t Produced = Room - OutLeft;
        Done += static_cast<int64_t>(Produced);
        FTotalOut += Produced;
        FTotalIn += Used;
        if (FEnded) {
            if (FInLeft > 0) {
                // Give back the read-ahead that lies past the compressed stream.
                FSourcePos -= static_cast<int64_t>(FInLeft);
                FSource.Seek(FSourcePos, TSeekOrigin::soBeginning);
                FInLeft = 0;
            }
        } else if (Produced == 0 && Used == 0) {
            // A decoder held to fewer bytes than it needs to go on stops
            // for the limit.
            FLimited = Feed < FInLeft;
            break;  // cut off (the caller sees a short read), or stuck: never loop on it
        }
    }
    return Done;
}

void TMethodDecompressionStream::LimitWork(TDecoderWork Limit) {
    FLimit = Limit;
    FLimited = false;
}

int64_t TMethodDecompressionStream::Write(const void*, int64_t) {
    throw std::logic_error(SZInvalidOperation);
}

int64_t TMethodDecompressionStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    if (Offset == 0 && Origin == TSeekOrigin::soCurrent) return static_cast<int64_t>(FTotalOut);
    throw std::logic_error(SZInvalidOperation);
}

// --- inflate ---

TZDecompressionStream::TZDecompressionStream(TStream& Source) : TMethodDecompressionStream(Source) {
    const int Code = inflateInit2(&FZ, -15);
    if (Code == Z_MEM_ERROR) throw EZipOutOfMemory(std::string("zlib: ") + ZErrorText(Code));
    if (Code < 0 && Code != Z_BUF_ERROR) throw EZDecompressionError(std::string("zlib: ") + ZErrorText(Code));
}

TZDecompressionStream::~TZDecompressionStream() { inflateEnd(&FZ); }

bool TZDecompressionStream::Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft) {
    FZ.next_in = const_cast<Bytef*>(In);
    FZ.avail_in = static_cast<uInt>(InLeft);  // at most BufferSize
    FZ.next_out = Out;
    FZ.avail_out = static_cast<uInt>(OutLeft);  // at most 1 GiB
    const int Code = inflate(&FZ, Z_NO_FLUSH);
    In = FZ.next_in;
    InLeft = FZ.avail_in;
    Out = FZ.next_out;
    OutLeft = FZ.avail_out;
    // Z_BUF_ERROR only says no progress was possible this call.
    if (Code == Z_MEM_ERROR) throw EZipOutOfMemory(std::string("zlib: ") + ZErrorText(Code));
    // zlib's own reason, when it gives one: "invalid block type".
    if (Code < 0 && Code != Z_BUF_ERROR)
        throw EZDecompressionError(std::string("zlib: ") + ZErrorText(Code) + (FZ.msg ? std::string(", ") + FZ.msg : ""));
    return Code == Z_STREAM_END;
}

}  // namespace brannic::zip
