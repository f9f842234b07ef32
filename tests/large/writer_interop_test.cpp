// Archives written by the library, checked by other ZIP readers: one with
// more than 4 GiB before its last entries (a real sparse file: its zero
// entries are holes on disk) and one with more than 65535 entries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/zip_probe.h"

using namespace brannic::zip;
using namespace testing_fixtures;

namespace {

// Writes through to a file but makes all-zero writes holes, so that many
// GiB of zero entries take no disk space.
class THoleWriter : public platform::TStream {
public:
    explicit THoleWriter(const std::string& Name) : FFile(Name, platform::TFileMode::fmCreateExclusive) {}
    int64_t Read(void* Buffer, int64_t Count) override {
        const int64_t N = std::clamp<int64_t>(FSize - FPos, 0, Count);
        FFile.Seek(FPos, platform::TSeekOrigin::soBeginning);
        const int64_t Got = FFile.Read(Buffer, N);
        std::memset(static_cast<uint8_t*>(Buffer) + Got, 0, static_cast<size_t>(N - Got));  // a hole not yet sized
        FPos += N;
        return N;
    }
    int64_t Write(const void* Buffer, int64_t Count) override {
        const auto* B = static_cast<const uint8_t*>(Buffer);
        if (!std::all_of(B, B + Count, [](uint8_t X) { return X == 0; })) {
            FFile.Seek(FPos, platform::TSeekOrigin::soBeginning);
            FFile.WriteBuffer(Buffer, Count);
        }
        FPos += Count;
        FSize = std::max(FSize, FPos);
        return Count;
    }
    int64_t Seek(int64_t Offset, platform::TSeekOrigin Origin) override {
        const int64_t Base = Origin == platform::TSeekOrigin::soBeginning ? 0
                             : Origin == platform::TSeekOrigin::soCurrent ? FPos
                                                                           : FSize;
        return FPos = Base + Offset;
    }
    int64_t GetSize() override { return FSize; }
    void Finish() {
        if (FFile.GetSize() < FSize) FFile.SetSize(FSize);
        FFile.Flush();
    }

private:
    platform::TFileStream FFile;
    int64_t FPos = 0, FSize = 0;
};

struct TExpected {
    std::string Name;
    uint64_t Size;
    uint32_t Crc;
    TBytes Small;  // the bytes, for entries that are not zeros
};

struct TDigest {
    uint64_t Size = 0;
    uint32_t Crc = 0;
    TBytes Small;
};

uint32_t Crc(const TBytes& B) { return static_cast<uint32_t>(crc32(0, B.data(), static_cast<uInt>(B.size()))); }

uint32_t ZerosCrc(uint64_t Size) {
    static const TBytes Zeros(1 << 20);
    uLong C = crc32(0, nullptr, 0);
    for (uint64_t Left = Size; Left > 0;) {
        const uint64_t N = std::min<uint64_t>(Left, Zeros.size());
        C = crc32(C, Zeros.data(), static_cast<uInt>(N));
        Left -= N;
    }
    return static_cast<uint32_t>(C);
}

struct TSplit {
    std::vector<TDigest> Digests;
    uint64_t Total = 0;  // bytes in all
};

// Runs a command that writes the entries one after the other to stdout and
// splits its output by the expected sizes.
TSplit Concatenated(const std::string& Command, const std::vector<TExpected>& Entries) {
    std::vector<TDigest> Out(Entries.size());
    uint64_t Total = 0;
    FILE* P = ::popen(Command.c_str(), "r");
    if (!P) return {};
    std::vector<uint8_t> Buf(1 << 20);
    size_t Index = 0;
    uint64_t Used = 0;  // of entry Index
    for (size_t N; (N = std::fread(Buf.data(), 1, Buf.size(), P)) > 0;) {
        Total += N;
        size_t At = 0;
        while (At < N) {
            while (Index < Entries.size() && Used == Entries[Index].Size) ++Index, Used = 0;
            if (Index >= Entries.size()) break;  // more than expected: Total tells
            const size_t Take = static_cast<size_t>(std::min<uint64_t>(N - At, Entries[Index].Size - Used));
            TDigest& D = Out[Index];
            D.Crc = static_cast<uint32_t>(crc32(D.Crc, Buf.data() + At, static_cast<uInt>(Take)));
            if (!Entries[Index].Small.empty()) D.Small.insert(D.Small.end(), Buf.data() + At, Buf.data() + At + Take);
            D.Size += Take;
            Used += Take;
            At += Take;
        }
    }
    ::pclose(P);
    return {Out, Total};
}

void ExpectAllEqual(const std::string& Tool, const TSplit& Split, const std::vector<TExpected>& Entries) {
    uint64_t Sum = 0;
    for (const TExpected& E : Entries) Sum += E.Size;
    EXPECT_EQ(Split.Total, Sum) << Tool;
    const std::vector<TDigest>& Got = Split.Digests;
    ASSERT_EQ(Got.size(), Entries.size()) << Tool;
    for (size_t I = 0; I < Entries.size(); ++I) {
        EXPECT_EQ(Got[I].Size, Entries[I].Size) << Tool << " " << Entries[I].Name;
        EXPECT_EQ(Got[I].Crc, Entries[I].Crc) << Tool << " " << Entries[I].Name;
        EXPECT_EQ(Got[I].Small, Entries[I].Small) << Tool << " " << Entries[I].Name;
    }
}

std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> Out;
    std::istringstream In(Text);
    for (std::string L; std::getline(In, L);) Out.push_back(L);
    return Out;
}

