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
#include "archive/deflate_check.h"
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

namespace {

// TDeflateCheck's verdict in zlib's words: "" when the final block ended,
// "cut off" when the bytes ran out first, else the failure. The bytes come
// in pieces of Slice, as an inflater's reads give them.
std::string CheckVerdict(const TBytes& Stream, size_t Slice, uint64_t* Size = nullptr) {
    TDeflateCheck Check;
    std::string Failure = Outcome([&] {
        for (size_t At = 0; At < Stream.size(); At += Slice)
            Check.Feed(Stream.data() + At, std::min(Slice, Stream.size() - At));
        if (!Check.Finish()) throw EZDecompressionError("cut off");
    });
    if (Size && Failure.empty()) *Size = Check.StreamSize();
    return Failure;
}

// zlib, the check alone, and ISA-L with the check (where the build has it):
// one verdict, and the same end of the stream. The check fails as zlib
// does; ISA-L may call a stream damaged where zlib finds it cut off, both
// damage.
void ExpectOneVerdict(const TBytes& Stream, const std::string& What) {
    const TResult Z = Decode(Zlib, Stream, 65536);
    for (const size_t Slice : {size_t(1), size_t(7), size_t(65536)}) {
        uint64_t Size = 0;
        EXPECT_EQ(CheckVerdict(Stream, Slice, &Size), Z.Failure) << What << ", pieces of " << Slice;
        if (Z.Failure.empty()) {
            EXPECT_EQ(Size, Z.TotalIn) << What;
        }
    }
    if (IsalInflateStream(*std::make_unique<TMemoryStream>())) {
        const TResult I = Decode(Isal, Stream, 65536);
        EXPECT_EQ(I.Failure.empty(), Z.Failure.empty()) << What << ": zlib " << Show(Z) << ", ISA-L " << Show(I);
        if (Z.Failure.empty()) {
            EXPECT_TRUE(Z == I) << What << ": zlib " << Show(Z) << ", ISA-L " << Show(I);
        }
    }
}

// Bits first-bit-first, as deflate packs them; Huffman codes go highest
// bit first.
struct TBitWriter {
    TBytes Out;
    uint32_t Pending = 0;
    int Count = 0;
    void Put(uint32_t Value, int Bits) {
        for (int B = 0; B < Bits; ++B) {
            Pending |= ((Value >> B) & 1u) << Count;
            if (++Count == 8) {
                Out.push_back(static_cast<uint8_t>(Pending));
                Pending = 0;
                Count = 0;
            }
        }
    }
    void PutCode(uint32_t Code, int Bits) {
        for (int B = Bits - 1; B >= 0; --B) Put((Code >> B) & 1u, 1);
    }
    TBytes Done() {
        if (Count > 0) Put(0, 8 - Count);
        return Out;
    }
};

// The canonical code of each symbol from its length (RFC 1951, 3.2.2).
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& Lengths) {
    uint32_t Count[16] = {}, Next[16] = {};
    for (const uint8_t L : Lengths) ++Count[L];
    Count[0] = 0;
    for (uint32_t Len = 1, Code = 0; Len < 16; ++Len) {
        Code = (Code + Count[Len - 1]) << 1;
        Next[Len] = Code;
    }
    std::vector<uint32_t> Codes(Lengths.size());
    for (size_t S = 0; S < Lengths.size(); ++S)
        if (Lengths[S]) Codes[S] = Next[Lengths[S]]++;
    return Codes;
}

