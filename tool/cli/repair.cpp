// orpf repair: runs the repair job and follows it on stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "archive/compression.h"
#include "platform/console.h"
#include "platform/atomic_output.h"
#include "platform/encoding.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/signal_cleanup.h"
#include "platform/terminal.h"
#include "tool/cli/commands.h"
#include "tool/cli/progress.h"
#include "tool/repair/runner.h"

namespace orpf::cli {

namespace {

// What an unfinished job left behind, in words that hold whatever happened;
// empty when it failed before creating anything.
std::string Leftover(const TRunner& Job) {
    const std::string Partial = Job.PartialFileName();
    const std::string Note = Job.PartialNote();
    if (Partial.empty() && Note.empty()) return "";
    const int N = Job.PartialEntries();
    std::string Text = Partial.empty() ? "no partial output was kept (" + Note + ")"
                                       : std::to_string(N) + (N == 1 ? " entry copied is" : " entries copied are") +
                                             " in \"" + Partial + "\"";
    return Text + "; \"" + Job.OutputFileName() + "\" was not written.";
}

// True when Error is the system's refusal to write (no permission, a
// read-only file system).
bool CannotWrite(const std::exception_ptr& Error) {
    const platform::TErrorKind Kind = platform::ErrorKindOf(platform::ErrnoOf(Error));
    return Kind == platform::TErrorKind::AccessDenied || Kind == platform::TErrorKind::ReadOnly;
}

bool NoSpace(const std::exception_ptr& Error) {
    return platform::ErrorKindOf(platform::ErrnoOf(Error)) == platform::TErrorKind::NoSpace;
}

}  // namespace

int RunRepair(const TRepairOptions& Options) {
    if (Options.InPlace || Options.Undo) return RunInPlace(Options);
    TRepairSettings Settings;
    Settings.KeepCompressed = Options.KeepCompressed;
    // Default: one compression thread per core; a single core keeps all
    // the work on the job's thread.
    Settings.Threads = Options.Threads > 0 ? Options.Threads : ThreadsPerCore();
    Settings.OutputFileName = Options.Output;
    Settings.ReplaceOutput = Options.Force;
    Settings.Salvage = Options.Salvage;
    Settings.KeepDamaged = Options.KeepDamaged;
    Settings.Preserve = !Options.Now;
    // The progress line is drawn on a terminal only: a log gets the notes
    // and the final lines.
    const bool Terminal = platform::StderrIsTerminal();
    // Notes come from the job's thread while this one draws the progress line.
    std::mutex PrintLock;
    Settings.OnEntryNote = [&](const TEntryNote& N) {
        std::lock_guard<std::mutex> L(PrintLock);
        platform::PrintErr("%sentry %d \"%s\": %s\n", Terminal ? "\r\033[K" : "", N.Number,
                     platform::EscapeForDisplay(N.Name).c_str(),
                     platform::EscapeForDisplay(WithoutEntryName(N.Reason, N.Name)).c_str());
    };
    Settings.OnLeftoverRemoved = [&](const std::string& Name) {
        std::lock_guard<std::mutex> L(PrintLock);
        if (Terminal) platform::PrintErr("\r\033[K");
        ReportLeftoverRemoved(Name);
    };
    TRunner Job(Options.FileName, Settings);
    const std::string Output = Job.OutputFileName();
    // Whatever stands at the name is refused before any work, as gzip and xz
    // do. (An output that is the input is refused by the job, --force or
    // not, and so is a name too long.)
    if (!Options.Force) {
        switch (platform::TAtomicOutput::Check(Output, {false, Options.FileName})) {
            case platform::TOutputRefusal::Folder:
            case platform::TOutputRefusal::NotRegular:
            case platform::TOutputRefusal::Exists:
                return ReportError("\"" + Output + "\" exists already; use --force to replace it");
            case platform::TOutputRefusal::None:
            case platform::TOutputRefusal::IsInput:
            case platform::TOutputRefusal::NameTooLong:
            case platform::TOutputRefusal::Held:  // only where it may be replaced
                break;
        }
    }

    // Ctrl-C, SIGTERM and a closed terminal stop the job, which cleans up;
    // the process then ends by the same signal.
    platform::NoteStopSignals();
    // Whatever the outcome, once its lines are out a noted request ends the
    // process (the shell shows 130 for Ctrl-C, and a loop over files stops).
    const TEndByNotedStop EndedBy;

    const auto Start = std::chrono::steady_clock::now();
    auto Elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count(); };
    Job.Start();
    while (!Job.Finished()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (platform::StopReason() != platform::TStopReason::None) Job.Terminate();
        if (Terminal) {
            std::lock_guard<std::mutex> L(PrintLock);
            platform::PrintErr("\r\033[K%s", RepairProgressLine(Job, Elapsed(), platform::StderrColumns()).c_str());
        }
    }
    Job.WaitFor();
    if (Terminal) platform::PrintErr("\r\033[K");
    if (Job.isDone()) {
        if (Settings.Threads > 1 && Job.CompressionThreads() < Settings.Threads)
            platform::PrintErr("orpf: worked with %d of the %d compression threads asked for"
                                 " (the system refused more threads, or the files they read with).\n",
                         Job.CompressionThreads(), Settings.Threads);
        const TSalvageReport Report = Job.SalvageReport();
        const int Written = Report.Found - Report.Lost, Unverified = Report.Unverified;
        platform::PrintErr("Repaired %d %s, %s in %.1f s.\n", Written, Written == 1 ? "entry" : "entries",
                     Megabytes(Job.BytesWritten()).c_str(), Elapsed());
        if (Unverified > 0)
            platform::PrintErr("%d %s copied as %s, not verified (named above).\n", Unverified,
                         Unverified == 1 ? "entry was" : "entries were", Unverified == 1 ? "it was" : "they were");
        platform::PrintOut("%s\n", platform::EscapeForDisplay(Output).c_str());
        std::fflush(stdout);
        if (!Settings.Salvage) return 0;
        for (const std::string& Line : Report.SummaryLines())
            platform::PrintErr("%s\n", platform::EscapeForDisplay(Line).c_str());
        // Not shown whole: some entries may be missing.
        return Report.Complete() ? 0 : 3;
    }
    const std::string Left = Leftover(Job);
    // Where the entries came from, as the summary would have said.
    if (const TSalvageReport Report = Job.SalvageReport(); !Report.DirectoryProblem.empty() && Report.Found > 0)
        platform::PrintErr("%s\n", platform::EscapeForDisplay(Report.SummaryLines().front()).c_str());
    if (const auto F = Job.Failure()) {
        if (F->Index >= 0)
            ReportError("\"" + Options.FileName + "\", entry " + std::to_string(F->Index + 1) + " of " +
                        std::to_string(F->Count) + " \"" + F->EntryName + "\": " + WithoutEntryName(F->Message, F->EntryName));
        else if (F->OpeningInput)
            ReportError(ExplainInputError(F->Error, Options.FileName), Options.FileName);
        else
            ReportError(F->Message);
        if (!Left.empty()) ReportError(Left);
        // What to do next, unless the message says it: the temporary
        // folder's, and a decoder refused memory (the input is not at fault).
        if (platform::Holds<platform::ETempFolderError>(F->Error) || platform::Holds<brannic::zip::EZipOutOfMemory>(F->Error)) return 1;
        if (F->OpeningInput && InputIsEmpty(Options.FileName)) return 1;  // nothing to salvage
        if (NoSpace(F->Error) || NoSpace(F->PartialError))
            ReportError("free some space on that disk, or write elsewhere with -o, and run again.");
        else if (!F->OpeningInput && F->Index < 0 && CannotWrite(F->Error))
            ReportError("the folder of \"" + Output + "\" cannot be written: write elsewhere with -o.");
        else if (F->InputDamaged && !Options.Salvage)
            ReportError("\"orpf repair --salvage\" leaves damaged entries out and recovers the others; "
                        "\"orpf test\" names every damaged entry.");
        else if (F->Index >= 0)
            ReportError("\"orpf test\" on the input names every entry that cannot be read.");
        return 1;
    }
    // Stopped on request; EndedBy ends the process by the signal.
    ReportError("stopped; " + (Left.empty() ? "\"" + Output + "\" was not written." : Left));
    return 130;
}

}  // namespace orpf::cli
