// Method 12: bzip2, one stream of libbz2's format ("BZh", blocks, the end
// marker with the stream's CRC).
#include <bzlib.h>

#include <algorithm>
#include <string>

#include "archive/methods.h"

namespace brannic::zip {

namespace {

std::string Bzip2ErrorText(int Code) {
    switch (Code) {
        case BZ_DATA_ERROR: return "bzip2 data error";
        case BZ_DATA_ERROR_MAGIC: return "bzip2 data error, no bzip2 signature";
        case BZ_MEM_ERROR: return "bzip2: insufficient memory";
        case BZ_PARAM_ERROR: return "bzip2 parameter error";
        case BZ_SEQUENCE_ERROR: return "bzip2 sequence error";
        case BZ_CONFIG_ERROR: return "bzip2 library misconfigured";
    }
    return "bzip2 error " + std::to_string(Code);
}

// Every block starts with these 48 bits (the digits of pi), at any bit
// position but the first block's.
constexpr uint64_t BlockMagic = 0x314159265359;
constexpr uint64_t Low48 = (uint64_t(1) << 48) - 1;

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
    // libbz2 gives no byte of a block before it has read all of it and
    // inverted its transform, a pass over up to 900 000 symbols that a few
    // dozen compressed bytes can ask for. So the decoder is fed no further
    // than the end of the next block's signature, and the block is counted
    // as work when its signature is fed: before the step that inverts it.
    // A whole block gives at least 4 bytes for every 5 symbols (its runs
    // of 4 equal bytes and a count), so what the blocks give pays for the
    // blocks counted after it: an ordinary stream counts two blocks more
    // than its compressed bytes (the next block is counted before the one
    // at hand gives its bytes).
    uint64_t MethodWork() const override { return FBlockWork; }

    bool Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft) override {
        if (FAdmitted == FConsumed) {
            size_t N = 0;
            while (N < InLeft && !Admit(In[N++])) {
            }
            FAdmitted += N;
        }
        const auto Feed = static_cast<size_t>(std::min<uint64_t>(InLeft, FAdmitted - FConsumed));
        FBz.next_in = const_cast<char*>(reinterpret_cast<const char*>(In));
        FBz.avail_in = static_cast<unsigned>(Feed);
        FBz.next_out = reinterpret_cast<char*>(Out);
        FBz.avail_out = static_cast<unsigned>(OutLeft);
        const int Code = BZ2_bzDecompress(&FBz);
        const size_t Used = Feed - FBz.avail_in;
        In += Used;
        InLeft -= Used;
        FConsumed += Used;
        const size_t Produced = OutLeft - FBz.avail_out;
        Out += Produced;
        OutLeft = FBz.avail_out;
        FCredit += Produced + Produced / 4;
        // The decoder allocates its block buffers when a block header has come.
        if (Code == BZ_MEM_ERROR) throw EZipOutOfMemory(Bzip2ErrorText(Code));
        if (Code != BZ_OK && Code != BZ_STREAM_END) throw EZDecompressionError(Bzip2ErrorText(Code));
        return Code == BZ_STREAM_END;
    }

private:
    // Takes the next byte of the stream into the signature search; true
    // when it ends a block's signature, which is then counted.
    bool Admit(uint8_t Byte) {
        FBits = FBits << 8 | Byte;
        // "BZh" and the block size in hundreds of kB, '1' to '9'.
        if (++FSeen == 4) FBlockSize = Byte >= '1' && Byte <= '9' ? (Byte - '0') * 100000u : 900000u;
        for (int Shift = 0; Shift < 8; ++Shift) {
            if ((FBits >> Shift & Low48) != BlockMagic) continue;
            const uint64_t Paid = std::min(FCredit, FBlockSize);
            FCredit -= Paid;
            FBlockWork += FBlockSize - Paid;
            return true;
        }
        return false;
    }

    bz_stream FBz{};
    uint64_t FConsumed = 0;  // bytes of the stream the decoder took
    uint64_t FAdmitted = 0;  // bytes of the stream it may take
    uint64_t FBits = 0;      // the last 8 bytes admitted
    uint64_t FSeen = 0;
    uint64_t FBlockSize = 900000;
    uint64_t FBlockWork = 0;
    uint64_t FCredit = 0;  // what the output gave beyond the blocks counted
};

}  // namespace

std::unique_ptr<TStream> Bzip2Decompressor(TStream& Source, const TZipFile&, const TZipHeader&) {
    return std::make_unique<TBzip2DecompressionStream>(Source);
}

}  // namespace brannic::zip
