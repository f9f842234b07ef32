// ISA-L's inflate against zlib's, the reference: on every stream, good or
// damaged, both must give the same bytes and stop at the same byte, or fail
// the same way.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "archive/compression.h"
#include "archive/crc32.h"
#include "archive/methods.h"
#include "tests/fixtures/test_support.h"

using namespace brannic::zip;
using namespace testing_fixtures;
using platform::TMemoryStream;

namespace {

// Hands out at most Slice bytes a read, so streams end at every place
// within the decoder's input buffer.
class TSlicedStream : public TMemoryStream {
public:
    TSlicedStream(TBytes Bytes, int64_t Slice) : TMemoryStream(std::move(Bytes)), FSlice(Slice) {}
    int64_t Read(void* Buffer, int64_t Count) override { return TMemoryStream::Read(Buffer, std::min(Count, FSlice)); }

private:
    int64_t FSlice;
};

// What a decoder made of a stream: its bytes, whether the stream ended and
// where the source then stands, or its failure.
struct TResult {
    std::string Failure;  // "cut off" or the exception; empty when it ended
    TBytes Out;
    int64_t SourceAt = -1;
    uint64_t TotalIn = 0;
};

std::string Show(const TResult& R) {
    return R.Failure.empty() ? "ended, " + std::to_string(R.Out.size()) + " bytes, " + std::to_string(R.TotalIn) +
                                   " in, source at " + std::to_string(R.SourceAt)
                             : R.Failure;
}

bool operator==(const TResult& A, const TResult& B) {
    // Damage may be found a few bytes apart: what came out before it differs.
    if (!A.Failure.empty() || !B.Failure.empty()) return A.Failure == B.Failure;
    return A.Out == B.Out && A.SourceAt == B.SourceAt && A.TotalIn == B.TotalIn;
}

using TMaker = std::function<std::unique_ptr<TMethodDecompressionStream>(TStream&)>;

TResult Decode(const TMaker& Make, const TBytes& Data, int64_t Slice, size_t ReadSize = 4096) {
    TSlicedStream Source(Data, Slice);
    TResult R;
    R.Failure = Outcome([&] {
        auto D = Make(Source);
        TBytes Chunk(ReadSize);
        for (;;) {
            const int64_t N = D->Read(Chunk.data(), static_cast<int64_t>(Chunk.size()));
            if (N <= 0) break;
            R.Out.insert(R.Out.end(), Chunk.begin(), Chunk.begin() + N);
        }
        if (!D->Ended()) throw EZDecompressionError("cut off");
        R.TotalIn = D->TotalIn();
    });
    R.SourceAt = Source.Position();
    return R;
}

const TMaker Zlib = [](TStream& S) { return std::make_unique<TZDecompressionStream>(S); };
const TMaker Isal = [](TStream& S) { return IsalInflateStream(S); };

TBytes Deflated(const TBytes& Data, int Level, int Strategy, size_t FlushEvery = 0) {
    z_stream Z{};
    deflateInit2(&Z, Level, Z_DEFLATED, -15, 8, Strategy);
    TBytes Out(deflateBound(&Z, static_cast<uLong>(Data.size())) + 64 + (FlushEvery ? Data.size() / FlushEvery * 8 : 0));
    Z.next_out = Out.data();
    Z.avail_out = static_cast<uInt>(Out.size());
    size_t At = 0;
    do {
        const size_t N = FlushEvery ? std::min(FlushEvery, Data.size() - At) : Data.size() - At;
        Z.next_in = const_cast<Bytef*>(Data.data() + At);
        Z.avail_in = static_cast<uInt>(N);
        At += N;
        deflate(&Z, At == Data.size() ? Z_FINISH : Z_SYNC_FLUSH);
    } while (At < Data.size());
    Out.resize(Z.total_out);
    deflateEnd(&Z);
    return Out;
}

TBytes Text(size_t Size) {
    TBytes Out(Size);
    for (size_t I = 0; I < Size; ++I) Out[I] = static_cast<uint8_t>("the quick brown fox, "[(I * 7 + I / 97) % 21]);
    return Out;
}

// 40 KiB of noise and then its first 32 KiB again: matches at the window's far end.
TBytes FarMatches() {
    TBytes Out = RandomBytes(40000, 5);
    Out.insert(Out.end(), Out.begin(), Out.begin() + 32768);
    return Out;
}

void ExpectSame(const TBytes& Stream, const std::string& What, int64_t Slice = 65536) {
    const TResult A = Decode(Zlib, Stream, Slice);
    const TResult B = Decode(Isal, Stream, Slice);
    EXPECT_TRUE(A == B) << What << ": zlib " << Show(A) << ", ISA-L " << Show(B);
}

}  // namespace

