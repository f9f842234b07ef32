/*
 * Raises exceptions in the test process, hands the caught ones to a TReporter that writes into a
 * fresh temporary folder, and compares the returned text with bugreport.txt. ReportRaised is the
 * path for these: a value is a new report, an empty result a repeat. The size rules are tested
 * apart from it, by calling AppendReport with SyntheticReport texts of an exact length. The last
 * test lets a child process die of a signal and reads the file the child left.
 */
#include "tool/gui/bug_report.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;
using namespace bugreport;

namespace reporttest {

class ETestFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Two distinct throw sites for the stack dump and the repeat check.
[[gnu::noinline]] void RaiseFromFirstPlace(const std::string& Message) { throw ETestFailure(Message); }
// Kept out of line so that each function has a stack frame of its own: the dump can then name it
// in frame #0, and the two count as different places.
[[gnu::noinline]] void RaiseFromSecondPlace(const std::string& Message) { throw ETestFailure(Message); }

}  // namespace reporttest

namespace {

class TTempFolder {
public:
    TTempFolder() {
        std::string T = (fs::temp_directory_path() / "bugreport-XXXXXX").string();
        Path = mkdtemp(T.data());
    }
    ~TTempFolder() { fs::remove_all(Path); }
    fs::path Path;
};

std::string ReadFile(const fs::path& P) {
    std::ifstream In(P, std::ios::binary);
    std::ostringstream S;
    S << In.rdbuf();
    return S.str();
}

// Reports what the function raises, as the crash reporter does from its catch.
template <typename F>
std::optional<std::string> ReportRaised(TReporter& R, F&& Raise) {
    try {
        Raise();
    } catch (...) {
        // current_exception has to be asked while the handler is active; after the catch block it
        // would return null.
        return R.Report(std::current_exception());
    }
    ADD_FAILURE() << "nothing was raised";
    return std::nullopt;
}

// Gives exactly Size bytes. With a marker of M characters the head takes M + 2 (letter and
// newline), the fill Size - M - 3, and the last newline 1. Size must be at least M + 3, as the
// unsigned subtraction wraps below that.
std::string SyntheticReport(char Fill, size_t Size) {
    std::string R = std::string(ReportMarker) + Fill + "\n";
    R += std::string(Size - R.size() - 1, Fill) + "\n";
    return R;
}

}  // namespace

TEST(BugReport, SectionsDescribeTheExceptionItsThreadAndTheMachine) {
    // Declared before the reporter, so the folder outlives it. Neither sub nor folder exists yet:
    // saving has to create both.
    TTempFolder Dir;
    TReporter R("ReportTest", (Dir.Path / "sub" / "folder").string());
    const auto Report = ReportRaised(R, [] { reporttest::RaiseFromFirstPlace("entry 7 is damaged"); });
    ASSERT_TRUE(Report);
    const std::string& T = *Report;
    const std::string Tid = std::to_string(CurrentThreadId());

    EXPECT_EQ(T.rfind(ReportMarker, 0), 0u);
    EXPECT_NE(T.find("application: ReportTest (process " + std::to_string(getpid()) + ")"), std::string::npos);
    EXPECT_NE(T.find("exception class: reporttest::ETestFailure\n"), std::string::npos);
    EXPECT_NE(T.find("exception message: entry 7 is damaged\n"), std::string::npos);
    EXPECT_NE(T.find("--- threads ---\n" + Tid + "  "), std::string::npos);
    // The kernel keeps 15 characters of a thread's name and bug_report_test has just 15, so it
    // shows in full. The state is R because the raising thread is also the one that writes the
    // report, and so is running.
    EXPECT_NE(T.find(Tid + "  bug_report_test  state R  <- raised the exception"), std::string::npos) << T;
    EXPECT_NE(T.find("--- registers ---\nnone:"), std::string::npos);
    // The stack is the throw's, resolved to names: the raising function comes first.
    const auto Stack = T.find("--- stack of the raising thread ---\n#0 ");
    ASSERT_NE(Stack, std::string::npos);
    // From the section's heading to the end of its #0 line. The inner search starts at Stack, so a
    // #0 earlier in the text is not taken.
    const std::string FirstFrame = T.substr(Stack, T.find('\n', T.find("#0 ", Stack)) - Stack);
    EXPECT_NE(FirstFrame.find("reporttest::RaiseFromFirstPlace"), std::string::npos) << FirstFrame;
    EXPECT_NE(T.find("SectionsDescribeTheExceptionItsThreadAndTheMachine"), std::string::npos);
    EXPECT_NE(T.find("--- modules ---\n"), std::string::npos);
    EXPECT_NE(T.find("  " + fs::read_symlink("/proc/self/exe").string() + "\n"), std::string::npos);
    EXPECT_NE(T.find("libstdc++.so"), std::string::npos);
    EXPECT_NE(T.find("--- processes ---\n"), std::string::npos);
    EXPECT_NE(T.find(std::string("\n") + std::to_string(getpid()) + "  bug_report_test"), std::string::npos);
    EXPECT_NE(T.find("--- hardware ---\nprocessor: "), std::string::npos);
    EXPECT_NE(T.find("logical processors: "), std::string::npos);
    EXPECT_NE(T.find("memory MemTotal:"), std::string::npos);
    // Saved as it was shown.
    EXPECT_EQ(ReadFile(Dir.Path / "sub" / "folder" / "bugreport.txt"), T);
    EXPECT_EQ(R.ReportPath(), (Dir.Path / "sub" / "folder" / "bugreport.txt").string());
}

