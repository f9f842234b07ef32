/*
 * Runs the orpf binary through the shell on small folder trees and judges it by exit code, output
 * and the files it leaves. Each test builds its tree in a temporary folder that goes away when the
 * test ends. Archives are checked twice: by unzip and diff, and by reading their headers with
 * TZipFile.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tests/fixtures/zip_probe.h"

using namespace brannic::zip;
using namespace testing_fixtures;

namespace {

struct TTempDir {
    std::string Path;
    TTempDir() {
        Path = platform::TempDirectory() + "/cli_create_XXXXXX";
        // mkdtemp writes the final name over the six X's in Path itself, so Path is the real
        // folder from here on.
        if (!::mkdtemp(Path.data())) throw std::runtime_error("mkdtemp");
    }
    ~TTempDir() { RunCommand("rm -rf " + ShellQuote(Path)); }
    void Write(const std::string& Rel, const std::string& Text) const {
        const std::string Full = Path + "/" + Rel;
        platform::ForceDirectories(platform::ExtractFilePath(Full));
        platform::TFileStream F(Full, platform::TFileMode::fmCreateExclusive);
        F.WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
        F.Flush();
    }
};

// Args goes to the shell as it is, so callers quote each path themselves.
std::string Orpf(const std::string& Args) { return ShellQuote(ORPF_BINARY) + " " + Args; }

}  // namespace

// A folder archived by orpf create extracts with unzip to the same tree.
TEST(CliCreate, FolderExtractsToTheSameTree) {
    if (!HaveTool("unzip")) GTEST_SKIP() << "unzip missing";
    TTempDir Tmp;
    std::string Big;
    // The letters shift by 0, 1 or 2, changing every 9973 bytes: byte 9973 is 'b' + 1 = 'c'.
    for (int I = 0; I < 200000; ++I) Big += static_cast<char>("abcdefgh\n"[I % 9] + (I / 9973) % 3);
    Tmp.Write("tree/readme.txt", "hello\n");
    Tmp.Write("tree/empty.dat", "");
    Tmp.Write("tree/docs/big.txt", Big);
    // The explicit length 4 keeps the bytes after the leading NUL, where a plain C string would
    // end.
    Tmp.Write("tree/docs/deep/er/bin.dat", std::string("\0\xFF\x01\x80", 4));
    for (const std::string Flag : {"", " --stored"}) {
        SCOPED_TRACE(Flag);
        const std::string Archive = Tmp.Path + "/out" + (Flag.empty() ? "1" : "2") + ".zip";
        const std::string Dest = Tmp.Path + "/x" + (Flag.empty() ? "1" : "2");
        const TCommandResult C = RunCommand(Orpf("create " + ShellQuote(Archive) + " " + ShellQuote(Tmp.Path + "/tree") + Flag));
        ASSERT_EQ(C.ExitCode, 0) << C.Output;
        const TCommandResult U = RunCommand("unzip -q " + ShellQuote(Archive) + " -d " + ShellQuote(Dest));
        ASSERT_EQ(U.ExitCode, 0) << U.Output;
        // Comparing with Dest itself requires entry names relative to the folder, without a
        // leading "tree/".
        const TCommandResult D = RunCommand("diff -r " + ShellQuote(Tmp.Path + "/tree") + " " + ShellQuote(Dest));
        EXPECT_EQ(D.ExitCode, 0) << D.Output;
        TZipFile Zip;
        Zip.Open(Archive, zmRead);
        // Four files, so folders must get no entries of their own.
        EXPECT_EQ(Zip.GetFileCount(), 4);
        for (const TZipHeader& H : Zip.GetFileInfos()) EXPECT_EQ(H.CompressionMethod, Flag.empty() ? zcDeflate : zcStored);
    }
}

TEST(CliCreate, MissingFolderLeavesNoArchive) {
    TTempDir Tmp;
    const std::string Archive = Tmp.Path + "/never.zip";
    const TCommandResult C = RunCommand(Orpf("create " + ShellQuote(Archive) + " " + ShellQuote(Tmp.Path + "/nowhere")));
    EXPECT_EQ(C.ExitCode, 1);
    EXPECT_NE(C.Output.find("The specified path was not found"), std::string::npos) << C.Output;
    EXPECT_FALSE(platform::FileExists(Archive));
}
