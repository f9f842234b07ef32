// A Python zipfile archive of more than 4 GiB with an entry over 2 GiB: its
// ZIP64 records and extra blocks (sizes first, then the offset) are read
// correctly. The file is sparse: the zero entries are holes on disk.
#include <gtest/gtest.h>

#include <cstdio>

#include "archive/zip_file.h"
#include "tests/fixtures/process.h"

using namespace brannic::zip;
using namespace testing_fixtures;

namespace {

// Writes all-zero chunks as holes, so gigabytes of zeros cost no disk.
const char* kSparseWriter = R"(
import sys, zipfile
class Sparse:
    def __init__(self, path): self.f = open(path, 'wb'); self.pos = 0; self.end = 0
    def write(self, b):
        b = bytes(b)
        if b.count(0) == len(b): self.f.seek(self.pos + len(b))
        else: self.f.seek(self.pos); self.f.write(b)
        self.pos += len(b); self.end = max(self.end, self.pos); return len(b)
    def seek(self, p, w=0):
        self.pos = p if w == 0 else (self.pos + p if w == 1 else self.end + p); return self.pos
    def tell(self): return self.pos
    def flush(self): self.f.flush()
    def seekable(self): return True
    def close(self): self.f.truncate(self.end); self.f.close()
out = Sparse(sys.argv[1])
zero = bytes(1 << 20)
with zipfile.ZipFile(out, 'w', zipfile.ZIP_STORED) as z:
    z.writestr('head.txt', 'head')
    for name, mib in [a.split(':') for a in sys.argv[2:]]:
        with z.open(name, 'w', force_zip64=True) as w:
            for _ in range(int(mib)): w.write(zero)
    z.writestr('tail.txt', 'tail' * 10)
out.close()
)";

// Checks every entry's CRC-32 and prints name and size per entry.
const char* kPythonTest = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad: sys.exit('bad entry ' + bad)
    for i in z.infolist(): print('%s %d %d' % (i.filename, i.file_size, i.compress_type))
)";

}  // namespace

TEST(LargeInterop, PythonZip64ArchiveOverFourGiB) {
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
    const std::string Dir = MakeTempDir("py64");
    const std::string Path = Dir + "/py64.zip";
    const auto R = RunProcess({"python3", "-c", kSparseWriter, Path, "big2500.bin:2500", "big2000.bin:2000"});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;

    TZipFile Zip;
    Zip.Open(Path, zmRead);
    ASSERT_EQ(Zip.GetFileCount(), 4);
    const std::vector<std::string> Expected = {"head.txt", "big2500.bin", "big2000.bin", "tail.txt"};
    for (int I = 0; I < 4; ++I) EXPECT_EQ(Zip.GetFileName(I), Expected[I]);
    EXPECT_EQ(Zip.GetFileInfo(1).UncompressedSize, 2500u << 20);
    EXPECT_EQ(Zip.GetFileInfo(2).UncompressedSize, 2000u << 20);
    EXPECT_EQ(Zip.GetFileInfo(2).CompressedSize, 2000u << 20);
    EXPECT_GT(Zip.GetFileInfo(3).LocalHeaderOffset, 0xFFFFFFFFull);
    EXPECT_EQ(Zip.GetFileInfo(3).UncompressedSize, 40u);
    EXPECT_GT(Zip.EndFileData(), int64_t(0xFFFFFFFF));
    RunProcess({"rm", "-rf", Dir});
}

