// The parts of the bug reports that are the same on every system: the
// exception's description, the report's head, the report file and the
// repeat check. The sections about threads, registers, stack, modules,
// processes and hardware are the system's (bug_report_<system>.cpp).
#include "tool/gui/bug_report.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string_view>

#include "platform/encoding.h"
#include "tool/gui/bug_report_system.h"

namespace bugreport {

namespace {

// A report file far beyond the limit was not written by us: start afresh
// rather than read it.
constexpr size_t MaxReadFactor = 16;

// Start offsets of the reports in Text: lines that begin with the marker.
std::vector<size_t> ReportStarts(std::string_view Text) {
    std::vector<size_t> Starts;
    const std::string_view Marker(ReportMarker);
    for (size_t P = Text.find(Marker); P != std::string_view::npos; P = Text.find(Marker, P + 1))
        if (P == 0 || Text[P - 1] == '\n') Starts.push_back(P);
    return Starts;
}

// Where the last exception of this thread was raised, kept by the throw
// hook; the flag keeps a throw inside the hook from coming back into it.
thread_local TThrowSite TLastThrow;
thread_local bool TInThrowHook = false;

}  // namespace

TThrowSite LastThrowSite() { return TLastThrow; }

void RecordThrow(const std::type_info* Type, void* Caller) {
    if (TInThrowHook) return;
    TInThrowHook = true;
    try {
        TLastThrow.Frames = sys::FramesFrom(Caller, 0);
        TLastThrow.Type = Type;
    } catch (...) {
        TLastThrow = {};
    }
    TInThrowHook = false;
}

[[gnu::noinline]] std::vector<void*> CurrentFrames(size_t Skip) {
    return sys::FramesFrom(__builtin_return_address(0), Skip);
}

std::string sys::Demangle(const char* Name) {
    int Status = 0;
    std::unique_ptr<char, decltype(&std::free)> D(abi::__cxa_demangle(Name, nullptr, nullptr, &Status), &std::free);
    return Status == 0 && D ? std::string(D.get()) : std::string(Name);
}

TExceptionInfo DescribeException(std::exception_ptr E) {
    TExceptionInfo Info;
    if (!E) {
        Info.ClassName = "(no exception)";
        Info.Message = "std::terminate was called without an active exception";
        return Info;
    }
    try {
        std::rethrow_exception(E);
    } catch (const std::exception& X) {
        Info.Type = &typeid(X);
        Info.ClassName = sys::Demangle(Info.Type->name());
        Info.Message = X.what();
    } catch (...) {
        Info.Type = abi::__cxa_current_exception_type();
        Info.ClassName = Info.Type ? sys::Demangle(Info.Type->name()) : "(unknown)";
    }
    return Info;
}

std::string ExceptionSection(const std::string& AppName, const TCrash& Crash) {
    std::ostringstream S;
    // Messages and contexts quote names from archives: escaped, a name can
    // neither break the line nor start a false report in the file.
    S << ReportMarker << sys::LocalTimeText() << " ====\n"
      << "application: " << AppName << " (process " << sys::ProcessId() << ")\n";
    if (!Crash.Exception.Context.empty()) S << "while: " << platform::EscapeForDisplay(Crash.Exception.Context) << "\n";
    S << "exception class: " << Crash.Exception.ClassName << "\n"
      << "exception message: " << platform::EscapeForDisplay(Crash.Exception.Message) << "\n"
      << "raised on thread: " << Crash.ThreadId << "\n";
    return S.str();
}

std::string BuildReport(const std::string& AppName, const TCrash& Crash) {
    std::string R = ExceptionSection(AppName, Crash);
    for (const std::string& Section :
         {ThreadsSection(Crash.ThreadId), RegistersSection(Crash.SignalContext), StackSection(Crash.Stack),
          ModulesSection(), ProcessesSection(), HardwareSection()})
        R += "\n" + Section;
    return R + "\n";
}

void AppendReport(const std::string& Path, const std::string& Report, size_t Limit) {
    std::string Add = Report;
    if (Add.empty() || Add.back() != '\n') Add += '\n';
    static constexpr std::string_view CutNote = "\n[report cut: larger than the report file may grow]\n";
    if (Add.size() >= Limit) Add = Add.substr(0, Limit - 1 - CutNote.size()) + std::string(CutNote);

    std::string Old = sys::ReadFileUpTo(Path, MaxReadFactor * Limit);
    if (!Old.empty() && Old.back() != '\n') Old += '\n';
    // Drop the oldest reports until the rest fits beside the new one; text
    // before the first marker is no report and goes first.
    size_t Keep = 0;
    if (Old.size() + Add.size() >= Limit) {
        Keep = Old.size();
        for (size_t Start : ReportStarts(Old))
            if (Old.size() - Start + Add.size() < Limit) {
                Keep = Start;
                break;
            }
    }
    const std::string Text = Old.substr(Keep);
    sys::WriteWholeFile(Path, Text + Add);
}

TReporter::TReporter(std::string AppName, std::string Folder)
    : FAppName(std::move(AppName)),
      FFolder(std::move(Folder)),
      FReportPath(FFolder + sys::PathSeparator + "bugreport.txt") {
    sys::MakeFolders(FFolder);
    EnableThrowTracing();
}

std::optional<std::string> TReporter::Report(std::exception_ptr E, const std::string& Context) {
    TThrowSite Site = LastThrowSite();
    TExceptionInfo Info = DescribeException(E);
    Info.Context = Context;
    // A stale record from an exception handled earlier does not count.
    if (!Site.Type || !Info.Type || *Site.Type != *Info.Type) Site.Frames = CurrentFrames(1);
    return Report(Info, std::move(Site.Frames));
}

std::optional<std::string> TReporter::Report(const TExceptionInfo& Exception, std::vector<void*> Stack,
                                             const void* SignalContext) {
    std::ostringstream Key;
    Key << Exception.ClassName << '\n' << Exception.Message << '\n' << Exception.Context;
    for (size_t I = 0; I < Stack.size() && I < 16; ++I) Key << ' ' << Stack[I];
    // A signal may strike while this thread holds the lock: report anyway.
    std::unique_lock<std::mutex> Lock(FLock, std::defer_lock);
    if (SignalContext)
        (void)Lock.try_lock();
    else
        Lock.lock();
    if (Lock.owns_lock() && !FReported.insert(Key.str()).second) return std::nullopt;
    TCrash Crash{Exception, std::move(Stack), CurrentThreadId(), SignalContext};
    std::string Text = BuildReport(FAppName, Crash);
    try {
        AppendReport(FReportPath, Text);
    } catch (const std::exception& X) {
        Text += "\nThis report could not be saved: " + std::string(X.what()) + "\n";
    }
    return Text;
}

}  // namespace bugreport
