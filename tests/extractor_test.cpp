// Extraction into a destination folder that may hold links and files
// already: through the library and through `orpf extract`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "archive/zip_file.h"
#include "platform/destination.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/small_disk.h"
#include "tests/fixtures/test_support.h"

using namespace brannic::zip;
using namespace testing_fixtures;
namespace fs = std::filesystem;

namespace {

const TBytes NewBytes = Bytes("new bytes from the archive");

// An archive in memory with one entry; returns the directory's position.
uint64_t Build(platform::TMemoryStream& S, const std::string& Name, const TBytes& Data, bool Deflate = false) {
    TDamagedArchiveBuilder B(S);
    TEntrySpec E;
    E.Name = Bytes(Name);
    E.Data = Data;
    E.Deflate = Deflate;
    B.Add(E);
    const uint64_t Directory = B.Finish();
    S.SetPosition(0);
    return Directory;
}

void WriteFile(const std::string& Path, const TBytes& Data) {
    std::ofstream F(Path, std::ios::binary);
    F.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

std::string Text(const std::string& Path) {
    std::ifstream F(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>());
}

// A path's UTF-8 bytes, on every system.
std::string Utf8(const fs::path& P) {
    const std::u8string S = P.u8string();
    return std::string(S.begin(), S.end());
}

// Every name below Root as it stands, links not followed: "dir", "link to
// TARGET" or "file: BYTES".
std::map<std::string, std::string> Snapshot(const std::string& Root) {
    std::map<std::string, std::string> Out;
    for (const auto& E : fs::recursive_directory_iterator(Root)) {
        std::string Rel = Utf8(fs::relative(E.path(), Root));
#ifdef _WIN32
        std::replace(Rel.begin(), Rel.end(), '\\', '/');  // as the entries name it
#endif
        const fs::file_status St = fs::symlink_status(E.path());
        if (fs::is_symlink(St))
            Out[Rel] = "link to " + Utf8(fs::read_symlink(E.path()));
        else if (fs::is_directory(St))
            Out[Rel] = "dir";
        else
            Out[Rel] = "file: " + Text(Utf8(E.path()));
    }
    return Out;
}

}  // namespace

// One table for the library and the command line: something stands in the
// destination before an entry is extracted there. Nothing outside the
// destination may change; a refused entry leaves the destination as it was;
// a replaced name becomes a new file of one link holding the entry's bytes.
TEST(Extractor, LinksAndExistingNamesInTheDestination) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX symbolic and hard links in the destination; reparse points are the platform's Windows tests'";
#else
    using TPlant = std::function<void(const std::string& Dest, const std::string& Outside)>;
    const TPlant Nothing = [](const std::string&, const std::string&) {};
    const TPlant FileLink = [](const std::string& D, const std::string& O) {
        ASSERT_EQ(::symlink((O + "/secret.txt").c_str(), (D + "/x.txt").c_str()), 0);
    };
    const TPlant FolderLink = [](const std::string& D, const std::string& O) {
        ASSERT_EQ(::symlink(O.c_str(), (D + "/sub").c_str()), 0);
    };
    const TPlant DeeperFolderLink = [](const std::string& D, const std::string& O) {
        ASSERT_EQ(::mkdir((D + "/a").c_str(), 0777), 0);
        ASSERT_EQ(::symlink(O.c_str(), (D + "/a/b").c_str()), 0);
    };
    const TPlant HardLink = [](const std::string& D, const std::string& O) {
        ASSERT_EQ(::link((O + "/secret.txt").c_str(), (D + "/x.txt").c_str()), 0);
    };
    const TPlant Dangling = [](const std::string& D, const std::string& O) {
        ASSERT_EQ(::symlink((O + "/missing.txt").c_str(), (D + "/x.txt").c_str()), 0);
    };
    const TPlant PlainFile = [](const std::string& D, const std::string&) { WriteFile(D + "/x.txt", Bytes("old")); };
    const TPlant Folder = [](const std::string& D, const std::string&) {
        ASSERT_EQ(::mkdir((D + "/x.txt").c_str(), 0777), 0);
    };
    struct TCase {
        const char* Label;
        std::string Entry;
        TPlant Plant;
        bool Replace;
        std::string Error;  // exception class, "" for none
        std::string Says;   // in the message (library) and on stderr (command line)
    };
    const std::vector<TCase> Cases = {
        {"nothing there", "sub/y.txt", Nothing, false, "", ""},
        {"link to an outside file", "x.txt", FileLink, true, "", ""},
        {"link to an outside file", "x.txt", FileLink, false, "EFileExists", "x.txt\". File exists"},
        {"link to an outside folder", "sub/y.txt", FolderLink, true, "ELinkInPath", "/sub/y.txt\" crosses a link at \""},
        {"link to an outside folder", "sub/y.txt", FolderLink, false, "ELinkInPath", "crosses a link"},
        {"link to an outside folder, folder entry", "sub/deeper/", FolderLink, true, "ELinkInPath", "crosses a link"},
        {"link to an outside folder, deeper", "a/b/c.txt", DeeperFolderLink, true, "ELinkInPath", "/a/b\""},
        {"hard link", "x.txt", HardLink, true, "", ""},
        {"hard link", "x.txt", HardLink, false, "EFileExists", "File exists"},
        {"dangling link", "x.txt", Dangling, true, "", ""},
        {"dangling link", "x.txt", Dangling, false, "EFileExists", "File exists"},
        {"plain file", "x.txt", PlainFile, true, "", ""},
        {"plain file", "x.txt", PlainFile, false, "EFileExists", "File exists"},
        {"folder", "x.txt", Folder, true, "EFCreateError", "x.txt\". Is a directory"},
        {"folder", "x.txt", Folder, false, "EFCreateError", "x.txt\". Is a directory"},
    };
    int Number = 0;
    for (const TCase& C : Cases) {
        for (const bool Cli : {false, true}) {
            SCOPED_TRACE(std::string(C.Label) + (C.Replace ? ", replacing" : ", refusing") +
                         (Cli ? ", orpf extract" : ", library"));
            const std::string Root = MakeTempDir("extract-" + std::to_string(Number++));
            const std::string Dest = Root + "/dest", Outside = Root + "/outside";
            ASSERT_EQ(::mkdir(Dest.c_str(), 0777), 0);
            ASSERT_EQ(::mkdir(Outside.c_str(), 0777), 0);
            WriteFile(Outside + "/secret.txt", Bytes("secret"));
            C.Plant(Dest, Outside);
            const auto OutsideBefore = Snapshot(Outside), DestBefore = Snapshot(Dest);
            const bool IsFolder = C.Entry.back() == '/';
            platform::TMemoryStream S;
            Build(S, C.Entry, IsFolder ? TBytes() : NewBytes);

            if (Cli) {
                WriteFile(Root + "/a.zip", S.Bytes());
                std::vector<std::string> Args = {ORPF_BINARY, "extract", Root + "/a.zip", Dest};
                if (C.Replace) Args.insert(Args.begin() + 2, "--overwrite");
                const auto R = RunProcess(Args);
                EXPECT_EQ(R.ExitCode, C.Error.empty() ? 0 : 1) << R.Err;
                if (!C.Error.empty()) {
                    EXPECT_EQ(R.Err.rfind("orpf: " + Root + "/a.zip, entry 1 of 1 \"" + C.Entry + "\": ", 0), 0u) << R.Err;
                    EXPECT_NE(R.Err.find(C.Says), std::string::npos) << R.Err;
                    if (C.Error == "EFileExists") {
                        EXPECT_NE(R.Err.find("--overwrite"), std::string::npos) << R.Err;
                    }
                    if (std::string(C.Label) == "folder") {  // --overwrite would not help
                        EXPECT_EQ(R.Err.find("--overwrite"), std::string::npos) << R.Err;
                        EXPECT_NE(R.Err.find("A folder has that name"), std::string::npos) << R.Err;
                    }
                }
            } else {
                TZipFile Zip;
                EXPECT_TRUE(Zip.ReplaceOnExtract());  // the library's default
                Zip.SetReplaceOnExtract(C.Replace);
                Zip.Open(&S, zmRead);
                const std::string Result = Outcome([&] { Zip.ExtractAll(Dest); });
                EXPECT_EQ(Result.substr(0, Result.find(':')), C.Error) << Result;
                EXPECT_NE(Result.find(C.Says), std::string::npos) << Result;
            }

            EXPECT_EQ(Snapshot(Outside), OutsideBefore);
            if (!C.Error.empty()) {
                EXPECT_EQ(Snapshot(Dest), DestBefore);
                continue;
            }
            const std::string Target = Dest + "/" + C.Entry;
            struct stat St {};
            ASSERT_EQ(::lstat(Target.c_str(), &St), 0);
            if (IsFolder) {
                EXPECT_TRUE(S_ISDIR(St.st_mode));
            } else {
                EXPECT_TRUE(S_ISREG(St.st_mode));
                EXPECT_EQ(St.st_nlink, 1u);
                EXPECT_EQ(Text(Target), std::string(NewBytes.begin(), NewBytes.end()));
            }
        }
    }
#endif
}

