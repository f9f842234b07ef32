#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "archive/compression.h"
#include "archive/methods.h"
#include "archive/zip_file.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/test_support.h"

using namespace brannic::zip;
using namespace testing_fixtures;
using platform::TMemoryStream;

namespace {

template <class E, class F>
void ExpectError(F&& Fn, const std::string& Text) {
    try {
        Fn();
        ADD_FAILURE() << "no error; expected \"" << Text << "\"";
    } catch (const E& X) {
        EXPECT_EQ(X.what(), Text);
    }
}

TBytes Mixed(size_t Size, unsigned Seed) {
    std::mt19937 Rng(Seed);
    TBytes Out(Size);
    for (size_t I = 0; I < Size; ++I) {
        // Runs of text with random stretches: deflate has work to do in both.
        Out[I] = (I / 5000) % 2 ? static_cast<uint8_t>(Rng()) : static_cast<uint8_t>('a' + (I * 7 + I / 13) % 26);
    }
    return Out;
}

// Compresses Data through the stream into Target after a prefix, writing in
// slices of Slice bytes; returns the compressed bytes.
TBytes Compress(const TBytes& Data, size_t Slice, TMemoryStream& Target) {
    const TBytes Prefix = Bytes("prefix");
    Target.WriteBuffer(Prefix.data(), static_cast<int64_t>(Prefix.size()));
    TZCompressionStream Z(Target);
    for (size_t At = 0; At < Data.size(); At += Slice) {
        const size_t N = std::min(Slice, Data.size() - At);
        EXPECT_EQ(Z.Write(Data.data() + At, static_cast<int64_t>(N)), static_cast<int64_t>(N));
    }
    Z.Finish();
    EXPECT_EQ(Z.TotalIn(), Data.size());
    EXPECT_EQ(Target.Position(), static_cast<int64_t>(Prefix.size() + Z.TotalOut()));
    return TBytes(Target.Bytes().begin() + static_cast<long>(Prefix.size()), Target.Bytes().end());
}

}  // namespace

TEST(CompressionRegistry, BuiltInMethodsAndLookupFailure) {
    EXPECT_TRUE(TZipFile::HasCompressionHandler(zcStored));
    EXPECT_TRUE(TZipFile::HasCompressionHandler(zcDeflate));
    EXPECT_FALSE(TZipFile::HasCompressionHandler(zcPPMdI1));
    ExpectError<platform::EListError>([] { TZipFile::GetCompressionHandler(zcPPMdI1); }, "Item not found");
    TMemoryStream S(Bytes("abc"));
    const TZipFile Zip;
    auto Stored = TZipFile::GetCompressionHandler(zcStored).second(S, Zip, TZipHeader{});
    EXPECT_NE(dynamic_cast<TStoredStream*>(Stored.get()), nullptr);
    auto Inflate = TZipFile::GetCompressionHandler(zcDeflate).second(S, Zip, TZipHeader{});
    // zlib's inflate on every build: one verdict on what is damaged.
    EXPECT_NE(dynamic_cast<TZDecompressionStream*>(Inflate.get()), nullptr);
    auto Deflate = TZipFile::GetCompressionHandler(zcDeflate).first(S, Zip, TZipHeader{});
    EXPECT_NE(dynamic_cast<TZCompressionStream*>(Deflate.get()), nullptr);
}

TEST(CompressionRegistry, SecondRegistrationReplacesFirstAndSurvivesInitialize) {
    int First = 0, Second = 0;
    auto Make = [](int& Counter) {
        return [&Counter](TStream& In, const TZipFile&, const TZipHeader&) -> std::unique_ptr<TStream> {
            ++Counter;
            return std::make_unique<TStoredStream>(In);
        };
    };
    TZipFile::RegisterCompressionHandler(zcLZ77, Make(First), Make(First));
    TZipFile::RegisterCompressionHandler(zcLZ77, Make(Second), Make(Second));
    TZipFile::ClassInitialize();  // a later initialisation must not undo it

    TMemoryStream S;
    const TZipFile Zip;
    const auto& Pair = TZipFile::GetCompressionHandler(zcLZ77);
    Pair.first(S, Zip, TZipHeader{});
    Pair.second(S, Zip, TZipHeader{});
    EXPECT_EQ(First, 0);
    EXPECT_EQ(Second, 2);
}

