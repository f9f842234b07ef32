#include <gtest/gtest.h>

#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tests/fixtures/process.h"

using namespace brannic::zip;
using namespace testing_fixtures;

namespace {

void WriteFile(const std::string& Full, const std::string& Text) {
    platform::ForceDirectories(platform::ExtractFilePath(Full));
    platform::TFileStream F(Full, platform::TFileMode::fmCreateExclusive);
    F.WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
    F.Flush();
}

}  // namespace

// A folder archived by orpf create extracts with unzip to the same tree.
TEST(CliCreate, FolderExtractsToTheSameTree) {
    if (!HaveProgram("unzip")) GTEST_SKIP() << "unzip missing";
    const std::string Tmp = MakeTempDir("cli-create");
    std::string Big;
    for (int I = 0; I < 200000; ++I) Big += static_cast<char>("abcdefgh\n"[I % 9] + (I / 9973) % 3);
    WriteFile(Tmp + "/tree/readme.txt", "hello\n");
    WriteFile(Tmp + "/tree/empty.dat", "");
    WriteFile(Tmp + "/tree/docs/big.txt", Big);
    WriteFile(Tmp + "/tree/docs/deep/er/bin.dat", std::string("\0\xFF\x01\x80", 4));
    for (const bool Stored : {false, true}) {
        SCOPED_TRACE(Stored);
        const std::string Archive = Tmp + (Stored ? "/stored.zip" : "/deflated.zip");
        const std::string Dest = Tmp + (Stored ? "/x-stored" : "/x-deflated");
        std::vector<std::string> Args = {ORPF_BINARY, "create", Archive, Tmp + "/tree"};
        if (Stored) Args.push_back("--stored");
        const TProcessResult C = RunProcess(Args);
        ASSERT_EQ(C.ExitCode, 0) << C.Err;
        const TProcessResult U = RunProcess({"unzip", "-q", Archive, "-d", Dest});
        ASSERT_EQ(U.ExitCode, 0) << U.Out << U.Err;
        const TProcessResult D = RunProcess({"diff", "-r", Tmp + "/tree", Dest});
        EXPECT_EQ(D.ExitCode, 0) << D.Out;
        TZipFile Zip;
        Zip.Open(Archive, zmRead);
        EXPECT_EQ(Zip.GetFileCount(), 4);
        for (const TZipHeader& H : Zip.GetFileInfos()) EXPECT_EQ(H.CompressionMethod, Stored ? zcStored : zcDeflate);
    }
    RunProcess({"rm", "-rf", Tmp});
}

TEST(CliCreate, MissingFolderLeavesNoArchive) {
    const std::string Tmp = MakeTempDir("cli-create-missing");
    const std::string Archive = Tmp + "/never.zip";
    const TProcessResult C = RunProcess({ORPF_BINARY, "create", Archive, Tmp + "/nowhere"});
    EXPECT_EQ(C.ExitCode, 1);
    EXPECT_NE(C.Err.find("The specified path was not found"), std::string::npos) << C.Err;
    EXPECT_FALSE(platform::FileExists(Archive));
    RunProcess({"rm", "-rf", Tmp});
}

TEST(CliList, LongListingShowsComments) {
    const std::string Tmp = MakeTempDir("cli-list-comments");
    const std::string Archive = Tmp + "/c.zip";
    {
        TZipFile Zip;
        Zip.Open(Archive, zmWrite);
        Zip.Add(platform::TBytes{'a'}, "a.txt", zcStored);
        Zip.Add(platform::TBytes{'b'}, "b.txt", zcStored);
        Zip.SetComment("the archive's comment");
        Zip.SetFileComment(1, "about b");
    }
    const TProcessResult L = RunProcess({ORPF_BINARY, "list", "--long", Archive});
    ASSERT_EQ(L.ExitCode, 0) << L.Err;
    EXPECT_NE(L.Out.find("Comment: the archive's comment\n"), std::string::npos) << L.Out;
    EXPECT_NE(L.Out.find("b.txt  [about b]\n"), std::string::npos) << L.Out;
    EXPECT_EQ(L.Out.find("a.txt  ["), std::string::npos) << L.Out;
    const TProcessResult Short = RunProcess({ORPF_BINARY, "list", Archive});
    EXPECT_EQ(Short.Out, "a.txt\nb.txt\n");
    RunProcess({"rm", "-rf", Tmp});
}