// The destination as the user names it may itself be a link.
TEST(Extractor, DestinationNamedThroughALink) {
#ifdef _WIN32
    GTEST_SKIP() << "a POSIX symbolic link as the destination";
#else
    const std::string Root = MakeTempDir("extract-named-link");
    ASSERT_EQ(::mkdir((Root + "/real").c_str(), 0777), 0);
    ASSERT_EQ(::symlink("real", (Root + "/named").c_str()), 0);
    platform::TMemoryStream S;
    Build(S, "sub/y.txt", NewBytes);
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    Zip.ExtractAll(Root + "/named");
    EXPECT_EQ(Text(Root + "/real/sub/y.txt"), std::string(NewBytes.begin(), NewBytes.end()));
#endif
}

namespace {

// A memory stream that runs Hook once, before the first read at or past
// At: the moment the archive turns to the entry there.
class THookedStream : public platform::TMemoryStream {
public:
    int64_t Read(void* Buffer, int64_t Count) override {
        Fire(Position());
        return TMemoryStream::Read(Buffer, Count);
    }
    int64_t ReadAt(void* Buffer, int64_t Count, int64_t Where) override {
        Fire(Where);
        return TMemoryStream::ReadAt(Buffer, Count, Where);
    }

    int64_t At = INT64_MAX;
    std::function<void()> Hook;

private:
    void Fire(int64_t Where) {
        if (!Hook || Where < At) return;
        const auto Run = std::move(Hook);
        Hook = nullptr;
        Run();
    }
};

}  // namespace

