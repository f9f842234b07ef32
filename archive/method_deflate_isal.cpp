// Method 8's reader: ISA-L's streaming inflate (igzip) where the build has
// it, about twice zlib's pace on text; zlib's otherwise, and zlib stays the
// writer. Both are held to the same checks: the stream must reach its final
// block, and the bytes after that block are given back so the entry's end
// is found exactly. ISA-L accepts code sets that zlib refuses (incomplete
// ones whose missing codes are never used), so its input also goes through
// TDeflateCheck, which refuses what zlib refuses: a stream is damaged or
// intact whichever library reads it. Their failures carry zlib's texts, so
// messages do not depend on the build.
#include <memory>

#include "archive/deflate_check.h"
#include "archive/methods.h"

#ifdef ORPF_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace brannic::zip {

#ifdef ORPF_HAVE_ISAL

namespace {

class TIsalDecompressionStream : public TMethodDecompressionStream {
public:
    explicit TIsalDecompressionStream(TStream& Source)
        : TMethodDecompressionStream(Source), FState(std::make_unique<inflate_state>()) {
        isal_inflate_init(FState.get());
        FState->crc_flag = ISAL_DEFLATE;  // raw deflate; the entry reader sums the CRC-32
        FState->hist_bits = 0;            // the full 32 KiB window
    }

protected:
    bool Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft) override {
        // The read loop hands the same bytes again until ISA-L has taken
        // them all, and new ones only then: the check sees each byte once,
        // before ISA-L decodes it.
        if (FLeftOver == 0) FCheck.Feed(In, InLeft);
        const size_t InBefore = InLeft;
        inflate_state& S = *FState;
        S.next_in = const_cast<uint8_t*>(In);
        S.avail_in = static_cast<uint32_t>(InLeft);  // at most BufferSize
        S.next_out = Out;
        S.avail_out = static_cast<uint32_t>(OutLeft);  // at most 1 GiB
        const int Code = isal_inflate(&S);
        In = S.next_in;
        InLeft = S.avail_in;
        Out = S.next_out;
        OutLeft = S.avail_out;
        FLeftOver = InLeft;
        FTaken += InBefore - InLeft;
        // Every negative code is damage: a bad block type or header, a
        // symbol outside the code, a distance before the stream's start.
        if (Code < 0) throw EZDecompressionError(ZErrorText(Z_DATA_ERROR));
        if (S.block_state != ISAL_BLOCK_FINISH) return false;
        // igzip reads ahead into a 64-bit bit buffer: the whole bytes still
        // in it lie past the final block, so they go back to the caller,
        // which returns them to the source. Only the count matters then.
        InLeft += static_cast<size_t>(S.read_in_length / 8);
        FTaken -= static_cast<uint64_t>(S.read_in_length / 8);
        S.read_in = 0;
        S.read_in_length = 0;
        // Both must find the final block, and at the same byte.
        if (!FCheck.Finish() || FCheck.StreamSize() != FTaken) throw EZDecompressionError(ZErrorText(Z_DATA_ERROR));
        return true;
    }

private:
    // About 40 KiB of tables and window: on the heap, not the stack.
    std::unique_ptr<inflate_state> FState;
    TDeflateCheck FCheck;
    size_t FLeftOver = 0;  // bytes of the last call that ISA-L left, already checked
    uint64_t FTaken = 0;   // compressed bytes ISA-L has used
};

}  // namespace

std::unique_ptr<TMethodDecompressionStream> IsalInflateStream(TStream& Source) {
    return std::make_unique<TIsalDecompressionStream>(Source);
}

std::unique_ptr<TStream> InflateDecompressor(TStream& Source, const TZipFile&, const TZipHeader&) {
    return std::make_unique<TIsalDecompressionStream>(Source);
}

#else

std::unique_ptr<TMethodDecompressionStream> IsalInflateStream(TStream&) { return nullptr; }

std::unique_ptr<TStream> InflateDecompressor(TStream& Source, const TZipFile&, const TZipHeader&) {
    return std::make_unique<TZDecompressionStream>(Source);
}

#endif

}  // namespace brannic::zip
