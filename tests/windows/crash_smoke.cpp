// The bug reports of the Windows window program, run under Wine by the
// Windows tests:
// - the report of a thrown exception names it, lists this thread and
//   another one (where it stands), resolves the throw's stack to the names
//   of this program's functions, lists the modules (this program, kernel32)
//   and the processes (this one), and is saved as shown;
// - a repeat is not reported again, a new message, place or class is;
// - the report file stays below 100000 bytes, the oldest reports dropped;
// - an access violation in a child run of this program ends in the
//   unhandled-exception filter, which saves the report with the registers
//   and the faulting function, and the child ends with the exception's code.
// One line per check, then "N passed, N failed"; exit status 1 on a failure.
//
// Names: the programs keep their symbol table (they are not stripped), from
// which dbghelp resolves addresses to names; see docs/windows.md.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/wide_windows.h"
#include "tool/gui/bug_report.h"
#include "tool/gui/bug_report_system.h"
#if ORPF_CRASH_SMOKE_REPORTER
#include <shlobj.h>

#include "tool/gui/win32/crash_reporter.h"
#include "tool/repair/runner.h"
#include "tests/windows/smoke_checks.h"
#endif

using namespace bugreport;

namespace smoketest {

class ESmokeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Two distinct throw sites for the stack dump and the repeat check.
[[gnu::noinline]] void RaiseFromFirstPlace(const std::string& Message) { throw ESmokeFailure(Message); }
[[gnu::noinline]] void RaiseFromSecondPlace(const std::string& Message) { throw ESmokeFailure(Message); }

[[gnu::noinline]] void RaiseInJob() { throw ESmokeFailure("job failed"); }
[[gnu::noinline]] void RaiseUncaught() { throw ESmokeFailure("nobody catches this"); }

[[gnu::noinline]] void WriteToAddress16() {
    volatile uintptr_t Address = 16;
    *reinterpret_cast<volatile int*>(Address) = 1;
}

}  // namespace smoketest