// An extraction opens its destination once: when the folder is renamed
// away after the first entry and a link put in its place, the second entry
// still goes into the folder opened first, and nothing where the link leads.
// Both for ExtractAll and for one folder object passed entry by entry, as
// orpf extract does.
TEST(Extractor, TheDestinationIsOpenedOncePerRun) {
    THookedStream S;
    TDamagedArchiveBuilder B(S);
    TEntrySpec E;
    E.Name = Bytes("first.txt");
    E.Data = Bytes("one");
    B.Add(E);
    E.Name = Bytes("second.txt");
    E.Data = Bytes("two");
    const int64_t Second = static_cast<int64_t>(B.Add(E));
    B.Finish();
    const struct {
        const char* Name;
        std::function<void(TZipFile&, const std::string&)> Extract;
    } Cases[] = {
        {"ExtractAll", [](TZipFile& Zip, const std::string& Out) { Zip.ExtractAll(Out); }},
        {"one folder object",
         [](TZipFile& Zip, const std::string& Out) {
             platform::TDestinationFolder Destination(Out);
             for (int I = 0; I < Zip.GetFileCount(); ++I) Zip.Extract(I, Destination);
         }},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Root = MakeTempDir("extract-once");
        fs::create_directory(Root + "/elsewhere");
        S.SetPosition(0);
        TZipFile Zip;
        Zip.Open(&S, zmRead);
        S.At = Second;
        S.Hook = [&] {
            fs::rename(Root + "/out", Root + "/moved");
            fs::create_directory_symlink("elsewhere", Root + "/out");
        };
        EXPECT_EQ(Outcome([&] { C.Extract(Zip, Root + "/out"); }), "");
        EXPECT_FALSE(S.Hook) << "the second entry was never read";
        const std::map<std::string, std::string> Both = {{"first.txt", "file: one"}, {"second.txt", "file: two"}};
        EXPECT_EQ(Snapshot(Root + "/moved"), Both);
        EXPECT_TRUE(Snapshot(Root + "/elsewhere").empty());
        EXPECT_TRUE(fs::is_symlink(Root + "/out"));
    }
}

// An entry whose bytes fail their CRC-32 leaves no file, and neither does
// one that the disk cannot hold (a tmpfs of 1 MiB, an entry of 3 MiB).
TEST(Extractor, FailedEntryLeavesNoFile) {
    platform::TMemoryStream S;
    const uint64_t Directory = Build(S, "damaged.txt", NewBytes);
    S.Bytes()[Directory + 16] ^= 0xFF;  // the directory's CRC-32
    const std::string Root = MakeTempDir("extract-crc");
    for (const bool Replace : {false, true}) {
        TZipFile Zip;
        Zip.SetReplaceOnExtract(Replace);
        S.SetPosition(0);
        Zip.Open(&S, zmRead);
        EXPECT_EQ(Outcome([&] { Zip.ExtractAll(Root); }), "EZipChecksumError: CRC-32 mismatch in \"damaged.txt\"");
        EXPECT_TRUE(Snapshot(Root).empty());
    }
    // A file the damaged entry would have replaced stays as it was.
    WriteFile(Root + "/damaged.txt", Bytes("the old bytes"));
    TZipFile Over;
    Over.SetReplaceOnExtract(true);
    S.SetPosition(0);
    Over.Open(&S, zmRead);
    EXPECT_EQ(Outcome([&] { Over.ExtractAll(Root); }), "EZipChecksumError: CRC-32 mismatch in \"damaged.txt\"");
    EXPECT_EQ(Snapshot(Root), (std::map<std::string, std::string>{{"damaged.txt", "file: the old bytes"}}));
    fs::remove(Root + "/damaged.txt");

    TSmallDisk Disk("extract");
    if (!Disk.Mounted()) GTEST_SKIP() << Disk.Reason();
    platform::TMemoryStream Big;
    Build(Big, "big/zeros.bin", TBytes(3 << 20, 0), true);
    TZipFile Zip;
    Zip.Open(&Big, zmRead);
    const std::string Result = Outcome([&] { Zip.ExtractAll(Disk.Path() + "/out"); });
    EXPECT_EQ(Result.rfind("EWriteError: Stream write error: No space left on device", 0), 0u) << Result;
    EXPECT_EQ(Snapshot(Disk.Path()), (std::map<std::string, std::string>{{"out", "dir"}, {"out/big", "dir"}}));

    WriteFile(Root + "/big.zip", Big.Bytes());
    const auto R = RunProcess({ORPF_BINARY, "extract", Root + "/big.zip", Disk.Path() + "/cli"});
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_NE(R.Err.find("No space left on device. No file was left for it"), std::string::npos) << R.Err;
    EXPECT_FALSE(fs::exists(Disk.Path() + "/cli/big/zeros.bin"));
}

