// Method 12: bzip2, one stream of libbz2's format ("BZh", blocks, the end
// marker with the stream's CRC).
#include <bzlib.h>

#include <string>

#include "archive/methods.h"

namespace brannic::zip {

namespace {

std::string Bzip2ErrorText(int Code) {
    switch (Code) {
        case BZ_DATA_ERROR: return "bzip2 data error";
        case BZ_DATA_ERROR_MAGIC: return "bzip2 data error (no bzip2 signature)";
        case BZ_MEM_ERROR: return "bzip2: insufficient memory";
        case BZ_PARAM_ERROR: return "bzip2 parameter error";
        case BZ_SEQUENCE_ERROR: return "bzip2 sequence error";
        case BZ_CONFIG_ERROR: return "bzip2 library misconfigured";
    }
    return "bzip2 error " + std::to_string(Code);
}

class TBzip2DecompressionStream : public TMethodDecompressionStream {
public:
    explicit TBzip2DecompressionStream(TStream& Source) : TMethodDecompressionStream(Source) {
        // small = 0: the faster decoder, at most about 3.7 MB for 900k blocks.
        const int Code = BZ2_bzDecompressInit(&FBz, 0, 0);
        if (Code == BZ_MEM_ERROR) throw EZipOutOfMemory(Bzip2ErrorText(Code));
        if (Code != BZ_OK) throw EZDecompressionError(Bzip2ErrorText(Code));
    }
    ~TBzip2DecompressionStream() override { BZ2_bzDecompressEnd(&FBz); }

protected:
    bool Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft) override {
        FBz.next_in = const_cast<char*>(reinterpret_cast<const char*>(In));
        FBz.avail_in = static_cast<unsigned>(InLeft);
        FBz.next_out = reinterpret_cast<char*>(Out);
        FBz.avail_out = static_cast<unsigned>(OutLeft);
        const int Code = BZ2_bzDecompress(&FBz);
        In += InLeft - FBz.avail_in;
        InLeft = FBz.avail_in;
        Out += OutLeft - FBz.avail_out;
        OutLeft = FBz.avail_out;
        // The decoder allocates its block buffers when a block header has come.
        if (Code == BZ_MEM_ERROR) throw EZipOutOfMemory(Bzip2ErrorText(Code));
        if (Code != BZ_OK && Code != BZ_STREAM_END) throw EZDecompressionError(Bzip2ErrorText(Code));
        return Code == BZ_STREAM_END;
    }

private:
    bz_stream FBz{};
};

}  // namespace

std::unique_ptr<TStream> Bzip2Decompressor(TStream& Source, const TZipFile&, const TZipHeader&) {
    return std::make_unique<TBzip2DecompressionStream>(Source);
}

}  // namespace brannic::zip
