// Bug reports for exceptions that nothing handled: what was raised, where,
// and the state of the process and machine around it. No Qt here: the
// window's crash reporter shows what this builds.
//
// A report never reads environment variables or command lines (of this or
// any other process), so it carries no secrets passed that way.
#pragma once

#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

namespace bugreport {

// First line of every report; the report file is split into reports here.
inline constexpr const char* ReportMarker = "==== bug report ";
inline constexpr size_t ReportFileLimit = 100000;  // bytes; the file stays below it

// Where the last exception raised on a thread was thrown. Captured by the
// throw itself: by the time anyone catches it the stack is unwound.
struct TThrowSite {
    std::vector<void*> Frames;
    const std::type_info* Type = nullptr;
};
// The calling thread's last throw; empty when it raised none.
TThrowSite LastThrowSite();
// Starts recording throws (TReporter does this); records nothing before.
void EnableThrowTracing();
// Called by the throw hook with the thrown type and the throwing code's address.
void RecordThrow(const std::type_info* Type, void* Caller);
// Stack of the caller, without the innermost Skip frames.
std::vector<void*> CurrentFrames(size_t Skip = 0);

struct TExceptionInfo {
    std::string ClassName;  // the dynamic type, demangled
    std::string Message;    // what() where there is one
    std::string Context;    // what the program was doing, when the raiser's caller knows
    const std::type_info* Type = nullptr;
};
TExceptionInfo DescribeException(std::exception_ptr E);

struct TCrash {
    TExceptionInfo Exception;
    std::vector<void*> Stack;             // of the thread that raised it
    long ThreadId = 0;                    // that thread (kernel id)
    const void* SignalContext = nullptr;  // ucontext_t of a signal: the registers
};

// The report's sections, each starting with its title line.
std::string ExceptionSection(const std::string& AppName, const TCrash& Crash);
std::string ThreadsSection(long CrashedThread);
std::string RegistersSection(const void* SignalContext);
std::string StackSection(const std::vector<void*>& Frames);
std::string ModulesSection();
std::string ProcessesSection();
std::string HardwareSection();
std::string BuildReport(const std::string& AppName, const TCrash& Crash);

// Appends Report to the file at Path and keeps the file below Limit bytes by
// dropping its oldest reports; a single report too large is cut. The file is
// replaced by rename, so a crash while writing leaves the old one.
void AppendReport(const std::string& Path, const std::string& Report, size_t Limit = ReportFileLimit);

// Kernel id of the calling thread.
long CurrentThreadId();

class TReporter {
public:
    // Reports go to Folder/bugreport.txt; Folder is created when missing.
    TReporter(std::string AppName, std::string Folder);

    const std::string& AppName() const { return FAppName; }
    const std::string& Folder() const { return FFolder; }
    const std::string& ReportPath() const { return FReportPath; }

    // Builds and saves the report of E, raised on the calling thread, with
    // the stack of its throw and Context (see TExceptionInfo). Nothing when
    // it repeats one already reported (same class, message, context and place).
    std::optional<std::string> Report(std::exception_ptr E, const std::string& Context = "");
    // The same for a described exception and its stack.
    std::optional<std::string> Report(const TExceptionInfo& Exception, std::vector<void*> Stack,
                                      const void* SignalContext = nullptr);

private:
    const std::string FAppName;
    const std::string FFolder;
    const std::string FReportPath;
    std::mutex FLock;
    std::set<std::string> FReported;
};

// Reports SIGSEGV, SIGBUS, SIGILL and SIGFPE through Reporter (to its file
// and to stderr), then lets the signal end the process as usual.
// On Windows: an unhandled structured exception (access violation, stack
// overflow...) is reported, and the process ends with the exception's code;
// a C++ throw that nothing caught goes on to std::terminate.
void InstallSignalHandlers(TReporter& Reporter);

#ifdef _WIN32
// Called by the structured-exception filter once the report is saved, before
// the process ends: the window shows it there. Null: nothing shown.
extern void (*FatalReportHook)(const TExceptionInfo& Exception, const std::string& Report);
#endif

}  // namespace bugreport
