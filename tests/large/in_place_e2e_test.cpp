// End to end: `orpf repair --in-place` on damaged project files of more
// than 4 GiB on disk (sparse) and on one of 70,000 entries with a wrapped
// count. The fixed files are checked by Python's zipfile, unzip, 7-Zip,
// bsdtar and Java's ZipFile (whichever the machine has; the test says which
// it skipped); the undo must give the original's sha256 back. The fix is
// cut by a file-size limit at lengths across what it appends, and killed
// by SIGKILL at random points and while it writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "archive/in_place.h"
#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/process.h"

using namespace brannic::zip;
using namespace testing_fixtures;

namespace {

std::string Sha256(const std::string& Path) { return RunProcess({"sha256sum", Path}).Out.substr(0, 64); }

int64_t FileSize(const std::string& Path) {
    struct stat St {};
    return ::stat(Path.c_str(), &St) == 0 ? static_cast<int64_t>(St.st_size) : -1;
}

// A damaged project file past 4 GiB: text and binary entries, a data
// descriptor, a code page 437 name, comments, and "late/résumé.txt" past
// the wrap whose central header says UTF-8 while its local header does not
// (unzip would warn "mismatching local filename" unless the fix sets it).
std::string BuildDamaged(const std::string& Dir, uint64_t Size) {
    const std::string Path = Dir + "/project.orpf";
    platform::TFileStream F(Path, platform::TFileMode::fmCreateExclusive);
    TDamagedArchiveBuilder B(F);
    TEntrySpec E;
    E.Name = Bytes("project.xml");
    E.Data = Bytes(std::string(20000, 'p'));
    E.Deflate = true;
    E.Comment = Bytes("the project");
    B.Add(E);
    TEntrySpec Cp437;
    Cp437.Name = Bytes("assets/");
    Cp437.Name.insert(Cp437.Name.end(), {0x84, 0x94, 0x81, '.', 't', 'x', 't'});
    Cp437.Data = Bytes("umlaut");
    B.Add(Cp437);
    B.PadTo(Size / 2, "media/a");
    TEntrySpec D;
    D.Name = Bytes("media/descriptor.bin");
    D.Data = Bytes(std::string(70000, 'd'));
    D.Deflate = true;
    D.DataDescriptor = true;
    D.Utf8Flag = true;
    B.Add(D);
    B.PadTo(Size, "media/b");
    TEntrySpec U;
    U.Name = Bytes("late/r\xC3\xA9sum\xC3\xA9.txt");
    U.Data = Bytes("after the wrap");
    U.Utf8Flag = true;
    const uint64_t At = B.Add(U);
    B.Finish(Bytes("archive comment"));
    uint8_t Flag[2];
    F.ReadAt(Flag, 2, static_cast<int64_t>(At) + 6);
    Flag[1] &= ~0x08;
    F.Seek(static_cast<int64_t>(At) + 6, platform::TSeekOrigin::soBeginning);
    F.Write(Flag, 2);
    return Path;
}

const char* kJavaCheck = R"(
import java.util.zip.*;
import java.util.*;
public class Check {
    public static void main(String[] a) throws Exception {
        // Names without flag bit 11 are code page 437 (Java's default,
        // UTF-8, refuses the sample's "assets/" name); flagged ones UTF-8.
        try (ZipFile z = new ZipFile(new java.io.File(a[0]), java.nio.charset.Charset.forName("IBM437"))) {
            int n = 0;
            byte[] buf = new byte[1 << 20];
            for (Enumeration<? extends ZipEntry> e = z.entries(); e.hasMoreElements();) {
                ZipEntry x = e.nextElement();
                CRC32 c = new CRC32();
                long size = 0;
                if (a.length < 2 || !x.getName().startsWith("media/")) {
                    try (java.io.InputStream in = z.getInputStream(x)) {
                        for (int r; (r = in.read(buf)) > 0;) { c.update(buf, 0, r); size += r; }
                    }
                    if (c.getValue() != x.getCrc() || size != x.getSize()) throw new Exception("bad " + x.getName());
                }
                n++;
            }
            System.out.println(n + " " + (z.getComment() == null ? "" : z.getComment()));
        }
    }
}
)";