namespace {

using smoke::Check;
using smoke::Failed;
using smoke::Passed;

bool Has(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }

std::string Lower(std::string S) {
    std::transform(S.begin(), S.end(), S.begin(), [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
    return S;
}

// The line of Text that holds Part, for a failure's detail.
std::string LineWith(const std::string& Text, const std::string& Part) {
    const size_t P = Text.find(Part);
    if (P == std::string::npos) return "(none)";
    const size_t Start = Text.rfind('\n', P) == std::string::npos ? 0 : Text.rfind('\n', P) + 1;
    return Text.substr(Start, Text.find('\n', P) - Start);
}

std::string ReadReport(const std::string& Path) { return sys::ReadFileUpTo(Path, 1 << 24); }

std::string ExePath() {
    wchar_t Path[MAX_PATH * 2];
    return platform::Narrow(std::wstring(Path, GetModuleFileNameW(nullptr, Path, MAX_PATH * 2)));
}

// A new folder under the temporary folder, emptied and removed at the end.
class TTempFolder {
public:
    explicit TTempFolder(const std::string& Name) {
        wchar_t Temp[MAX_PATH + 1];
        const DWORD N = GetTempPathW(MAX_PATH + 1, Temp);
        Path = platform::Narrow(std::wstring(Temp, N)) + "orpf-" + Name + "-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryW(platform::Win32Path(Path).c_str(), nullptr);
    }
    ~TTempFolder() {
        for (const char* F : {"\\bugreport.txt", "\\bugreport.txt.tmp"})
            DeleteFileW(platform::Win32Path(Path + F).c_str());
        RemoveDirectoryW(platform::Win32Path(Path).c_str());
    }
    std::string Path;
};

// Reports what the function raises, as the crash reporter does from its catch.
std::optional<std::string> ReportRaised(TReporter& R, const std::function<void()>& Raise) {
    try {
        Raise();
    } catch (...) {
        return R.Report(std::current_exception());
    }
    Check(false, "raise", "nothing was raised");
    return std::nullopt;
}

void ReportOfAThrow() {
    TTempFolder Dir("crash-report");
    TReporter R("CrashSmoke", Dir.Path + "\\sub\\folder");
    // Another thread, waiting: listed with where it stands.
    std::mutex Lock;
    std::condition_variable Wake;
    bool Stop = false;
    DWORD OtherId = 0;
    std::thread Other([&] {
        std::unique_lock<std::mutex> L(Lock);
        OtherId = GetCurrentThreadId();
        Wake.notify_all();
        Wake.wait(L, [&] { return Stop; });
    });
    {
        std::unique_lock<std::mutex> L(Lock);
        Wake.wait(L, [&] { return OtherId != 0; });
    }
    const auto Report = ReportRaised(R, [] { smoketest::RaiseFromFirstPlace("entry 7 is damaged"); });
    {
        std::lock_guard<std::mutex> L(Lock);
        Stop = true;
    }
    Wake.notify_all();
    Other.join();
    if (!Report) return Check(false, "a thrown exception is reported");
    const std::string& T = *Report;
    const std::string Tid = std::to_string(GetCurrentThreadId());

    Check(T.rfind(ReportMarker, 0) == 0, "the report starts with its marker", T.substr(0, 80));
    Check(Has(T, "application: CrashSmoke (process " + std::to_string(GetCurrentProcessId()) + ")\n"),
          "it names the program and its process");
    Check(Has(T, "exception class: smoketest::ESmokeFailure\n"), "it names the exception's class",
          LineWith(T, "exception class"));
    Check(Has(T, "exception message: entry 7 is damaged\n"), "it names the exception's text",
          LineWith(T, "exception message"));
    Check(Has(T, "\n" + Tid + "  priority ") && Has(LineWith(T, "\n" + Tid + "  "), "<- raised the exception"),
          "it lists the raising thread", LineWith(T, "\n" + Tid + "  "));
    Check(Has(LineWith(T, "\n" + std::to_string(OtherId) + "  "), " at 0x"),
          "it lists another thread with where it stands", LineWith(T, "\n" + std::to_string(OtherId) + "  "));
    Check(Has(T, "--- registers ---\nnone:"), "no registers for a throw");
    // The stack is the throw's, resolved to names: the raising function first.
    const size_t Stack = T.find("--- stack of the raising thread ---\n#0 ");
    const std::string First = Stack == std::string::npos ? "" : LineWith(T.substr(Stack), "#0 ");
    Check(Has(First, "smoketest::RaiseFromFirstPlace") && Has(Lower(First), "crash_smoke.exe"),
          "the stack starts at the throw, resolved to its function and module", First);
    Check(Stack != std::string::npos && Has(T.substr(Stack), "ReportOfAThrow"), "the stack holds the callers");
    const size_t Modules = T.find("--- modules ---\n");
    const std::string ModuleText = Modules == std::string::npos ? "" : Lower(T.substr(Modules));
    Check(Has(ModuleText, "  " + Lower(ExePath()) + "\n"), "the modules list the program", ExePath());
    Check(Has(ModuleText, "\\kernel32.dll\n"), "the modules list kernel32");
    Check(Has(Lower(T), "\n" + std::to_string(GetCurrentProcessId()) + "  crash_smoke.exe\n"),
          "the processes list this one", LineWith(T, "--- processes"));
    Check(Has(T, "--- hardware ---\nprocessor: ") && Has(T, "logical processors: ") && Has(T, "memory total: ") &&
              Has(T, "system: Windows "),
          "it describes the machine", T.substr(T.find("--- hardware")));
    Check(ReadReport(Dir.Path + "\\sub\\folder\\bugreport.txt") == T, "it is saved as shown");
    Check(R.ReportPath() == Dir.Path + "\\sub\\folder\\bugreport.txt", "the report's path", R.ReportPath());
    DeleteFileW(platform::Win32Path(R.ReportPath()).c_str());
    RemoveDirectoryW(platform::Win32Path(Dir.Path + "\\sub\\folder").c_str());
    RemoveDirectoryW(platform::Win32Path(Dir.Path + "\\sub").c_str());
}

size_t CountReports(const std::string& All) {
    size_t N = 0;
    for (size_t P = All.find(ReportMarker); P != std::string::npos; P = All.find(ReportMarker, P + 1)) ++N;
    return N;
}

void ARepeatIsNotReportedAgain() {
    TTempFolder Dir("crash-repeat");
    TReporter R("CrashSmoke", Dir.Path);
    // One call site throughout: the same place every round.
    for (int Round = 0; Round < 3; ++Round)
        Check(ReportRaised(R, [] { smoketest::RaiseFromFirstPlace("bad entry"); }).has_value() == (Round == 0),
              "the same exception, round " + std::to_string(Round));
    struct TCase {
        const char* What;
        void (*Raise)();
    } const Cases[] = {
        {"other message", [] { smoketest::RaiseFromFirstPlace("other entry"); }},
        {"other place", [] { smoketest::RaiseFromSecondPlace("bad entry"); }},
        {"other class", [] { throw std::logic_error("bad entry"); }},
    };
    for (const auto& C : Cases)
        for (int Round = 0; Round < 2; ++Round)  // one call site: the same place both times
            Check(ReportRaised(R, C.Raise).has_value() == (Round == 0),
                  std::string(C.What) + ", round " + std::to_string(Round));
    Check(CountReports(ReadReport(R.ReportPath())) == 4, "the file holds each report once");
}

void TheFileStaysBelow100000Bytes() {
    TTempFolder Dir("crash-limit");
    TReporter R("CrashSmoke", Dir.Path);
    std::string Last;
    bool Below = true;
    int Rounds = 0;
    // Until the first report had to go.
    for (int I = 0; I == 0 || (I < 300 && Has(ReadReport(R.ReportPath()), "message: failure 0\n")); ++I) {
        auto Report = ReportRaised(R, [I] { smoketest::RaiseFromFirstPlace("failure " + std::to_string(I)); });
        if (!Report) return Check(false, "report " + std::to_string(I) + " is made");
        Last = *Report;
        Below = Below && ReadReport(R.ReportPath()).size() < ReportFileLimit;
        Rounds = I + 1;
    }
    const std::string T = ReadReport(R.ReportPath());
    Check(Below, "the file stayed below 100000 bytes through " + std::to_string(Rounds) + " reports");
    Check(!Has(T, "exception message: failure 0\n") && Rounds > 1, "the oldest report went first");
    Check(T.size() >= Last.size() && T.substr(T.size() - Last.size()) == Last, "the newest report is kept whole");
    Check(T.rfind(ReportMarker, 0) == 0, "the file starts with a whole report");
}

// Runs this program with Arguments, its reports kept from the output
// (they are checked in their files), and returns its exit status.
DWORD RunChild(const std::string& Arguments) {
    std::wstring Line = L"\"" + platform::Widen(ExePath()) + L"\" " + platform::Widen(Arguments);
    SECURITY_ATTRIBUTES Inherit{sizeof Inherit, nullptr, TRUE};
    const HANDLE Null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &Inherit, OPEN_EXISTING,
                                    0, nullptr);
    STARTUPINFOW Startup{};
    Startup.cb = sizeof Startup;
    Startup.dwFlags = STARTF_USESTDHANDLES;
    Startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    Startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    Startup.hStdError = Null;
    PROCESS_INFORMATION P{};
    // No dialog in the children: the reports are checked in their files.
    SetEnvironmentVariableW(L"ORPF_CRASH_NO_DIALOG", L"1");
    const bool Started =
        CreateProcessW(nullptr, Line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &Startup, &P);
    SetEnvironmentVariableW(L"ORPF_CRASH_NO_DIALOG", nullptr);
    if (Null != INVALID_HANDLE_VALUE) CloseHandle(Null);
    if (!Started) return 0;
    WaitForSingleObject(P.hProcess, 60000);
    DWORD Code = 0;
    GetExitCodeProcess(P.hProcess, &Code);
    CloseHandle(P.hThread);
    CloseHandle(P.hProcess);
    return Code;
}

void AnAccessViolationEndsInTheFilter() {
    TTempFolder Dir("crash-av");
    const DWORD Code = RunChild("--access-violation \"" + Dir.Path + "\"");
    char Hex[16];
    std::snprintf(Hex, sizeof Hex, "0x%08lx", static_cast<unsigned long>(Code));
    Check(Code == EXCEPTION_ACCESS_VIOLATION, "the child ends with the access violation's code", Hex);
    const std::string T = ReadReport(Dir.Path + "\\bugreport.txt");
    Check(Has(T, "exception class: EXCEPTION_ACCESS_VIOLATION\n"), "the filter saved its report",
          LineWith(T, "exception class"));
    Check(Has(T, "exception message: access violation writing address 0x0000000000000010 at 0x"),
          "it names the access", LineWith(T, "exception message"));
    Check(Has(T, "--- registers ---\nRIP = 0x"), "it has the registers");
    const size_t Stack = T.find("--- stack of the raising thread ---\n#0 ");
    const std::string First = Stack == std::string::npos ? "" : LineWith(T.substr(Stack), "#0 ");
    Check(Has(First, "smoketest::WriteToAddress16"), "its stack starts at the faulting function", First);
    Check(CountReports(T) == 1, "one report");
}


#if ORPF_CRASH_SMOKE_REPORTER
// Where InstallCrashReporter saves the reports of this program.
std::string InstalledReportPath() {
    PWSTR Local = nullptr;
    std::string Path;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &Local)))
        Path = platform::Narrow(Local) + "\\crash_smoke\\bugreport.txt";
    CoTaskMemFree(Local);
    return Path;
}