// A name of 64 KiB and 32767 levels ('a/' 32766 times, then 'f') is refused
// before any folder is made, with the name cut to a readable length.
TEST(Extractor, NamesOutOfBoundsAreRefusedBeforeAnythingIsMade) {
    std::string Name;
    for (int I = 0; I < 32766; ++I) Name += "a/";
    Name += "f";
    platform::TMemoryStream S;
    Build(S, Name, Bytes("deep"));
    const std::string Root = MakeTempDir("extract-huge");
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    const std::string Result = Outcome([&] { Zip.ExtractAll(Root + "/out"); });
    // The system's own separator joins the destination and the name; the
    // bound is the system's (Linux: PATH_MAX bytes; Windows: the
    // characters of a "\\?\" path).
    EXPECT_EQ(Result.rfind("EInOutError: Cannot create folder \"" + Root + "/out" + platform::PathDelim + "a/a/", 0), 0u)
        << Result.substr(0, 300);
#ifdef _WIN32
    EXPECT_NE(Result.find(" characters; at most 32762 are allowed"), std::string::npos) << Result.substr(0, 300);
    const size_t MessageBound = 800;  // the bound's longer words
#else
    EXPECT_NE(Result.find(" bytes; at most 4095 are allowed"), std::string::npos) << Result.substr(0, 300);
    const size_t MessageBound = 700;
#endif
    EXPECT_LT(Result.size(), 300u);
    EXPECT_TRUE(Snapshot(Root + "/out").empty());

    // The walker on its own: the same bound, and ".." never followed.
    platform::TDestinationFolder Dest(Root + "/out");
    EXPECT_THROW(Dest.ForceFolders(Name), platform::EInOutError);
    EXPECT_THROW(Dest.ForceFolders("up/../../x"), platform::EArgumentException);
    EXPECT_THROW(Dest.CreateFile("up/../../x", true), platform::EArgumentException);
    EXPECT_TRUE(Snapshot(Root + "/out").empty());

    WriteFile(Root + "/huge.zip", S.Bytes());
    const auto R = RunProcess({ORPF_BINARY, "extract", Root + "/huge.zip", Root + "/cli"});
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_LT(R.Err.size(), MessageBound) << R.Err.substr(0, 700);
    EXPECT_FALSE(fs::exists(Root + "/cli/a"));
}

// A date that is no date (month 13, second 60) must not stop the extraction
// of the entries after it: the file gets the nearest valid time.
TEST(Extractor, InvalidDatesFallBackToValidTimes) {
    platform::TMemoryStream S;
    TDamagedArchiveBuilder B(S);
    TEntrySpec Bad;
    Bad.Name = Bytes("bad-date.txt");
    Bad.Data = Bytes("one");
    Bad.DosTime = (uint32_t((45 << 9) | (13 << 5) | 0) << 16) | 30;  // 2025, month 13, day 0, second 60
    TEntrySpec Good = Bad;
    Good.Name = Bytes("after.txt");
    Good.DosTime = 0x5A8F6C21;
    B.Add(Bad);
    B.Add(Good);
    B.Finish();
    S.SetPosition(0);
    const std::string Root = MakeTempDir("extract-dates");
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    EXPECT_EQ(Outcome([&] { Zip.ExtractAll(Root); }), "");
    struct stat St {};
    ASSERT_EQ(::stat((Root + "/bad-date.txt").c_str(), &St), 0);
    EXPECT_EQ(St.st_mtime, platform::UnixFromLocalTime(platform::EncodeDateTime(2025, 12, 1, 0, 0, 58, 0)));
    ASSERT_EQ(::stat((Root + "/after.txt").c_str(), &St), 0);
    EXPECT_EQ(St.st_mtime, platform::UnixFromLocalTime(WinFileDateToDateTime(Good.DosTime)));
}