// An entry of 4.5 GiB in a ZIP64 archive is tested, and repaired both ways:
// deflated anew (its uncompressed size needs ZIP64) and kept as it is (both
// sizes and the next entry's position need ZIP64). The outputs are checked
// by Python's zipfile (every CRC) and 7-Zip.
TEST(LargeInterop, EntryOfFourAndAHalfGiBIsTestedAndRepaired) {
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
    const std::string Dir = MakeTempDir("entry64");
    const std::string Path = Dir + "/big.orpf";
    const auto W = RunProcess({"python3", "-c", kSparseWriter, Path, "big4608.bin:4608"});
    ASSERT_EQ(W.ExitCode, 0) << W.Err;

    const auto T = RunProcess({ORPF_BINARY, "test", Path});
    EXPECT_EQ(T.ExitCode, 0) << T.Out << T.Err;
    EXPECT_EQ(T.Out, "3 entries, all intact\n");

    const std::string Big = std::to_string(4608ull << 20);
    for (const bool Keep : {false, true}) {
        SCOPED_TRACE(Keep ? "kept" : "deflated");
        const std::string Output = Dir + "/REPAIR_big.orpf";
        std::remove(Output.c_str());
        std::vector<std::string> Args = {ORPF_BINARY, "repair", "-j", "2"};
        if (Keep) Args.push_back("--keep-compressed");
        Args.push_back(Path);
        const auto R = RunProcess(Args);
        ASSERT_EQ(R.ExitCode, 0) << R.Err;

        TZipFile Zip;
        Zip.Open(Output, zmRead);
        const TZipHeader H = Zip.GetFileInfo(1);
        EXPECT_EQ(H.UncompressedSize64, 4608ull << 20);
        EXPECT_EQ(H.UncompressedSize, 0xFFFFFFFFu);
        if (Keep) {
            EXPECT_EQ(H.CompressedSize64, 4608ull << 20);
            EXPECT_GT(Zip.GetFileInfo(2).LocalHeaderOffset, 0xFFFFFFFFull);
        } else {
            EXPECT_LT(H.CompressedSize64, 64ull << 20);
        }
        Zip.Close();

        const auto Py = RunProcess({"python3", "-c", kPythonTest, Output});
        ASSERT_EQ(Py.ExitCode, 0) << Py.Err;
        const char* Method = Keep ? "0" : "8";  // kept as stored, or all deflated anew
        EXPECT_EQ(Py.Out, std::string("head.txt 4 ") + Method + "\nbig4608.bin " + Big + " " + Method + "\ntail.txt 40 " +
                              Method + "\n");
        if (HaveProgram("7zz")) {
            const auto Seven = RunProcess({"7zz", "t", Output});
            EXPECT_EQ(Seven.ExitCode, 0) << Seven.Out << Seven.Err;
        }
    }
    RunProcess({"rm", "-rf", Dir});
}

// An entry just under 4 GiB of incompressible data grows past 4 GiB when
// deflated anew: the output entry must carry ZIP64 sizes, never a size
// modulo 2^32 (a 1 MiB random block repeated; real bytes on disk).
TEST(LargeInterop, EntryThatGrowsPastFourGiBWhenDeflated) {
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
    const std::string Dir = MakeTempDir("grows");
    const std::string Path = Dir + "/noise.orpf";
    const auto W = RunProcess({"python3", "-c", R"(
import sys, zipfile, random
block = random.Random(7).randbytes(1 << 20)
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    with z.open('noise.bin', 'w', force_zip64=True) as w:
        left = 0xFFFF0000
        while left:
            n = min(left, len(block)); w.write(block[:n]); left -= n
)", Path});
    ASSERT_EQ(W.ExitCode, 0) << W.Err;
    const auto R = RunProcess({ORPF_BINARY, "repair", "-j", "1", Path});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    const std::string Output = Dir + "/REPAIR_noise.orpf";
    {
        TZipFile Zip;
        Zip.Open(Output, zmRead);
        const TZipHeader H = Zip.GetFileInfo(0);
        EXPECT_EQ(H.UncompressedSize64, 0xFFFF0000u);
        EXPECT_GT(H.CompressedSize64, 0xFFFFFFFFull);
        EXPECT_EQ(H.CompressedSize, 0xFFFFFFFFu);
    }
    const auto Py = RunProcess({"python3", "-c", kPythonTest, Output});
    EXPECT_EQ(Py.ExitCode, 0) << Py.Err;
    EXPECT_EQ(Py.Out, "noise.bin " + std::to_string(0xFFFF0000u) + " 8\n");
    RunProcess({"rm", "-rf", Dir});
}