TEST(StoredStream, PassesEverythingToTheArchiveStream) {
    TMemoryStream Archive(Bytes("0123456789"));
    Archive.SetPosition(4);
    TStoredStream S(Archive);
    EXPECT_EQ(S.GetSize(), 10);  // the whole archive, not an entry
    char Buf[16] = {};
    // Reading on runs past any entry into what follows.
    EXPECT_EQ(S.Read(Buf, 16), 6);
    EXPECT_EQ(std::string(Buf, 6), "456789");
    EXPECT_EQ(S.Seek(0, platform::TSeekOrigin::soBeginning), 0);
    EXPECT_EQ(Archive.Position(), 0);
    EXPECT_EQ(S.Write("ab", 2), 2);
    EXPECT_EQ(Archive.Position(), 2);
    EXPECT_EQ(Archive.Bytes(), Bytes("ab23456789"));
}

TEST(DeflateStreams, RoundTripMatchesZlibRawDeflate) {
    struct TCase {
        size_t Size;
        size_t WriteSlice, ReadSlice;
    };
    // Sizes around the 65536-byte buffers, odd slices on both sides.
    for (const TCase C : {TCase{0, 1, 1}, {1, 1, 7}, {65536, 65536, 65536}, {300001, 4093, 70000}, {200000, 1 << 20, 1}}) {
        SCOPED_TRACE(C.Size);
        const TBytes Data = Mixed(C.Size, static_cast<unsigned>(C.Size));
        TMemoryStream Target;
        const TBytes Packed = Compress(Data, C.WriteSlice, Target);
        // Same settings as the fixture's independent zlib call: same bytes.
        EXPECT_EQ(Packed, RawDeflate(Data));
        if (C.Size == 0) {
            EXPECT_EQ(Packed, (TBytes{0x03, 0x00}));
        }

        // Compressed data followed by other bytes, as in an archive.
        TBytes Source = Packed;
        const TBytes Trailer = Bytes("PK-next-header");
        Source.insert(Source.end(), Trailer.begin(), Trailer.end());
        TMemoryStream In(Source);
        TZDecompressionStream Z(In);
        TBytes Out;
        TBytes Slice(C.ReadSlice);
        for (;;) {
            const int64_t N = Z.Read(Slice.data(), static_cast<int64_t>(Slice.size()));
            Out.insert(Out.end(), Slice.begin(), Slice.begin() + N);
            if (N < static_cast<int64_t>(Slice.size())) break;
        }
        EXPECT_EQ(Out, Data);
        // After the end: nothing more, and the read-ahead was given back.
        EXPECT_EQ(Z.Read(Slice.data(), 1), 0);
        EXPECT_EQ(In.Position(), static_cast<int64_t>(Packed.size()));
        EXPECT_EQ(Z.TotalOut(), Data.size());
    }
}

TEST(DeflateStreams, ReseekBeforeEveryTransfer) {
    const TBytes Data = Mixed(200000, 3);
    TMemoryStream Target;
    Target.WriteBuffer("xy", 2);
    {
        TZCompressionStream Z(Target);
        Z.Write(Data.data(), 100000);
        Target.Seek(0, platform::TSeekOrigin::soEnd);  // someone else moves the archive stream
        Target.SetPosition(1);
        Z.Write(Data.data() + 100000, 100000);
        Target.SetPosition(0);
        // No Finish: freeing the stream completes the data.
    }
    EXPECT_EQ(TBytes(Target.Bytes().begin() + 2, Target.Bytes().end()), RawDeflate(Data));
    EXPECT_EQ(TBytes(Target.Bytes().begin(), Target.Bytes().begin() + 2), Bytes("xy"));

    TMemoryStream In(TBytes(Target.Bytes().begin() + 2, Target.Bytes().end()));
    TZDecompressionStream Z(In);
    TBytes Out(Data.size());
    ASSERT_EQ(Z.Read(Out.data(), 70000), 70000);
    In.SetPosition(0);
    ASSERT_EQ(Z.Read(Out.data() + 70000, 130000), 130000);
    EXPECT_EQ(Out, Data);
}

TEST(DeflateStreams, Errors) {
    struct TCase {
        int Code;
        const char* Text;
    };
    for (const TCase C : {TCase{-1, "file error"}, {-2, "stream error"}, {-3, "data error"},
                          {-4, "insufficient memory"}, {-5, "buffer error"}, {-6, "incompatible version"}})
        EXPECT_STREQ(ZErrorText(C.Code), C.Text);

    TMemoryStream S;
    TZCompressionStream Out(S);
    TZDecompressionStream In(S);
    char B[4] = {};
    ExpectError<EZCompressionError>([&] { Out.Read(B, 4); }, "Invalid ZStream operation!");
    // Misusing a decompression stream is the caller's fault, never damage
    // of the data it reads.
    ExpectError<std::logic_error>([&] { In.Write(B, 4); }, "Invalid ZStream operation!");
    ExpectError<std::logic_error>([&] { In.Seek(3, TSeekOrigin::soBeginning); }, "Invalid ZStream operation!");
    // zlib refuses level 42 at initialisation.
    ExpectError<EZCompressionError>([&] { TZCompressionStream Bad(S, 42); }, "stream error");

    // A block of the reserved type 3 is damaged deflate data.
    TMemoryStream Damaged(TBytes{0x07, 0x00, 0x00, 0x00});
    TZDecompressionStream Z(Damaged);
    TBytes Buf(100);
    ExpectError<EZDecompressionError>([&] { Z.Read(Buf.data(), 100); },
                                      "Compressed data is damaged (zlib: data error, invalid block type)");
}

