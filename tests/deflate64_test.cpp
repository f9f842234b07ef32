// The Deflate64 decoder (method 9): streams written here bit by bit for the
// cases a producer rarely makes (the farthest distance, the longest match,
// every kind of bad table), checked against Info-ZIP's unzip, and 7-Zip's
// archives read, tested, extracted and repaired by orpf.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>

#include "archive/compression.h"
#include "archive/zip_file.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/deflate64_writer.h"
#include "tests/fixtures/method_packers.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_support.h"

using namespace brannic::zip;
using namespace testing_fixtures;
using platform::TMemoryStream;

namespace {

// Reads the stream through the registry's decoder in slices of Slice bytes;
// Ended says whether it came to its final block.
TBytes Decode(const TBytes& Packed, size_t Slice, bool* Ended = nullptr) {
    TMemoryStream In(Packed);
    const TZipFile Zip;
    TZipHeader Item;
    const auto Stream = TZipFile::GetCompressionHandler(zcDeflate64).second(In, Zip, Item);
    TBytes Out;
    TBytes Chunk(Slice);
    for (int64_t N; (N = Stream->Read(Chunk.data(), static_cast<int64_t>(Slice))) > 0;)
        Out.insert(Out.end(), Chunk.begin(), Chunk.begin() + N);
    if (Ended) *Ended = dynamic_cast<IStreamEnd&>(*Stream).Ended();
    return Out;
}

TEntrySpec Entry(const std::string& Name, const TBytes& Data, const TBytes& Packed) {
    TEntrySpec E;
    E.Name = Bytes(Name);
    E.Data = Data;
    E.Method = 9;
    E.Packed = Packed;
    return E;
}

// The same content of three kinds, each made for one case: text, numbers
// with a structure, and random bytes in the middle of text, which 7-Zip
// keeps in stored blocks.
struct TContent {
    const char* Name;
    TBytes Data;
};

std::vector<TContent> Contents() {
    std::mt19937 Rng(7);
    TBytes Text, Numbers, Mixed;
    const char* Words[] = {"window ", "entry ", "deflate ", "header\n", "stream ", "block ", "orpf "};
    while (Text.size() < 400000) {
        const char* W = Words[Rng() % 7];
        Text.insert(Text.end(), W, W + strlen(W));
    }
    for (uint32_t I = 0; I < 60000; ++I)
        for (const uint32_t V : {I * 7919 % 65536, I % 7 * 0x01010101u}) Put32(Numbers, V);
    Mixed.assign(Text.begin(), Text.begin() + 100000);
    const TBytes Noise = RandomBytes(150000, 8);
    Mixed.insert(Mixed.end(), Noise.begin(), Noise.end());
    Mixed.insert(Mixed.end(), Text.begin() + 100000, Text.begin() + 200000);
    // 40 KiB of noise seen again 45 KiB later: only a distance code of
    // Deflate64 (30) reaches back that far, else the copy costs its size.
    const TBytes Block = RandomBytes(40960, 9), Gap = RandomBytes(5000, 10);
    TBytes Far = Block;
    Far.insert(Far.end(), Gap.begin(), Gap.end());
    Far.insert(Far.end(), Block.begin(), Block.end());
    return {{"text.txt", Text}, {"numbers.bin", Numbers}, {"mixed.bin", Mixed}, {"far.bin", Far},
            {"zeros.bin", TBytes(1000000)}};
}

}  // namespace