TEST(BugReport, CarriesNoEnvironmentOrCommandLines) {
    TTempFolder Dir;
    const std::string Secret = "pw-8c1f0e77d2";
    setenv("ORPF_REPORT_TEST_TOKEN", Secret.c_str(), 1);
    // Another process holding the secret on its command line, in a group of
    // its own so that it goes with its children.
    const std::string Script = "sleep 20; : " + Secret;
    char* Argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(Script.c_str()), nullptr};
    posix_spawnattr_t Attr;
    posix_spawnattr_init(&Attr);
    // The group attribute keeps its default of 0, which makes the child's own id its group id. The
    // kill of -Child below relies on that.
    posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t Files;
    posix_spawn_file_actions_init(&Files);
    posix_spawn_file_actions_addopen(&Files, 1, "/dev/null", O_WRONLY, 0);
    pid_t Child = 0;
    ASSERT_EQ(posix_spawn(&Child, "/bin/sh", &Files, &Attr, Argv, environ), 0);
    posix_spawn_file_actions_destroy(&Files);
    posix_spawnattr_destroy(&Attr);

    TReporter R("ReportTest", Dir.Path.string());
    const auto Report = ReportRaised(R, [] { reporttest::RaiseFromFirstPlace("x"); });
    // Before the ASSERT on the report, so that a failure there leaves no process behind. The
    // negative id reaches sh and its sleep; waitpid then reaps sh.
    kill(-Child, SIGKILL);
    waitpid(Child, nullptr, 0);
    unsetenv("ORPF_REPORT_TEST_TOKEN");
    ASSERT_TRUE(Report);
    // Shows that the report did list this process, which gives the absences below their meaning.
    EXPECT_NE(Report->find(std::string("\n") + std::to_string(Child) + "  "), std::string::npos) << "child not listed";
    EXPECT_EQ(Report->find(Secret), std::string::npos);
    EXPECT_EQ(Report->find("ORPF_REPORT_TEST_TOKEN"), std::string::npos);
    EXPECT_EQ(ReadFile(R.ReportPath()).find(Secret), std::string::npos);
}

TEST(BugReport, ARepeatIsNotReportedAgain) {
    TTempFolder Dir;
    TReporter R("ReportTest", Dir.Path.string());
    // One call site throughout: the same place every round.
    std::string Saved;
    for (int Round = 0; Round < 3; ++Round) {
        // Only round 0 gives a report; rounds 1 and 2 return nothing and must leave the file byte
        // for byte as it was.
        EXPECT_EQ(ReportRaised(R, [] { reporttest::RaiseFromFirstPlace("bad entry"); }).has_value(), Round == 0)
            << "round " << Round;
        if (Round == 0) Saved = ReadFile(R.ReportPath());
        EXPECT_TRUE(ReadFile(R.ReportPath()) == Saved) << "file changed in round " << Round;
    }

    // Each case is new to the same reporter in its first round and a repeat in its second. The
    // logic_error is thrown in its lambda, so its place differs as well as its class.
    struct TCase {
        const char* What;
        void (*Raise)();
    } const Cases[] = {
        {"other message", [] { reporttest::RaiseFromFirstPlace("other entry"); }},
        {"other place", [] { reporttest::RaiseFromSecondPlace("bad entry"); }},
        {"other class", [] { throw std::logic_error("bad entry"); }},
    };
    for (const auto& C : Cases)
        for (int Round = 0; Round < 2; ++Round)  // one call site: the same place both times
            EXPECT_EQ(ReportRaised(R, C.Raise).has_value(), Round == 0) << C.What << ", round " << Round;
    const std::string All = ReadFile(R.ReportPath());
    // 3 raises above and 6 here make 9, of which 1 + 3 were new: 4 markers.
    size_t Reports = 0;
    for (size_t P = All.find(ReportMarker); P != std::string::npos; P = All.find(ReportMarker, P + 1)) ++Reports;
    EXPECT_EQ(Reports, 4u);
}