TEST(DeflateStreams, CutOffDataGivesAShortRead) {
    const TBytes Data = Mixed(100000, 9);
    TBytes Packed = RawDeflate(Data);
    Packed.resize(Packed.size() / 2);
    TMemoryStream In(Packed);
    TZDecompressionStream Z(In);
    TBytes Out(Data.size());
    const int64_t N = Z.Read(Out.data(), static_cast<int64_t>(Out.size()));
    EXPECT_GT(N, 0);
    EXPECT_LT(N, static_cast<int64_t>(Data.size()));
    EXPECT_FALSE(Z.Ended());
    EXPECT_EQ(Z.Read(Out.data(), 10), 0);
}

// A write into the target fails inside Write (a full disk); the target takes
// writes again afterwards, as a buffered file does once its failed flush is
// dropped. zlib still holds a pointer into the caller's chunk, which is
// freed before the stream: no later call may touch it (ASan reports the read)
// or send more bytes to the target, and later use is refused.
TEST(DeflateStreams, FailedWriteNeverTouchesTheInputAgain) {
    class TFailsOnce : public TMemoryStream {
    public:
        int64_t Write(const void* Buffer, int64_t Count) override {
            if (Failed) {
                ++WritesAfter;
            } else if (GetSize() > 0) {  // the second buffer of output
                Failed = true;
                throw platform::EWriteError("Stream write error: No space left on device");
            }
            return TMemoryStream::Write(Buffer, Count);
        }
        bool Failed = false;
        int WritesAfter = 0;
    };

    for (const bool CallFinish : {false, true}) {
        SCOPED_TRACE(CallFinish ? "Finish called" : "freed at once");
        TFailsOnce Target;
        auto Chunk = std::make_unique<TBytes>(Mixed(1 << 20, 5));
        auto Z = std::make_unique<TZCompressionStream>(Target);
        EXPECT_THROW(Z->Write(Chunk->data(), static_cast<int64_t>(Chunk->size())), platform::EWriteError);
        ASSERT_TRUE(Target.Failed);
        Chunk.reset();
        if (CallFinish) {
            ExpectError<EZCompressionError>([&] { Z->Finish(); }, "Invalid ZStream operation!");
            char B[4] = {};
            ExpectError<EZCompressionError>([&] { Z->Write(B, 4); }, "Invalid ZStream operation!");
        }
        Z.reset();
        EXPECT_EQ(Target.WritesAfter, 0);
    }
}