// Streams of every block kind and every extended code, with what they must
// decode to: read whole and in odd slices, and Info-ZIP's unzip, which reads
// Deflate64, agrees on each.
TEST(Deflate64, ExtendedCodesDecode) {
    const TBytes Noise = RandomBytes(70000, 1);
    struct TCase {
        const char* What;
        std::function<void(TDeflate64Writer&)> Write;
    };
    const TCase Cases[] = {
        {"distance 65536: code 31, all 14 extra bits set",
         [&](TDeflate64Writer& W) {
             W.Stored(TBytes(Noise.begin(), Noise.begin() + 65535));
             W.Stored(TBytes(Noise.begin() + 65535, Noise.begin() + 65536));
             W.FixedMatch(300, 65536);
         }},
        {"distances 32769 and 49152: the ends of code 30",
         [&](TDeflate64Writer& W) {
             W.Stored(TBytes(Noise.begin(), Noise.begin() + 50000));
             W.FixedMatch(10, 32769);
             W.FixedMatch(10, 49152);
             W.FixedMatch(10, 49153);
         }},
        {"length 65538: code 285, all 16 extra bits set, at distances 1, 3, 7 and 20000",
         [&](TDeflate64Writer& W) {
             W.Stored(TBytes(Noise.begin(), Noise.begin() + 20000));
             for (const uint32_t D : {1u, 3u, 7u, 20000u}) W.FixedMatch(65538, D);
         }},
        {"code 285 for 3 and 258, code 284 for 258",
         [&](TDeflate64Writer& W) {
             W.FixedLiterals(Bytes("abcdefgh"));
             W.FixedMatch(3, 8, 285);
             W.FixedMatch(258, 5, 285);
             W.FixedMatch(258, 2, 284);
         }},
        {"empty stored blocks and a final empty fixed block",
         [&](TDeflate64Writer& W) {
             W.Stored({});
             W.Stored(Bytes("between"));
             W.Stored({});
         }},
    };
    const TTempDir Dir("deflate64-codes");
    const bool Unzip = HaveProgram("unzip");
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TDeflate64Writer W;
        C.Write(W);
        W.End();
        const TBytes Packed = W.Finish();
        const TBytes& Expected = W.Expected();
        EXPECT_EQ(Decode(Packed, 1 << 20), Expected);
        bool Ended = false;
        EXPECT_EQ(Decode(Packed, 4093, &Ended), Expected);
        EXPECT_TRUE(Ended);
        if (!Unzip) continue;
        TMemoryStream S;
        TDamagedArchiveBuilder B(S);
        B.Add(Entry("e", Expected, Packed));
        B.Finish();
        const std::string Path = Dir.Path + "/" + std::to_string(&C - Cases) + ".zip";
        WriteNewFile(Path, S.Bytes());
        const auto R = RunProcess({"unzip", "-t", Path});
        EXPECT_EQ(R.ExitCode, 0) << R.Out << R.Err;
    }
}

// Random literals, matches (any length to 65538, any distance the data
// allows) and stored blocks over several MB: the decoder's buffer moves its
// history many times, and every slice size reads the same bytes.
TEST(Deflate64, RandomStreamsMatchTheirModel) {
    for (const unsigned Seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(Seed);
        std::mt19937 Rng(Seed);
        TDeflate64Writer W;
        W.Stored(RandomBytes(1000, Seed));
        while (W.Expected().size() < (3u << 20)) {
            const unsigned Kind = Rng() % 16;
            const size_t Have = W.Expected().size();
            if (Kind == 0) {
                W.Stored(RandomBytes(Rng() % 3000, Rng()));
            } else if (Kind < 6) {
                W.FixedLiterals(RandomBytes(1 + Rng() % 20, Rng()));
            } else {
                const uint32_t Distance = 1 + static_cast<uint32_t>(Rng() % std::min<size_t>(Have, 65536));
                const uint32_t Length = Kind == 6 ? 3 + Rng() % 65536 : 3 + Rng() % 300;
                W.FixedMatch(Length, Distance);
            }
        }
        W.End();
        const TBytes Packed = W.Finish();
        for (const size_t Slice : {size_t(1), size_t(4093), size_t(65536), size_t(8) << 20}) {
            if (Slice == 1) {
                // One byte at a time: the first 200 KB only, it is slow.
                TMemoryStream In(Packed);
                const TZipFile Zip;
                const auto Stream = TZipFile::GetCompressionHandler(zcDeflate64).second(In, Zip, TZipHeader());
                TBytes Out(200000);
                for (size_t I = 0; I < Out.size(); ++I) ASSERT_EQ(Stream->Read(&Out[I], 1), 1);
                EXPECT_TRUE(std::equal(Out.begin(), Out.end(), W.Expected().begin()));
                continue;
            }
            EXPECT_EQ(Decode(Packed, Slice), W.Expected()) << Slice;
        }
    }
}