TEST(IsalInflate, AgreesWithZlibOnWholeStreams) {
    if (!IsalInflateStream(*std::make_unique<TMemoryStream>())) GTEST_SKIP() << "built without ISA-L";
    struct TCase {
        const char* What;
        TBytes Stream;
    };
    const std::vector<TCase> Cases = {
        {"empty", Deflated({}, 6, Z_DEFAULT_STRATEGY)},
        {"text", Deflated(Text(300000), 6, Z_DEFAULT_STRATEGY)},
        {"noise, stored blocks", Deflated(RandomBytes(100000, 1), 0, Z_DEFAULT_STRATEGY)},
        {"fixed codes", Deflated(Text(50000), 6, Z_FIXED)},
        {"literals only", Deflated(Text(50000), 6, Z_HUFFMAN_ONLY)},
        {"runs", Deflated(TBytes(200000, 'x'), 9, Z_RLE)},
        {"matches 32 KiB back", Deflated(FarMatches(), 9, Z_DEFAULT_STRATEGY)},
        {"many small blocks", Deflated(Text(20000), 6, Z_DEFAULT_STRATEGY, 7)},
    };
    for (const TCase& C : Cases) {
        // The bytes after the stream belong to what follows the entry: both
        // must leave them unread, wherever the source's reads end.
        for (const size_t Trailing : {0, 1, 3, 9, 20}) {
            TBytes Stream = C.Stream;
            for (size_t I = 0; I < Trailing; ++I) Stream.push_back(static_cast<uint8_t>(0xA5 + I));
            for (const int64_t Slice : {1, 5, 8, 4093, 65536}) {
                const std::string What = std::string(C.What) + ", " + std::to_string(Trailing) + " bytes after, reads of " +
                                         std::to_string(Slice);
                const TResult R = Decode(Isal, Stream, Slice);
                ASSERT_EQ(R.Failure, "") << What;
                EXPECT_EQ(R.SourceAt, static_cast<int64_t>(C.Stream.size())) << What;
                EXPECT_EQ(R.TotalIn, C.Stream.size()) << What;
                ExpectSame(Stream, What, Slice);
            }
        }
    }
}

// Cut at every length, each byte changed, and the damage the format names:
// the same kind of failure from both.
TEST(IsalInflate, FailsWhereZlibFails) {
    if (!IsalInflateStream(*std::make_unique<TMemoryStream>())) GTEST_SKIP() << "built without ISA-L";
    TBytes Small = Text(3000);
    std::copy_n(RandomBytes(200, 3).begin(), 200, Small.begin() + 1000);
    const TBytes Good = Deflated(Small, 6, Z_DEFAULT_STRATEGY);
    for (size_t Size = 0; Size < Good.size(); ++Size)
        ExpectSame(TBytes(Good.begin(), Good.begin() + static_cast<ptrdiff_t>(Size)), "cut to " + std::to_string(Size));
    std::mt19937 Rng(11);
    for (size_t At = 0; At < Good.size(); ++At)
        for (const uint8_t Mask : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF), static_cast<uint8_t>(Rng() | 1)}) {
            TBytes Bad = Good;
            Bad[At] ^= Mask;
            ExpectSame(Bad, "byte " + std::to_string(At) + " ^ " + std::to_string(Mask));
        }
    const std::vector<std::pair<const char*, TBytes>> Named = {
        // A fixed-code block: literal "a", then a match 2 back, one byte before the start.
        {"distance before the start", {0x4B, 0x04, 0x02, 0x0C, 0x00}},
        {"reserved block type", {0x07, 0x00}},
        {"stored length and its complement disagree", {0x01, 0x03, 0x00, 0xFC, 0xFE, 'a', 'b', 'c'}},
        {"no final block", {0x00, 0x00, 0x00, 0xFF, 0xFF}},
    };
    for (const auto& [What, Stream] : Named) {
        ExpectSame(Stream, What);
        EXPECT_NE(Decode(Isal, Stream, 65536).Failure, "") << What;
    }
}

TEST(IsalInflate, Crc32IsZlibs) {
    const TBytes Data = RandomBytes(100003, 9);
    for (const size_t Size : {size_t(0), size_t(1), size_t(15), size_t(64), size_t(4097), Data.size()}) {
        const uint32_t Whole = Crc32(0, Data.data(), Size);
        EXPECT_EQ(Whole, static_cast<uint32_t>(crc32_z(0, Data.data(), Size))) << Size;
        EXPECT_EQ(Crc32(Crc32(0, Data.data(), Size / 3), Data.data() + Size / 3, Size - Size / 3), Whole) << Size;
    }
}
