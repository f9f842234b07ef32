// The methods read besides stored and deflate: Deflate64, bzip2, LZMA (with
// and without its end marker), xz and Zstandard. Their compressed bytes come
// from the compression libraries themselves, 7-Zip or Python's zipfile.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <random>

#include "archive/methods.h"
#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/method_packers.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_support.h"

using namespace brannic::zip;
using namespace testing_fixtures;
using platform::TMemoryStream;

namespace {

// Text with random stretches, so that every method has work to do.
TBytes Mixed(size_t Size, unsigned Seed) {
    std::mt19937 Rng(Seed);
    TBytes Out(Size);
    for (size_t I = 0; I < Size; ++I)
        Out[I] = (I / 3000) % 3 == 2 ? static_cast<uint8_t>(Rng()) : static_cast<uint8_t>("orpf entry \n"[(I * 5 + I / 97) % 12]);
    return Out;
}

struct TMethod {
    const char* Name;
    uint16_t Number;
    uint16_t Flag;  // bit 1: LZMA's end marker
    TBytes (*Pack)(const TBytes&);
};

const TMethod Methods[] = {
    {"Deflate64", 9, 0, [](const TBytes& D) { return Deflate64(D); }},
    {"bzip2", 12, 0, Bzip2},
    {"LZMA, end marker", 14, 2, [](const TBytes& D) { return Lzma(D, true); }},
    {"LZMA, no end marker", 14, 0, [](const TBytes& D) { return Lzma(D, false); }},
    {"xz", 95, 0, Xz},
    {"Zstandard", 93, 0, Zstd},
};

TEntrySpec Entry(const TMethod& M, const std::string& Name, const TBytes& Data, const TBytes& Packed) {
    TEntrySpec E;
    E.Name = Bytes(Name);
    E.Data = Data;
    E.Method = M.Number;
    E.Packed = Packed;
    E.MoreFlags = M.Flag;
    return E;
}

TBytes Archive(const std::vector<TEntrySpec>& Entries) {
    TMemoryStream S;
    TDamagedArchiveBuilder B(S);
    for (const TEntrySpec& E : Entries) B.Add(E);
    B.Finish();
    return S.Bytes();
}

}  // namespace

// Empty, small and a few MB (many input buffers, several bzip2 blocks), and
// the middle one again behind a data descriptor: its local header gives
// sizes of 0, and LZMA without its marker stops at the directory's size.
TEST(CompressionMethods, ReadBackByteForByte) {
    const std::vector<TBytes> Data = {{}, Bytes("a short text, a short text, a short text"), Mixed(3 << 20, 1)};
    for (const TMethod& M : Methods) {
        SCOPED_TRACE(M.Name);
        std::vector<TEntrySpec> Entries;
        for (size_t I = 0; I < Data.size(); ++I) Entries.push_back(Entry(M, "e" + std::to_string(I), Data[I], M.Pack(Data[I])));
        Entries.push_back(Entries[1]);
        Entries.back().Name = Bytes("described");
        Entries.back().DataDescriptor = true;
        TMemoryStream S(Archive(Entries));
        TZipFile Zip;
        Zip.Open(&S, zmRead);
        for (int I = 0; I < Zip.GetFileCount(); ++I) {
            SCOPED_TRACE(Zip.GetFileName(I));
            EXPECT_EQ(Zip.GetFileInfo(I).CompressionMethod, M.Number);
            TBytes Out;
            Zip.Read(I, Out);
            EXPECT_EQ(Out, Entries[static_cast<size_t>(I)].Data);
        }
    }
}