// The peers on a fixed file of Count entries, each told to read every
// entry (Java leaves the gigabytes of zero padding, "media/", unread).
// Returns the peers the machine lacks.
std::string CheckWithPeers(const std::string& Path, int Count, const std::string& Comment) {
    std::string Skipped;
    if (HaveProgram("python3")) {
        const auto Py = RunProcess({"python3", "-c",
                                    "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nbad = z.testzip()\n"
                                    "print(len(z.infolist()), bad, z.comment.decode())",
                                    Path});
        EXPECT_EQ(Py.ExitCode, 0) << Py.Err;
        EXPECT_EQ(Py.Out, std::to_string(Count) + " None " + Comment + "\n");
    } else {
        Skipped += " python3";
    }
    if (HaveProgram("unzip")) {
        const auto Unzip = RunProcess({"unzip", "-t", Path});
        EXPECT_EQ(Unzip.ExitCode, 0) << Unzip.Out.substr(0, 4000) << Unzip.Err;
        EXPECT_EQ(Unzip.Out.find("warning"), std::string::npos) << Unzip.Out.substr(0, 4000);
        EXPECT_EQ(Unzip.Err.find("warning"), std::string::npos) << Unzip.Err;
        EXPECT_EQ(Unzip.Out.find("mismatch"), std::string::npos);
    } else {
        Skipped += " unzip";
    }
    if (HaveProgram("7zz")) {
        const auto Seven = RunProcess({"7zz", "t", Path});
        EXPECT_EQ(Seven.ExitCode, 0) << Seven.Out << Seven.Err;
        EXPECT_NE(Seven.Out.find("Everything is Ok"), std::string::npos) << Seven.Out;
        EXPECT_EQ(Seven.Out.find("Warning"), std::string::npos) << Seven.Out;
    } else {
        Skipped += " 7zz";
    }
    if (HaveProgram("bsdtar")) {
        const auto Tar = RunProcess({"bsdtar", "-tf", Path});
        EXPECT_EQ(Tar.ExitCode, 0) << Tar.Err;
        EXPECT_EQ(std::count(Tar.Out.begin(), Tar.Out.end(), '\n'), Count);
    } else {
        Skipped += " bsdtar";
    }
    if (HaveProgram("java")) {
        const std::string Src = MakeTempDir("java") + "/Check.java";
        std::ofstream(Src) << kJavaCheck;
        const auto Java = RunProcess({"java", Src, Path, "skip-padding"});
        EXPECT_EQ(Java.ExitCode, 0) << Java.Err;
        EXPECT_EQ(Java.Out, std::to_string(Count) + " " + Comment + "\n");
    } else {
        Skipped += " java";
    }
    return Skipped;
}

TInPlaceState StateOf(const std::string& Path) {
    platform::TFileStream F(Path, platform::TFileMode::fmOpenReadShareDenyWrite);
    return FindInPlaceFix(F).State;
}

TEST(LargeInPlace, PeersReadTheFixedFileAndTheUndoGivesTheOriginalBack) {
    const std::string Dir = MakeTempDir("inplace_e2e");
    const std::string Path = BuildDamaged(Dir, 4400ull << 20);
    const std::string Before = Sha256(Path);
    const int64_t OldEnd = FileSize(Path);
    const auto R = RunProcess({ORPF_BINARY, "repair", "--in-place", Path});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_NE(R.Err.find("1 local header flags set to UTF-8"), std::string::npos) << R.Err;
    EXPECT_LT(FileSize(Path) - OldEnd, 64 * 1024);
    int Count = 0;
    {
        TZipFile Z;
        Z.Open(Path, zmRead);
        Count = Z.GetFileCount();
    }
    const std::string Skipped = CheckWithPeers(Path, Count, "archive comment");
    if (!Skipped.empty()) std::printf("peers skipped (not installed):%s\n", Skipped.c_str());
    const auto U = RunProcess({ORPF_BINARY, "repair", "--undo", Path});
    ASSERT_EQ(U.ExitCode, 0) << U.Err;
    EXPECT_EQ(Sha256(Path), Before);
    RunProcess({"rm", "-rf", Dir});
}

