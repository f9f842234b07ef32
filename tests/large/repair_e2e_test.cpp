// End to end: damaged project files of more than 4 and more than 8 GiB on
// disk (sparse), written as a 32-bit writer does, repaired by `orpf repair`;
// the output is checked by Python's zipfile, 7-Zip, bsdtar and unzip.
#include <gtest/gtest.h>

#include <zlib.h>

#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/process.h"

using namespace brannic::zip;
using namespace testing_fixtures;

namespace {

// Prints "name<TAB>size<TAB>crc" per entry, in directory order; with a
// second argument it first checks every entry's CRC-32 (testzip).
const char* kPythonCheck = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    if len(sys.argv) > 2:
        bad = z.testzip()
        if bad: sys.exit('bad entry ' + bad)
    for i in z.infolist(): print('%s\t%d\t%08x' % (i.filename, i.file_size, i.CRC))
)";

struct TBuilt {
    std::string Path;
    std::vector<TBuiltEntry> Entries;
};

TBuilt BuildDamaged(const std::string& Dir, uint64_t Size) {
    TBuilt Out;
    Out.Path = Dir + "/project.orpf";
    platform::TFileStream F(Out.Path, platform::TFileMode::fmCreateExclusive);
    TDamagedArchiveBuilder B(F);
    auto Entry = [](const std::string& Name, const std::string& Data, bool Deflate, bool Descriptor, bool Utf8) {
        TEntrySpec E;
        E.Name = Bytes(Name);
        E.Data = Bytes(Data);
        E.Deflate = Deflate;
        E.DataDescriptor = Descriptor;
        E.Utf8Flag = Utf8;
        return E;
    };
    B.Add(Entry("project.xml", std::string(20000, 'p'), true, false, false));
    B.Add(Entry("assets/", "", false, false, false));
    TEntrySpec Cp437 = Entry("", "umlaut", false, false, false);
    Cp437.Name = Bytes("assets/");
    Cp437.Name.insert(Cp437.Name.end(), {0x84, 0x94, 0x81, '.', 't', 'x', 't'});  // äöü in code page 437
    B.Add(Cp437);
    B.PadTo(Size / 2, "media/a");
    B.Add(Entry("media/descriptor.bin", std::string(70000, 'd'), true, true, true));
    B.PadTo(Size, "media/b");
    B.Add(Entry("late/r\xC3\xA9sum\xC3\xA9.txt", "after the wrap", false, true, true));
    B.Add(Entry("late/", "", false, false, true));
    B.Finish();
    Out.Entries = B.Entries();
    return Out;
}

std::string ExpectedListing(const std::vector<TBuiltEntry>& Entries) {
    std::string S;
    for (const auto& E : Entries) {
        std::string Name;
        const bool Cp437 = !E.Spec.Utf8Flag && E.Spec.Name.back() == 't' && E.Spec.Name[7] == 0x84;
        Name = Cp437 ? "assets/\xC3\xA4\xC3\xB6\xC3\xBC.txt" : std::string(E.Spec.Name.begin(), E.Spec.Name.end());
        char Line[512];
        std::snprintf(Line, sizeof Line, "%s\t%llu\t%08x\n", Name.c_str(),
                      static_cast<unsigned long long>(E.UncompressedSize), E.Crc);
        S += Line;
    }
    return S;
}

std::string Sha256(const std::string& Path) { return RunProcess({"sha256sum", Path}).Out.substr(0, 64); }

