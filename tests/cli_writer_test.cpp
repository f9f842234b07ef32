#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_support.h"

using namespace brannic::zip;
using namespace testing_fixtures;

namespace {

void WriteFile(const std::string& Full, const std::string& Text) {
    platform::ForceDirectories(platform::ExtractFilePath(Full));
    platform::TFileStream F(Full, platform::TFileMode::fmCreateExclusive);
    F.WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
    F.Flush();
}

std::string ReadFile(const std::string& Full) {
    platform::TFileStream F(Full, platform::TFileMode::fmOpenReadShareDenyWrite);
    std::string S(static_cast<size_t>(F.GetSize()), '\0');
    F.ReadBuffer(S.data(), F.GetSize());
    return S;
}

std::vector<std::string> EntryNames(const std::string& Archive) {
    TZipFile Zip;
    Zip.Open(Archive, zmRead);
    return Zip.GetFileNames();
}

}  // namespace

// A folder archived by orpf create extracts with unzip and orpf extract to
// the same tree, empty folders included.
TEST(CliCreate, FolderExtractsToTheSameTree) {
    if (!HaveProgram("unzip")) GTEST_SKIP() << "unzip missing";
    const std::string Tmp = MakeTempDir("cli-create");
    std::string Big;
    for (int I = 0; I < 200000; ++I) Big += static_cast<char>("abcdefgh\n"[I % 9] + (I / 9973) % 3);
    WriteFile(Tmp + "/tree/readme.txt", "hello\n");
    WriteFile(Tmp + "/tree/empty.dat", "");
    WriteFile(Tmp + "/tree/docs/big.txt", Big);
    WriteFile(Tmp + "/tree/docs/deep/er/bin.dat", std::string("\0\xFF\x01\x80", 4));
    platform::ForceDirectories(Tmp + "/tree/docs/none");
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
        const TProcessResult X = RunProcess({ORPF_BINARY, "extract", Archive, Dest + "-orpf"});
        ASSERT_EQ(X.ExitCode, 0) << X.Err;
        for (const std::string& Extracted : {Dest, Dest + "-orpf"}) {
            const TProcessResult D = RunProcess({"diff", "-r", Tmp + "/tree", Extracted});
            EXPECT_EQ(D.ExitCode, 0) << D.Out << D.Err;
        }
        TZipFile Zip;
        Zip.Open(Archive, zmRead);
        EXPECT_EQ(Zip.GetFileCount(), 5);
        for (const TZipHeader& H : Zip.GetFileInfos())  // folder entries are stored
            EXPECT_EQ(H.CompressionMethod, Stored || H.FileName.back() == '/' ? zcStored : zcDeflate);
    }
    RunProcess({"rm", "-rf", Tmp});
}

// A file name that is no UTF-8 does not make the archive unreadable: Python
// (which decodes flagged names strictly), 7-Zip and unzip open it, and the
// name's bytes come back as code page 437.
TEST(CliCreate, NameThatIsNoUtf8OpensInEveryReader) {
    for (const char* P : {"python3", "7zz", "unzip"})
        if (!HaveProgram(P)) GTEST_SKIP() << P << " missing";
    const std::string Tmp = MakeTempDir("cli-create-bytes");
    WriteFile(Tmp + "/tree/\xFF\xFE", "x");
    WriteFile(Tmp + "/tree/caf\xC3\xA9", "y");
    const std::string Archive = Tmp + "/out.zip";
    const TProcessResult C = RunProcess({ORPF_BINARY, "create", Archive, Tmp + "/tree"});
    ASSERT_EQ(C.ExitCode, 0) << C.Err;
    const TProcessResult P = RunProcess(
        {"python3", "-c",
         "import sys,zipfile\n"
         "for i in sorted(zipfile.ZipFile(sys.argv[1]).infolist(), key=lambda i: i.filename):\n"
         "    print(i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437').hex(), i.flag_bits & 0x800)",
         Archive});
    EXPECT_EQ(P.ExitCode, 0) << P.Err;
    EXPECT_EQ(P.Out, "636166c3a9 2048\nfffe 0\n");
    for (const std::vector<std::string>& Lister : {std::vector<std::string>{"7zz", "l", Archive},
                                                   std::vector<std::string>{"unzip", "-l", Archive}}) {
        const TProcessResult L = RunProcess(Lister);
        EXPECT_EQ(L.ExitCode, 0) << Lister[0] << ": " << L.Out << L.Err;
    }
    RunProcess({"rm", "-rf", Tmp});
}

