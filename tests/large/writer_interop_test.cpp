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
#include <sstream>

#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tests/fixtures/zip_probe.h"

using namespace brannic::zip;
using namespace testing_fixtures;

namespace {

// Writes through to a file but makes all-zero writes holes, so that many
// GiB of zero entries take no disk space.
class THoleWriter : public platform::TStream {
public:
    explicit THoleWriter(const std::string& Name) : FFile(Name, platform::TFileMode::fmCreateExclusive) {}
    // FSize can be ahead of the real file, because skipped zero writes never reach it. The count
    // returned follows FSize, and the bytes the file lacks are filled in as zeros. At or past
    // FSize the clamp gives 0.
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
        // An empty write counts as all zeros. A block with even one other byte is written whole.
        if (!std::all_of(B, B + Count, [](uint8_t X) { return X == 0; })) {
            // Seek and skipped writes move only FPos, so the real file has to be positioned before
            // each write. A gap this jumps over becomes the hole.
            FFile.Seek(FPos, platform::TSeekOrigin::soBeginning);
            FFile.WriteBuffer(Buffer, Count);
        }
        FPos += Count;
        // A write after seeking back, as when a header is patched, must not shrink the size.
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
    // If the last writes were zeros, the file on disk still ends too early; this gives it its full
    // length. Call it after the last write and before anything else opens the file.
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

// What a tool really delivered for one entry. The zero CRC is zlib's start value, so blocks can be
// added to it one by one.
struct TDigest {
    uint64_t Size = 0;
    uint32_t Crc = 0;
    TBytes Small;
};

uint32_t Crc(const TBytes& B) { return static_cast<uint32_t>(crc32(0, B.data(), static_cast<uInt>(B.size()))); }

// Feeds one shared 1 MiB block repeatedly, so a size of 2.5 MiB takes three rounds (1, 1 and 0.5)
// and no large buffer is needed.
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
    // There is one digest per expected entry from the start, so entries the tool never reaches
    // stay at size 0 and fail the comparison. If the command cannot be started, the empty result
    // fails on the number of digests.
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
        // A block can hold many entries or just part of one. With a first entry of 5000 bytes and
        // a full block of 1048576, the first round takes 5000 and the next offers the other
        // 1043576 to the following entry. The inner loop also steps over entries of size 0, which
        // get no bytes.
        while (At < N) {
            while (Index < Entries.size() && Used == Entries[Index].Size) ++Index, Used = 0;
            if (Index >= Entries.size()) break;  // more than expected: Total tells
            const size_t Take = static_cast<size_t>(std::min<uint64_t>(N - At, Entries[Index].Size - Used));
            TDigest& D = Out[Index];
            D.Crc = static_cast<uint32_t>(crc32(D.Crc, Buf.data() + At, static_cast<uInt>(Take)));
            // Bytes are kept only where there are some to compare, so gigabytes of zeros are
            // checked by size and CRC without filling memory.
            if (!Entries[Index].Small.empty()) D.Small.insert(D.Small.end(), Buf.data() + At, Buf.data() + At + Take);
            D.Size += Take;
            Used += Take;
            At += Take;
        }
    }
    ::pclose(P);
    return {Out, Total};
}

// The output was cut by expected sizes, so one entry that comes out short or long shifts all bytes
// after it. Look at the first name reported; later ones may only be consequences.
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