TEST(BugReport, FileStaysBelowItsLimitDroppingTheOldestReports) {
    constexpr size_t Limit = 1000;
    // The total must stay strictly below Limit. In the fourth case 200 * 4 + 700 = 1500; dropping
    // a, b and c leaves 1300, 1100 and then 900, so d and e stay. Text before the first marker
    // counts as the oldest: 23 + 400 + 500 = 923 fits, 201 + 900 = 1101 does not.
    struct TCase {
        const char* What;
        std::string Before;                // file content before
        std::vector<size_t> Sizes;         // reports appended, oldest first
        std::string ExpectedKept;          // fill letters of the reports left, oldest first
        bool KeepsBefore = false;
    } const Cases[] = {
        {"all fit", "", {300, 300, 300}, "abc"},
        {"exactly the limit is too much", "", {500, 500}, "b"},
        {"one below the limit fits", "", {500, 499}, "ab"},
        {"drops as many as needed", "", {200, 200, 200, 200, 700}, "de"},
        {"drops all for a large one", "", {300, 300, 999}, "c"},
        {"foreign text kept while it fits", "notes without a marker\n", {400, 500}, "ab", true},
        {"foreign text goes first", std::string(200, 'x') + "\n", {400, 500}, "ab"},
    };
    for (const auto& C : Cases) {
        TTempFolder Dir;
        const fs::path File = Dir.Path / "bugreport.txt";
        if (!C.Before.empty()) std::ofstream(File, std::ios::binary) << C.Before;
        std::string Letters = "abcdefgh";
        for (size_t I = 0; I < C.Sizes.size(); ++I) {
            AppendReport(File.string(), SyntheticReport(Letters[I], C.Sizes[I]), Limit);
            ASSERT_LT(fs::file_size(File), Limit) << C.What;
        }
        std::string Expected;
        if (C.KeepsBefore) Expected = C.Before;
        for (char L : C.ExpectedKept) Expected += SyntheticReport(L, C.Sizes[Letters.find(L)]);
        EXPECT_EQ(ReadFile(File), Expected) << C.What;
    }
}

TEST(BugReport, AReportLargerThanTheFileIsCut) {
    TTempFolder Dir;
    const fs::path File = Dir.Path / "bugreport.txt";
    AppendReport(File.string(), SyntheticReport('a', 300), 1000);
    // Even alone this report is over the limit: a is dropped and z is shortened to 999 bytes, the
    // cut note included.
    AppendReport(File.string(), SyntheticReport('z', 5000), 1000);
    const std::string T = ReadFile(File);
    EXPECT_EQ(T.size(), 999u);
    EXPECT_EQ(T.rfind(std::string(ReportMarker) + "z\n", 0), 0u);
    const std::string Note = "\n[report cut: larger than the report file may grow]\n";
    EXPECT_EQ(T.substr(T.size() - Note.size()), Note);
}

TEST(BugReport, RealReportsKeepTheFileBelow100000Bytes) {
    TTempFolder Dir;
    TReporter R("ReportTest", Dir.Path.string());
    std::string Last;
    // Until the first report had to go.
    for (int I = 0; I == 0 || (I < 200 && ReadFile(R.ReportPath()).find("message: failure 0\n") != std::string::npos);
         ++I) {
        // A new message each time, so none is held back as a repeat. The loop ends once failure 0
        // is gone from the file or after 200 rounds; I == 0 spares it a read before the file
        // exists.
        auto Report = ReportRaised(R, [I] { reporttest::RaiseFromFirstPlace("failure " + std::to_string(I)); });
        ASSERT_TRUE(Report);
        Last = *Report;
        ASSERT_LT(fs::file_size(R.ReportPath()), 100000u);
    }
    const std::string T = ReadFile(R.ReportPath());
    EXPECT_EQ(T.substr(T.size() - Last.size()), Last);
    EXPECT_EQ(T.find("exception message: failure 0\n"), std::string::npos);
    EXPECT_EQ(T.rfind(ReportMarker, 0), 0u) << "the file starts with a whole report";
}

TEST(BugReportDeathTest, ASignalIsReportedWithRegisters) {
    TTempFolder Dir;
    // The block runs in a child process, while Dir was made by the parent, which reads the file
    // afterwards. Address 16 lies in the unmapped first page, so the write raises SIGSEGV; the
    // handler must save the report and still let the signal end the process, as KilledBySignal
    // demands.
    EXPECT_EXIT(
        {
            TReporter R("ReportTest", Dir.Path.string());
            InstallSignalHandlers(R);
            volatile uintptr_t Address = 16;
            *reinterpret_cast<volatile int*>(Address) = 1;
        },
        testing::KilledBySignal(SIGSEGV), "Bug report saved to");
    const std::string T = ReadFile(Dir.Path / "bugreport.txt");
    EXPECT_NE(T.find("exception class: signal SEGV\n"), std::string::npos) << T.substr(0, 400);
    EXPECT_NE(T.find("at address 0x0000000000000010"), std::string::npos);
#if defined(__x86_64__)
    EXPECT_NE(T.find("--- registers ---\nRIP = 0x"), std::string::npos);
#endif
    const auto Stack = T.find("--- stack of the raising thread ---\n#0 ");
    ASSERT_NE(Stack, std::string::npos);
    EXPECT_NE(T.find("ASignalIsReportedWithRegisters", Stack), std::string::npos);
}
