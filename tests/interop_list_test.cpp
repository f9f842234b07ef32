// Archives written by Info-ZIP zip and Python's zipfile list correctly.
#include <gtest/gtest.h>

#include <fstream>

#include "archive/zip_file.h"
#include "tests/fixtures/process.h"

using namespace brannic::zip;
using namespace testing_fixtures;

namespace {

std::vector<std::string> Names(const std::string& Path) {
    TZipFile Zip;
    Zip.Open(Path, zmRead);
    std::vector<std::string> Out;
    for (int I = 0; I < Zip.GetFileCount(); ++I) Out.push_back(Zip.GetFileName(I));
    return Out;
}

}  // namespace

TEST(InteropList, PythonZipfileNamesAndComment) {
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
    const std::string Dir = MakeTempDir("pylist");
    const std::string Zip = Dir + "/py.zip";
    // zipfile sets bit 11 only on non-ASCII names: one archive mixes both.
    const auto R = RunProcess({"python3", "-c", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('plain.txt', 'a' * 100)
    z.writestr('r\u00e9sum\u00e9/\u65e5\u672c.txt', 'b')
    z.writestr('empty/', '')
    z.comment = b'python comment'
)", Zip});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(Names(Zip), (std::vector<std::string>{"plain.txt", "r\xC3\xA9sum\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt", "empty/"}));
    TZipFile Z;
    Z.Open(Zip, zmRead);
    EXPECT_EQ(Z.GetComment(), "python comment");
    EXPECT_EQ(Z.GetFileInfo(0).UncompressedSize, 100u);
}

TEST(InteropList, InfoZipTree) {
    if (!HaveProgram("zip")) GTEST_SKIP() << "zip missing";
    const std::string Dir = MakeTempDir("infozip");
    RunProcess({"mkdir", "-p", Dir + "/src/sub"});
    std::ofstream(Dir + "/src/a.txt") << "alpha";
    std::ofstream(Dir + "/src/sub/b.txt") << std::string(5000, 'b');
    const auto R = RunProcess({"sh", "-c", "cd \"$0\"/src && zip -q -r ../t.zip a.txt sub", Dir});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(Names(Dir + "/t.zip"), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"}));
}