// A source that gives at most Piece bytes a read, so that the decoder runs
// out of input at every point of its steps: in headers, between a length
// and its distance, inside stored blocks.
class TTrickle : public TMemoryStream {
public:
    TTrickle(TBytes Bytes, int64_t Piece) : TMemoryStream(std::move(Bytes)), FPiece(Piece) {}
    int64_t Read(void* Buffer, int64_t Count) override { return TMemoryStream::Read(Buffer, std::min(Count, FPiece)); }

private:
    int64_t FPiece;
};

// 7-Zip's dynamic blocks and the writer's stored and fixed ones, fed in
// pieces of 1 to 13 bytes: the same bytes come out, the stream ends, and
// the source stands just after it.
TEST(Deflate64, InputInAnyPiecesDecodesAlike) {
    std::vector<std::pair<TBytes, TBytes>> Streams;  // packed, expected
    if (HaveProgram("7zz")) {
        const TBytes All = Contents()[2].Data;
        const TBytes Mixed(All.begin(), All.begin() + 300000);
        Streams.emplace_back(Deflate64(Mixed, 9), Mixed);
    }
    TDeflate64Writer W;
    W.Stored(RandomBytes(5000, 11));
    W.FixedLiterals(Bytes("some literals"));
    W.FixedMatch(65538, 4000);
    W.Stored(Bytes("stored again"));
    W.FixedMatch(1000, 65536);
    W.End();
    Streams.emplace_back(W.Finish(), W.Expected());
    const TBytes After = Bytes("what follows the stream");
    for (const auto& [Packed, Expected] : Streams) {
        for (const int64_t Piece : {1, 2, 3, 7, 13}) {
            SCOPED_TRACE(std::to_string(Packed.size()) + " bytes in pieces of " + std::to_string(Piece));
            TBytes Source = Packed;
            Source.insert(Source.end(), After.begin(), After.end());
            TTrickle In(Source, Piece);
            const TZipFile Zip;
            const auto Stream = TZipFile::GetCompressionHandler(zcDeflate64).second(In, Zip, TZipHeader());
            TBytes Out(Expected.size() + 10);
            int64_t Got = 0;
            for (int64_t N; (N = Stream->Read(Out.data() + Got, static_cast<int64_t>(Out.size()) - Got)) > 0;) Got += N;
            Out.resize(static_cast<size_t>(Got));
            EXPECT_TRUE(Out == Expected);
            EXPECT_TRUE(dynamic_cast<IStreamEnd&>(*Stream).Ended());
            EXPECT_EQ(In.Position(), static_cast<int64_t>(Packed.size()));
        }
    }
}