// One final dynamic block with the given literal/length and distance
// lengths (every length written out, through a code-length code of eight
// 3-bit codes), then Symbols: literal/length symbols, each of 257 to 264
// (lengths 3 to 10, no extra bits) followed by a distance symbol of 0 to 3
// (distances 1 to 4). A symbol without a code is written as zero bits.
TBytes DynamicBlock(std::vector<uint8_t> Literal, const std::vector<uint8_t>& Distance, const std::vector<int>& Symbols) {
    TBitWriter W;
    W.Put(1, 1);
    W.Put(2, 2);
    W.Put(static_cast<uint32_t>(Literal.size() - 257), 5);
    W.Put(static_cast<uint32_t>(Distance.size() - 1), 5);
    W.Put(18 - 4, 4);  // lengths 0 to 7 need the first 18 places of the order
    const int Order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (const int S : Order) W.Put(S < 8 ? 3 : 0, 3);
    for (const uint8_t L : Literal) W.PutCode(L, 3);
    for (const uint8_t L : Distance) W.PutCode(L, 3);
    const auto LitCodes = CanonicalCodes(Literal);
    const auto DistCodes = CanonicalCodes(Distance);
    bool DistanceNext = false;
    for (const int S : Symbols) {
        const auto& Lengths = DistanceNext ? Distance : Literal;
        const auto& Codes = DistanceNext ? DistCodes : LitCodes;
        if (static_cast<size_t>(S) < Lengths.size() && Lengths[S]) {
            W.PutCode(Codes[S], Lengths[S]);
        } else {
            W.Put(0, 15);
        }
        DistanceNext = !DistanceNext && S > 256;
    }
    return W.Done();
}

std::vector<uint8_t> Lengths(size_t Count, std::initializer_list<std::pair<int, uint8_t>> Set) {
    std::vector<uint8_t> L(Count, 0);
    for (const auto& [Symbol, Length] : Set) L[static_cast<size_t>(Symbol)] = Length;
    return L;
}

}  // namespace

// The code sets zlib refuses and the ones it lets pass, made bit by bit:
// ISA-L alone accepts an incomplete set as long as its missing codes stay
// unused.
TEST(DeflateCheck, CodeSetsAsZlibJudgesThem) {
    const int A = 'a';
    struct TCase {
        const char* What;
        TBytes Stream;
        bool Intact;
    };
    const std::vector<TCase> Cases = {
        {"complete codes", DynamicBlock(Lengths(258, {{A, 2}, {256, 2}, {257, 1}}), Lengths(1, {{0, 1}}), {A, 257, 0, 256}), true},
        {"incomplete literal code, missing code unused", DynamicBlock(Lengths(257, {{A, 2}, {256, 2}}), Lengths(1, {{0, 1}}), {A, 256}), false},
        {"end of block alone, one one-bit code", DynamicBlock(Lengths(257, {{256, 1}}), Lengths(1, {}), {256}), true},
        {"end of block alone, a two-bit code", DynamicBlock(Lengths(257, {{256, 2}}), Lengths(1, {}), {256}), false},
        {"no end-of-block code", DynamicBlock(Lengths(257, {{A, 1}, {'b', 1}}), Lengths(1, {}), {A}), false},
        {"no distance code, none used", DynamicBlock(Lengths(257, {{A, 1}, {256, 1}}), Lengths(1, {}), {A, A, 256}), true},
        {"no distance code, one used", DynamicBlock(Lengths(258, {{A, 2}, {256, 2}, {257, 1}}), Lengths(1, {}), {A, 257, 0, 256}), false},
        {"one one-bit distance code", DynamicBlock(Lengths(258, {{A, 2}, {256, 2}, {257, 1}}), Lengths(2, {{1, 1}}), {A, A, 257, 1, 256}), true},
        {"one two-bit distance code, unused", DynamicBlock(Lengths(257, {{A, 1}, {256, 1}}), Lengths(1, {{0, 2}}), {A, 256}), false},
        {"over-subscribed distance code", DynamicBlock(Lengths(257, {{A, 1}, {256, 1}}), Lengths(3, {{0, 1}, {1, 1}, {2, 1}}), {A, 256}), false},
        {"over-subscribed literal code", DynamicBlock(Lengths(257, {{A, 1}, {'b', 1}, {256, 1}}), Lengths(1, {}), {A, 256}), false},
        {"distance before the first byte", DynamicBlock(Lengths(258, {{A, 2}, {256, 2}, {257, 1}}), Lengths(4, {{0, 2}, {1, 2}, {2, 2}, {3, 2}}), {A, 257, 1, 256}), false},
    };
    for (const TCase& C : Cases) {
        // The table's own expectation, against zlib first.
        EXPECT_EQ(Decode(Zlib, C.Stream, 65536).Failure.empty(), C.Intact) << C.What;
        ExpectOneVerdict(C.Stream, C.What);
    }
    // Fixed codes hold symbols the format does not use: literal/length 286
    // and distance 30.
    TBitWriter Literal286;
    Literal286.Put(1, 1);
    Literal286.Put(1, 2);
    Literal286.PutCode(0xC0 + 6, 8);
    ExpectOneVerdict(Literal286.Done(), "fixed code 286");
    TBitWriter Distance30;
    Distance30.Put(1, 1);
    Distance30.Put(1, 2);
    Distance30.PutCode(0x30 + 'a', 8);
    Distance30.PutCode(1, 7);  // 257, a length of 3
    Distance30.PutCode(30, 5);
    ExpectOneVerdict(Distance30.Done(), "fixed distance 30");
}