// Every peer present reads the archive and gets every entry's bytes.
void CheckWithPeers(const std::string& Archive, const std::vector<TExpected>& Entries) {
    const std::string Q = ShellQuote(Archive);
    std::string ExpectedListing;
    // The listings are compared as whole strings, so the tools must give the names in the order in
    // which the entries were added.
    for (const TExpected& E : Entries) ExpectedListing += E.Name + "\n";
    if (HaveTool("python3")) {
        const std::string Script = Archive + ".py";
        {
            // The inner scope closes the script before Python opens it.
            platform::TFileStream F(Script, platform::TFileMode::fmCreateExclusive);
            F.WriteBuffer(PythonCheck, static_cast<int64_t>(std::strlen(PythonCheck)));
            F.Flush();
        }
        const TCommandResult R = RunCommand("python3 " + ShellQuote(Script) + " " + Q);
        // Deleted before the assertion, which leaves the function when it fails.
        platform::DeleteFile(Script);
        ASSERT_EQ(R.ExitCode, 0) << R.Output.substr(0, 2000);
        std::string Expected;
        for (const TExpected& E : Entries)
            Expected += E.Name + "\t" + std::to_string(E.Size) + "\t" + std::to_string(E.Crc) + "\n";
        EXPECT_EQ(R.Output, Expected);
    } else {
        // Python is required, while the other tools are used only where they are installed.
        ADD_FAILURE() << "python3 missing";
    }

    if (HaveTool("unzip")) {
        // Exit code 1 is a warning: unzip 6.0 decodes the local name of a
        // UTF-8 entry of host 0 as code page 437 and then finds the two names
        // differ, though their bytes are the same. Every entry must test OK.
        const TCommandResult T = RunCommand("unzip -t " + Q);
        size_t Ok = 0;
        // The length test keeps size() - 4 from wrapping around on short lines. Each match adds 1.
        for (const std::string& L : Lines(T.Output)) Ok += L.size() > 4 && L.compare(L.size() - 4, 4, "  OK") == 0;
        EXPECT_EQ(Ok, Entries.size()) << T.Output.substr(0, 2000);
        EXPECT_TRUE(T.ExitCode == 0 || (T.ExitCode == 1 && T.Output.find("mismatching \"local\" filename") != std::string::npos))
            << T.Output.substr(0, 2000);
        // Data only: unzip 6.0 decodes names of host-0 entries as code page 437.
        ExpectAllEqual("unzip", Concatenated("unzip -p " + Q, Entries), Entries);
    }
    if (HaveTool("7zz")) {
        const TCommandResult T = RunCommand("LC_ALL=C.UTF-8 7zz t " + Q);
        EXPECT_EQ(T.ExitCode, 0) << T.Output.substr(0, 2000);
        EXPECT_NE(T.Output.find("Everything is Ok"), std::string::npos);
        // With -slt each property has its own line. The prefix "Path = " is 7 characters long,
        // hence substr(7).
        std::string Listing;
        for (const std::string& L : Lines(RunCommand("LC_ALL=C.UTF-8 7zz l -slt -ba " + Q).Output))
            if (L.rfind("Path = ", 0) == 0) Listing += L.substr(7) + "\n";
        EXPECT_EQ(Listing, ExpectedListing);
        ExpectAllEqual("7zz", Concatenated("LC_ALL=C.UTF-8 7zz x -so " + Q + " 2>/dev/null", Entries), Entries);
    }
    if (HaveTool("bsdtar")) {
        const TCommandResult L = RunCommand("LC_ALL=C.UTF-8 bsdtar -tf " + Q);
        EXPECT_EQ(L.ExitCode, 0);
        EXPECT_EQ(L.Output, ExpectedListing);
        ExpectAllEqual("bsdtar", Concatenated("LC_ALL=C.UTF-8 bsdtar -xOf " + Q, Entries), Entries);
    }
}

struct TTempDir {
    std::string Path;
    TTempDir() {
        Path = platform::TempDirectory() + "/writer_interop_XXXXXX";
        // mkdtemp replaces the XXXXXX inside Path itself, so Path then holds the real folder name.
        if (!::mkdtemp(Path.data())) throw std::runtime_error("mkdtemp");
    }
    ~TTempDir() { RunCommand("rm -rf " + ShellQuote(Path)); }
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

}  // namespace