// The stream on its own: read in odd slices, or with a count of 4 GiB (the
// data ends long before; the count must not wrap in a 32-bit counter), it
// stops at the end of its compressed data, gives back what it read past it,
// and says it ended; data cut short gives a short read and no end.
TEST(CompressionMethods, StreamGivesBackItsReadAhead) {
    const TBytes Data = Mixed(200000, 2);
    const TBytes After = Bytes("PK\x01\x02 what follows the entry");
    const TZipFile Zip;
    for (const TMethod& M : Methods) {
        TZipHeader Item;
        Item.Flag = M.Flag;
        Item.SetSizes(Data.size(), 0);
        const TBytes Packed = M.Pack(Data);
        TBytes Source = Packed;
        Source.insert(Source.end(), After.begin(), After.end());
        for (const int64_t Slice : {int64_t(4093), int64_t(4) << 30}) {
            SCOPED_TRACE(std::string(M.Name) + ", slice " + std::to_string(Slice));
            TMemoryStream In(Source);
            const auto Stream = TZipFile::GetCompressionHandler(static_cast<TZipCompression>(M.Number)).second(In, Zip, Item);
            TBytes Out(Data.size() + 100);
            int64_t Got = 0;
            for (int64_t N; Got < static_cast<int64_t>(Out.size()) && (N = Stream->Read(Out.data() + Got, Slice)) > 0;)
                Got += N;
            Out.resize(static_cast<size_t>(Got));
            EXPECT_EQ(Out, Data);
            EXPECT_TRUE(dynamic_cast<IStreamEnd&>(*Stream).Ended());
            EXPECT_EQ(In.Position(), static_cast<int64_t>(Packed.size()));
            EXPECT_EQ(Stream->Position(), static_cast<int64_t>(Data.size()));
            EXPECT_THROW(Stream->Write(Data.data(), 1), std::logic_error);
        }

        SCOPED_TRACE(M.Name);
        TMemoryStream Cut(TBytes(Packed.begin(), Packed.begin() + static_cast<long>(Packed.size() / 2)));
        const auto Short = TZipFile::GetCompressionHandler(static_cast<TZipCompression>(M.Number)).second(Cut, Zip, Item);
        TBytes Part(Data.size());
        EXPECT_LT(Short->Read(Part.data(), static_cast<int64_t>(Part.size())), static_cast<int64_t>(Data.size()));
        EXPECT_FALSE(dynamic_cast<IStreamEnd&>(*Short).Ended());
    }
}

// Damaged compressed data is refused with an error, never read as good.
TEST(CompressionMethods, DamageIsRefused) {
    const TBytes Data = Mixed(100000, 3);
    struct TDamage {
        const char* What;
        void (*Apply)(TBytes&);
        const char* Error;  // the exact text where one check owns the case
    };
    const TDamage Damages[] = {
        {"a flipped byte", [](TBytes& P) { P[P.size() / 2] ^= 0x55; }, nullptr},
        {"cut to half", [](TBytes& P) { P.resize(P.size() / 2); }, nullptr},
        {"last byte cut", [](TBytes& P) { P.pop_back(); }, nullptr},
        // Inside LZMA's 9-byte header, and no bytes at all: the decoder is
        // asked to go on with no input (the first time with no buffer).
        {"cut to 3 bytes", [](TBytes& P) { P.resize(3); }, nullptr},
        {"no bytes", [](TBytes& P) { P.clear(); }, nullptr},
    };
    for (const TMethod& M : Methods) {
        const TBytes Packed = M.Pack(Data);
        {
            // A byte left over after the stream's end, inside the compressed
            // size: the data is whole and reads back; it is not damage.
            SCOPED_TRACE(std::string(M.Name) + ", a byte after the stream's end");
            TBytes Padded = Packed;
            Padded.push_back(0);
            TMemoryStream S(Archive({Entry(M, "e", Data, Padded)}));
            TZipFile Zip;
            Zip.Open(&S, zmRead);
            TBytes Out;
            Zip.Read(0, Out);
            EXPECT_EQ(Out, Data);
        }
        for (const TDamage& D : Damages) {
            SCOPED_TRACE(std::string(M.Name) + ", " + D.What);
            TBytes Bad = Packed;
            D.Apply(Bad);
            TMemoryStream S(Archive({Entry(M, "e", Data, Bad)}));
            TZipFile Zip;
            Zip.Open(&S, zmRead);
            TBytes Out;
            try {
                Zip.Read(0, Out);
                ADD_FAILURE() << "read as good";
            } catch (const EZipUnsupportedMethod& E) {
                ADD_FAILURE() << E.what();
            } catch (const platform::Exception& E) {
                if (D.Error) {
                    EXPECT_EQ(E.what(), std::string(D.Error));
                }
            }
        }
    }
}