namespace {

// Words from a small vocabulary, as project XML and logs: compressible, with
// matches reaching back across a piece's start.
TBytes TextLike(size_t Size, unsigned Seed) {
    static const char* const Words[] = {"object", "layer", "name", "style", "x=", "y=", "<item ", "/>\n",
                                        "scene", "track", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    std::mt19937 Rng(Seed);
    TBytes Out;
    Out.reserve(Size + 16);
    while (Out.size() < Size) {
        const std::string W = std::string(Words[Rng() % 20]) + (Rng() % 3 ? " " : "");
        Out.insert(Out.end(), W.begin(), W.end());
    }
    Out.resize(Size);
    return Out;
}

// Data cut into pieces of PieceSize, deflated by Coders in turn, in the
// order given by Reverse: each piece sees only its own bytes and the ones
// before it.
TBytes DeflateInPieces(const TBytes& Data, size_t PieceSize, int Level, int Coders, bool Reverse) {
    std::vector<std::unique_ptr<TDeflatePieceCoder>> Pool;
    for (int I = 0; I < Coders; ++I) Pool.push_back(std::make_unique<TDeflatePieceCoder>(Level));
    const size_t Count = Data.empty() ? 1 : (Data.size() + PieceSize - 1) / PieceSize;
    std::vector<TBytes> Pieces(Count);
    for (size_t K = 0; K < Count; ++K) {
        const size_t I = Reverse ? Count - 1 - K : K;
        const size_t At = I * PieceSize;
        const size_t Size = std::min(PieceSize, Data.size() - At);
        // Only the bytes just before the piece are handed over, as the repair does.
        const size_t BeforeSize = std::min<size_t>(At, TDeflatePieceCoder::DictionarySize + 100);
        TBytes Before(Data.begin() + static_cast<long>(At - BeforeSize), Data.begin() + static_cast<long>(At));
        Pool[K % Pool.size()]->Deflate(Before.data(), Before.size(), Data.data() + At, Size, I == Count - 1,
                                       Pieces[I]);
    }
    TBytes Joined;
    for (const TBytes& P : Pieces) Joined.insert(Joined.end(), P.begin(), P.end());
    return Joined;
}

TBytes SingleStream(const TBytes& Data, int Level) {
    TMemoryStream Target;
    {
        TZCompressionStream Z(Target, Level);
        Z.WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
        Z.Finish();
    }
    return Target.Bytes();
}

}  // namespace

// The pieces joined in order are one raw deflate stream that ends exactly
// at its last byte; the bytes do not depend on which coder made which piece
// or in what order; and cutting costs almost nothing in size.
TEST(DeflateStreams, PiecesFormOneStream) {
    struct TCase {
        const char* Name;
        TBytes Data;
        size_t PieceSize;
        int Level;
        double MaxGrowth;  // over one stream at the same level; < 0: not compared
    };
    const size_t MiB = 1 << 20;
    const TCase Cases[] = {
        {"empty", {}, MiB, Z_DEFAULT_COMPRESSION, -1},
        {"one byte", Bytes("x"), MiB, Z_DEFAULT_COMPRESSION, -1},
        {"text, whole pieces", TextLike(4 * MiB, 1), MiB, Z_DEFAULT_COMPRESSION, 0.005},
        {"text, short last piece", TextLike(3 * MiB + 17, 2), MiB, Z_DEFAULT_COMPRESSION, 0.005},
        {"pieces smaller than the dictionary", Mixed(300001, 3), 1000, Z_DEFAULT_COMPRESSION, -1},
        {"incompressible", RandomBytes(2 * MiB + 5, 4), MiB / 2, Z_DEFAULT_COMPRESSION, 0.005},
        {"level 1", TextLike(2 * MiB + 1, 5), MiB, 1, 0.005},
        {"level 9", TextLike(2 * MiB + 1, 6), MiB, 9, 0.005},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TBytes Joined = DeflateInPieces(C.Data, C.PieceSize, C.Level, 1, false);
        TMemoryStream In(Joined);
        TZDecompressionStream Z(In);
        TBytes Out(C.Data.size() + 1);
        EXPECT_EQ(Z.Read(Out.data(), static_cast<int64_t>(Out.size())), static_cast<int64_t>(C.Data.size()));
        Out.resize(C.Data.size());
        EXPECT_TRUE(Out == C.Data);
        EXPECT_TRUE(Z.Ended());
        EXPECT_EQ(Z.TotalIn(), Joined.size());

        EXPECT_TRUE(DeflateInPieces(C.Data, C.PieceSize, C.Level, 3, true) == Joined);
        if (C.MaxGrowth >= 0) {
            const double Single = static_cast<double>(SingleStream(C.Data, C.Level).size());
            EXPECT_LE(static_cast<double>(Joined.size()), Single * (1 + C.MaxGrowth)) << Single;
        }
    }
}

// Decoder memory is one budget: a second large window waits while the first
// is held and what both take never passes the limit; needs under Small are
// neither counted nor kept waiting; a request larger than the limit is
// granted when nothing else is held, so no entry waits for ever.
TEST(DecoderMemory, ALargeWindowWaitsForTheBudget) {
    const uint64_t Saved = TDecoderMemory::Limit();
    const uint64_t MiB = uint64_t(1) << 20;
    TDecoderMemory::SetLimit(100 * MiB);
    TDecoderMemory::ResetPeak();
    {
        auto First = std::make_unique<TDecoderMemory>();
        First->Take(64 * MiB);
        TDecoderMemory Small;
        Small.Take(TDecoderMemory::Small - 1);  // does not wait
        EXPECT_EQ(Small.Held(), 0u);
        std::atomic<bool> Took{false};
        std::thread Second([&] {
            TDecoderMemory M;
            M.Take(64 * MiB);
            Took = true;
        });
        while (TDecoderMemory::Waiting() == 0 && !Took) std::this_thread::yield();
        EXPECT_FALSE(Took) << "the second window was taken beside the first";
        First.reset();
        Second.join();
        EXPECT_TRUE(Took);
        EXPECT_EQ(TDecoderMemory::Peak(), 64 * MiB);

        // More than the limit, alone: granted, and it grows on its own hold.
        TDecoderMemory Huge;
        Huge.Take(200 * MiB);
        Huge.Take(50 * MiB);
        EXPECT_EQ(Huge.Held(), 250 * MiB);
    }
    EXPECT_EQ(TDecoderMemory::Waiting(), 0);
    TDecoderMemory::SetLimit(Saved);
}
