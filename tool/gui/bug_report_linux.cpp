/*
 * Gathers what Linux can tell about a crashing process and turns it into the text sections of a
 * bug report, mostly from /proc, with the backward library for stacks and ucontext_t for
 * registers. It also does the file work behind the report: reading the old file, replacing it
 * through a temporary one and creating its folder. A fault signal enters at OnSignal, which trims
 * the stack to the faulting instruction and hands it to the TReporter stored by
 * InstallSignalHandlers; the reporter then calls back into the sections here. A source that cannot
 * be read yields empty or placeholder text, so one unreadable /proc file does not cost the whole
 * report.
 */
#include "tool/gui/bug_report.h"

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>

#include "backward.hpp"
#include "tool/gui/bug_report_system.h"

namespace bugreport {

namespace {

constexpr size_t MaxFrames = 64;
constexpr size_t MaxProcesses = 2000;

}  // namespace

// Frames from the unwinder, innermost first, starting at the frame that
// returns to Caller. backward already moves each return address back into
// its call instruction, so a call at a function's very end (a throw)
// resolves to that function.
std::vector<void*> sys::FramesFrom(void* Caller, size_t Skip) {
    // The 8 frames beyond MaxFrames make room for the ones above Caller, which are erased below,
    // so a deep stack can still fill all MaxFrames.
    backward::StackTrace Trace;
    Trace.load_here(MaxFrames + 8);
    std::vector<void*> Frames;
    Frames.reserve(Trace.size());
    for (size_t I = 0; I < Trace.size(); ++I) Frames.push_back(Trace[I].addr);
    const auto Target = reinterpret_cast<uintptr_t>(Caller);
    auto It = std::find_if(Frames.begin(), Frames.end(), [&](void* A) {
        // Accepts the address as given or moved back by one: a Caller of 0x401236 matches a
        // recorded 0x401235.
        const auto V = reinterpret_cast<uintptr_t>(A);
        return V == Target || V + 1 == Target;
    });
    // With no match the whole trace is kept: a few extra inner frames are better than an empty
    // stack.
    if (It == Frames.end()) It = Frames.begin();
    Frames.erase(Frames.begin(), It);
    // Skip counts from the matched frame, so this must follow the erase above; the min keeps a
    // Skip larger than the trace from running past its end.
    Frames.erase(Frames.begin(), Frames.begin() + std::min(Skip, Frames.size()));
    if (Frames.size() > MaxFrames) Frames.resize(MaxFrames);
    return Frames;
}

namespace {

// Reads in blocks until nothing more comes, because /proc files report a size of 0. The loop tests
// gcount rather than the stream state, so the short last block is kept: 5000 bytes arrive as 4096,
// then 904, then 0. A file that cannot be opened gives an empty string.
std::string ReadSmallFile(const std::string& Path, size_t Limit = 1 << 20) {
    std::ifstream In(Path, std::ios::binary);
    std::string S;
    if (!In) return S;
    char Buf[4096];
    while (S.size() < Limit && In.read(Buf, sizeof Buf).gcount() > 0) S.append(Buf, static_cast<size_t>(In.gcount()));
    // The last block may overshoot: with a Limit of 64, a single read can bring up to 4096 bytes.
    if (S.size() > Limit) S.resize(Limit);
    return S;
}

std::string Trim(std::string S) {
    while (!S.empty() && (S.back() == '\n' || S.back() == ' ' || S.back() == '\t')) S.pop_back();
    size_t I = 0;
    while (I < S.size() && (S[I] == ' ' || S[I] == '\t')) ++I;
    return S.substr(I);
}

// Lists the entries of Folder whose whole name is a number, in ascending order; in /proc these are
// the process ids. A folder that cannot be opened gives an empty list.
std::vector<long> NumericEntries(const char* Folder) {
    std::vector<long> Ids;
    std::unique_ptr<DIR, int (*)(DIR*)> D(opendir(Folder), closedir);
    if (!D) return Ids;
    while (dirent* E = readdir(D.get())) {
        char* End = nullptr;
        const long Id = std::strtol(E->d_name, &End, 10);
        // The number must reach the end of the name and have at least one digit: "123" passes,
        // "self" and "12a" do not.
        if (End != E->d_name && *End == 0) Ids.push_back(Id);
    }
    std::sort(Ids.begin(), Ids.end());
    return Ids;
}

// The state letter of /proc/.../stat: the field after the parenthesised name.
char StatState(const std::string& Stat) {
    // Searched from the end because the name itself may contain parentheses: in "12 (a) b) S" the
    // last one is at 8, so the state is at 10, while the first would give 'b'.
    const auto Close = Stat.rfind(')');
    return Close != std::string::npos && Close + 2 < Stat.size() ? Stat[Close + 2] : '?';
}

}  // namespace

namespace sys {

const char PathSeparator = '/';

std::string LocalTimeText() {
    const std::time_t T = std::time(nullptr);
    std::tm Tm{};
    localtime_r(&T, &Tm);
    char Buf[64];
    std::strftime(Buf, sizeof Buf, "%Y-%m-%d %H:%M:%S", &Tm);
    return Buf;
}

long ProcessId() { return static_cast<long>(getpid()); }

// Returns an empty string both for a missing file and for one above Limit, and AppendReport then
// starts the file afresh. Limit is passed on because the default of ReadSmallFile, 1 MiB, is less
// than the 1,600,000 bytes AppendReport allows by default.
std::string ReadFileUpTo(const std::string& Path, size_t Limit) {
    struct stat St{};
    if (stat(Path.c_str(), &St) != 0 || static_cast<size_t>(St.st_size) > Limit) return "";
    return ReadSmallFile(Path, Limit);
}

void WriteWholeFile(const std::string& Path, const std::string& Text) {
    // Placed beside the target so that both are on the same file system, which rename needs to
    // replace the file in one step.
    const std::string Temp = Path + ".tmp";
    FILE* F = std::fopen(Temp.c_str(), "wb");
    if (!F) throw std::runtime_error("Cannot create file \"" + Temp + "\". " + std::strerror(errno));
    const bool Ok = std::fwrite(Text.data(), 1, Text.size(), F) == Text.size();
    // fclose comes first in the condition so that the file is closed even after a short write; it
    // also flushes the buffer, so a full disk may show only here.
    if (std::fclose(F) != 0 || !Ok) {
        std::remove(Temp.c_str());
        throw std::runtime_error("Cannot write file \"" + Temp + "\".");
    }
    if (std::rename(Temp.c_str(), Path.c_str()) != 0) {
        // Saved before remove, which may overwrite errno.
        const int Err = errno;
        std::remove(Temp.c_str());
        throw std::runtime_error("Cannot replace file \"" + Path + "\". " + std::strerror(Err));
    }
}

// Creates each level in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the root slash.
// Results are ignored since existing levels fail as a matter of course; a folder that is really
// missing shows when WriteWholeFile throws. Mode 0700 keeps the reports to their owner.
void MakeFolders(const std::string& Folder) {
    for (size_t P = 1; P <= Folder.size(); ++P)
        if (P == Folder.size() || Folder[P] == '/') mkdir(Folder.substr(0, P).c_str(), 0700);
}

}  // namespace sys

long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

// CrashedThread must be a kernel id as CurrentThreadId returns it, since those are the names in
// /proc/self/task. A thread that ends after the listing still gets a line, with an empty name and
// state '?'.
std::string ThreadsSection(long CrashedThread) {
    std::ostringstream S;
    S << "--- threads ---\n";
    for (long Tid : NumericEntries("/proc/self/task")) {
        const std::string Base = "/proc/self/task/" + std::to_string(Tid);
        S << Tid << "  " << Trim(ReadSmallFile(Base + "/comm", 64)) << "  state " << StatState(ReadSmallFile(Base + "/stat", 4096));
        if (Tid == CrashedThread) S << "  <- raised the exception";
        S << "\n";
    }
    return S.str();
}

std::string RegistersSection(const void* SignalContext) {
    std::ostringstream S;
    S << "--- registers ---\n";
    if (!SignalContext) {
        S << "none: the exception was raised by the program, not by a processor signal\n";
        return S.str();
    }
    const auto* Ctx = static_cast<const ucontext_t*>(SignalContext);
#if defined(__x86_64__)
    static constexpr struct {
        const char* Name;
        int Index;
    } Regs[] = {{"RIP", REG_RIP}, {"RSP", REG_RSP}, {"RBP", REG_RBP}, {"RAX", REG_RAX}, {"RBX", REG_RBX},
                {"RCX", REG_RCX}, {"RDX", REG_RDX}, {"RSI", REG_RSI}, {"RDI", REG_RDI}, {"R8", REG_R8},
                {"R9", REG_R9},   {"R10", REG_R10}, {"R11", REG_R11}, {"R12", REG_R12}, {"R13", REG_R13},
                {"R14", REG_R14}, {"R15", REG_R15}, {"EFL", REG_EFL}, {"ERR", REG_ERR}, {"TRAPNO", REG_TRAPNO}};
    for (const auto& R : Regs)
        S << R.Name << " = " << sys::Hex(static_cast<uintptr_t>(Ctx->uc_mcontext.gregs[R.Index])) << "\n";
#elif defined(__aarch64__)
    for (int I = 0; I < 31; ++I) S << "X" << I << " = " << sys::Hex(Ctx->uc_mcontext.regs[I]) << "\n";
    S << "SP = " << sys::Hex(Ctx->uc_mcontext.sp) << "\nPC = " << sys::Hex(Ctx->uc_mcontext.pc) << "\nPSTATE = "
      << sys::Hex(Ctx->uc_mcontext.pstate) << "\n";
#else
    (void)Ctx;
    S << "not recorded for this processor\n";
#endif
    return S.str();
}

std::string StackSection(const std::vector<void*>& Frames) {
    std::ostringstream S;
    S << "--- stack of the raising thread ---\n";
    if (Frames.empty()) {
        S << "not recorded\n";
        return S.str();
    }
    // The addresses go in unchanged, since FramesFrom delivers them already moved back into their
    // calls.
    backward::TraceResolver Resolver;
    Resolver.load_addresses(Frames.data(), static_cast<int>(Frames.size()));
    for (size_t I = 0; I < Frames.size(); ++I) {
        const backward::ResolvedTrace T = Resolver.resolve(backward::ResolvedTrace(backward::Trace(Frames[I], I)));
        S << "#" << I << " " << sys::Hex(reinterpret_cast<uintptr_t>(Frames[I])) << " in "
          << (T.object_function.empty() ? "??" : T.object_function);
        if (!T.source.filename.empty()) S << " at " << T.source.filename << ":" << T.source.line;
        if (!T.object_filename.empty()) S << " (" << T.object_filename << ")";
        S << "\n";
        for (const auto& Inl : T.inliners) {
            S << "     inlined " << Inl.function;
            if (!Inl.filename.empty()) S << " at " << Inl.filename << ":" << Inl.line;
            S << "\n";
        }
    }
    return S.str();
}

std::string ModulesSection() {
    // One line per mapped file: the lowest and highest address it covers.
    struct TRange {
        // Inverted start values, so the first mapping sets both ends: 1000-2000, 2000-5000 and
        // 5000-6000 of one file become 1000-6000.
        uintptr_t Lo = UINTPTR_MAX, Hi = 0;
    };
    std::map<std::string, TRange> Ranges;
    // Keeps the files in the order the maps first name them; Ranges alone would sort them by path.
    std::vector<std::string> Order;
    std::istringstream Maps(ReadSmallFile("/proc/self/maps", 4 << 20));
    for (std::string Line; std::getline(Maps, Line);) {
        unsigned long long Lo = 0, Hi = 0;
        int PathAt = 0;
        // Skipped fields do not count in the result, so a full match returns 2. %n stores where
        // the path begins, and PathAt stays 0 when the line ends before it.
        if (std::sscanf(Line.c_str(), "%llx-%llx %*s %*s %*s %*s %n", &Lo, &Hi, &PathAt) < 2 || PathAt <= 0) continue;
        const std::string Path = Trim(Line.substr(static_cast<size_t>(PathAt)));
        // Drops anonymous memory and entries such as [heap] and [stack], which belong to no file.
        if (Path.empty() || Path[0] != '/') continue;
        auto [It, New] = Ranges.try_emplace(Path);
        if (New) Order.push_back(Path);
        It->second.Lo = std::min<uintptr_t>(It->second.Lo, Lo);
        It->second.Hi = std::max<uintptr_t>(It->second.Hi, Hi);
    }
    std::ostringstream S;
    S << "--- modules ---\n";
    for (const auto& Path : Order) S << sys::Hex(Ranges[Path].Lo) << "-" << sys::Hex(Ranges[Path].Hi) << "  " << Path << "\n";
    return S.str();
}

std::string ProcessesSection() {
    std::ostringstream S;
    S << "--- processes ---\n";
    size_t Count = 0;
    for (long Pid : NumericEntries("/proc")) {
        if (++Count > MaxProcesses) {
            S << "(more not listed)\n";
            break;
        }
        // The name only: a command line may carry passwords or tokens.
        const std::string Name = Trim(ReadSmallFile("/proc/" + std::to_string(Pid) + "/comm", 64));
        // The name is empty when the process ended after the listing.
        if (!Name.empty()) S << Pid << "  " << Name << "\n";
    }
    return S.str();
}

std::string HardwareSection() {
    std::ostringstream S;
    S << "--- hardware ---\n";
    std::string Model;
    int Processors = 0;
    std::istringstream Cpu(ReadSmallFile("/proc/cpuinfo", 4 << 20));
    for (std::string Line; std::getline(Cpu, Line);) {
        if (Line.rfind("processor", 0) == 0) ++Processors;
        // Only the first processor's model is kept. Without a colon, npos + 1 wraps to 0 and the
        // whole line is used.
        if (Model.empty() && Line.rfind("model name", 0) == 0) Model = Trim(Line.substr(Line.find(':') + 1));
    }
    S << "processor: " << (Model.empty() ? "unknown" : Model) << "\n";
    // Falls back to the system's own count when cpuinfo has no "processor" lines.
    S << "logical processors: " << (Processors ? Processors : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))) << "\n";
    std::istringstream Mem(ReadSmallFile("/proc/meminfo", 64 << 10));
    for (std::string Line; std::getline(Mem, Line);)
        for (const char* Key : {"MemTotal:", "MemAvailable:", "SwapTotal:", "SwapFree:"})
            if (Line.rfind(Key, 0) == 0) S << "memory " << Trim(Line) << "\n";
    utsname U{};
    if (uname(&U) == 0) S << "system: " << U.sysname << " " << U.release << " " << U.machine << "\n";
    return S.str();
}

