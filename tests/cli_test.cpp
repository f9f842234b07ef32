// The orpf command line: listing, exit codes, error lines.
#include <gtest/gtest.h>

#include "platform/file_stream.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/process.h"

using namespace testing_fixtures;

namespace {

// A damaged archive of 4.5 GiB on disk (sparse: a few KB really written).
std::string DamagedOnDisk(const std::string& Dir, int Extra = 0) {
    const std::string Path = Dir + "/damaged.orpf";
    platform::TFileStream F(Path, platform::TFileMode::fmCreateExclusive);
    TDamagedArchiveBuilder B(F);
    TEntrySpec First;
    First.Name = Bytes("first.txt");
    First.Data = Bytes("one");
    B.Add(First);
    B.PadTo(4608ull << 20);
    for (int I = 0; I < Extra + 1; ++I) {
        TEntrySpec E;
        E.Name = Bytes("late/" + std::to_string(I) + ".txt");
        E.Data = Bytes("late");
        E.Deflate = true;
        B.Add(E);
    }
    B.Finish();
    return Path;
}

}  // namespace

TEST(Cli, ListDamagedArchiveInDirectoryOrder) {
    const std::string Dir = MakeTempDir("cli-list");
    const std::string Path = DamagedOnDisk(Dir);
    const auto R = RunProcess({ORPF_BINARY, "list", Path});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(R.Out, "first.txt\npad0.bin\npad1.bin\nlate/0.txt\n");

    const auto L = RunProcess({ORPF_BINARY, "list", "--long", Path});
    ASSERT_EQ(L.ExitCode, 0) << L.Err;
    EXPECT_NE(L.Out.find("Deflated"), std::string::npos);
    EXPECT_NE(L.Out.find("2025-04-15 13:33:02"), std::string::npos);
    // The last entry's true local header position lies past 4 GiB.
    EXPECT_NE(L.Out.find("  4831838208  late/0.txt\n"), std::string::npos) << L.Out;
}

TEST(Cli, ExitCodesAndErrorLines) {
    const auto Missing = RunProcess({ORPF_BINARY, "list", "/nonexistent/p.orpf"});
    EXPECT_EQ(Missing.ExitCode, 1);
    EXPECT_EQ(Missing.Err, "orpf: Cannot open file \"/nonexistent/p.orpf\". No such file or directory\n");
    EXPECT_EQ(RunProcess({ORPF_BINARY, "list"}).ExitCode, 2);
    EXPECT_EQ(RunProcess({ORPF_BINARY, "frobnicate"}).ExitCode, 2);
    const auto Help = RunProcess({ORPF_BINARY, "--help"});
    EXPECT_EQ(Help.ExitCode, 0);
    EXPECT_NE(Help.Out.find("repair"), std::string::npos);
    EXPECT_EQ(RunProcess({ORPF_BINARY, "--version"}).ExitCode, 0);

    const std::string Dir = MakeTempDir("cli-garbage");
    {
        platform::TFileStream F(Dir + "/junk.orpf", platform::TFileMode::fmCreateExclusive);
        F.WriteBuffer("not a zip archive at all", 24);
    }
    const auto Junk = RunProcess({ORPF_BINARY, "list", Dir + "/junk.orpf"});
    EXPECT_EQ(Junk.ExitCode, 1);
    EXPECT_EQ(Junk.Err, "orpf: Error reading zip file (" + Dir + "/junk.orpf)\n");
}