// The window program's reporter, installed as it starts: an exception that
// ends a repair job's thread reaches it through the job's handler, and one
// that nothing catches through std::terminate, which ends the program.
void TheInstalledReporter() {
    const std::string Path = InstalledReportPath();
    DeleteFileW(platform::Win32Path(Path).c_str());
    const DWORD JobCode = RunChild("--job-thread");
    std::string T = ReadReport(Path);
    Check(JobCode == 0, "a job's exception leaves the program running", std::to_string(JobCode));
    Check(Has(T, "exception message: job failed\n"), "the job's exception is reported", LineWith(T, "exception message"));
    Check(Has(T, "while: ") && Has(LineWith(T, "while: "), "p.orpf"), "with what the job was doing",
          LineWith(T, "while: "));
    Check(Has(LineWith(T, "#0 "), "smoketest::RaiseInJob"), "from the job's own stack", LineWith(T, "#0 "));

    DeleteFileW(platform::Win32Path(Path).c_str());
    const DWORD UncaughtCode = RunChild("--uncaught");
    T = ReadReport(Path);
    Check(UncaughtCode == 3, "an exception nothing catches ends the program, with status 3 as abort()", std::to_string(UncaughtCode));
    Check(Has(T, "exception class: smoketest::ESmokeFailure\n") && Has(T, "exception message: nobody catches this\n"),
          "it is reported first", LineWith(T, "exception message"));
    Check(Has(LineWith(T, "#0 "), "smoketest::RaiseUncaught"), "from where it was thrown", LineWith(T, "#0 "));
    Check(CountReports(T) == 1, "once");
    DeleteFileW(platform::Win32Path(Path).c_str());
}


