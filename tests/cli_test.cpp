// The orpf command line: listing, exit codes, error lines, the repair's
// output rules and messages.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "archive/zip_file.h"
#include "platform/datetime.h"
#include "platform/encoding.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_support.h"
#include "tool/cli/progress.h"
#include "tool/repair/runner.h"

using namespace testing_fixtures;

namespace {

#ifndef _WIN32
std::string RealPath(const std::string& Path) {
    char Buffer[PATH_MAX];
    return realpath(Path.c_str(), Buffer) ? std::string(Buffer) : Path;
}

// A repair of In is under way: it writes its output in Dir (some bytes of
// it already) and holds a temporary file in Tmp.
bool Writing(int Pid, const std::string& Dir, const std::string& In, const std::string& Tmp) {
    bool Output = false;
    for (const long long Size : FilesOpenIn(Pid, Dir, In)) Output = Output || Size > 0;
    return Output && !FilesOpenIn(Pid, Tmp).empty();
}
#endif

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

// An archive of stored entries; returns the position of each entry's data.
std::vector<int64_t> WriteArchive(const std::string& Path, const std::vector<std::pair<std::string, TBytes>>& Entries,
                                  const std::string& Comment = "", const std::string& EntryComment = "") {
    platform::TFileStream F(Path, platform::TFileMode::fmCreateExclusive);
    TDamagedArchiveBuilder B(F);
    std::vector<int64_t> DataAt;
    for (const auto& [Name, Data] : Entries) {
        TEntrySpec E;
        E.Name = Bytes(Name);
        E.Data = Data;
        E.Utf8Flag = true;
        E.Comment = Bytes(EntryComment);
        DataAt.push_back(static_cast<int64_t>(B.Add(E) + 30 + Name.size()));
    }
    B.Finish(Bytes(Comment));
    return DataAt;
}

int EntryCount(const std::string& Path) {
    brannic::zip::TZipFile Zip;
    Zip.Open(Path, brannic::zip::zmRead);
    return Zip.GetFileCount();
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
    const auto Unknown = RunProcess({ORPF_BINARY, "frobnicate", "x.zip"});
    EXPECT_EQ(Unknown.ExitCode, 2);
    EXPECT_EQ(Unknown.Err, "orpf: unknown subcommand \"frobnicate\"; the subcommands are list, test, extract, "
                           "create and repair. Try: orpf --help\n");
    // An empty path is a usage error, not the current folder or the default.
    for (const std::vector<std::string>& Empty :
         {std::vector<std::string>{"extract", "a.zip", ""}, {"repair", "-o", "", "a.zip"}, {"list", ""}}) {
        std::vector<std::string> Argv = {ORPF_BINARY};
        Argv.insert(Argv.end(), Empty.begin(), Empty.end());
        const auto R = RunProcess(Argv);
        EXPECT_EQ(R.ExitCode, 2) << Empty[0];
        EXPECT_NE(R.Err.find("must not be empty"), std::string::npos) << R.Err;
    }
    const auto Help = RunProcess({ORPF_BINARY, "--help"});
    EXPECT_EQ(Help.ExitCode, 0);
    EXPECT_NE(Help.Out.find("repair"), std::string::npos);
    EXPECT_EQ(RunProcess({ORPF_BINARY, "--version"}).ExitCode, 0);

    const std::string Dir = MakeTempDir("cli-garbage");
    {
        platform::TFileStream F(Dir + "/junk.orpf", platform::TFileMode::fmCreateExclusive);
        F.WriteBuffer("not a zip archive at all", 24);
    }
    // What was looked for and where: an input with no end record, one that
    // is empty, and an archive cut before its end record (the search window
    // is then its last 65557 bytes).
    WriteArchive(Dir + "/cut.orpf", {{"big", TBytes(70000, 'b')}});
    RunProcess({"truncate", "-s", "70040", Dir + "/cut.orpf"});
    RunProcess({"touch", Dir + "/empty.orpf"});
    const std::string NoEnd = "orpf: Error reading zip file: no end of central directory record in the last ";
    const std::pair<std::string, std::string> Inputs[] = {
        {"junk.orpf", NoEnd + "24 bytes of \"" + Dir + "/junk.orpf\" (24 bytes); it is not a ZIP archive, or it was cut short\n"},
        {"cut.orpf", NoEnd + "65557 bytes of \"" + Dir + "/cut.orpf\" (70040 bytes); it is not a ZIP archive, or it was cut short\n"},
        {"empty.orpf", "orpf: \"" + Dir + "/empty.orpf\" is empty (0 bytes): it holds no archive\n"},
    };
    for (const auto& [Name, Says] : Inputs) {
        for (const char* Command : {"list", "test", "extract", "repair"}) {
            SCOPED_TRACE(std::string(Command) + " " + Name);
            std::vector<std::string> Argv = {ORPF_BINARY, Command, Dir + "/" + Name};
            if (std::string(Command) == "extract") Argv.push_back(Dir + "/out");
            const auto R = RunProcess(Argv);
            EXPECT_EQ(R.ExitCode, 1);
            EXPECT_EQ(R.Err.substr(0, R.Err.find('\n') + 1), Says);
            // An empty input has nothing to salvage: no advice follows.
            if (Name == "empty.orpf") {
                EXPECT_EQ(R.Err, Says);
            }
        }
    }

    // A failure of the temporary folder names that folder, not the input.
    WriteArchive(Dir + "/good.orpf", {{"one", Bytes("1")}});
    const auto NoTemp =
        RunProcess({"env", "TMPDIR=" + Dir + "/missing", ORPF_BINARY, "repair", Dir + "/good.orpf"});
    EXPECT_EQ(NoTemp.ExitCode, 1);
    EXPECT_EQ(NoTemp.Err.substr(0, NoTemp.Err.find('\n') + 1),
              "orpf: Cannot create a temporary file in \"" + Dir +
                  "/missing\". No such file or directory. Set TMPDIR to a folder with room and write access.\n");
    EXPECT_EQ(NoTemp.Err.find("good.orpf"), std::string::npos) << NoTemp.Err;
    EXPECT_FALSE(platform::FileExists(Dir + "/REPAIR_good.orpf"));
}

// Usage errors say what is wrong in orpf's own voice and point to the help
// of the command they concern; -V is --version.
TEST(Cli, UsageErrorsPointToHelp) {
    const auto Version = RunProcess({ORPF_BINARY, "--version"});
    ASSERT_EQ(Version.ExitCode, 0);
    EXPECT_EQ(Version.Out.rfind("orpf ", 0), 0u) << Version.Out;
    const auto V = RunProcess({ORPF_BINARY, "-V"});
    EXPECT_EQ(V.ExitCode, 0) << V.Err;
    EXPECT_EQ(V.Out, Version.Out);

    const struct {
        std::vector<std::string> Arguments;
        std::string Says;
    } Cases[] = {
        {{"--foo"}, "orpf: unknown option --foo. Try: orpf --help\n"},
        {{"--foo", "list", "a.zip"}, "orpf: unknown option --foo. Try: orpf --help\n"},
        {{}, "orpf: a subcommand is required. Try: orpf --help\n"},
        {{"repair", "--foo", "a.zip"}, "orpf: unknown option --foo. Try: orpf repair --help\n"},
        {{"list"}, "orpf: FILE is required. Try: orpf list --help\n"},
        {{"list", "a.zip", "b.zip"}, "orpf: unexpected argument b.zip. Try: orpf list --help\n"},
        {{"list", "a.zip", "b.zip", "c.zip"}, "orpf: unexpected arguments b.zip c.zip. Try: orpf list --help\n"},
        {{"repair", "--keep-damaged", "a.zip"}, "orpf: --keep-damaged requires --salvage. Try: orpf repair --help\n"},
    };
    for (const auto& C : Cases) {
        std::vector<std::string> Argv = {ORPF_BINARY};
        Argv.insert(Argv.end(), C.Arguments.begin(), C.Arguments.end());
        const auto R = RunProcess(Argv);
        EXPECT_EQ(R.ExitCode, 2) << C.Says;
        EXPECT_EQ(R.Err, C.Says);
        EXPECT_EQ(R.Out, "");
    }
}

// orpf test names each damaged entry once, at the start of its line, and
// says what a decoder found in plain words before its own.
TEST(Cli, TestLinesNameTheEntryOnceInPlainWords) {
    const std::string Dir = MakeTempDir("cli-test-lines");
    const std::string Path = Dir + "/p.orpf";
    std::vector<int64_t> DataAt;
    {
        platform::TFileStream F(Path, platform::TFileMode::fmCreateExclusive);
        TDamagedArchiveBuilder B(F);
        for (const char* Name : {"stored.txt", "deflated.txt", "locked.bin"}) {
            TEntrySpec E;
            E.Name = Bytes(Name);
            E.Data = Bytes(std::string(300, 'x') + Name);
            E.Deflate = std::string(Name) == "deflated.txt";
            E.MoreFlags = std::string(Name) == "locked.bin" ? 0x0001 : 0;  // encrypted
            DataAt.push_back(static_cast<int64_t>(B.Add(E) + 30 + std::strlen(Name)));
        }
        B.Finish();
    }
    FlipByte(Path, DataAt[0]);
    // A final deflate block of the reserved type 3: zlib's "data error".
    FlipByte(Path, DataAt[1], static_cast<uint8_t>(FileBytes(Path)[DataAt[1]] ^ 0x07));
    const auto R = RunProcess({ORPF_BINARY, "test", Path});
    EXPECT_EQ(R.ExitCode, 1) << R.Err;
    std::istringstream Lines(R.Out);
    std::vector<std::string> Got;
    for (std::string L; std::getline(Lines, L);) Got.push_back(L);
    ASSERT_EQ(Got.size(), 4u) << R.Out;
    EXPECT_EQ(Got[0], "stored.txt: CRC-32 mismatch");
    EXPECT_EQ(Got[1].rfind("deflated.txt: Compressed data is damaged (zlib: data error", 0), 0u) << Got[1];
    EXPECT_EQ(Got[1].find("deflated.txt", 1), std::string::npos) << Got[1];
    EXPECT_EQ(Got[2], "locked.bin: Entry is encrypted (not verified)");
    EXPECT_EQ(Got[3], "3 entries, 2 damaged, 1 not verified");

    // So do a repair's failure and the salvage's notes.
    const auto F = RunProcess({ORPF_BINARY, "repair", Path});
    EXPECT_EQ(F.ExitCode, 1);
    EXPECT_EQ(F.Err.substr(0, F.Err.find('\n') + 1),
              "orpf: \"" + Path + "\", entry 1 of 3 \"stored.txt\": CRC-32 mismatch\n");
    const auto S = RunProcess({ORPF_BINARY, "repair", "--salvage", Path});
    EXPECT_EQ(S.ExitCode, 3) << S.Err;
    EXPECT_NE(S.Err.find("entry 1 \"stored.txt\": CRC-32 mismatch\n"), std::string::npos) << S.Err;
}

// A repair keeps each entry's time and attributes unless --now; --preserve,
// once needed for that, is still accepted, and cannot be given with --now.
TEST(CliRepair, DatesAreKeptUnlessNow) {
    const std::string Dir = MakeTempDir("cli-repair-dates");
    const std::string In = Dir + "/p.orpf";
    WriteArchive(In, {{"a.txt", Bytes("one")}, {"b/", {}}});
    // The builder's central records carry no attributes: a read-only
    // archived file (MS-DOS 0x21) marked as text (internal bit 0).
    {
        TBytes B = FileBytes(In);
        int Patched = 0;
        for (size_t At = 0; At + 46 <= B.size(); ++At) {
            if (B[At] != 'P' || B[At + 1] != 'K' || B[At + 2] != 1 || B[At + 3] != 2) continue;
            B[At + 36] = 1;
            B[At + 38] = 0x21;
            ++Patched;
        }
        ASSERT_EQ(Patched, 2);
        platform::TFileStream F(In, platform::TFileMode::fmCreateExclusive);
        F.WriteBuffer(B.data(), static_cast<int64_t>(B.size()));
    }
    const uint32_t Kept = TEntrySpec{}.DosTime;
    struct TCase {
        std::vector<std::string> Options;
        int Exit;
        bool Now;  // every entry gets the time of the repair
    } const Cases[] = {{{}, 0, false}, {{"--preserve"}, 0, false}, {{"--now"}, 0, true}, {{"--now", "--preserve"}, 2, false}};
    int N = 0;
    for (const TCase& C : Cases) {
        std::string Shown;
        for (const std::string& O : C.Options) Shown += O + " ";
        SCOPED_TRACE(Shown);
        const std::string Out = Dir + "/out" + std::to_string(++N) + ".orpf";
        std::vector<std::string> Argv = {ORPF_BINARY, "repair", "-o", Out};
        Argv.insert(Argv.end(), C.Options.begin(), C.Options.end());
        Argv.push_back(In);
        const uint32_t Before = brannic::zip::DateTimeToWinFileDate(platform::Now());
        const auto R = RunProcess(Argv);
        const uint32_t After = brannic::zip::DateTimeToWinFileDate(platform::Now());
        ASSERT_EQ(R.ExitCode, C.Exit) << R.Err;
        if (C.Exit != 0) {
            EXPECT_FALSE(platform::FileExists(Out));
            continue;
        }
        brannic::zip::TZipFile Zip;
        Zip.Open(Out, brannic::zip::zmRead);
        ASSERT_EQ(Zip.GetFileCount(), 2);
        for (int I = 0; I < 2; ++I) {
            const brannic::zip::TZipHeader H = Zip.GetFileInfo(I);
            if (C.Now) {
                // A DOS date and time grow with the time they stand for.
                EXPECT_GE(H.ModifiedDateTime, Before);
                EXPECT_LE(H.ModifiedDateTime, After);
                EXPECT_EQ(H.InternalAttributes, 0);
                EXPECT_EQ(H.ExternalAttributes & 0xFF, I == 1 ? brannic::zip::DOS_DIRECTORY_ATTRIBUTE : 0u);
            } else {
                EXPECT_EQ(H.ModifiedDateTime, Kept);
                EXPECT_EQ(H.InternalAttributes, 1);
                EXPECT_EQ(H.ExternalAttributes & 0xFF, 0x21u | (I == 1 ? brannic::zip::DOS_DIRECTORY_ATTRIBUTE : 0u));
            }
        }
    }
    const auto Help = RunProcess({ORPF_BINARY, "repair", "--help"});
    EXPECT_NE(Help.Out.find("--preserve"), std::string::npos);
    EXPECT_NE(Help.Out.find("(the default"), std::string::npos) << Help.Out;
    EXPECT_NE(Help.Out.find("--now"), std::string::npos);
}

// orpf test names every damaged entry, not only the first, and names the
// entries it cannot check (encrypted, an unknown method) apart: those alone
// are no damage.
TEST(Cli, TestSeparatesDamageFromEntriesItCannotCheck) {
    const std::string Dir = MakeTempDir("cli-test-kinds");
    const std::string Path = Dir + "/p.orpf";
    std::vector<int64_t> DataAt;
    {
        platform::TFileStream F(Path, platform::TFileMode::fmCreateExclusive);
        TDamagedArchiveBuilder B(F);
        auto Add = [&](const std::string& Name, int Method, uint16_t Flags) {
            TEntrySpec E;
            E.Name = Bytes(Name);
            E.Data = Bytes("contents of " + Name);
            if (Method >= 0) {
                E.Method = Method;
                E.Packed = Bytes("twelve bytes" + Name);  // noise: never read
            }
            E.MoreFlags = Flags;
            DataAt.push_back(static_cast<int64_t>(B.Add(E) + 30 + Name.size()));
        };
        Add("a.txt", -1, 0);
        Add("locked.bin", 0, 0x0001);  // encrypted
        Add("b.txt", -1, 0);
        Add("implode.bin", 6, 0);
        Add("c.txt", -1, 0);
        B.Finish();
    }
    const auto Clean = RunProcess({ORPF_BINARY, "test", Path});
    EXPECT_EQ(Clean.ExitCode, 0) << Clean.Out << Clean.Err;
    EXPECT_NE(Clean.Out.find("locked.bin: Entry is encrypted (not verified)\n"), std::string::npos)
        << Clean.Out;
    EXPECT_NE(Clean.Out.find("implode.bin: compression method 6 (Imploded) is not supported"), std::string::npos) << Clean.Out;
    EXPECT_NE(Clean.Out.find("5 entries, 2 not verified\n"), std::string::npos) << Clean.Out;

    FlipByte(Path, DataAt[0]);
    FlipByte(Path, DataAt[4]);
    const auto Bad = RunProcess({ORPF_BINARY, "test", Path});
    EXPECT_EQ(Bad.ExitCode, 1);
    EXPECT_NE(Bad.Out.find("a.txt: CRC-32 mismatch"), std::string::npos) << Bad.Out;
    EXPECT_NE(Bad.Out.find("c.txt: CRC-32 mismatch"), std::string::npos) << Bad.Out;
    EXPECT_NE(Bad.Out.find("5 entries, 2 damaged, 2 not verified\n"), std::string::npos) << Bad.Out;
}

// list --long ends with the totals; list --json gives one object a line
// that a JSON reader takes, names with quotes, control characters and bytes
// that are no UTF-8 included.
TEST(Cli, ListTotalsAndJson) {
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
    const std::string Dir = MakeTempDir("cli-list-json");
    const std::string Path = Dir + "/p.orpf";
    WriteArchive(Path, {{"plain.txt", Bytes("12345")}, {"q\"uote\\\n.txt", Bytes("abc")}, {"bad\xff.txt", Bytes("")}},
                 "", "a comment");
    const auto Long = RunProcess({ORPF_BINARY, "list", "--long", Path});
    ASSERT_EQ(Long.ExitCode, 0) << Long.Err;
    EXPECT_NE(Long.Out.find("                  8           8  3 entries\n"), std::string::npos) << Long.Out;

    const auto Json = RunProcess({ORPF_BINARY, "list", "--json", Path});
    ASSERT_EQ(Json.ExitCode, 0) << Json.Err;
    const auto Parsed = RunProcess(
        {"python3", "-c",
         "import json,sys\nfor l in sys.stdin: o=json.loads(l); print(repr(o['name']), o['size'], o['compressed_size'], "
         "o['crc32'], o['method_name'], o['comment'], o['offset_found'])"},
        Json.Out);
    ASSERT_EQ(Parsed.ExitCode, 0) << Parsed.Err << Json.Out;
    EXPECT_EQ(Parsed.Out,
              "'plain.txt' 5 5 cbf53a1c Stored a comment True\n"
              "'q\"uote\\\\\\n.txt' 3 3 352441c2 Stored a comment True\n"
              "'bad\\xa0.txt' 0 0 00000000 Stored a comment True\n");  // flagged 0xFF is no UTF-8: code page 437
}

// Where orpf repair writes, and what it refuses to touch: an existing
// output only with --force, and then by replacing (a link is replaced, its
// target kept); never the input, --force or not.
TEST(CliRepair, OutputRules) {
    struct TCase {
        const char* What;
        std::function<void(const std::string& Dir)> Before;
        std::vector<std::string> Args;  // after "repair"; IN stands for the input
        int Exit;
        const char* Says;                              // in stderr
        std::set<std::string> Folder;                  // the folder's names afterwards
        std::vector<std::string> Archives;             // each holds the input's 3 entries
        std::vector<std::pair<std::string, std::string>> Kept;  // file, contents
        std::function<void(const std::string& Dir)> After = nullptr;  // more checks
    };
    const auto Earlier = [](const std::string& D) { WriteText(D + "/REPAIR_p.orpf", "earlier"); };
#ifndef _WIN32
    const auto Link = [](const std::string& D) {
        WriteText(D + "/victim", "victim");
        ASSERT_EQ(symlink("victim", (D + "/REPAIR_p.orpf").c_str()), 0);
    };
#endif
    const TCase Cases[] = {
        {"an output exists", Earlier, {"IN"}, 1, "use --force", {"p.orpf", "REPAIR_p.orpf"}, {},
         {{"REPAIR_p.orpf", "earlier"}}},
        {"--force replaces it", Earlier, {"--force", "IN"}, 0, "Repaired 3 entries", {"p.orpf", "REPAIR_p.orpf"},
         {"REPAIR_p.orpf"}, {}},
#ifndef _WIN32  // POSIX links, FIFOs and modes
        {"a link at the output", Link, {"IN"}, 1, "use --force", {"p.orpf", "REPAIR_p.orpf", "victim"}, {},
         {{"victim", "victim"}}},
        {"--force replaces the link", Link, {"-f", "IN"}, 0, "", {"p.orpf", "REPAIR_p.orpf", "victim"},
         {"REPAIR_p.orpf"}, {{"victim", "victim"}}},
#endif
        {"-o names the output", nullptr, {"-o", "DIR/elsewhere.zip", "IN"}, 0, "", {"p.orpf", "elsewhere.zip"},
         {"elsewhere.zip"}, {}},
#ifndef _WIN32
        {"-o names the input through a link", [](const std::string& D) {
             ASSERT_EQ(symlink("p.orpf", (D + "/same.orpf").c_str()), 0);
         }, {"--force", "--output", "DIR/same.orpf", "IN"}, 1, "is the input file itself", {"p.orpf", "same.orpf"},
         {"p.orpf"}, {}},
        {"a FIFO at the output stays, --force or not",
         [](const std::string& D) { ASSERT_EQ(mkfifo((D + "/REPAIR_p.orpf").c_str(), 0644), 0); }, {"-f", "IN"}, 1,
         "is not a regular file", {"p.orpf", "REPAIR_p.orpf"}, {}, {},
         [](const std::string& D) {
             struct stat St {};
             ASSERT_EQ(lstat((D + "/REPAIR_p.orpf").c_str(), &St), 0);
             EXPECT_TRUE(S_ISFIFO(St.st_mode));
         }},
        {"a private input gives a private output",
         [](const std::string& D) { ASSERT_EQ(chmod((D + "/p.orpf").c_str(), 0600), 0); }, {"IN"}, 0, "",
         {"p.orpf", "REPAIR_p.orpf"}, {"REPAIR_p.orpf"}, {},
         [](const std::string& D) {
             struct stat St {};
             ASSERT_EQ(stat((D + "/REPAIR_p.orpf").c_str(), &St), 0);
             EXPECT_EQ(St.st_mode & 0777, 0600u);
         }},
#endif
        {"an output name too long is refused before any work", nullptr, {"-o", "DIR/" + std::string(256, 'x'), "IN"},
         1, "longer than 255 bytes; choose a shorter one with -o", {"p.orpf"}, {}, {}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        const std::string Dir = MakeTempDir("cli-repair-output");
        const std::string In = Dir + "/p.orpf";
        WriteArchive(In, {{"a", Bytes("one")}, {"b/c", Bytes("two")}, {"d", TBytes(70000, 'd')}});
        if (C.Before) C.Before(Dir);
        std::vector<std::string> Argv = {ORPF_BINARY, "repair"};
        for (std::string A : C.Args) {
            if (A == "IN") A = In;
            if (A.rfind("DIR/", 0) == 0) A = Dir + A.substr(3);
            Argv.push_back(A);
        }
        const auto R = RunProcess(Argv);
        EXPECT_EQ(R.ExitCode, C.Exit) << R.Err;
        EXPECT_NE(R.Err.find(C.Says), std::string::npos) << R.Err;
        // stderr is a file here, no terminal: no progress line, only whole lines.
        EXPECT_EQ(R.Err.find_first_of("\r\x1b"), std::string::npos) << R.Err;
        if (C.Exit == 0) {
            EXPECT_EQ(R.Out, Dir + "/" + C.Archives.front() + "\n");
        }
        EXPECT_EQ(FolderNames(Dir), C.Folder);
        for (const std::string& A : C.Archives) {
#ifndef _WIN32
            struct stat St {};
            EXPECT_EQ(lstat((Dir + "/" + A).c_str(), &St), 0);
            EXPECT_TRUE(S_ISREG(St.st_mode)) << A;
#endif
            EXPECT_EQ(EntryCount(Dir + "/" + A), 3) << A;
        }
        for (const auto& [File, Text] : C.Kept) EXPECT_EQ(Slurp(Dir + "/" + File), Text) << File;
        if (C.After) C.After(Dir);
    }
}

// A failed repair says what it kept: the entries before the damaged one in
// REPAIR_<name>.partial; the earlier output stays as it was.
TEST(CliRepair, AFailureSaysWhatWasKept) {
    const std::string Dir = MakeTempDir("cli-repair-failure");
    const std::string In = Dir + "/p.orpf", Out = Dir + "/REPAIR_p.orpf";
    const auto DataAt = WriteArchive(In, {{"one", Bytes("1")}, {"two", Bytes("22")}, {"bad.bin", TBytes(3000, 'b')},
                                          {"after", Bytes("4")}});
    FlipByte(In, DataAt[2] + 100);
    WriteText(Out, "earlier");
    for (const char* Threads : {"-j1", "-j2"}) {
        SCOPED_TRACE(Threads);
        const auto R = RunProcess({ORPF_BINARY, "repair", "--force", Threads, In});
        EXPECT_EQ(R.ExitCode, 1);
        const std::string Head = "orpf: \"" + In + "\", entry 3 of 4 \"bad.bin\": ";
        EXPECT_EQ(R.Err.substr(0, Head.size()), Head) << R.Err;
        EXPECT_NE(R.Err.find("CRC-32"), std::string::npos) << R.Err;
        EXPECT_NE(R.Err.find("\norpf: 2 entries copied are in \"" + Out + ".partial\"; \"" + Out +
                             "\" was not written.\n"),
                  std::string::npos)
            << R.Err;
        EXPECT_EQ(EntryCount(Out + ".partial"), 2);
        EXPECT_EQ(Slurp(Out), "earlier");
        EXPECT_EQ(FolderNames(Dir), (std::set<std::string>{"p.orpf", "REPAIR_p.orpf", "REPAIR_p.orpf.partial"}));
        unlink((Out + ".partial").c_str());
    }
}

// A full disk: when even the directory does not fit, nothing is kept and
// the message says so; when an entry does not fit, the directory takes its
// place and the entries before it are kept. On a small tmpfs (needs the
// right to mount); the entries are stored and kept as they are, so the
// output's size is known to the byte.
TEST(CliRepair, FullDiskMessagesAreTrue) {
#ifdef _WIN32
    GTEST_SKIP() << "no tmpfs to fill on Windows";
#else
    const std::string Dir = MakeTempDir("cli-repair-full");
    const std::string Mnt = Dir + "/mnt";
    mkdir(Mnt.c_str(), 0755);
    if (mount("tmpfs", Mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    struct TUnmount {
        std::string Path;
        ~TUnmount() { umount(Path.c_str()); }
    } Unmount{Mnt};
    struct TCase {
        const char* What;
        std::vector<std::pair<std::string, TBytes>> Entries;
        const char* Says;
        std::set<std::string> Left;  // in the tmpfs
    } const Cases[] = {
        // 30 + 1 + 65505 bytes: the entry fills the 64 KiB exactly.
        {"the directory does not fit", {{"e", TBytes(65505, 'e')}},
         "orpf: no partial output was kept (its directory could not be written); \"MNT/out.zip\" was not written.\n",
         {}},
        {"the third entry does not fit",
         {{"1", TBytes(20000, '1')}, {"2", TBytes(20000, '2')}, {"3", TBytes(40000, '3')}},
         "orpf: 2 entries copied are in \"MNT/out.zip.partial\"; \"MNT/out.zip\" was not written.\n",
         {"out.zip.partial"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        const std::string In = Dir + "/in.zip";
        WriteArchive(In, C.Entries);
        const auto R = RunProcess({ORPF_BINARY, "repair", "--keep-compressed", "-j1", "-o", Mnt + "/out.zip", In});
        EXPECT_EQ(R.ExitCode, 1);
        std::string Says = C.Says;
        for (size_t At; (At = Says.find("MNT")) != std::string::npos;) Says.replace(At, 3, Mnt);
        EXPECT_NE(R.Err.find(Says), std::string::npos) << R.Err;
        EXPECT_NE(R.Err.find("No space left on device"), std::string::npos) << R.Err;
        EXPECT_EQ(FolderNames(Mnt), C.Left);
        for (const std::string& F : C.Left) EXPECT_EQ(EntryCount(Mnt + "/" + F), 2);
        for (const std::string& F : C.Left) unlink((Mnt + "/" + F).c_str());
    }
#endif
}

// A process that may not start the threads it asks for (its address space
// holds only some of their stacks) repairs with those that start.
TEST(CliRepair, ThreadsTheSystemRefusesDoNotStopTheRepair) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    const std::string Dir = MakeTempDir("cli-repair-threads");
    std::vector<std::pair<std::string, TBytes>> Entries;
    for (int I = 0; I < 60; ++I) Entries.emplace_back("e" + std::to_string(I), TBytes(100000, static_cast<uint8_t>(I)));
    const std::string In = Dir + "/p.orpf";
    WriteArchive(In, Entries);
    const auto R = RunProcess({"sh", "-c", "ulimit -v 600000 && exec \"$0\" repair -j 256 \"$1\"", ORPF_BINARY, In});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_NE(R.Err.find("compression threads"), std::string::npos) << R.Err;  // fewer than asked
    EXPECT_EQ(EntryCount(Dir + "/REPAIR_p.orpf"), 60);
    EXPECT_EQ(FolderNames(Dir), (std::set<std::string>{"p.orpf", "REPAIR_p.orpf"}));
#endif
}

// Each compression thread reads the input with a handle of its own and has
// a temporary file: a process that may open few files works with the
// threads that have theirs and says so.
TEST(CliRepair, ThreadsWithoutFileHandlesDoNotStopTheRepair) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers test whether memory is readable through a pipe: with
    // every descriptor taken, that test fails and they report a false fault.
    GTEST_SKIP() << "the sanitizers need file descriptors that the limit takes";
#endif
    const std::string Dir = MakeTempDir("cli-repair-handles");
    std::vector<std::pair<std::string, TBytes>> Entries;
    for (int I = 0; I < 40; ++I) Entries.emplace_back("e" + std::to_string(I), TBytes(50000, static_cast<uint8_t>(I)));
    const std::string In = Dir + "/p.orpf";
    WriteArchive(In, Entries);
    const auto R = RunProcess({"sh", "-c", "ulimit -n 20 && exec \"$0\" repair -j 64 \"$1\"", ORPF_BINARY, In});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_NE(R.Err.find("compression threads"), std::string::npos) << R.Err;  // fewer than asked
    EXPECT_EQ(EntryCount(Dir + "/REPAIR_p.orpf"), 40);
    EXPECT_EQ(FolderNames(Dir), (std::set<std::string>{"p.orpf", "REPAIR_p.orpf"}));
}

// Names and comments from an archive print as one escaped line each: a
// newline cannot start a false line, an escape sequence never reaches the
// terminal.
TEST(CliNames, ControlCharactersAreEscaped) {
    const std::string Dir = MakeTempDir("cli-names");
    const std::string In = Dir + "/n.zip";
    const auto DataAt = WriteArchive(
        In, {{"two\nlines.txt", Bytes("1")}, {"\x1b[31mred.txt", TBytes(500, 'r')}, {"c1\xc2\x9b" "2J\x7f.txt", Bytes("2")}},
        "top\x1b]0;title\x07", "about\nit");
    FlipByte(In, DataAt[1] + 10);
    struct TCase {
        std::vector<std::string> Args;
        int Exit;
        long OutLines;
        std::vector<std::string> OutHas;
        std::string ErrHas;
    } const Cases[] = {
        {{"list", In}, 0, 3, {"two\\nlines.txt\n\\x1b[31mred.txt\nc1\\u009b2J\\x7f.txt\n"}, ""},
        {{"list", "--long", In}, 0, 7,  // comment, heading, 3 entries, rule, totals
         {"Comment: top\\x1b]0;title\\x07\n", " two\\nlines.txt  [about\\nit]\n", " \\x1b[31mred.txt  ["},
         ""},
        {{"list", "--json", In}, 0, 3,
         {"\"name\":\"two\\u000alines.txt\"", "\"name\":\"\\u001b[31mred.txt\"", "\"name\":\"c1\\u009b2J\\u007f.txt\""}, ""},
        {{"test", In}, 1, 2, {"\\x1b[31mred.txt: "}, ""},
        {{"repair", In}, 1, 0, {}, "entry 2 of 3 \"\\x1b[31mred.txt\": "},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Args[0] + " " + C.Args[1]);
        std::vector<std::string> Argv = {ORPF_BINARY};
        Argv.insert(Argv.end(), C.Args.begin(), C.Args.end());
        const auto R = RunProcess(Argv);
        EXPECT_EQ(R.ExitCode, C.Exit) << R.Err;
        EXPECT_EQ(R.Out.find('\x1b'), std::string::npos) << R.Out;
        EXPECT_EQ(R.Err.find('\x1b'), std::string::npos) << R.Err;
        for (const char* C1 : {"\xc2\x9b", "\x7f"}) {
            EXPECT_EQ(R.Out.find(C1), std::string::npos) << R.Out;
            EXPECT_EQ(R.Err.find(C1), std::string::npos) << R.Err;
        }
        EXPECT_EQ(std::count(R.Out.begin(), R.Out.end(), '\n'), C.OutLines) << R.Out;
        for (const std::string& Part : C.OutHas) EXPECT_NE(R.Out.find(Part), std::string::npos) << R.Out;
        EXPECT_NE(R.Err.find(C.ErrHas), std::string::npos) << R.Err;
    }
}

// The repair's progress line fits the terminal, whatever its width and the
// entry's name: fewer bytes than columns (a byte is never narrower than the
// column its character takes), the statistics whole while they fit, the
// name cut in the middle on character boundaries, the bar where there is room.
TEST(CliProgress, TheLineFitsTheTerminal) {
    const std::string Stats = "entry 3 of 12, 1234.5 MB of 5000.0 MB, 97.3 MB/s, 0:00:38 left";
    std::string Deep;
    for (int I = 0; I < 12; ++I) Deep += "folder" + std::to_string(I) + "/";
    Deep += "the-file.bin";
    std::string Umlauts;
    for (int I = 0; I < 60; ++I) Umlauts += "\xc3\xa4\xe6\x97\xa5";  // "ä日"
    const std::string Names[] = {"", "short.txt", Deep, Umlauts};
    for (const size_t Columns : {size_t{1}, size_t{20}, size_t{64}, size_t{80}, size_t{132}, size_t{300}}) {
        for (const std::string& Name : Names) {
            SCOPED_TRACE(std::to_string(Columns) + " columns, a name of " + std::to_string(Name.size()) + " bytes");
            const std::string Line = orpf::cli::FitProgressLine(0.5, Stats, Name, Columns);
            EXPECT_LT(Line.size(), Columns);
            EXPECT_TRUE(platform::IsValidUtf8(TBytes(Line.begin(), Line.end()))) << Line;
            if (Columns <= Stats.size() + 1) {
                EXPECT_EQ(Line, Stats.substr(0, Columns - 1));
                continue;
            }
            EXPECT_NE(Line.find(Stats), std::string::npos) << Line;
            if (Columns >= 132) {
                EXPECT_EQ(Line.rfind("[#", 0), 0u) << Line;
            }
            if (Name.empty() || Columns < 80) continue;
            // The name's two ends stay; its middle goes first.
            const size_t At = Line.find(": ");
            ASSERT_NE(At, std::string::npos) << Line;
            const std::string Shown = Line.substr(At + 2);
            if (Shown.size() < Name.size()) {
                EXPECT_NE(Shown.find("..."), std::string::npos) << Shown;
                EXPECT_EQ(Shown.substr(0, 4), Name.substr(0, 4)) << Shown;
                EXPECT_EQ(Shown.substr(Shown.size() - 4), Name.substr(Name.size() - 4)) << Shown;
            } else {
                EXPECT_EQ(Shown, Name);
            }
        }
    }
    // A terminal of 80 columns shows a deep path's ends around the stats;
    // 300 columns show it whole.
    EXPECT_NE(orpf::cli::FitProgressLine(0.5, Stats, Deep, 80).find("folder"), std::string::npos);
    EXPECT_NE(orpf::cli::FitProgressLine(0.5, Stats, Deep, 300).find(Deep), std::string::npos);
    EXPECT_EQ(orpf::cli::CutInTheMiddle("0123456789abcdef", 11), "0123...cdef");
    EXPECT_EQ(orpf::cli::CutInTheMiddle("0123456789abcdef", 16), "0123456789abcdef");
    EXPECT_EQ(orpf::cli::CutInTheMiddle("0123456789abcdef", 7), "");
}

// The progress line's "entry i of n" and the name after it are one entry,
// also while worker threads have taken entries far ahead of the one the
// output waits for.
TEST(CliProgress, TheNumberAndTheNameAreOneEntry) {
    const std::string Dir = MakeTempDir("cli-progress-entry");
    const std::string In = Dir + "/p.orpf";
    std::vector<std::pair<std::string, TBytes>> Entries;
    for (int I = 0; I < 8; ++I) Entries.push_back({"e" + std::to_string(I), RandomBytes(1000, I)});
    WriteArchive(In, Entries);

    std::mutex Lock;
    std::condition_variable Changed;
    bool Released = false;
    orpf::TRepairSettings Settings;
    Settings.Threads = 2;
    Settings.ReplaceOutput = true;
    // The first entry waits on its worker; the job takes the others meanwhile.
    Settings.OnEntryVerified = [&](int Index) {
        if (Index != 0) return;
        std::unique_lock<std::mutex> L(Lock);
        Changed.wait_for(L, std::chrono::seconds(30), [&] { return Released; });
    };
    orpf::TRunner Job(In, Settings);
    Job.Start();
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Job.CurrentEntryName() != "e7" && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Job.CurrentEntryName(), "e7");
    const std::string Line = orpf::cli::RepairProgressLine(Job, 1.0, 200);
    EXPECT_NE(Line.find("entry 1 of 8, "), std::string::npos) << Line;
    EXPECT_EQ(Line.substr(Line.size() - 4), ": e0") << Line;
    {
        std::lock_guard<std::mutex> L(Lock);
        Released = true;
    }
    Changed.notify_all();
    Job.WaitFor();
    ASSERT_TRUE(Job.isDone()) << (Job.Failure() ? Job.Failure()->Message : "");
    const orpf::TRunner::TShownEntry Last = Job.ShownEntry();
    EXPECT_EQ(Last.Index, 7);
    EXPECT_EQ(Last.Name, "e7");
}

// Ctrl-C, SIGTERM and a closed terminal stop a repair, which cleans up and
// then ends by the same signal: the shell shows 130 for Ctrl-C, and a loop
// over files stops. A signal the repair was started with ignored (nohup)
// stays ignored: the repair runs to its end.
TEST(CliRepair, ASignalEndsTheRepairByThatSignal) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no signals; Ctrl-C under Wine is tested by tests/windows/cli_test.sh";
#else
    const std::string Dir = RealPath(MakeTempDir("cli-repair-signal"));
    const std::string In = Dir + "/p.orpf";
    WriteDeflatedZerosArchive(In, 64ull << 20);
    // Ready once the output is being built in its folder (it has no name there).
    const std::function<bool(int)> Building = [&](int Pid) { return !FilesOpenIn(Pid, Dir, In).empty(); };
    for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(Signal));
        const int Status = SignalWhen({ORPF_BINARY, "repair", "-j1", In}, Building, Signal);
        ASSERT_TRUE(WIFSIGNALED(Status)) << Status;
        EXPECT_EQ(WTERMSIG(Status), Signal);
        for (const std::string& Name : FolderNames(Dir))
            EXPECT_TRUE(Name == "p.orpf" || Name.find(".partial") != std::string::npos) << Name;
        RunProcess({"sh", "-c", "rm -f \"$0\"/*.partial", Dir});
    }
    const int Status = SignalWhen(
        {"sh", "-c", "trap '' HUP && exec \"$0\" \"$@\"", ORPF_BINARY, "repair", "-j1", In}, Building, SIGHUP);
    ASSERT_TRUE(WIFEXITED(Status)) << Status;
    EXPECT_EQ(WEXITSTATUS(Status), 0);
    EXPECT_EQ(EntryCount(Dir + "/REPAIR_p.orpf"), 1);