// The data names the memory its decoder needs; more than 1 GiB is refused.
// An LZMA dictionary larger than the entry is cut to the entry's size.
TEST(CompressionMethods, DecoderMemoryIsBounded) {
    const TBytes Data = Mixed(5000, 4);
    const TZipFile Zip;
    auto ReadAll = [&](uint16_t Method, TBytes Packed, uint64_t Size) {
        TZipHeader Item;
        Item.Flag = 2;
        Item.SetSizes(Size, Packed.size());
        TMemoryStream In(std::move(Packed));
        const auto Stream = TZipFile::GetCompressionHandler(static_cast<TZipCompression>(Method)).second(In, Zip, Item);
        TBytes Out(Data.size() + 1);
        Out.resize(static_cast<size_t>(Stream->Read(Out.data(), static_cast<int64_t>(Out.size()))));
        return Out;
    };
    auto WithDictionary = [](TBytes Packed, uint32_t Size) {
        TWriteBuf(Packed, 5).U32(Size);  // after the 4-byte header and the lc/lp/pb byte
        return Packed;
    };
    const TBytes Lzma4G = WithDictionary(Lzma(Data, true), 0xFFFFFFFF);
    EXPECT_EQ(ReadAll(zcLZMA, Lzma4G, Data.size()), Data);
    try {
        ReadAll(zcLZMA, WithDictionary(Lzma(Data, true), 0x80000000), uint64_t(2) << 30);
        ADD_FAILURE() << "a 2 GiB dictionary for a 2 GiB entry was taken";
    } catch (const EZipDecoderLimit& E) {
        EXPECT_STREQ(E.what(), "LZMA data needs more than 1024 MiB of memory");
    }

    // xz: the block header's LZMA2 dictionary byte set to 40 (4 GiB - 1), its
    // CRC-32 made anew. The filter's id and size (21 01) come last before
    // the header's zero padding.
    TBytes X = Xz(Data);
    const size_t Header = 12, HeaderLen = (X[Header] + 1u) * 4;
    size_t Filter = Header + HeaderLen - 4;
    while (Filter > Header && !(X[Filter - 2] == 0x21 && X[Filter - 1] == 0x01)) --Filter;
    ASSERT_GT(Filter, Header);
    X[Filter] = 40;
    TWriteBuf(X, Header + HeaderLen - 4).U32(static_cast<uint32_t>(crc32(0, X.data() + Header, static_cast<uInt>(HeaderLen - 4))));
    try {
        ReadAll(zcXZ, X, Data.size());
        ADD_FAILURE() << "a 4 GiB dictionary was taken";
    } catch (const EZipDecoderLimit& E) {
        EXPECT_STREQ(E.what(), "xz data needs more than 1024 MiB of memory");
    }

    // Zstandard: a frame whose window descriptor (0xA8) asks for 2 GiB, then
    // an empty last raw block.
    const TBytes Zstd2G = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0xA8, 0x01, 0x00, 0x00};
    try {
        ReadAll(zcZstandard, Zstd2G, 0);
        ADD_FAILURE() << "a 2 GiB window was taken";
    } catch (const EZipDecoderLimit& E) {
        EXPECT_EQ(std::string(E.what()).substr(0, 6), "zstd: ") << E.what();
    }
}

// A size under 4 GiB that a 32-bit writer may have wrapped does not bound
// the LZMA dictionary: an entry of 4 GiB and more whose data reaches back
// further than the wrapped size would fail as damaged. The analogue in
// small: 300 KB of noise twice over (the copy reaches 300 KB back) listed
// as 1000 bytes, with an end marker and enough compressed bytes to hold
// 4 GiB more. Without a marker, or with too few compressed bytes to wrap,
// the size stands and cuts the dictionary (the test above).
TEST(CompressionMethods, LzmaDictionaryIsNotCutToASizeThatMayBeWrapped) {
    const TBytes Noise = RandomBytes(300000, 21);
    TBytes Data = Noise;
    Data.insert(Data.end(), Noise.begin(), Noise.end());
    const TBytes Packed = Lzma(Data, true);
    ASSERT_GE(MaxDecodedSize(zcLZMA, Packed.size()), 1000 + WRAP);
    const TZipFile Zip;
    TZipHeader Item;
    Item.Flag = 2;
    Item.SetSizes(1000, Packed.size());
    TMemoryStream In(Packed);
    const auto Stream = TZipFile::GetCompressionHandler(zcLZMA).second(In, Zip, Item);
    TBytes Out(Data.size() + 1);
    Out.resize(static_cast<size_t>(Stream->Read(Out.data(), static_cast<int64_t>(Out.size()))));
    EXPECT_TRUE(Out == Data) << Out.size() << " bytes";
    EXPECT_TRUE(dynamic_cast<const IStreamEnd&>(*Stream).Ended());
}

