// The streams behind the compression registry and what the methods share:
// the pass-through stream of the stored method; zlib's raw deflate for
// method 8, whole or in pieces made on several threads; the read loop of
// every decompressor, with zlib's raw inflate on it (the methods read only
// are in methods.h, one file each); the memory budget of the decoders that
// need much of it. None of them owns the archive stream it works on.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace brannic::zip {

using platform::TSeekOrigin;
using platform::TStream;

class EZCompressionError : public platform::Exception {
public:
    using platform::Exception::Exception;
    const char* ClassName() const noexcept override { return "EZCompressionError"; }
};

// The memory of the decoders that need much of it (an LZMA dictionary, a
// Zstandard or xz window), one budget for the whole process: however many
// threads decode entries, what they hold together stays within Limit(), and
// a decoder that needs more than is free waits for it. One always gets what
// it asks when nothing else is held, so every entry is decoded in the end.
// Needs under Small are neither counted nor kept waiting (deflate takes
// 44 KB, bzip2 at most 3.7 MB).
class TDecoderMemory {
public:
    static constexpr uint64_t Small = uint64_t(16) << 20;
    // 1 GiB by default: the largest window a decoder may take.
    static void SetLimit(uint64_t Bytes);
    static uint64_t Limit();
    // The most held at once since the last ResetPeak; the decoders waiting.
    static uint64_t Peak();
    static void ResetPeak();
    static int Waiting();

    TDecoderMemory() = default;
    ~TDecoderMemory();
    TDecoderMemory(const TDecoderMemory&) = delete;
    TDecoderMemory& operator=(const TDecoderMemory&) = delete;
    // Waits until Bytes more fit, and holds them until destruction. A first
    // take under Small is not counted.
    void Take(uint64_t Bytes);
    uint64_t Held() const { return FHeld; }

private:
    uint64_t FHeld = 0;
};

inline constexpr const char* SZInvalidOperation = "Invalid ZStream operation!";
// zlib's text for a return value below 0 ("data error" for -3).
const char* ZErrorText(int Code);

// A decompressing stream that can tell whether its compressed data came to
// its proper end: an entry that gave all its bytes but whose stream goes on
// or was cut off is damaged all the same.
class IStreamEnd {
public:
    virtual ~IStreamEnd() = default;
    virtual bool Ended() const = 0;
};

// The stored method: every call goes straight to the wrapped stream, so its
// position and size are the archive stream's and a read runs on past the
// entry into whatever follows. Readers bound their reads by a header size.
class TStoredStream : public TStream {
public:
    explicit TStoredStream(TStream& Stream) : FStream(Stream) {}
    int64_t GetSize() override { return FStream.GetSize(); }
    int64_t Read(void* Buffer, int64_t Count) override { return FStream.Read(Buffer, Count); }
    int64_t Write(const void* Buffer, int64_t Count) override { return FStream.Write(Buffer, Count); }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FStream.Seek(Offset, Origin); }

private:
    TStream& FStream;
};

// Raw deflate (no zlib header or trailer) into Target at its position when
// made. Write-only. Every transfer first puts Target back at the stream's
// own position, so other use of Target in between does no harm.
class TZCompressionStream : public TStream {
public:
    static constexpr size_t BufferSize = 65536;

    // Level -1 is zlib's default (6); window bits -15, memory level 8,
    // default strategy.
    explicit TZCompressionStream(TStream& Target, int Level = Z_DEFAULT_COMPRESSION);
    // Finishes the data if Finish was not called and no Write failed;
    // errors there are lost.
    ~TZCompressionStream() override;

    int64_t Read(void* Buffer, int64_t Count) override;  // EZCompressionError
    // A failure here (the target's write, zlib) ends the stream: later
    // Write and Finish raise EZCompressionError and nothing more is written.
    int64_t Write(const void* Buffer, int64_t Count) override;
    // Only the position query Seek(0, soCurrent) (bytes taken so far).
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

    // Flushes the rest of the compressed data into Target, which then stands
    // just after its last byte. Call it before looking at Target's position.
    void Finish();
    bool Finished() const { return FFinished; }
    bool Failed() const { return FFailed; }

    uint64_t TotalIn() const { return FTotalIn; }    // uncompressed bytes taken
    uint64_t TotalOut() const { return FTotalOut; }  // compressed bytes written into Target

private:
    void Restore();
    void Emit(size_t Count);

