// Method 14, LZMA, and method 95, xz, both through liblzma.
//
// An LZMA entry is a 4-byte header (the LZMA SDK's version, 2 bytes, and
// the size of the properties, 2 bytes, always 5), the 5 property bytes (lc,
// lp, pb in one byte, the dictionary size in four), then a raw LZMA1 stream.
// Flag bit 1 of the entry says that an end marker closes the stream; without
// it the stream simply stops at the entry's uncompressed size. An xz entry
// is one whole .xz stream, its own checks included.
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/methods.h"

namespace brannic::zip {

namespace {

constexpr size_t LZMA_HEADER_LEN = 4 + 5;  // version, properties size + properties

std::string LzmaErrorText(const char* Method, lzma_ret Code) {
    const std::string M = Method;
    switch (Code) {
        case LZMA_DATA_ERROR: return M + " data error";
        case LZMA_FORMAT_ERROR: return M + " data error, no " + M + " signature";
        case LZMA_OPTIONS_ERROR: return M + " data error, unsupported options";
        case LZMA_MEM_ERROR: return "insufficient memory";
        case LZMA_MEMLIMIT_ERROR: return M + " data needs more than " + std::to_string(MaxDecoderMemory >> 20) + " MiB of memory";
        case LZMA_UNSUPPORTED_CHECK: return M + " data error, unsupported check";
        default: break;
    }
    return M + " error " + std::to_string(static_cast<int>(Code));
}

// liblzma's lzma_stream, run with LZMA_RUN: the decoders find their own end.
class TLzmaStreamBase : public TMethodDecompressionStream {
protected:
    TLzmaStreamBase(TStream& Source, const char* Method) : TMethodDecompressionStream(Source), FMethod(Method) {}
    ~TLzmaStreamBase() override { lzma_end(&FLzma); }

    void Check(lzma_ret Code) const {
        if (Code == LZMA_MEM_ERROR) throw EZipOutOfMemory(std::string(FMethod) + ": insufficient memory");
        if (Code == LZMA_MEMLIMIT_ERROR) throw EZipDecoderLimit(LzmaErrorText(FMethod, Code));
        if (Code != LZMA_OK) throw EZDecompressionError(LzmaErrorText(FMethod, Code));
    }

    lzma_ret Step(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft) {
        FLzma.next_in = In;
        FLzma.avail_in = InLeft;
        FLzma.next_out = Out;
        FLzma.avail_out = OutLeft;
        const lzma_ret Code = lzma_code(&FLzma, LZMA_RUN);
        In = FLzma.next_in;
        InLeft = FLzma.avail_in;
        Out = FLzma.next_out;
        OutLeft = FLzma.avail_out;
        return Code;
    }

    bool Run(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft) {
        return Ended(Step(In, InLeft, Out, OutLeft));
    }

    bool Ended(lzma_ret Code) const {
        if (Code == LZMA_STREAM_END) return true;
        // LZMA_BUF_ERROR only says no progress was possible this call.
        if (Code != LZMA_BUF_ERROR) Check(Code);
        return false;
    }

