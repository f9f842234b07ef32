// A Python zipfile archive of more than 4 GiB with an entry over 2 GiB: its
// ZIP64 records and extra blocks (sizes first, then the offset) are read
// correctly. The file is sparse: the zero entries are holes on disk.
#include <gtest/gtest.h>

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
    for name, mib in (('big2500.bin', 2500), ('big2000.bin', 2000)):
        with z.open(name, 'w', force_zip64=True) as w:
            for _ in range(mib): w.write(zero)
    z.writestr('tail.txt', 'tail' * 10)
out.close()
)";

}  // namespace

TEST(LargeInterop, PythonZip64ArchiveOverFourGiB) {
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
    const std::string Dir = MakeTempDir("py64");
    const std::string Path = Dir + "/py64.zip";
    const auto R = RunProcess({"python3", "-c", kSparseWriter, Path});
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