// The bound a wrapped size is believed to: the method's largest ratio.
TEST(CompressionMethods, MaxDecodedSizeFollowsTheMethodsRatio) {
    // zeros: the best case of every method; each must stay under its bound.
    const TBytes Zeros(4 << 20, 0);
    for (const TMethod& M : Methods) {
        SCOPED_TRACE(M.Name);
        EXPECT_GE(MaxDecodedSize(M.Number, M.Pack(Zeros).size()), Zeros.size());
    }
    EXPECT_GE(MaxDecodedSize(zcDeflate, RawDeflate(Zeros).size()), Zeros.size());
    // Deflate's bound is tight: 4 MB of compressed data cannot hold 4 GiB more.
    EXPECT_LT(MaxDecodedSize(zcDeflate, 4000000), WRAP);
    EXPECT_EQ(MaxDecodedSize(98, 10), UINT64_MAX);
    EXPECT_EQ(MaxDecodedSize(zcBZIP2, UINT64_MAX / 2), UINT64_MAX);
}

// Archives of Python's zipfile with bzip2 and LZMA entries: read back by the
// library, tested, extracted and repaired (into deflate, or kept compressed)
// by orpf; a flipped byte is reported by orpf test and stops the repair.
TEST(CompressionMethods, PythonArchivesThroughOrpf) {
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
    const std::string Dir = MakeTempDir("methods-python");
    const std::map<std::string, TBytes> Files = {
        {"text.txt", Bytes(std::string(20000, 'x') + "the end\n")}, {"mixed.bin", Mixed(300000, 5)}, {"empty", {}}};
    RunProcess({"mkdir", Dir + "/src"});
    for (const auto& [Name, Data] : Files) WriteNewFile(Dir + "/src/" + Name, Data);
    const std::string Archive = Dir + "/py.orpf";
    const auto Py = RunProcess({"python3", "-c", R"(
import sys, zipfile
src, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, 'w') as z:
    for folder, method in (('bzip2', zipfile.ZIP_BZIP2), ('lzma', zipfile.ZIP_LZMA)):
        for name in sys.argv[3:]:
            z.write(src + '/' + name, folder + '/' + name, compress_type=method)
)", Dir + "/src", Archive, "text.txt", "mixed.bin", "empty"});
    ASSERT_EQ(Py.ExitCode, 0) << Py.Err;

    {
        TZipFile Zip;
        Zip.Open(Archive, zmRead);
        ASSERT_EQ(Zip.GetFileCount(), 6);
        for (int I = 0; I < 6; ++I) {
            const TZipHeader H = Zip.GetFileInfo(I);
            const std::string Name = Zip.GetFileName(I);
            SCOPED_TRACE(Name);
            EXPECT_EQ(H.CompressionMethod, I < 3 ? zcBZIP2 : zcLZMA);
            if (H.CompressionMethod == zcLZMA) {
                EXPECT_TRUE(H.Flag & 2);  // Python writes the end marker
            }
            TBytes Out;
            Zip.Read(I, Out);
            EXPECT_EQ(Out, Files.at(Name.substr(Name.find('/') + 1)));
        }
    }

    const auto Test = RunProcess({ORPF_BINARY, "test", Archive});
    EXPECT_EQ(Test.ExitCode, 0) << Test.Out << Test.Err;
    EXPECT_EQ(Test.Out, "6 entries, all intact\n");
    const auto Extract = RunProcess({ORPF_BINARY, "extract", Archive, Dir + "/out"});
    ASSERT_EQ(Extract.ExitCode, 0) << Extract.Err;
    for (const char* Folder : {"bzip2", "lzma"})
        for (const auto& [Name, Data] : Files) EXPECT_EQ(FileBytes(Dir + "/out/" + Folder + "/" + Name), Data) << Name;

    const auto Repair = RunProcess({ORPF_BINARY, "repair", Archive});
    ASSERT_EQ(Repair.ExitCode, 0) << Repair.Err;
    const std::string Repaired = Dir + "/REPAIR_py.orpf";
    {
        TZipFile Zip;
        Zip.Open(Repaired, zmRead);
        ASSERT_EQ(Zip.GetFileCount(), 6);
        for (int I = 0; I < 6; ++I) {
            const std::string Name = Zip.GetFileName(I);
            EXPECT_EQ(Zip.GetFileInfo(I).CompressionMethod, zcDeflate) << Name;
            TBytes Out;
            Zip.Read(I, Out);
            EXPECT_EQ(Out, Files.at(Name.substr(Name.find('/') + 1))) << Name;
        }
    }
    const auto Check = RunProcess({"python3", "-m", "zipfile", "-t", Repaired});
    EXPECT_EQ(Check.ExitCode, 0) << Check.Out << Check.Err;

    // Kept compressed, the entries keep their method and their flag bits
    // (LZMA's end marker).
    RunProcess({"mkdir", Dir + "/keep"});
    WriteNewFile(Dir + "/keep/py.orpf", FileBytes(Archive));
    const auto Keep = RunProcess({ORPF_BINARY, "repair", "--keep-compressed", Dir + "/keep/py.orpf"});
    ASSERT_EQ(Keep.ExitCode, 0) << Keep.Err;
    {
        TZipFile Zip;
        Zip.Open(Dir + "/keep/REPAIR_py.orpf", zmRead);
        ASSERT_EQ(Zip.GetFileCount(), 6);
        for (int I = 0; I < 6; ++I) {
            const std::string Name = Zip.GetFileName(I);
            EXPECT_EQ(Zip.GetFileInfo(I).CompressionMethod, I < 3 ? zcBZIP2 : zcLZMA) << Name;
            TBytes Out;
            Zip.Read(I, Out);
            EXPECT_EQ(Out, Files.at(Name.substr(Name.find('/') + 1))) << Name;
        }
    }
    const auto KeepCheck = RunProcess({"python3", "-m", "zipfile", "-t", Dir + "/keep/REPAIR_py.orpf"});
    EXPECT_EQ(KeepCheck.ExitCode, 0) << KeepCheck.Out << KeepCheck.Err;

    // One flipped byte in the middle of each method's mixed.bin.
    TBytes Bad = FileBytes(Archive);
    {
        TZipFile Zip;
        Zip.Open(Archive, zmRead);
        for (const char* Name : {"bzip2/mixed.bin", "lzma/mixed.bin"}) {
            const TEntryLocation W = Zip.Locate(Zip.IndexOf(Name));
            Bad[static_cast<size_t>(W.DataAt) + W.CompressedSize / 2] ^= 0x55;
        }
    }
    RunProcess({"mkdir", Dir + "/bad"});
    WriteNewFile(Dir + "/bad/py.orpf", Bad);
    const auto BadTest = RunProcess({ORPF_BINARY, "test", Dir + "/bad/py.orpf"});
    EXPECT_EQ(BadTest.ExitCode, 1);
    EXPECT_NE(BadTest.Out.find("bzip2/mixed.bin: "), std::string::npos) << BadTest.Out;
    EXPECT_NE(BadTest.Out.find("lzma/mixed.bin: "), std::string::npos) << BadTest.Out;
    EXPECT_NE(BadTest.Out.find("6 entries, 2 damaged"), std::string::npos) << BadTest.Out;
    const auto BadRepair = RunProcess({ORPF_BINARY, "repair", Dir + "/bad/py.orpf"});
    EXPECT_EQ(BadRepair.ExitCode, 1);
    EXPECT_NE(BadRepair.Err.find("mixed.bin"), std::string::npos) << BadRepair.Err;
}