// Names, order, sizes and CRCs from Python and bsdtar; every entry's bytes
// against its CRC by 7-Zip, and, unless Fast, by unzip and Python too (the
// slow peers, on gigabytes of padding).
void CheckWithPeers(const std::string& Output, const std::vector<TBuiltEntry>& Entries, bool Fast) {
    std::vector<std::string> PyArgs = {"python3", "-c", kPythonCheck, Output};
    if (!Fast) PyArgs.push_back("test");
    const auto Py = RunProcess(PyArgs);
    ASSERT_EQ(Py.ExitCode, 0) << Py.Err;
    EXPECT_EQ(Py.Out, ExpectedListing(Entries));
    if (HaveProgram("7zz")) {
        const auto Seven = RunProcess({"7zz", "t", Output});
        EXPECT_EQ(Seven.ExitCode, 0) << Seven.Out << Seven.Err;
        EXPECT_NE(Seven.Out.find("Everything is Ok"), std::string::npos);
    }
    if (HaveProgram("bsdtar")) {
        const auto Tar = RunProcess({"bsdtar", "-tf", Output});
        ASSERT_EQ(Tar.ExitCode, 0) << Tar.Err;
        std::string FromPython;
        for (size_t At = 0; At < Py.Out.size();) {
            const size_t Tab = Py.Out.find('\t', At), Eol = Py.Out.find('\n', At);
            FromPython += Py.Out.substr(At, Tab - At) + "\n";
            At = Eol + 1;
        }
        EXPECT_EQ(Tar.Out, FromPython);
    }
    if (!Fast && HaveProgram("unzip")) {
        const auto Unzip = RunProcess({"unzip", "-tq", Output});
        EXPECT_EQ(Unzip.ExitCode, 0) << Unzip.Out << Unzip.Err;
    }
}

}  // namespace

// The default repair: every entry deflated anew. The output is small (the
// padding is zeros), so its positions need no ZIP64.
TEST(LargeRepair, RepairsWrappedArchivesOfFiveAndNineGiB) {
    for (const uint64_t Size : {4608ull << 20, 8704ull << 20}) {
        SCOPED_TRACE(Size);
        const bool Fast = Size > (5ull << 30);
        const std::string Dir = MakeTempDir("e2e");
        const TBuilt In = BuildDamaged(Dir, Size);
        const std::string Before = Sha256(In.Path);
        const auto R = RunProcess({ORPF_BINARY, "repair", In.Path});
        ASSERT_EQ(R.ExitCode, 0) << R.Err;
        EXPECT_EQ(R.Out, Dir + "/REPAIR_project.orpf\n");
        EXPECT_EQ(Sha256(In.Path), Before);
        CheckWithPeers(Dir + "/REPAIR_project.orpf", In.Entries, Fast);
        RunProcess({"rm", "-rf", Dir});
    }
}

// With the compressed bytes kept the output is as large as the input: its
// late entries and its directory lie past 4 GiB and carry ZIP64 records.
TEST(LargeRepair, KeepCompressedOutputCarriesZip64) {
    const std::string Dir = MakeTempDir("e2e-keep");
    const TBuilt In = BuildDamaged(Dir, 4608ull << 20);
    const auto R = RunProcess({ORPF_BINARY, "repair", "--keep-compressed", In.Path});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    const std::string Output = Dir + "/REPAIR_project.orpf";
    TZipFile Zip;
    Zip.Open(Output, zmRead);
    const int Last = Zip.GetFileCount() - 1;
    const TZipHeader H = Zip.GetFileInfo(Last);
    EXPECT_GT(H.LocalHeaderOffset, 0xFFFFFFFFull);
    EXPECT_EQ(H.ExtraFieldLength, 12);  // the id-1 block with the 64-bit position
    EXPECT_GT(Zip.EndFileData(), int64_t(0xFFFFFFFF));
    Zip.Close();
    {
        // The end record defers the directory's position to the ZIP64 records.
        platform::TFileStream F(Output, platform::TFileMode::fmOpenReadShareDenyWrite);
        uint8_t Tail[22 + 20];
        F.Seek(-42, platform::TSeekOrigin::soEnd);
        F.ReadBuffer(Tail, sizeof Tail);
        EXPECT_EQ(Tail[0], 0x50);
        EXPECT_EQ(Tail[3], 0x07);  // locator
        EXPECT_EQ(Tail[20 + 16] & Tail[20 + 17] & Tail[20 + 18] & Tail[20 + 19], 0xFF);
    }
    CheckWithPeers(Output, In.Entries, true);
    RunProcess({"rm", "-rf", Dir});
}