// The destination is the user's folder: an entry naming it ("./", "") does
// not change its mode, and a folder entry that holds bytes is refused
// rather than dropped without a word.
TEST(Extractor, TheDestinationItselfIsLeftAlone) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX modes of the destination (sticky bit)";
#else
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
    const std::string Root = MakeTempDir("extract-root");
    const auto Made = RunProcess({"python3", "-c", R"(
import sys, zipfile
def folder(z, name, data=b''):
    i = zipfile.ZipInfo(name)
    i.create_system = 3
    i.external_attr = (0o40700 << 16) | 0x10
    z.writestr(i, data)
with zipfile.ZipFile(sys.argv[1] + '/root.zip', 'w') as z:
    folder(z, './')
    folder(z, 'sub/')
    z.writestr('f.txt', b'file')
with zipfile.ZipFile(sys.argv[1] + '/data.zip', 'w') as z:
    folder(z, './', b'bytes of a folder')
)", Root});
    ASSERT_EQ(Made.ExitCode, 0) << Made.Err;
    const std::string Dest = Root + "/shared";
    ASSERT_EQ(::mkdir(Dest.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Dest.c_str(), 01777), 0);

    const auto R = RunProcess({ORPF_BINARY, "extract", Root + "/root.zip", Dest});
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    struct stat St {};
    ASSERT_EQ(::stat(Dest.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 07777, 01777u);
    ASSERT_EQ(::stat((Dest + "/sub").c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0700u);  // a folder below it takes its entry's mode
    EXPECT_EQ(Text(Dest + "/f.txt"), "file");

    const auto D = RunProcess({ORPF_BINARY, "extract", Root + "/data.zip", Root + "/out"});
    EXPECT_EQ(D.ExitCode, 1);
    EXPECT_NE(D.Err.find("Folder entry holds data: \"./\""), std::string::npos) << D.Err;
    EXPECT_NE(D.Err.find("orpf test"), std::string::npos) << D.Err;
#endif
}

// Ctrl-C, SIGTERM or a closed terminal in the middle of a large entry: no
// part of it stays, under its name or beside it; a file it was to replace
// keeps its bytes.
TEST(Extractor, ASignalLeavesNoPartOfAFile) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no signals; Ctrl-C under Wine is tested by tests/windows/cli_test.sh";
#else
    const std::string Root = MakeTempDir("extract-signal");
    WriteDeflatedZerosArchive(Root + "/zeros.zip", 1ull << 30);
    for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const bool Overwrite : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(Signal)) + (Overwrite ? ", --overwrite" : ""));
            const std::string Dest = Root + "/out";
            fs::remove_all(Dest);
            fs::create_directory(Dest);
            if (Overwrite) WriteFile(Dest + "/zeros.bin", Bytes("earlier"));
            std::vector<std::string> Argv = {ORPF_BINARY, "extract", Root + "/zeros.zip", Dest};
            if (Overwrite) Argv.insert(Argv.begin() + 2, "--overwrite");
            // Ready once the file being made holds a few megabytes.
            const auto Writing = [&] {
                for (const auto& E : fs::directory_iterator(Dest))
                    if (E.path().extension() == ".part" && fs::file_size(E.path()) > (4u << 20)) return true;
                return false;
            };
            const int Status = SignalWhen(Argv, Writing, Signal);
            ASSERT_TRUE(WIFSIGNALED(Status)) << Status;
            EXPECT_EQ(WTERMSIG(Status), Signal);
            const auto Left = Snapshot(Dest);
            if (Overwrite)
                EXPECT_EQ(Left, (std::map<std::string, std::string>{{"zeros.bin", "file: earlier"}}));
            else
                EXPECT_TRUE(Left.empty()) << Left.begin()->first;
        }
    }
#endif
}

namespace {

// Twelve stored entries f00.txt ... f11.txt holding "entry N", on disk;
// Damage patches some of them.
std::string CountOf(int N) { return std::to_string(N) + (N == 1 ? " entry" : " entries"); }

void TwelveEntries(const std::string& Path, const std::function<void(int, TEntrySpec&)>& Damage) {
    platform::TFileStream F(Path, platform::TFileMode::fmCreateExclusive);
    TDamagedArchiveBuilder B(F);
    for (int I = 0; I < 12; ++I) {
        TEntrySpec E;
        E.Name = Bytes((I < 10 ? "f0" : "f") + std::to_string(I) + ".txt");
        E.Data = Bytes("entry " + std::to_string(I));
        Damage(I, E);
        B.Add(E);
    }
    B.Finish();
}

}  // namespace