namespace {

std::unique_ptr<TMethodDecompressionStream> Decoder(uint16_t Method, uint16_t Flag, TStream& In, uint64_t Size) {
    static const TZipFile Zip;
    TZipHeader Item;
    Item.Flag = Flag;
    Item.SetSizes(Size, 0);
    auto Stream = TZipFile::GetCompressionHandler(static_cast<TZipCompression>(Method)).second(In, Zip, Item);
    auto* Meter = dynamic_cast<TMethodDecompressionStream*>(Stream.get());
    if (Meter) Stream.release();
    return std::unique_ptr<TMethodDecompressionStream>(Meter);
}

}  // namespace

// Every decoder counts its work as it happens and stops before a step once
// a limit is reached: no byte past the output limit, no compressed byte
// past the work limit; raising the limit goes on where it stopped, with
// nothing lost. An ordinary stream counts its compressed bytes as its work
// (bzip2: two blocks more, the first two, which no output paid for in
// advance).
TEST(CompressionMethods, DecoderWorkIsCountedAsItHappens) {
    const TBytes Data = Mixed(1 << 20, 7);
    std::vector<TMethod> All(std::begin(Methods), std::end(Methods));
    All.push_back({"deflate", 8, 0, RawDeflate});
    for (const TMethod& M : All) {
        SCOPED_TRACE(M.Name);
        TMemoryStream In(M.Pack(Data));
        const auto D = Decoder(M.Number, M.Flag, In, Data.size());
        ASSERT_TRUE(D);
        TBytes Out(Data.size() + 1);
        D->LimitWork({UINT64_MAX, 12345});
        EXPECT_EQ(D->Read(Out.data(), static_cast<int64_t>(Out.size())), 12345);
        EXPECT_TRUE(D->WorkLimited());
        EXPECT_EQ(D->Work().Output, 12345u);
        const uint64_t Taken = D->TotalIn();
        D->LimitWork({D->Work().Work + 1000, UINT64_MAX});
        int64_t Got = 12345;
        Got += D->Read(Out.data() + Got, static_cast<int64_t>(Out.size()) - Got);
        EXPECT_TRUE(D->WorkLimited());
        EXPECT_LE(D->TotalIn(), Taken + 1000);
        D->LimitWork({UINT64_MAX, UINT64_MAX});
        for (int64_t N; (N = D->Read(Out.data() + Got, static_cast<int64_t>(Out.size()) - Got)) > 0;) Got += N;
        EXPECT_FALSE(D->WorkLimited());
        EXPECT_TRUE(D->Ended());
        Out.resize(static_cast<size_t>(Got));
        EXPECT_TRUE(Out == Data);
        const TDecoderWork W = D->Work();
        EXPECT_EQ(W.Output, Data.size());
        EXPECT_EQ(W.Work, D->TotalIn() + (M.Number == zcBZIP2 ? 2 * 100000 : 0));  // Bzip2() makes 100k blocks
    }
}