// A folder that is missing, or is a file, is named as such and leaves no
// archive; so is an archive name longer than the system allows, refused
// before the tree is read.
TEST(CliCreate, MissingFolderLeavesNoArchive) {
    const std::string Tmp = MakeTempDir("cli-create-missing");
    WriteFile(Tmp + "/a-file", "x");
    WriteFile(Tmp + "/tree/a.txt", "alpha");
    const struct {
        const char* Folder;
        std::string Archive;
        const char* Says;
    } Cases[] = {
        {"nowhere", "never.zip", "The specified path was not found ("},
        {"a-file", "never.zip", "is not a folder"},
        {"tree", std::string(256, 'n'), "is longer than 255 bytes"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Folder);
        const std::string Archive = Tmp + "/" + C.Archive;
        const auto Before = FolderNames(Tmp);
        const TProcessResult R = RunProcess({ORPF_BINARY, "create", Archive, Tmp + "/" + C.Folder});
        EXPECT_EQ(R.ExitCode, 1);
        EXPECT_NE(R.Err.find(C.Says), std::string::npos) << R.Err;
        EXPECT_EQ(FolderNames(Tmp), Before);
    }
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

// An existing archive is replaced only with --force, never by an archive
// that would hold it, and never when it is a FIFO or a device.
TEST(CliCreate, ReplacesAnArchiveOnlyWithForce) {
    struct TCase {
        const char* What;
        const char* Archive;  // under the test folder
        bool Fifo;            // the name is a FIFO, not a file
        bool Force;
        int Exit;
        const char* Says;
        bool Replaced;
    } const Cases[] = {
        {"exists", "out.zip", false, false, 1, "use --force", false},
        {"exists, --force", "out.zip", false, true, 0, "", true},
        {"exists inside the folder, --force", "tree/out.zip", false, true, 1, "would hold the old one", false},
#ifndef _WIN32  // a POSIX FIFO
        {"a FIFO, --force", "out.zip", true, true, 1, "out.zip\" is not a regular file", false},
#endif
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        const std::string Tmp = MakeTempDir("cli-create-force");
        WriteFile(Tmp + "/tree/a.txt", "alpha");
        const std::string Archive = Tmp + "/" + C.Archive;
#ifndef _WIN32
        if (C.Fifo)
            ASSERT_EQ(mkfifo(Archive.c_str(), 0600), 0);
        else
#endif
            WriteFile(Archive, "old archive");
        const auto Before = FolderNames(platform::ExtractFilePath(Archive));
        std::vector<std::string> Args = {ORPF_BINARY, "create", Archive, Tmp + "/tree"};
        if (C.Force) Args.push_back("--force");
        const TProcessResult R = RunProcess(Args);
        EXPECT_EQ(R.ExitCode, C.Exit) << R.Err;
        EXPECT_NE(R.Err.find(C.Says), std::string::npos) << R.Err;
        EXPECT_EQ(FolderNames(platform::ExtractFilePath(Archive)), Before);  // nothing left beside it
        if (C.Replaced)
            EXPECT_EQ(EntryNames(Archive), std::vector<std::string>{"a.txt"});
#ifndef _WIN32
        else if (struct stat St {}; C.Fifo)
            EXPECT_TRUE(lstat(Archive.c_str(), &St) == 0 && S_ISFIFO(St.st_mode));
#endif
        else
            EXPECT_EQ(ReadFile(Archive), "old archive");
        RunProcess({"rm", "-rf", Tmp});
    }
}

// What the listing leaves out is named on stderr and fails the command;
// the archive of the rest is still written, and the message says so.
TEST(CliCreate, NamesWhatItLeavesOut) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX links, modes and setpriv; what a listing leaves out on Windows is the platform's Windows tests'";
#else
    struct TCase {
        const char* What;
        std::function<std::string(const std::string& Tree)> Make;  // returns the path reported
        const char* Reason;
        std::vector<std::string> Prefix;  // runs orpf under this (another user), when set
    };
    const std::vector<std::string> Nobody =
        geteuid() == 0 ? std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}
                       : std::vector<std::string>{};
    const std::vector<TCase> Cases = {
        {"a broken link", [](const std::string& T) {
             EXPECT_EQ(symlink("missing.txt", (T + "/broken").c_str()), 0);
             return T + "/broken";
         }, "broken symbolic link", {}},
        {"a link to a folder", [](const std::string& T) {
             EXPECT_EQ(symlink(".", (T + "/here").c_str()), 0);
             return T + "/here";
         }, "symbolic link to a folder", {}},
        {"a name beyond PATH_MAX", [](const std::string& T) {
             return MakeFileBeyondPathMax(T);
         }, "File name too long", {}},
        // Root reads anything: the command then runs as "nobody".
        {"a folder it may not read", [](const std::string& T) {
             WriteFile(T + "/locked/secret.txt", "s");
             EXPECT_EQ(chmod((T + "/locked").c_str(), 0), 0);
             return T + "/locked";
         }, "Permission denied", Nobody},
        {"a file it may not read", [](const std::string& T) {
             WriteFile(T + "/secret.txt", "s");
             EXPECT_EQ(chmod((T + "/secret.txt").c_str(), 0), 0);
             return T + "/secret.txt";
         }, "cannot open the file: Permission denied", Nobody},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        if (!C.Prefix.empty() && !HaveProgram(C.Prefix[0])) {
            ADD_FAILURE() << C.Prefix[0] << " is missing: cannot run as another user";
            continue;
        }
        const std::string Tmp = MakeTempDir("cli-create-skip");
        ASSERT_EQ(chmod(Tmp.c_str(), 0777), 0);  // writable for the other user
        WriteFile(Tmp + "/tree/a.txt", "alpha");
        const std::string Skipped = C.Make(Tmp + "/tree");
        const std::string Archive = Tmp + "/out.zip";
        std::vector<std::string> Args = C.Prefix;
        for (const std::string& A : {std::string(ORPF_BINARY), std::string("create"), Archive, Tmp + "/tree"})
            Args.push_back(A);
        const TProcessResult R = RunProcess(Args);
        EXPECT_EQ(R.ExitCode, 1) << R.Err;
        EXPECT_NE(R.Err.find("orpf: left out \"" + Skipped), std::string::npos) << R.Err;
        EXPECT_NE(R.Err.find(C.Reason), std::string::npos) << R.Err;
        EXPECT_NE(R.Err.find("orpf: \"" + Archive + "\" was written without the 1 item left out above\n"),
                  std::string::npos)
            << R.Err;
        EXPECT_EQ(EntryNames(Archive), std::vector<std::string>{"a.txt"});
        RunProcess({"rm", "-rf", Tmp});
    }