// A damaged entry is named and left out, and the extraction goes on, as
// unzip and 7-Zip do: every other entry is extracted, no file stands for a
// left-out one, a summary counts them, and the exit code is 1. A failure
// of the destination (here an existing file without --overwrite) would
// meet the next entries too: it stops the extraction at once.
TEST(Extractor, GoesOnPastDamagedEntriesAndStopsForTheDestination) {
    const std::string Root = MakeTempDir("extract-goes-on");
    const std::string In = Root + "/d.zip";
    // One of each kind: data that fails its CRC-32, a deflate stream that
    // is no stream, a method nobody knows, a name that leaves the folder.
    const std::map<int, std::string> Left = {
        {3, "CRC-32 mismatch"}, {6, ""}, {9, "not supported"}, {11, "outside the destination folder"}};
    TwelveEntries(In, [](int I, TEntrySpec& E) {
        if (I == 6) {
            E.Method = 8;
            E.Packed = TBytes(16, 0xFF);  // block type 3: no deflate block
        }
        if (I == 9) {
            E.Method = 77;
            E.Packed = E.Data;
        }
        if (I == 11) E.Name = Bytes("../f11.txt");
    });
    FlipByte(In, static_cast<int64_t>(Slurp(In).find("entry 3")));  // the stored entry's first data byte
    const std::string Dest = Root + "/out";
    const auto R = RunProcess({ORPF_BINARY, "extract", In, Dest});
    EXPECT_EQ(R.ExitCode, 1) << R.Err;
    EXPECT_EQ(R.Out, "8 of 12 entries extracted to " + Dest + "\n");
    std::map<std::string, std::string> Expected;
    for (int I = 0; I < 12; ++I)
        if (!Left.count(I)) Expected[(I < 10 ? "f0" : "f") + std::to_string(I) + ".txt"] = "file: entry " + std::to_string(I);
    EXPECT_EQ(Snapshot(Dest), Expected);
    EXPECT_FALSE(fs::exists(Root + "/f11.txt"));
    for (const auto& [I, Says] : Left) {
        const std::string Line = "entry " + std::to_string(I + 1) + " of 12 \"";
        const size_t At = R.Err.find(Line);
        ASSERT_NE(At, std::string::npos) << Line << "\n" << R.Err;
        EXPECT_NE(R.Err.substr(At, R.Err.find('\n', At) - At).find(Says), std::string::npos) << R.Err;
    }
    EXPECT_NE(R.Err.find("orpf: 4 entries of 12 were left out (named above); no file was made for them.\n"),
              std::string::npos)
        << R.Err;
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 5) << R.Err;

    // An existing f05.txt, without --overwrite: it stays, and nothing after it is made.
    fs::remove_all(Dest);
    fs::create_directory(Dest);
    WriteFile(Dest + "/f05.txt", Bytes("mine"));
    const auto S = RunProcess({ORPF_BINARY, "extract", In, Dest});
    EXPECT_EQ(S.ExitCode, 1) << S.Err;
    EXPECT_EQ(S.Out, "");
    EXPECT_EQ(Snapshot(Dest), (std::map<std::string, std::string>{{"f00.txt", "file: entry 0"},
                                                                   {"f01.txt", "file: entry 1"},
                                                                   {"f02.txt", "file: entry 2"},
                                                                   {"f04.txt", "file: entry 4"},
                                                                   {"f05.txt", "file: mine"}}));
    EXPECT_NE(S.Err.find("--overwrite"), std::string::npos) << S.Err;
    EXPECT_NE(S.Err.find("orpf: stopped at entry 6 of 12; 4 entries were extracted to \"" + Dest +
                         "\" before it, 1 left out (named above).\n"),
              std::string::npos)
        << S.Err;
}