// libbz2 inverts a whole block before it gives a byte of it, however few
// compressed bytes the block takes: the block is counted before the step
// that inverts it, so a limit stops the decoder first. The stream of
// tests/fixtures/hostile/bz_keep_20.zip's first entry: 165 bytes, five
// 900k blocks of 36 MB each.
TEST(CompressionMethods, Bzip2BlocksAreCountedBeforeTheyAreInverted) {
    const TBytes File = FileBytes(ORPF_SOURCE_DIR "/tests/fixtures/hostile/bz_keep_20.zip");
    ASSERT_GE(File.size(), 196u);
    TMemoryStream In(TBytes(File.begin() + 31, File.begin() + 196));
    const auto D = Decoder(zcBZIP2, 0, In, 0);
    TBytes Out(1 << 20);
    // "BZh9" and the first block's signature (10 bytes), then the block.
    D->LimitWork({20, UINT64_MAX});
    EXPECT_EQ(D->Read(Out.data(), static_cast<int64_t>(Out.size())), 0);
    EXPECT_TRUE(D->WorkLimited());
    EXPECT_EQ(D->TotalIn(), 10u);
    EXPECT_EQ(D->Work().Work, 10u + 900000);
    // A block's output pays for the blocks counted after it: 40 MB (the
    // first block's 36 MB and the start of the second) count the first two
    // blocks, and the third is paid for.
    D->LimitWork({UINT64_MAX, 40u << 20});
    uint64_t Got = 0;
    for (int64_t N; (N = D->Read(Out.data(), static_cast<int64_t>(Out.size()))) > 0;) Got += static_cast<uint64_t>(N);
    EXPECT_EQ(Got, 40u << 20);
    EXPECT_TRUE(D->WorkLimited());
    EXPECT_EQ(D->Work().Work, D->TotalIn() + 2 * 900000);
}