TEST(LargeInPlace, SeventyThousandEntriesWithAWrappedCount) {
    const std::string Dir = MakeTempDir("inplace_count");
    const std::string Path = Dir + "/many.orpf";
    {
        platform::TFileStream F(Path, platform::TFileMode::fmCreateExclusive);
        TDamagedArchiveBuilder B(F);
        TEntrySpec E;
        for (int I = 0; I < 70000; ++I) {
            E.Name = Bytes("layers/l" + std::to_string(I) + ".txt");
            E.Data = Bytes("layer " + std::to_string(I));
            B.Add(E);
        }
        B.Finish(Bytes("seventy thousand"));
    }
    const std::string Before = Sha256(Path);
    const auto R = RunProcess({ORPF_BINARY, "repair", "--in-place", Path});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_NE(R.Err.find("70000 entries verified"), std::string::npos) << R.Err;
    const std::string Skipped = CheckWithPeers(Path, 70000, "seventy thousand");
    if (!Skipped.empty()) std::printf("peers skipped (not installed):%s\n", Skipped.c_str());
    ASSERT_EQ(RunProcess({ORPF_BINARY, "repair", "--undo", Path}).ExitCode, 0);
    EXPECT_EQ(Sha256(Path), Before);
    RunProcess({"rm", "-rf", Dir});
}