// Entries the destination cannot hold for a reason of their own (the
// archives of hostile-findings, and one built here with a folder entry and
// a folder name too long): a name longer than the system holds, a file
// where an earlier entry made a folder, and on Windows a file that differs
// only in case from a folder made for an earlier entry. Each is named with
// its reason, no file is made for it, the entries after it are extracted,
// and the exit code is 1. On Linux "case" and "CASE" are two names: all
// three entries are made.
TEST(Extractor, EntriesTheSystemCannotHoldAreLeftOutAndTheRestExtracted) {
    std::string Fixtures = std::string(ORPF_SOURCE_DIR) + "/tests/fixtures/hostile/";
#ifdef _WIN32
    // Built on Linux, run under Wine: the source tree's Unix path is on
    // Wine's drive Z:, the Unix root.
    if (Fixtures[0] == '/') Fixtures = "Z:" + Fixtures;
#endif
    const std::string Root = MakeTempDir("extract-cannot-hold");
    const std::string Built = Root + "/built.zip";
    {
        platform::TFileStream F(Built, platform::TFileMode::fmCreateExclusive);
        TDamagedArchiveBuilder B(F);
        for (const std::string& Name : {std::string("e/"), std::string("e"), std::string(300, 'L') + "/x",
                                        std::string("after.txt")}) {
            TEntrySpec E;
            E.Name = Bytes(Name);
            E.Data = Name.back() == '/' ? TBytes() : Bytes(Name + "\n");
            B.Add(E);
        }
        B.Finish();
    }
    const std::string TooLong =
        platform::SystemErrorMessage(platform::SystemCodesOf(platform::TErrorKind::NameTooLong).front());
    const std::vector<std::string> SaysTooLong = {TooLong,
                                                  "The name is too long for this system; no file was made for it."};
    auto SaysFolder = [](const std::string& Name) {
        return std::vector<std::string>{"\"" + Name + "\": Cannot create file", platform::SFolderOfEarlierEntry,
                                        "No file was made for it."};
    };
    struct TCase {
        std::string Archive;
        int Count;
        std::map<std::string, std::string> Made;
        std::map<int, std::vector<std::string>> Left;  // entry (1-based): what its line says
    };
    const std::vector<TCase> Cases = {
        {Fixtures + "longname.zip", 3, {{"ok1.txt", "file: ok1.txt\n"}, {"after.txt", "file: after.txt\n"}}, {{2, SaysTooLong}}},
        {Fixtures + "implicit.zip",
         3,
         {{"d", "dir"}, {"d/f", "file: d/f\n"}, {"after.txt", "file: after.txt\n"}},
         {{2, SaysFolder("d")}}},
        {Built, 4, {{"e", "dir"}, {"after.txt", "file: after.txt\n"}}, {{2, SaysFolder("e")}, {3, SaysTooLong}}},
#ifdef _WIN32
        {Fixtures + "implicit_case.zip",
         3,
         {{"case", "dir"}, {"case/x", "file: case/x\n"}, {"after.txt", "file: after.txt\n"}},
         {{2, {"\"CASE\"", "differs only in case from \"case\""}}}},
#else
        {Fixtures + "implicit_case.zip",
         3,
         {{"case", "dir"}, {"case/x", "file: case/x\n"}, {"CASE", "file: CASE\n"}, {"after.txt", "file: after.txt\n"}},
         {}},
#endif
    };
    for (size_t I = 0; I < Cases.size(); ++I) {
        const TCase& C = Cases[I];
        SCOPED_TRACE(C.Archive);
        const std::string Dest = Root + "/out" + std::to_string(I);
        const auto R = RunProcess({ORPF_BINARY, "extract", C.Archive, Dest});
        EXPECT_EQ(Snapshot(Dest), C.Made);
        const std::string Total = std::to_string(C.Count);
        if (C.Left.empty()) {
            EXPECT_EQ(R.ExitCode, 0) << R.Err;
            EXPECT_EQ(R.Out, Total + " entries extracted to " + Dest + "\n");
            EXPECT_EQ(R.Err, "");
            continue;
        }
        const int Left = static_cast<int>(C.Left.size());
        EXPECT_EQ(R.ExitCode, 1) << R.Err;
        EXPECT_EQ(R.Out, std::to_string(C.Count - Left) + " of " + Total + " entries extracted to " + Dest + "\n");
        for (const auto& [Entry, Says] : C.Left) {
            const std::string Line = "entry " + std::to_string(Entry) + " of " + Total + " \"";
            const size_t At = R.Err.find(Line);
            ASSERT_NE(At, std::string::npos) << Line << "\n" << R.Err;
            const std::string Said = R.Err.substr(At, R.Err.find('\n', At) - At);
            for (const std::string& Part : Says) EXPECT_NE(Said.find(Part), std::string::npos) << Part << "\n" << Said;
        }
        EXPECT_NE(R.Err.find("orpf: " + CountOf(Left) + " of " + Total + (Left == 1 ? " was" : " were") +
                             " left out (named above)"),
                  std::string::npos)
            << R.Err;
        EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), Left + 1) << R.Err;
    }
}