#endif
}

// Ctrl-C, SIGTERM or a closed terminal while the archive is built: the
// half-built file beside it goes, and an archive that was there stays.
TEST(CliCreate, ASignalLeavesNoHalfBuiltArchive) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no signals; Ctrl-C under Wine is tested by tests/windows/cli_test.sh";
#else
    char Real[PATH_MAX];
    const std::string Tmp = realpath(MakeTempDir("cli-create-signal").c_str(), Real);
    ASSERT_EQ(mkdir((Tmp + "/tree").c_str(), 0755), 0);
    WriteNewFile(Tmp + "/tree/random.bin", RandomBytes(size_t(64) << 20, 3));  // deflates slowly
    for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(Signal));
        WriteFile(Tmp + "/out.zip", "old archive");
        // The archive being built has no name in the folder.
        const std::function<bool(int)> Building = [&](int Pid) {
            for (const long long Size : FilesOpenIn(Pid, Tmp))
                if (Size > (1 << 20)) return true;
            return false;
        };
        const int Status = SignalWhen({ORPF_BINARY, "create", "--force", Tmp + "/out.zip", Tmp + "/tree"}, Building,
                                      Signal);
        ASSERT_TRUE(WIFSIGNALED(Status)) << Status;
        EXPECT_EQ(WTERMSIG(Status), Signal);
        EXPECT_EQ(FolderNames(Tmp), (std::set<std::string>{"out.zip", "tree"}));
        EXPECT_EQ(ReadFile(Tmp + "/out.zip"), "old archive");
    }
#endif
}