// The hostile archives' entries: incomplete code sets that ISA-L used to
// let pass.
TEST(DeflateCheck, HostileIncompleteCodeSets) {
    for (const char* Name : {"z01_incomplete_lit_unused.zip", "z02_incomplete_clen.zip", "z15_incomplete_dist_unused.zip",
                             "z21_only_eob_2bit.zip", "z25_incomplete_lit_big.zip"}) {
        const TBytes Zip = FileBytes(std::string(ORPF_SOURCE_DIR "/tests/fixtures/hostile/") + Name);
        // The one entry's data follows its local header.
        ASSERT_GT(Zip.size(), 30u) << Name;
        const size_t Start = 30 + (Zip[26] | Zip[27] << 8) + (Zip[28] | Zip[29] << 8);
        const uint32_t Size = Get32(Zip, 18);
        ASSERT_LE(Start + Size, Zip.size()) << Name;
        const TBytes Stream(Zip.begin() + static_cast<ptrdiff_t>(Start), Zip.begin() + static_cast<ptrdiff_t>(Start + Size));
        EXPECT_NE(Decode(Zlib, Stream, 65536).Failure, "") << Name;
        ExpectOneVerdict(Stream, Name);
    }
}

// Random damage where the code sets are: the lengths of a dynamic header,
// changed bit by bit, over streams of each kind.
TEST(DeflateCheck, OneVerdictUnderRandomDamage) {
    TBytes Mixed = Text(6000);
    std::copy_n(RandomBytes(600, 2).begin(), 600, Mixed.begin() + 2000);
    const std::vector<TBytes> Streams = {
        Deflated(Mixed, 6, Z_DEFAULT_STRATEGY),
        Deflated(Text(3000), 9, Z_HUFFMAN_ONLY),
        Deflated(Mixed, 6, Z_DEFAULT_STRATEGY, 500),
        Deflated(TBytes(5000, 'x'), 9, Z_RLE),
    };
    std::mt19937 Rng(28);
    int Refused = 0, Passed = 0;
    for (int Round = 0; Round < 3000; ++Round) {
        TBytes Bad = Streams[static_cast<size_t>(Round) % Streams.size()];
        const int Flips = 1 + static_cast<int>(Rng() % 3);
        for (int F = 0; F < Flips; ++F) {
            // Mostly within the first block's header, sometimes anywhere.
            const size_t Span = Rng() % 4 ? std::min<size_t>(Bad.size(), 80) : Bad.size();
            Bad[Rng() % Span] ^= static_cast<uint8_t>(1u << (Rng() % 8));
        }
        ExpectOneVerdict(Bad, "round " + std::to_string(Round));
        (Decode(Zlib, Bad, 65536).Failure.empty() ? Passed : Refused)++;
        if (HasFailure()) break;
    }
    // The damage must reach both verdicts, or the test proves nothing.
    EXPECT_GT(Refused, 100);
    EXPECT_GT(Passed, 10);
}
