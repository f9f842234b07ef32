// Method 93: Zstandard, one plain zstd frame, through libzstd's streaming
// decoder.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, ZSTD_decodingBufferSize_min
#include <zstd.h>
#include <zstd_errors.h>

#include <memory>
#include <string>

#include "archive/methods.h"

namespace brannic::zip {

namespace {

// libzstd's window bound: the frame names its window size, which the decoder
// allocates (or the content size, when that is smaller).
constexpr int MaxWindowLog = 30;
static_assert((uint64_t(1) << MaxWindowLog) == MaxDecoderMemory);

class TZstdDecompressionStream : public TMethodDecompressionStream {
public:
    explicit TZstdDecompressionStream(TStream& Source)
        : TMethodDecompressionStream(Source), FZstd(ZSTD_createDCtx(), ZSTD_freeDCtx) {
        if (!FZstd) throw EZipOutOfMemory("zstd: insufficient memory");
        Check(ZSTD_DCtx_setParameter(FZstd.get(), ZSTD_d_windowLogMax, MaxWindowLog));
    }

protected:
    bool Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft) override {
        if (!FBudgeted && InLeft > 0) {
            // The frame header names the window the decoder will allocate:
            // taken from the process's budget first. The first read holds
            // the whole header but for an entry of a few bytes.
            FBudgeted = true;
            ZSTD_frameHeader Header;
            if (ZSTD_getFrameHeader(&Header, In, InLeft) == 0 && Header.frameType == ZSTD_frame &&
                Header.windowSize <= MaxDecoderMemory)
                FMemory.Take(ZSTD_decodingBufferSize_min(Header.windowSize, Header.frameContentSize));
        }
        ZSTD_inBuffer Input{In, InLeft, 0};
        ZSTD_outBuffer Output{Out, OutLeft, 0};
        const size_t Hint = ZSTD_decompressStream(FZstd.get(), &Output, &Input);
        In += Input.pos;
        InLeft -= Input.pos;
        Out += Output.pos;
        OutLeft -= Output.pos;
        Check(Hint);
        // 0: the frame is decoded and all its bytes are out.
        return Hint == 0;
    }

private:
    static void Check(size_t Code) {
        if (!ZSTD_isError(Code)) return;
        const std::string Text = std::string("zstd: ") + ZSTD_getErrorName(Code);
        if (ZSTD_getErrorCode(Code) == ZSTD_error_memory_allocation) throw EZipOutOfMemory(Text);
        // The frame names a window over MaxWindowLog: intact data, perhaps,
        // that this library does not decode.
        if (ZSTD_getErrorCode(Code) == ZSTD_error_frameParameter_windowTooLarge) throw EZipDecoderLimit(Text);
        throw EZDecompressionError(Text);
    }

    TDecoderMemory FMemory;  // released after the context is freed
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> FZstd;
    bool FBudgeted = false;
};

}  // namespace

std::unique_ptr<TStream> ZstdDecompressor(TStream& Source, const TZipFile&, const TZipHeader&) {
    return std::make_unique<TZstdDecompressionStream>(Source);
}

}  // namespace brannic::zip