// Every kind of damage the decoder finds on its own, with zlib's words for
// it; and a stream cut short, which is no error of the decoder's but a
// short read that did not end.
TEST(Deflate64, DamageIsNamed) {
    // A complete literal/length code: 0-253 of 8 bits, 254-257 of 9.
    std::vector<uint8_t> Lit(258, 8);
    std::fill(Lit.begin() + 254, Lit.end(), 9);
    struct TCase {
        const char* What;
        std::function<void(TDeflate64Writer&)> Write;
        const char* Error;
    };
    const TCase Cases[] = {
        {"block type 3", [](TDeflate64Writer& W) { W.Bits(1 | 3 << 1, 3); }, "invalid block type"},
        {"stored lengths that disagree",
         [](TDeflate64Writer& W) {
             W.Bits(1, 3);
             W.Align();
             W.Bits(5, 16);
             W.Bits(0xFFFF ^ 4, 16);
         },
         "invalid stored block lengths"},
        {"fixed code 286", [](TDeflate64Writer& W) { W.FixedSymbol(286); }, "invalid literal/length code"},
        {"fixed code 287", [](TDeflate64Writer& W) { W.FixedSymbol(287); }, "invalid literal/length code"},
        {"a distance past the start",
         [](TDeflate64Writer& W) {
             W.FixedLiterals(Bytes("ab"));
             W.FixedMatch(3, 3);
         },
         "invalid distance too far back"},
        {"distance 65536 after 65535 bytes",
         [](TDeflate64Writer& W) {
             W.Stored(TBytes(65535, 'x'));
             W.FixedMatch(3, 65536);
         },
         "invalid distance too far back"},
        {"287 literal/length codes", [&](TDeflate64Writer& W) { W.DynamicHeader(std::vector<uint8_t>(287, 9), {1}); },
         "too many length or distance symbols"},
        {"an incomplete code length code",
         [&](TDeflate64Writer& W) { W.DynamicHeader(Lit, {1}, std::vector<uint8_t>(19, 5)); }, "invalid code lengths set"},
        {"an over-subscribed literal/length code",
         [&](TDeflate64Writer& W) { W.DynamicHeader(std::vector<uint8_t>(258, 8), {1}); }, "invalid literal/lengths set"},
        {"an incomplete literal/length code",
         [&](TDeflate64Writer& W) { W.DynamicHeader(std::vector<uint8_t>(258, 9), {1}); }, "invalid literal/lengths set"},
        {"an over-subscribed distance code", [&](TDeflate64Writer& W) { W.DynamicHeader(Lit, {1, 1, 1}); },
         "invalid distances set"},
        {"an incomplete distance code of two codes", [&](TDeflate64Writer& W) { W.DynamicHeader(Lit, {2, 2}); },
         "invalid distances set"},
        {"no end code", [&](TDeflate64Writer& W) {
             std::vector<uint8_t> L = Lit;
             L[256] = 0;
             L[258 - 1] = 8;
             W.DynamicHeader(L, {1});
         },
         "invalid code -- missing end-of-block"},
        {"a repeat of the previous length first", [&](TDeflate64Writer& W) { W.DynamicHeader(Lit, {1}, {}, {16, 0}); },
         "invalid bit length repeat"},
        {"a repeat past the last length", [&](TDeflate64Writer& W) { W.DynamicHeader(Lit, {1}, {}, {}, {18, 127}); },
         "invalid bit length repeat"},
        // zlib takes a single 1-bit distance code; the missing one is damage
        // where it is used.
        {"the absent half of a single distance code",
         [&](TDeflate64Writer& W) {
             W.DynamicHeader(Lit, {1});
             W.DynamicSymbol('x');
             W.DynamicSymbol(257);
             W.Bits(1, 1);
         },
         "invalid distance code"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TDeflate64Writer W;
        C.Write(W);
        // Enough bytes after it that neither loop runs out first.
        for (int I = 0; I < 8; ++I) W.Bits(0, 8);
        const TBytes Packed = W.Finish();
        for (const size_t Slice : {size_t(1), size_t(100000)}) {
            try {
                Decode(Packed, Slice);
                ADD_FAILURE() << "read as good";
            } catch (const EZDecompressionError& E) {
                EXPECT_EQ(E.what(), std::string("Compressed data is damaged (Deflate64 data error, ") + C.Error + ")");
            }
        }
    }

    // The single 1-bit distance code, used as it is, reads.
    TDeflate64Writer W;
    W.DynamicHeader(Lit, {1});
    W.DynamicSymbol('x');
    W.DynamicSymbol(257);
    W.Bits(0, 1);
    W.DynamicSymbol(256);
    bool Ended = false;
    EXPECT_EQ(Decode(W.Finish(), 100, &Ended), Bytes("xxxx"));
    EXPECT_TRUE(Ended);

    // Cut anywhere: a short read (perhaps of nothing), never the end.
    TDeflate64Writer Whole;
    Whole.Stored(RandomBytes(3000, 4));
    Whole.FixedLiterals(Bytes("text"));
    Whole.FixedMatch(65000, 2500);
    Whole.End();
    const TBytes Packed = Whole.Finish();
    for (size_t Cut = 0; Cut < Packed.size(); Cut += Cut < 20 || Packed.size() - Cut < 20 ? 1 : 97) {
        bool CutEnded = true;
        const TBytes Out = Decode(TBytes(Packed.begin(), Packed.begin() + static_cast<long>(Cut)), 4096, &CutEnded);
        EXPECT_FALSE(CutEnded) << Cut;
        EXPECT_LT(Out.size(), Whole.Expected().size()) << Cut;
        EXPECT_TRUE(std::equal(Out.begin(), Out.end(), Whole.Expected().begin())) << Cut;
    }
}

// 7-Zip's Deflate64, each entry checked with unzip: the library reads it
// back, the far copies cost little (so the stream uses distance codes 30
// and 31), and orpf lists, tests, extracts and repairs it into deflate.
TEST(Deflate64, SevenZipArchivesThroughOrpf) {
    for (const char* P : {"7zz", "unzip"})
        if (!HaveProgram(P)) GTEST_SKIP() << P << " missing";
    const TTempDir Dir("deflate64-7z");
    const std::vector<TContent> Files = Contents();
    RunProcess({"mkdir", Dir.Path + "/src"});
    for (const TContent& F : Files) WriteNewFile(Dir.Path + "/src/" + F.Name, F.Data);
    const std::string Archive = Dir.Path + "/d64.zip";
    const auto Made = RunProcess({"sh", "-c", "cd '" + Dir.Path + "/src' && 7zz a -tzip -mm=Deflate64 -mx=9 -bd ../d64.zip ."});
    ASSERT_EQ(Made.ExitCode, 0) << Made.Err;
    const auto Peer = RunProcess({"unzip", "-t", Archive});
    ASSERT_EQ(Peer.ExitCode, 0) << Peer.Out;

    {
        TZipFile Zip;
        Zip.Open(Archive, zmRead);
        ASSERT_EQ(Zip.GetFileCount(), static_cast<int>(Files.size()));
        for (const TContent& F : Files) {
            SCOPED_TRACE(F.Name);
            const int I = Zip.IndexOf(F.Name);
            ASSERT_GE(I, 0);
            EXPECT_EQ(Zip.GetFileInfo(I).CompressionMethod, zcDeflate64);
            TBytes Out;
            Zip.Read(I, Out);
            EXPECT_EQ(Out, F.Data);
            if (std::string(F.Name) == "far.bin") {
                EXPECT_LT(Zip.GetFileInfo(I).CompressedSize64, 46000u + 2000u);
            }
        }
    }

    const auto List = RunProcess({ORPF_BINARY, "list", "--long", Archive});
    EXPECT_EQ(List.ExitCode, 0) << List.Err;
    EXPECT_NE(List.Out.find("Deflated64"), std::string::npos) << List.Out;
    const auto Test = RunProcess({ORPF_BINARY, "test", Archive});
    EXPECT_EQ(Test.ExitCode, 0) << Test.Out << Test.Err;
    EXPECT_EQ(Test.Out, std::to_string(Files.size()) + " entries, all intact\n");
    const auto Extract = RunProcess({ORPF_BINARY, "extract", Archive, Dir.Path + "/out"});
    ASSERT_EQ(Extract.ExitCode, 0) << Extract.Err;
    for (const TContent& F : Files) EXPECT_EQ(FileBytes(Dir.Path + "/out/" + F.Name), F.Data) << F.Name;

    const auto Repair = RunProcess({ORPF_BINARY, "repair", Archive});
    ASSERT_EQ(Repair.ExitCode, 0) << Repair.Err;
    const std::string Repaired = Dir.Path + "/REPAIR_d64.zip";
    {
        TZipFile Zip;
        Zip.Open(Repaired, zmRead);
        for (const TContent& F : Files) {
            const int I = Zip.IndexOf(F.Name);
            ASSERT_GE(I, 0) << F.Name;
            EXPECT_EQ(Zip.GetFileInfo(I).CompressionMethod, zcDeflate) << F.Name;
            TBytes Out;
            Zip.Read(I, Out);
            EXPECT_EQ(Out, F.Data) << F.Name;
        }
    }
    // zlib's readers could not open the input; they open the repair.
    if (HaveProgram("python3")) {
        const auto Py = RunProcess({"python3", "-m", "zipfile", "-t", Repaired});
        EXPECT_EQ(Py.ExitCode, 0) << Py.Out << Py.Err;
    }

    // Cut at the directory: the salvage finds each entry by its local header
    // and reads its Deflate64 stream to the end, which must be exact for the
    // next header to be found.
    TBytes Cut = FileBytes(Archive);
    Cut.resize(Get32(Cut, Cut.size() - 22 + 16));
    RunProcess({"mkdir", Dir.Path + "/cut"});
    WriteNewFile(Dir.Path + "/cut/d64.zip", Cut);
    const auto Salvage = RunProcess({ORPF_BINARY, "repair", "--salvage", Dir.Path + "/cut/d64.zip"});
    // Exit 3: a file cut short cannot show that nothing came after its end.
    ASSERT_EQ(Salvage.ExitCode, 3) << Salvage.Out << Salvage.Err;
    EXPECT_NE(Salvage.Err.find("Recovered " + std::to_string(Files.size()) + " of the " + std::to_string(Files.size()) +
                               " entries found; 0 lost"),
              std::string::npos)
        << Salvage.Err;
    TZipFile Zip;
    Zip.Open(Dir.Path + "/cut/REPAIR_d64.zip", zmRead);
    ASSERT_EQ(Zip.GetFileCount(), static_cast<int>(Files.size()));
    for (const TContent& F : Files) {
        const int I = Zip.IndexOf(F.Name);
        ASSERT_GE(I, 0) << F.Name;
        TBytes Out;
        Zip.Read(I, Out);
        EXPECT_EQ(Out, F.Data) << F.Name;
    }
}

// Byte patches all over 7-Zip's streams: each read either fails with the
// library's damage exceptions or gives the original bytes (a patch in the
// padding after the last block, or of bits the data never uses); the CRC
// decides the rest. Never another exception, never other bytes.
TEST(Deflate64, PatchedStreamsAreDamage) {
    if (!HaveProgram("7zz")) GTEST_SKIP() << "7zz missing";
    for (const TContent& F : Contents()) {
        if (std::string(F.Name) == "zeros.bin" || std::string(F.Name) == "far.bin") continue;
        SCOPED_TRACE(F.Name);
        const TBytes Data(F.Data.begin(), F.Data.begin() + 120000);
        const TBytes Packed = Deflate64(Data);
        int Damaged = 0;
        for (size_t At = 0; At < Packed.size(); At += 1 + Packed.size() / 150) {
            for (const uint8_t Mask : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
                TBytes Bad = Packed;
                Bad[At] ^= Mask;
                TMemoryStream Built;
                TDamagedArchiveBuilder B(Built);
                B.Add(Entry("e", Data, Bad));
                B.Finish();
                TMemoryStream S(Built.Bytes());
                TZipFile Zip;
                Zip.Open(&S, zmRead);
                TBytes Out;
                try {
                    Zip.Read(0, Out);
                    EXPECT_EQ(Out, Data) << At;
                } catch (const EZipUnsupportedMethod& E) {
                    ADD_FAILURE() << E.what();
                } catch (const platform::Exception&) {
                    ++Damaged;
                }
            }
        }
        EXPECT_GT(Damaged, 0);
    }
}