#endif
}

// SIGKILL gives no handler a chance: the output being built (a file with no
// name in its folder) and the files where finished entries wait for their
// turn (with no name in the temporary folder) go with the process.
TEST(CliRepair, AKilledRepairLeavesNothingBehind) {
#ifdef _WIN32
    GTEST_SKIP() << "SIGKILL and /proc: tests/windows covers the delete-on-close files";
#else
    const std::string Dir = RealPath(MakeTempDir("cli-repair-kill"));
    const std::string Tmp = RealPath(MakeTempDir("cli-repair-kill-tmp"));
    const std::string In = Dir + "/p.orpf";
    WriteDeflatedZerosArchive(In, 256ull << 20);
    const int Status = SignalWhen({"env", "TMPDIR=" + Tmp, ORPF_BINARY, "repair", "-j2", In},
                                  std::function<bool(int)>([&](int Pid) { return Writing(Pid, Dir, In, Tmp); }),
                                  SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(Status)) << Status;
    EXPECT_EQ(WTERMSIG(Status), SIGKILL);
    EXPECT_EQ(FolderNames(Dir), (std::set<std::string>{"p.orpf"}));
    EXPECT_EQ(FolderNames(Tmp), (std::set<std::string>{}));
#endif
}

// Where the file system makes no unnamed files (the preloaded library
// refuses them), the output is built under a hidden name held by a lock,
// which a kill leaves behind: the next run writing the same output removes
// it and says so. A hidden file of that form that a live process holds
// (this test) stays, and so do names of another form. The waiting entries'
// files lose their names as soon as they are open, so TMPDIR stays empty.
TEST(CliRepair, TheNextRunRemovesWhatAKilledRunLeft) {
#ifdef _WIN32
    GTEST_SKIP() << "flock and LD_PRELOAD: Windows marks the file for deletion instead";
#else
    const std::string Dir = RealPath(MakeTempDir("cli-repair-leftover"));
    const std::string Tmp = RealPath(MakeTempDir("cli-repair-leftover-tmp"));
    const std::string In = Dir + "/p.orpf";
    WriteDeflatedZerosArchive(In, 256ull << 20);
    const std::vector<std::string> Repair = {"env", "LD_PRELOAD=" ORPF_SIGNAL_AFTER_CREATE, "ORPF_TEST_NO_TMPFILE=1",
                                             "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                             "TMPDIR=" + Tmp, ORPF_BINARY, "repair", "-j2", In};
    const int Status = SignalWhen(
        Repair, std::function<bool(int)>([&](int Pid) { return Writing(Pid, Dir, In, Tmp); }), SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(Status)) << Status;
    EXPECT_EQ(FolderNames(Tmp), (std::set<std::string>{}));
    std::set<std::string> Left = FolderNames(Dir);
    Left.erase("p.orpf");
    ASSERT_EQ(Left.size(), 1u);
    const std::string Leftover = *Left.begin();
    ASSERT_EQ(Leftover.rfind(".REPAIR_p.orpf.", 0), 0u) << Leftover;
    ASSERT_EQ(Leftover.size(), std::string(".REPAIR_p.orpf.").size() + 6) << Leftover;

    const std::set<std::string> Stay = {".REPAIR_p.orpf.Held01", ".REPAIR_p.orpf.abc12", ".REPAIR_p.orpf.abc-12",
                                        ".REPAIR_p.orpf.abcdefg", ".REPAIR_q.orpf.abcdef", ".p.orpf.abcdef"};
    for (const std::string& Name : Stay) WriteText(Dir + "/" + Name, "x");
    const int Held = open((Dir + "/.REPAIR_p.orpf.Held01").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(Held, 0);
    ASSERT_EQ(flock(Held, LOCK_EX), 0);
    const auto R = RunProcess(Repair);
    close(Held);
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    const std::string Said = "orpf: removed \"" + Dir + "/" + Leftover +
                             "\", which an earlier run writing the same output left when it was killed\n";
    EXPECT_NE(R.Err.find(Said), std::string::npos) << R.Err;
    size_t Reports = 0;
    for (size_t At = R.Err.find("orpf: removed"); At != std::string::npos; At = R.Err.find("orpf: removed", At + 1))
        ++Reports;
    EXPECT_EQ(Reports, 1u) << R.Err;
    std::set<std::string> Expected = Stay;
    Expected.insert({"p.orpf", "REPAIR_p.orpf"});
    EXPECT_EQ(FolderNames(Dir), Expected);
    EXPECT_EQ(FolderNames(Tmp), (std::set<std::string>{}));
    EXPECT_EQ(EntryCount(Dir + "/REPAIR_p.orpf"), 1);
#endif
}

// A repair whose output folder cannot be written says so and points to -o.
TEST(CliRepair, AnOutputFolderThatCannotBeWrittenSuggestsOutput) {
#ifdef _WIN32
    GTEST_SKIP() << "a folder's POSIX mode and setpriv: Windows has access control lists instead";
#else
    const std::string Dir = MakeTempDir("cli-repair-readonly");
    WriteArchive(Dir + "/p.orpf", {{"a", Bytes("one")}});
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod((Dir + "/p.orpf").c_str(), 0644), 0);
    // Root writes anywhere: the command then runs as "nobody".
    std::vector<std::string> Argv = {ORPF_BINARY, "repair", Dir + "/p.orpf"};
    if (geteuid() == 0)
        Argv.insert(Argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    else
        ASSERT_EQ(chmod(Dir.c_str(), 0555), 0);
    const auto R = RunProcess(Argv);
    chmod(Dir.c_str(), 0755);
    EXPECT_EQ(R.ExitCode, 1) << R.Err;
    EXPECT_NE(R.Err.find("Permission denied"), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("orpf: the folder of \"" + Dir + "/REPAIR_p.orpf\" cannot be written: write elsewhere with -o.\n"),
              std::string::npos)
        << R.Err;
    EXPECT_EQ(FolderNames(Dir), (std::set<std::string>{"p.orpf"}));
#endif
}