    // Declared first: released after lzma_end has freed the memory.
    TDecoderMemory FMemory;
    lzma_stream FLzma = LZMA_STREAM_INIT;
    const char* FMethod;
};

class TLzmaDecompressionStream : public TLzmaStreamBase {
public:
    TLzmaDecompressionStream(TStream& Source, uint64_t UncompressedSize, uint64_t CompressedSize, bool EndMarker)
        : TLzmaStreamBase(Source, "LZMA"), FSize(UncompressedSize), FCompressedSize(CompressedSize), FEndMarker(EndMarker) {}

protected:
    bool Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft) override {
        if (FHeaderGot < LZMA_HEADER_LEN) {
            // The header may come in pieces; the decoder starts once it is whole.
            // A dry source calls with no input (and a null pointer).
            if (InLeft == 0) return false;
            const size_t N = std::min(InLeft, LZMA_HEADER_LEN - FHeaderGot);
            std::memcpy(FHeader + FHeaderGot, In, N);
            FHeaderGot += N;
            In += N;
            InLeft -= N;
            if (FHeaderGot < LZMA_HEADER_LEN) return false;
            Start();
        }
        return Run(In, InLeft, Out, OutLeft);
    }

private:
    void Start() {
        const unsigned PropertiesSize = FHeader[2] | (FHeader[3] << 8);
        if (PropertiesSize != 5)
            throw EZDecompressionError("LZMA data error, properties of " + std::to_string(PropertiesSize) +
                                       " bytes, not 5");
        lzma_filter Filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        Check(lzma_properties_decode(&Filters[0], nullptr, FHeader + 4, 5));
        // liblzma allocated the options with malloc; they are copied here.
        std::memcpy(&FOptions, Filters[0].options, sizeof FOptions);
        std::free(Filters[0].options);
        Filters[0].options = &FOptions;

        // The dictionary never needs to hold more than the entry's bytes, and
        // liblzma allocates all of it up front. But a size under 4 GiB that
        // a 32-bit writer may have wrapped is no bound: the data may go on
        // for 4 GiB more, reaching back as far as its dictionary says.
        const bool MayWrap = FEndMarker && FSize < WRAP && MaxDecodedSize(zcLZMA, FCompressedSize) >= FSize + WRAP;
        const uint64_t Bound = MayWrap ? UINT64_MAX : FSize;
        const uint64_t Dictionary = std::max<uint64_t>(LZMA_DICT_SIZE_MIN, std::min<uint64_t>(FOptions.dict_size, Bound));
        if (Dictionary > MaxDecoderMemory) Check(LZMA_MEMLIMIT_ERROR);
        FOptions.dict_size = static_cast<uint32_t>(Dictionary);
        FMemory.Take(Dictionary);
        if (!FEndMarker) {
            // The size ends the stream, and an end marker anywhere is damage.
            Filters[0].id = LZMA_FILTER_LZMA1EXT;
            FOptions.ext_flags = 0;
            lzma_set_ext_size(FOptions, FSize);
        }
        // With the marker the size is left unknown: only the marker ends the
        // stream, and data running past the size is the entry stream's to refuse.
        Check(lzma_raw_decoder(&FLzma, Filters));
    }

    const uint64_t FSize;
    const uint64_t FCompressedSize;
    const bool FEndMarker;
    uint8_t FHeader[LZMA_HEADER_LEN] = {};
    size_t FHeaderGot = 0;
    lzma_options_lzma FOptions{};
};

class TXzDecompressionStream : public TLzmaStreamBase {
public:
    explicit TXzDecompressionStream(TStream& Source) : TLzmaStreamBase(Source, "xz") {
        // No LZMA_CONCATENATED: the entry is one stream, and the decoder
        // stops after its footer. The limit starts below what the budget
        // counts; a block that needs more raises it (below).
        Check(lzma_stream_decoder(&FLzma, FLimit, 0));
    }

protected:
    bool Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft) override {
        for (;;) {
            const lzma_ret Code = Step(In, InLeft, Out, OutLeft);
            // A block header named the memory its filters need: up to 1 GiB
            // it is taken from the budget and decoding goes on.
            if (Code == LZMA_MEMLIMIT_ERROR) {
                const uint64_t Need = lzma_memusage(&FLzma);
                if (Need > MaxDecoderMemory || Need <= FLimit) Check(Code);
                FMemory.Take(Need - FMemory.Held());
                FLimit = Need;
                Check(lzma_memlimit_set(&FLzma, FLimit));
                continue;
            }
            return Ended(Code);
        }
    }

private:
    uint64_t FLimit = TDecoderMemory::Small;
};

}  // namespace

std::unique_ptr<TStream> LzmaDecompressor(TStream& Source, const TZipFile&, const TZipHeader& Item) {
    return std::make_unique<TLzmaDecompressionStream>(Source, Item.UncompressedSize64, Item.CompressedSize64,
                                                      (Item.Flag & FLAG_LZMA_END_MARKER) != 0);
}

std::unique_ptr<TStream> XzDecompressor(TStream& Source, const TZipFile&, const TZipHeader&) {
    return std::make_unique<TXzDecompressionStream>(Source);
}

}  // namespace brannic::zip