// Runs orpf repair --in-place on Path with the file-size limit Limit: the
// kernel refuses (and SIGXFSZ ends the process) the first write or growth
// past it, as a full disk or a crash would stop it there.
int FixWithSizeLimit(const std::string& Path, int64_t Limit) {
    const pid_t Pid = fork();
    if (Pid == 0) {
        const rlimit Size{static_cast<rlim_t>(Limit), static_cast<rlim_t>(Limit)};
        const rlimit NoCore{0, 0};
        setrlimit(RLIMIT_FSIZE, &Size);
        setrlimit(RLIMIT_CORE, &NoCore);
        signal(SIGXFSZ, SIG_DFL);
        const int Null = open("/dev/null", O_WRONLY);
        dup2(Null, 1);
        dup2(Null, 2);
        execl(ORPF_BINARY, ORPF_BINARY, "repair", "--in-place", Path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int Status = 0;
    waitpid(Pid, &Status, 0);
    return Status;
}

// After any stop the file is the original or the fixed one, orpf says
// which, and the undo (when there is anything to undo) gives the original.
void CheckAfterStop(const std::string& Path, const std::string& Before, int64_t OldEnd, int64_t NewEnd) {
    const TInPlaceState State = StateOf(Path);
    const int64_t Size = FileSize(Path);
    if (State == TInPlaceState::None) {
        EXPECT_EQ(Size, OldEnd);
    } else {
        EXPECT_EQ(State == TInPlaceState::Fixed, Size == NewEnd);
        const auto Test = RunProcess({ORPF_BINARY, "test", Path});
        EXPECT_NE((Test.Out + Test.Err).find(State == TInPlaceState::Fixed ? "repaired in place" : "was stopped"),
                  std::string::npos)
            << Test.Out << Test.Err;
        const auto U = RunProcess({ORPF_BINARY, "repair", "--undo", Path});
        ASSERT_EQ(U.ExitCode, 0) << U.Err;
    }
    EXPECT_EQ(Sha256(Path), Before);
}

TEST(LargeInPlace, GrowthCutAcrossTheAppendedBytes) {
    const std::string Dir = MakeTempDir("inplace_cut");
    const std::string Original = BuildDamaged(Dir, 4200ull << 20);
    const std::string Before = Sha256(Original);
    const int64_t OldEnd = FileSize(Original);
    const std::string Work = Dir + "/work.orpf";
    ASSERT_EQ(RunProcess({"cp", "--sparse=always", Original, Work}).ExitCode, 0);
    ASSERT_EQ(RunProcess({ORPF_BINARY, "repair", "--in-place", Work}).ExitCode, 0);
    const int64_t NewEnd = FileSize(Work);
    const int64_t Record = [&] {
        platform::TFileStream F(Work, platform::TFileMode::fmOpenReadShareDenyWrite);
        return static_cast<int64_t>(EncodeUndoRecord(FindInPlaceFix(F).Record).size());
    }();
    // Every distinct place a cut can fall: inside the record (each of its
    // fields), just after it, inside the room grown at once, and at the end.
    std::vector<int64_t> Cuts = {0, 1, 7, 8, 15, 16, 23, 24, 39, 40, Record - 1, Record, Record + 1,
                                 (NewEnd - OldEnd) / 2, NewEnd - OldEnd - 1, NewEnd - OldEnd};
    for (const int64_t Cut : Cuts) {
        SCOPED_TRACE(Cut);
        ASSERT_EQ(RunProcess({"cp", "--sparse=always", Original, Work}).ExitCode, 0);
        const int Status = FixWithSizeLimit(Work, OldEnd + Cut);
        if (Cut < NewEnd - OldEnd)
            EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGXFSZ) << Status;
        else
            EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
        EXPECT_LE(FileSize(Work), OldEnd + Cut);
        CheckAfterStop(Work, Before, OldEnd, NewEnd);
    }
    RunProcess({"rm", "-rf", Dir});
}

TEST(LargeInPlace, KilledAtRandomPointsAndWhileItWrites) {
    const std::string Dir = MakeTempDir("inplace_kill");
    const std::string Original = BuildDamaged(Dir, 4200ull << 20);
    const std::string Before = Sha256(Original);
    const int64_t OldEnd = FileSize(Original);
    const std::string Work = Dir + "/work.orpf";
    ASSERT_EQ(RunProcess({"cp", "--sparse=always", Original, Work}).ExitCode, 0);
    const auto T0 = std::chrono::steady_clock::now();
    ASSERT_EQ(RunProcess({ORPF_BINARY, "repair", "--in-place", Work}).ExitCode, 0);
    const auto Full = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - T0);
    const int64_t NewEnd = FileSize(Work);
    std::mt19937 Rng(31);
    for (int I = 0; I < 8; ++I) {
        SCOPED_TRACE(I);
        ASSERT_EQ(RunProcess({"cp", "--sparse=always", Original, Work}).ExitCode, 0);
        const auto Start = std::chrono::steady_clock::now();
        const auto Delay = std::chrono::milliseconds(Rng() % static_cast<unsigned>(Full.count() + 1));
        // Half of the kills at a random time; the other half as soon as
        // the file has grown, inside the few milliseconds of writing.
        const bool WhileWriting = I % 2 == 1;
        const int Status = SignalWhen(
            {ORPF_BINARY, "repair", "--in-place", Work},
            [&] {
                return WhileWriting ? FileSize(Work) > OldEnd : std::chrono::steady_clock::now() - Start >= Delay;
            },
            SIGKILL);
        if (Status == -1) {
            // It finished before the moment came: the fixed file.
            EXPECT_EQ(StateOf(Work), TInPlaceState::Fixed);
        }
        CheckAfterStop(Work, Before, OldEnd, NewEnd);
    }
    RunProcess({"rm", "-rf", Dir});
}

}  // namespace