TEST(WriterInterop, EntriesBeyond4GiBInASparseFile) {
    TTempDir Tmp;
    const std::string Archive = Tmp.Path + "/big.zip";
    std::vector<TExpected> Entries;
    {
        // Declared before Zip, so it outlives the archive object that writes through it.
        THoleWriter Out(Archive);
        TZipFile Zip;
        Zip.Open(&Out, zmWrite);
        auto AddBytes = [&](const std::string& Name, const TBytes& Data, TZipCompression Method) {
            Zip.Add(Data, Name, Method);
            Entries.push_back({Name, Data.size(), Crc(Data), Data});
        };
        // Stored, not deflated: only then do the zeros reach THoleWriter as zeros and become
        // holes.
        auto AddZeros = [&](const std::string& Name, uint64_t Size) {
            TZeroStream Zeros(static_cast<int64_t>(Size));
            Zip.Add(Zeros, Name, zcStored);
            Entries.push_back({Name, Size, ZerosCrc(Size), {}});
        };
        AddBytes("first.txt", Text("first", 5000), zcDeflate);
        // Ends exactly where the next local header lies at 0xFFFFFFFF.
        const std::string Fill = "zeros-to-ffffffff.bin";
        // The entry's data starts after the 30 fixed bytes of its local header and the 21 of its
        // name. If the data so far ended at 2000, the size would be 4294967295 - 2000 - 51 =
        // 4294965244. Anything more in the header would break the sum, which the next assertion
        // checks.
        AddZeros(Fill, 0xFFFFFFFFull - static_cast<uint64_t>(Zip.EndFileData()) - 30 - Fill.size());
        // 0xFFFFFFFF in a 32-bit offset field means that the value is in the ZIP64 field, so this
        // is the first offset that no longer fits.
        ASSERT_EQ(Zip.EndFileData(), 0xFFFFFFFFll);
        AddBytes("at-ffffffff.txt", Text("boundary", 3000), zcDeflate);
        AddZeros("zeros-1g.bin", uint64_t(1) << 30);
        TBytes Random(200000);
        uint32_t X = 7;
        // The arithmetic wraps at 32 bits and the top byte is used. The first X is 7 * 1664525 +
        // 1013904223 = 1025555898, which gives byte 61. The fixed start value makes each run write
        // the same bytes.
        for (uint8_t& B : Random) B = static_cast<uint8_t>((X = X * 1664525 + 1013904223) >> 24);
        AddBytes("late.bin", Random, zcStored);
        AddBytes("sp\xC3\xA4te.txt", Text("late", 70000), zcDeflate);  // "späte.txt"
        Zip.SetComment("written beyond 4 GiB");
        Zip.Close();
        // Comes after Close, so that the size it sets covers everything the archive wrote.
        Out.Finish();
        EXPECT_GT(Out.GetSize(), int64_t(5) << 30);
    }
    struct stat St {};
    ASSERT_EQ(::stat(Archive.c_str(), &St), 0);
    // st_blocks counts units of 512 bytes. The entries that are not zeros hold 278000 bytes before
    // compression, far below 16 MiB.
    EXPECT_LT(St.st_blocks * 512, 16 << 20) << "the zero entries should be holes";

    // Entries from at-ffffffff.txt on need ZIP64 positions, so does the directory.
    platform::TFileStream F(Archive, platform::TFileMode::fmOpenReadShareDenyWrite);
    TZipFile Back;
    Back.Open(&F, zmRead);
    ASSERT_EQ(Back.GetFileCount(), static_cast<int>(Entries.size()));
    // Index 2 is at-ffffffff.txt, the third entry added.
    EXPECT_EQ(Back.GetFileInfo(2).LocalHeaderOffset, 0xFFFFFFFFull);
    EXPECT_GT(Back.EndFileData(), int64_t(5) << 30);
    Back.Close();

    CheckWithPeers(Archive, Entries);
}

TEST(WriterInterop, MoreThan65535Entries) {
    TTempDir Tmp;
    const std::string Archive = Tmp.Path + "/many.zip";
    std::vector<TExpected> Entries;
    {
        TZipFile Zip;
        Zip.Open(Archive, zmWrite);
        // 65535 is the most a 16-bit entry count can hold, so 70000 entries need the ZIP64 end
        // record.
        for (int I = 0; I < 70000; ++I) {
            char Name[48];
            std::snprintf(Name, sizeof Name, "d%d/entry%d.txt", I / 1000, I);
            // Sizes run from 10 to 99 bytes, so entry boundaries fall at changing places in the
            // tools' output. Entry 69999 has 10 + 69 = 79 bytes.
            const TBytes Data = Text("entry " + std::to_string(I), static_cast<size_t>(10 + I % 90));
            Zip.Add(Data, Name, I % 2 ? zcDeflate : zcStored);
            Entries.push_back({Name, Data.size(), Crc(Data), Data});
        }
        Zip.Close();
    }
    CheckWithPeers(Archive, Entries);
}