// The dialog, driven from another thread as a user would: its title and
// texts, the five buttons in their order, the report shown and hidden, the
// mail sent (without MAPI: the link, and the screenshot saved beside the
// report), and "continue application" returning to the program. Needs a
// display (Xvfb under Wine); run by --dialog, by --dialog-send to send too,
// and by --dialog-job-close for a job's report closing the program (see
// crash_test.sh).
struct TDialogSeen {
    DWORD Thread = 0;  // that shows the dialog
    std::string Title, Message, Reason, Path, PathAfterSend, ReportText;
    std::vector<std::string> Buttons;
    bool ReportHidden = false, ReportShown = false, ReportHiddenAgain = false;
};

std::string TextOf(HWND W) {
    std::wstring T(static_cast<size_t>(GetWindowTextLengthW(W)) + 1, L'\0');
    T.resize(static_cast<size_t>(GetWindowTextW(W, T.data(), static_cast<int>(T.size()))));
    return platform::Narrow(T);
}

enum class TDialogRun { Continue, Send, CloseFromJob };

void DriveDialog(TDialogSeen& Seen, TDialogRun Run) {
    const bool Send = Run == TDialogRun::Send;
    HWND D = nullptr;
    for (int I = 0; I < 600 && !D; ++I) {
        Sleep(50);
        D = FindWindowW(L"#32770", L"crash_smoke");
    }
    if (!D) return;
    Seen.Thread = GetWindowThreadProcessId(D, nullptr);
    Seen.Title = TextOf(D);
    std::vector<HWND> Statics, Buttons;
    HWND Edit = nullptr;
    for (HWND C = GetWindow(D, GW_CHILD); C; C = GetWindow(C, GW_HWNDNEXT)) {
        wchar_t Class[32] = L"";
        GetClassNameW(C, Class, 32);
        if (_wcsicmp(Class, L"Button") == 0) Buttons.push_back(C);
        if (_wcsicmp(Class, L"Static") == 0) Statics.push_back(C);
        if (_wcsicmp(Class, L"Edit") == 0) Edit = C;
    }
    for (HWND B : Buttons) Seen.Buttons.push_back(TextOf(B));
    if (Statics.size() == 3 && Buttons.size() == 5 && Edit) {
        Seen.Message = TextOf(Statics[0]);
        Seen.Reason = TextOf(Statics[1]);
        Seen.Path = TextOf(Statics[2]);
        Seen.ReportHidden = !IsWindowVisible(Edit);
        SendMessageW(Buttons[1], BM_CLICK, 0, 0);
        Seen.ReportShown = IsWindowVisible(Edit);
        Seen.ReportText = TextOf(Edit);
        if (const char* Shot = std::getenv("ORPF_CRASH_SMOKE_SHOT_PAUSE")) Sleep(static_cast<DWORD>(std::atoi(Shot)));
        SendMessageW(Buttons[1], BM_CLICK, 0, 0);
        Seen.ReportHiddenAgain = !IsWindowVisible(Edit);
        if (Send) {
            SendMessageW(Buttons[0], BM_CLICK, 0, 0);
            Seen.PathAfterSend = TextOf(Statics[2]);
        }
    }
    const size_t Choice = Run == TDialogRun::CloseFromJob ? 4 : 2;
    SendMessageW(Buttons.size() == 5 ? Buttons[Choice] : D, BM_CLICK, 0, 0);
}