// Extraction sets the mode only of folders it makes: a folder that stood
// before (a user's ~/.ssh at 0700) keeps its own, while a folder made for a
// file and named by an entry later still takes that entry's mode.
TEST(Extractor, OnlyFoldersItMakesTakeTheirEntrysMode) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX modes of folders";
#else
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
    const std::string Root = MakeTempDir("extract-folder-modes");
    const auto Made = RunProcess({"python3", "-c", R"(
import sys, zipfile
def folder(z, name, mode):
    i = zipfile.ZipInfo(name)
    i.create_system = 3
    i.external_attr = ((0o40000 | mode) << 16) | 0x10
    z.writestr(i, b'')
with zipfile.ZipFile(sys.argv[1] + '/modes.zip', 'w') as z:
    folder(z, '.ssh/', 0o755)
    z.writestr('.ssh/known_hosts', b'host')
    z.writestr('late/x.txt', b'x')
    folder(z, 'late/', 0o750)
    folder(z, 'new/', 0o711)
)", Root});
    ASSERT_EQ(Made.ExitCode, 0) << Made.Err;
    const std::string Dest = Root + "/home";
    fs::create_directories(Dest + "/.ssh");
    ASSERT_EQ(::chmod((Dest + "/.ssh").c_str(), 0700), 0);
    const auto R = RunProcess({"sh", "-c", "umask 022 && exec \"$0\" \"$@\"", ORPF_BINARY, "extract", "--overwrite",
                               Root + "/modes.zip", Dest});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    for (const auto& [Folder, Mode] : std::map<std::string, unsigned>{{".ssh", 0700}, {"late", 0750}, {"new", 0711}}) {
        struct stat St {};
        ASSERT_EQ(::stat((Dest + "/" + Folder).c_str(), &St), 0) << Folder;
        EXPECT_EQ(St.st_mode & 07777, Mode) << Folder;
    }
    EXPECT_EQ(Text(Dest + "/.ssh/known_hosts"), "host");
#endif
}

// A signal the program was started with ignored (nohup, a trap '') stays
// ignored: the extraction runs to its end.
TEST(Extractor, AnIgnoredSignalStaysIgnored) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no signals; Ctrl-C under Wine is tested by tests/windows/cli_test.sh";
#else
    const std::string Root = MakeTempDir("extract-ignored");
    WriteDeflatedZerosArchive(Root + "/zeros.zip", 64ull << 20);
    for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(Signal));
        const std::string Dest = Root + "/out";
        fs::remove_all(Dest);
        fs::create_directory(Dest);
        const auto Writing = [&] {
            for (const auto& E : fs::directory_iterator(Dest))
                if (E.path().extension() == ".part") return true;
            return false;
        };
        const int Status = SignalWhen({"sh", "-c", "trap '' HUP INT TERM && exec \"$0\" \"$@\"", ORPF_BINARY,
                                       "extract", Root + "/zeros.zip", Dest},
                                      Writing, Signal);
        ASSERT_TRUE(WIFEXITED(Status)) << Status;
        EXPECT_EQ(WEXITSTATUS(Status), 0);
        EXPECT_EQ(fs::file_size(Dest + "/zeros.bin"), 64ull << 20);
    }
#endif
}

// A signal at the very instant the file being made is created (raised from
// inside the open, by a preloaded library) finds its name already known to
// the handler: extract and create leave nothing behind, not even an empty
// hidden file, and end by the signal.
TEST(Extractor, ASignalAsTheFileIsCreatedLeavesNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no signals; Ctrl-C under Wine is tested by tests/windows/cli_test.sh";
#else
    const std::string Root = MakeTempDir("extract-signal-at-create");
    platform::TMemoryStream S;
    Build(S, "one.txt", NewBytes);
    WriteFile(Root + "/one.zip", S.Bytes());
    fs::create_directory(Root + "/tree");
    WriteFile(Root + "/tree/f.txt", NewBytes);
    const std::vector<std::string> Preload = {
        "env", "LD_PRELOAD=" ORPF_SIGNAL_AFTER_CREATE, "ORPF_TEST_SIGNAL_AFTER_CREATE=" + std::to_string(SIGTERM),
        // An archive being created has a name only where the file system
        // makes no unnamed files: such a one, then.
        "ORPF_TEST_NO_TMPFILE=1",
        // A sanitized orpf loads its runtime after the preloaded library.
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", ORPF_BINARY};
    const struct {
        std::vector<std::string> Args;
        std::string Folder;  // where the file is made; empty afterwards but for Keeps
        std::map<std::string, std::string> Keeps;
    } Cases[] = {
        {{"extract", Root + "/one.zip", Root + "/out"}, Root + "/out", {}},
        {{"create", Root + "/made/new.zip", Root + "/tree"}, Root + "/made", {}},
        {{"create", "--force", Root + "/old/new.zip", Root + "/tree"}, Root + "/old", {{"new.zip", "file: earlier"}}},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Args[0] + " into " + C.Folder);
        fs::create_directory(C.Folder);
        if (!C.Keeps.empty()) WriteFile(C.Folder + "/new.zip", Bytes("earlier"));
        std::vector<std::string> Argv = Preload;
        Argv.insert(Argv.end(), C.Args.begin(), C.Args.end());
        const auto R = RunProcess(Argv);
        EXPECT_EQ(R.ExitCode, 128 + SIGTERM) << R.Err;
        EXPECT_EQ(Snapshot(C.Folder), C.Keeps);
    }
#endif
}