// Python's zipfile reads every entry (checking its CRC) and prints
// name, size and CRC-32 of what it read.
constexpr const char* PythonCheck = R"PY(
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    out = sys.stdout.buffer
    for i in z.infolist():
        c, n = 0, 0
        with z.open(i) as f:
            while True:
                b = f.read(1 << 20)
                if not b:
                    break
                c, n = zlib.crc32(b, c), n + len(b)
        out.write(b"%s\t%d\t%d\n" % (i.filename.encode("utf-8"), n, c))
)PY";

std::string Quote(const std::string& S) {
    std::string Out = "'";
    for (char C : S) Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Out + "'";
}

struct TBuilt {
    std::string Dir, Archive;
    std::vector<TExpected> Entries;
    ~TBuilt() {
        if (!Dir.empty()) RunProcess({"rm", "-rf", Dir});
    }
    std::string Listing() const {
        std::string L;
        for (const TExpected& E : Entries) L += E.Name + "\n";
        return L;
    }
};

TBytes Text(const std::string& Seed, size_t Size) {
    TBytes B;
    for (int I = 0; B.size() < Size; ++I) {
        const std::string L = Seed + " line " + std::to_string(I) + "\n";
        B.insert(B.end(), L.begin(), L.end());
    }
    B.resize(Size);
    return B;
}

// More than 4 GiB before the last entries: stored zero entries that are
// holes on disk; one local header at exactly 0xFFFFFFFF.
void BuildBig(TBuilt& B) {
    B.Archive = B.Dir + "/big.zip";
    THoleWriter Out(B.Archive);
    TZipFile Zip;
    Zip.Open(&Out, zmWrite);
    auto AddBytes = [&](const std::string& Name, const TBytes& Data, TZipCompression Method) {
        Zip.Add(Data, Name, Method);
        B.Entries.push_back({Name, Data.size(), Crc(Data), Data});
    };
    auto AddZeros = [&](const std::string& Name, uint64_t Size) {
        TZeroStream Zeros(static_cast<int64_t>(Size));
        Zip.Add(Zeros, Name, zcStored);
        B.Entries.push_back({Name, Size, ZerosCrc(Size), {}});
    };
    AddBytes("first.txt", Text("first", 5000), zcDeflate);
    const std::string Fill = "zeros-to-ffffffff.bin";  // ends where the next local header is at 0xFFFFFFFF
    AddZeros(Fill, 0xFFFFFFFFull - static_cast<uint64_t>(Zip.EndFileData()) - 30 - Fill.size());
    AddBytes("at-ffffffff.txt", Text("boundary", 3000), zcDeflate);
    AddZeros("zeros-1g.bin", uint64_t(1) << 30);
    TBytes Random(200000);
    uint32_t X = 7;
    for (uint8_t& R : Random) R = static_cast<uint8_t>((X = X * 1664525 + 1013904223) >> 24);
    AddBytes("late.bin", Random, zcStored);
    AddBytes("sp\xC3\xA4te.txt", Text("late", 70000), zcDeflate);  // "späte.txt"
    Zip.SetComment("written beyond 4 GiB");
    Zip.Close();
    Out.Finish();
}

void BuildMany(TBuilt& B) {
    B.Archive = B.Dir + "/many.zip";
    TZipFile Zip;
    Zip.Open(B.Archive, zmWrite);
    for (int I = 0; I < 70000; ++I) {
        char Name[48];
        std::snprintf(Name, sizeof Name, "d%d/entry%d.txt", I / 1000, I);
        const TBytes Data = Text("entry " + std::to_string(I), static_cast<size_t>(10 + I % 90));
        Zip.Add(Data, Name, I % 2 ? zcDeflate : zcStored);
        B.Entries.push_back({Name, Data.size(), Crc(Data), Data});
    }
    Zip.Close();
}

// Each archive is built once per test process.
const TBuilt& Archive(bool Big) {
    static std::unique_ptr<TBuilt> Built[2];
    std::unique_ptr<TBuilt>& B = Built[Big];
    if (!B) {
        B = std::make_unique<TBuilt>();
        B->Dir = MakeTempDir(Big ? "writer-big" : "writer-many");
        Big ? BuildBig(*B) : BuildMany(*B);
    }
    return *B;
}