    TStream& FTarget;
    int64_t FTargetPos;
    std::vector<uint8_t> FBuffer;
    z_stream FZ{};
    bool FFinished = false;
    bool FFailed = false;
    uint64_t FTotalIn = 0;
    uint64_t FTotalOut = 0;
};

// Deflate in pieces, the way pigz makes its streams: each piece of the data
// is deflated on its own, primed with the 32 KiB before it as its
// dictionary and ended with a sync flush (the last piece with the final
// block), so the pieces joined in order form one raw deflate stream that
// any inflater reads. The pieces can be made on different threads, each
// with a coder of its own, and give the same bytes as on one.
class TDeflatePieceCoder {
public:
    static constexpr size_t DictionarySize = 32768;

    explicit TDeflatePieceCoder(int Level = Z_DEFAULT_COMPRESSION);
    ~TDeflatePieceCoder();
    TDeflatePieceCoder(const TDeflatePieceCoder&) = delete;
    TDeflatePieceCoder& operator=(const TDeflatePieceCoder&) = delete;

    // Appends to Out the piece for Data[0, Size), which follows Before[0,
    // BeforeSize) in the data (only its last DictionarySize bytes count).
    // Size is at most 1 GiB. EZCompressionError when zlib fails.
    void Deflate(const uint8_t* Before, size_t BeforeSize, const uint8_t* Data, size_t Size, bool Last,
                 std::vector<uint8_t>& Out);

private:
    z_stream FZ{};
};

// A decoder's work, for the budgets that bound what untrusted data may
// cost: Work counts the compressed bytes it consumed and what a method does
// beyond them and beyond its output (bzip2 inverts a whole block before it
// gives a byte), Output the bytes it gave.
struct TDecoderWork {
    uint64_t Work = 0;
    uint64_t Output = 0;
};

// What every decompressor shares (inflate, bzip2, LZMA, xz, Zstandard):
// read-only, reads Source a buffer at a time, and at the end of the
// compressed stream gives back the read-ahead, so Source then stands just
// after the data. Every transfer first puts Source back at the stream's own
// position.
class TMethodDecompressionStream : public TStream, public IStreamEnd {
public:
    static constexpr size_t BufferSize = 65536;

    // Fewer than Count bytes only at the end of the compressed stream, when
    // Source runs dry, or when the work limit is reached. Damage raises
    // EZDecompressionError.
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;  // EZDecompressionError
    // Only the position query Seek(0, soCurrent) (bytes produced so far).
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

    bool Ended() const override { return FEnded; }
    uint64_t TotalIn() const { return FTotalIn; }    // compressed bytes consumed
    uint64_t TotalOut() const { return FTotalOut; }  // uncompressed bytes produced

    // The work done so far, counted as it happens.
    TDecoderWork Work() const { return {FTotalIn + MethodWork(), FTotalOut}; }
    // Read stops before a step of the decoder once the work or the output
    // has reached Limit: it gives what it has (maybe nothing) and
    // WorkLimited() tells why. No step takes more input or gives more
    // output than the limit leaves; a method's own work (a bzip2 block) is
    // counted before the step that does it and may pass the limit by one
    // such piece.
    void LimitWork(TDecoderWork Limit);
    bool WorkLimited() const { return FLimited; }

protected:
    explicit TMethodDecompressionStream(TStream& Source);

    // Work beyond the compressed bytes consumed and the bytes given, counted
    // before it is done; 0 for methods whose work follows their input and
    // output.
    virtual uint64_t MethodWork() const { return 0; }

    // One step of the method's decoder: takes from In and fills Out,
    // advancing both past what it used. In holds at most BufferSize bytes
    // (none once Source is dry), Out at most 1 GiB, so both fit 32-bit
    // counters. Returns true at the end of the compressed stream.
    virtual bool Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft) = 0;

private:
    TStream& FSource;
    int64_t FSourcePos;
    std::vector<uint8_t> FBuffer;
    const uint8_t* FIn = nullptr;
    size_t FInLeft = 0;
    bool FDry = false;
    bool FEnded = false;
    uint64_t FTotalIn = 0;
    uint64_t FTotalOut = 0;
    TDecoderWork FLimit{UINT64_MAX, UINT64_MAX};
    bool FLimited = false;
};

// Raw inflate from Source at its position when made, through the shared
// read loop.
class TZDecompressionStream : public TMethodDecompressionStream {
public:
    explicit TZDecompressionStream(TStream& Source);
    ~TZDecompressionStream() override;

protected:
    bool Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft) override;

private:
    z_stream FZ{};
};

}  // namespace brannic::zip