int DialogMode(TDialogRun Run) {
    const bool Send = Run == TDialogRun::Send;
    orpf::gui::InstallCrashReporter();
    const std::string Report = orpf::gui::BugReportPath();
    // A main window for the screenshot.
    const HWND Main = CreateWindowExW(0, L"STATIC", L"crash smoke window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 320,
                                      200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    UpdateWindow(Main);
    TDialogSeen Seen;
    std::thread Driver([&] { DriveDialog(Seen, Run); });
    const auto Raise = [] {
        try {
            smoketest::RaiseInJob();
        } catch (...) {
            orpf::gui::HandleException(std::current_exception(), "", "\"C:\\data\\a&b.orpf\", entry 2 of 3: bad");
        }
    };
    if (Run != TDialogRun::CloseFromJob) {
        Raise();
    } else {
        // From a job's thread the report goes to the window's thread, which
        // shows it from its message loop; "close application" ends the loop.
        std::thread Job(Raise);
        Job.join();
        MSG M{};
        while (GetMessageW(&M, nullptr, 0, 0) > 0) {
            TranslateMessage(&M);
            DispatchMessageW(&M);
        }
        Check(Seen.Thread == GetCurrentThreadId(), "a job's report is shown by the window's thread");
        Check(M.message == WM_QUIT && M.wParam == 1, "\"close application\" ends the message loop with status 1",
              std::to_string(M.wParam));
        Check(!IsWindow(Main), "and closes the window");
    }
    Driver.join();
    Check(Seen.Title == "crash_smoke", "the dialog is titled with the program's name", Seen.Title);
    Check(Seen.Message == "An error occurred in the application.", "it says what happened", Seen.Message);
    Check(Has(Seen.Reason, "a&b.orpf\", entry 2 of 3: bad"), "it gives the reason as it is", Seen.Reason);
    Check(Has(Seen.Path, Report), "it names the report's file", Seen.Path);
    const std::vector<std::string> Captions{"send bug report", "show bug report", "continue application",
                                            "restart application", "close application"};
    Check(Seen.Buttons == Captions, "it offers the five choices in order");
    Check(Seen.ReportHidden && Seen.ReportShown && Seen.ReportHiddenAgain, "\"show bug report\" shows and hides it");
    Check(Seen.ReportText.rfind(ReportMarker, 0) == 0 && Has(Seen.ReportText, "exception message: job failed\r\n"),
          "the report shown is the one saved", Seen.ReportText.substr(0, 120));
    if (Send) {
        const std::string ShotPath = Report.substr(0, Report.find_last_of('\\') + 1) + "screenshot.png";
        const std::string Png = sys::ReadFileUpTo(ShotPath, 1 << 26);
        Check(Png.rfind("\x89PNG\r\n\x1a\n", 0) == 0 && Png.size() > 100 && Has(Png, "IHDR") && Has(Png, "IEND"),
              "sending saves the screenshot as PNG", std::to_string(Png.size()) + " bytes");
        // Wine's own MAPI takes the mail (run with WINEDLLOVERRIDES=mapi32=d
        // for the link instead).
        const HMODULE Mapi = LoadLibraryW(L"MAPI32.DLL");
        if (Mapi) {
            FreeLibrary(Mapi);
            Check(Seen.PathAfterSend == Seen.Path, "the MAPI client took the mail", Seen.PathAfterSend);
        } else {
            Check(Has(Seen.PathAfterSend, "please attach " + Report) || Has(Seen.PathAfterSend, "Please send " + Report),
                  "without MAPI the dialog says to attach the files", Seen.PathAfterSend);
        }
    }
    if (Run != TDialogRun::CloseFromJob) {
        Check(IsWindow(Main), "\"continue application\" goes on");
        DestroyWindow(Main);
    }
    std::printf("crash dialog: %d passed, %d failed\n", Passed, Failed);
    return Failed ? 1 : 0;
}

int JobThreadChild() {
    orpf::gui::InstallCrashReporter();
    // As a repair job's thread does when an exception ends its body.
    std::thread Job([] {
        try {
            smoketest::RaiseInJob();
        } catch (...) {
            orpf::TRepairFailure F;
            F.FileName = "C:\\data\\p.orpf";
            F.Index = 1;
            F.Count = 3;
            F.EntryName = "e1";
            F.Message = "job failed";
            orpf::TRunner::UnhandledExceptionHandler(std::current_exception(), F);
        }
    });
    Job.join();
    return 0;
}

int UncaughtChild() {
    orpf::gui::InstallCrashReporter();
    std::thread Job([] { smoketest::RaiseUncaught(); });
    Job.join();
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--access-violation") {
        static TReporter R("CrashSmoke", argv[2]);
        InstallSignalHandlers(R);
        smoketest::WriteToAddress16();
        return 0;
    }
#if ORPF_CRASH_SMOKE_REPORTER
    if (argc == 2 && std::string(argv[1]) == "--job-thread") return JobThreadChild();
    if (argc == 2 && std::string(argv[1]) == "--uncaught") return UncaughtChild();
    if (argc == 2 && std::string(argv[1]) == "--dialog") return DialogMode(TDialogRun::Continue);
    if (argc == 2 && std::string(argv[1]) == "--dialog-send") return DialogMode(TDialogRun::Send);
    if (argc == 2 && std::string(argv[1]) == "--dialog-job-close") return DialogMode(TDialogRun::CloseFromJob);
#endif
    ReportOfAThrow();
    ARepeatIsNotReportedAgain();
    TheFileStaysBelow100000Bytes();
    AnAccessViolationEndsInTheFilter();
#if ORPF_CRASH_SMOKE_REPORTER
    TheInstalledReporter();
#endif
    std::printf("crash smoke: %d passed, %d failed\n", Passed, Failed);
    return Failed ? 1 : 0;
}