void CheckPython(const TBuilt& B) {
    const std::string Script = B.Dir + "/check.py";
    {
        platform::TFileStream F(Script, platform::TFileMode::fmCreateExclusive);
        F.WriteBuffer(PythonCheck, static_cast<int64_t>(std::strlen(PythonCheck)));
        F.Flush();
    }
    const TProcessResult R = RunProcess({"python3", Script, B.Archive});
    ASSERT_EQ(R.ExitCode, 0) << R.Err.substr(0, 2000);
    std::string Expected;
    for (const TExpected& E : B.Entries)
        Expected += E.Name + "\t" + std::to_string(E.Size) + "\t" + std::to_string(E.Crc) + "\n";
    EXPECT_EQ(R.Out, Expected);
}

void CheckUnzip(const TBuilt& B) {
    // Exit code 1 is a warning: unzip 6.0 decodes the local name of a UTF-8
    // entry of host 0 as code page 437 and then finds the two names differ,
    // though their bytes are the same. Every entry must test OK.
    const TProcessResult T = RunProcess({"unzip", "-t", B.Archive});
    size_t Ok = 0;
    for (const std::string& L : Lines(T.Out)) Ok += L.size() > 4 && L.compare(L.size() - 4, 4, "  OK") == 0;
    EXPECT_EQ(Ok, B.Entries.size()) << T.Out.substr(0, 2000);
    EXPECT_TRUE(T.ExitCode == 0 || (T.ExitCode == 1 && T.Out.find("mismatching \"local\" filename") != std::string::npos))
        << T.Out.substr(0, 2000) << T.Err.substr(0, 2000);
    // Data only, for the same reason.
    ExpectAllEqual("unzip", Concatenated("unzip -p " + Quote(B.Archive), B.Entries), B.Entries);
}

void CheckSevenZip(const TBuilt& B) {
    const TProcessResult T = RunProcess({"env", "LC_ALL=C.UTF-8", "7zz", "t", B.Archive});
    EXPECT_EQ(T.ExitCode, 0) << T.Out.substr(0, 2000);
    EXPECT_NE(T.Out.find("Everything is Ok"), std::string::npos);
    std::string Listing;
    for (const std::string& L : Lines(RunProcess({"env", "LC_ALL=C.UTF-8", "7zz", "l", "-slt", "-ba", B.Archive}).Out))
        if (L.rfind("Path = ", 0) == 0) Listing += L.substr(7) + "\n";
    EXPECT_EQ(Listing, B.Listing());
    ExpectAllEqual("7zz", Concatenated("LC_ALL=C.UTF-8 7zz x -so " + Quote(B.Archive) + " 2>/dev/null", B.Entries),
                   B.Entries);
}

void CheckBsdtar(const TBuilt& B) {
    const TProcessResult L = RunProcess({"env", "LC_ALL=C.UTF-8", "bsdtar", "-tf", B.Archive});
    EXPECT_EQ(L.ExitCode, 0) << L.Err;
    EXPECT_EQ(L.Out, B.Listing());
    ExpectAllEqual("bsdtar", Concatenated("LC_ALL=C.UTF-8 bsdtar -xOf " + Quote(B.Archive), B.Entries), B.Entries);
}

#define PEER_TEST(Suite, Big, Name, Program, Check) \
    TEST(Suite, Name) {                              \
        if (!HaveProgram(Program)) GTEST_SKIP() << Program " missing"; \
        Check(Archive(Big));                         \
    }

}  // namespace

TEST(WriterInteropBeyond4GiB, LibraryLayoutAndSparseness) {
    const TBuilt& B = Archive(true);
    struct stat St {};
    ASSERT_EQ(::stat(B.Archive.c_str(), &St), 0);
    EXPECT_GT(St.st_size, int64_t(5) << 30);
    EXPECT_LT(St.st_blocks * 512, 16 << 20) << "the zero entries should be holes";
    // From at-ffffffff.txt on the entries need ZIP64 positions; so does the directory.
    platform::TFileStream F(B.Archive, platform::TFileMode::fmOpenReadShareDenyWrite);
    TZipFile Back;
    Back.Open(&F, zmRead);
    ASSERT_EQ(Back.GetFileCount(), static_cast<int>(B.Entries.size()));
    EXPECT_EQ(Back.GetFileInfo(2).LocalHeaderOffset, 0xFFFFFFFFull);
    EXPECT_GT(Back.EndFileData(), int64_t(5) << 30);
    EXPECT_EQ(Back.GetComment(), "written beyond 4 GiB");
}

PEER_TEST(WriterInteropBeyond4GiB, true, PythonZipfile, "python3", CheckPython)
PEER_TEST(WriterInteropBeyond4GiB, true, Unzip, "unzip", CheckUnzip)
PEER_TEST(WriterInteropBeyond4GiB, true, SevenZip, "7zz", CheckSevenZip)
PEER_TEST(WriterInteropBeyond4GiB, true, Bsdtar, "bsdtar", CheckBsdtar)

PEER_TEST(WriterInteropManyEntries, false, PythonZipfile, "python3", CheckPython)
PEER_TEST(WriterInteropManyEntries, false, Unzip, "unzip", CheckUnzip)
PEER_TEST(WriterInteropManyEntries, false, SevenZip, "7zz", CheckSevenZip)
PEER_TEST(WriterInteropManyEntries, false, Bsdtar, "bsdtar", CheckBsdtar)