// ---- signals ----

namespace {

// Not owned: the reporter must live as long as the handlers can run.
std::atomic<TReporter*> GSignalReporter{nullptr};
// Set by the first signal and not cleared again, so a fault while the report is being built, or on
// another thread, goes straight to raise instead of starting a second report.
std::atomic_flag GInSignal = ATOMIC_FLAG_INIT;

void* SignalPc(const void* Context) {
    const auto* Ctx = static_cast<const ucontext_t*>(Context);
#if defined(__x86_64__)
    return reinterpret_cast<void*>(Ctx->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(Ctx->uc_mcontext.pc);
#else
    (void)Ctx;
    return nullptr;
#endif
}

void OnSignal(int Sig, siginfo_t* Info, void* Context) {
    // Not async-signal-safe, as no crash report is: the process is lost
    // anyway, and the default action follows below.
    TReporter* Reporter = GSignalReporter.load();
    if (Reporter && !GInSignal.test_and_set()) {
        TExceptionInfo E;
        E.ClassName = std::string("signal ") + (sigabbrev_np(Sig) ? sigabbrev_np(Sig) : std::to_string(Sig).c_str());
        E.Message = std::string(strsignal(Sig)) + " at address " + sys::Hex(reinterpret_cast<uintptr_t>(Info->si_addr));
        std::vector<void*> Frames = CurrentFrames(0);
        // Start the dump at the faulting instruction, past the handler's frames.
        const auto Pc = reinterpret_cast<uintptr_t>(SignalPc(Context));
        // The interrupted frame may be recorded at the exact PC, while return addresses are moved
        // back by one, so both forms match. If none does, the handler's frames stay in the dump.
        auto It = std::find_if(Frames.begin(), Frames.end(), [&](void* A) {
            const auto V = reinterpret_cast<uintptr_t>(A);
            return V == Pc || V + 1 == Pc;
        });
        if (It != Frames.end()) Frames.erase(Frames.begin(), It);
        // Passing Context gives the report its registers and makes Report only try its lock, which
        // this very thread may hold. A repeat returns nothing and prints nothing.
        if (auto Text = Reporter->Report(E, std::move(Frames), Context)) {
            std::fwrite(Text->data(), 1, Text->size(), stderr);
            std::fprintf(stderr, "Bug report saved to %s\n", Reporter->ReportPath().c_str());
        }
    }
    // SA_RESETHAND put the default action back; it ends the process once
    // this handler returns.
    raise(Sig);
}

}  // namespace

// Call this on the main thread: sigaltstack applies only to the calling thread. The reporter is
// stored before the handlers are set, so a signal arriving in between already finds it.
void InstallSignalHandlers(TReporter& Reporter) {
    GSignalReporter = &Reporter;
    // A stack of its own, so that a stack overflow on the main thread is reported too.
    static std::vector<char> AltStack(1 << 20);
    stack_t Ss{};
    Ss.ss_sp = AltStack.data();
    Ss.ss_size = AltStack.size();
    sigaltstack(&Ss, nullptr);
    struct sigaction Sa{};
    Sa.sa_sigaction = OnSignal;
    Sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    // Other signals stay unblocked while the handler runs: a SIGBUS during the report of a SIGSEGV
    // enters OnSignal again, finds GInSignal set and ends the process.
    sigemptyset(&Sa.sa_mask);
    for (int Sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(Sig, &Sa, nullptr);
}

}  // namespace bugreport
