// orpf repair --in-place and --undo: the in-place repair, followed on
// stderr with the same progress line as the copying repair.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "archive/in_place.h"
#include "platform/console.h"
#include "platform/encoding.h"
#include "platform/file_stream.h"
#include "platform/signal_cleanup.h"
#include "platform/terminal.h"
#include "tool/cli/commands.h"
#include "tool/cli/progress.h"
#include "tool/repair/in_place.h"
#include "tool/repair/runner.h"

namespace orpf::cli {

namespace {

std::string Megabytes(uint64_t Bytes) {
    char Buf[32];
    std::snprintf(Buf, sizeof Buf, "%.1f MB", Bytes / 1e6);
    return Buf;
}

std::string ProgressLine(const TInPlaceRepair& Job, size_t Columns) {
    const uint64_t Done = Job.BytesDone(), Total = Job.BytesTotal();
    char Buf[256];
    std::snprintf(Buf, sizeof Buf, "verifying: %d of %d entries, %s of %s", Job.Verified(), Job.Count(),
                  Megabytes(Done).c_str(), Megabytes(Total).c_str());
    return FitProgressLine(Total ? static_cast<double>(Done) / static_cast<double>(Total) : 0, Buf, "", Columns);
}

std::string Bytes(uint64_t N) { return std::to_string(N) + (N == 1 ? " byte" : " bytes"); }

}  // namespace

std::string InPlaceNote(const std::string& FileName) {
    try {
        platform::TFileStream File(FileName, platform::TFileMode::fmOpenReadShareDenyWrite);
        switch (brannic::zip::FindInPlaceFix(File).State) {
            case brannic::zip::TInPlaceState::Fixed:
                return "repaired in place by orpf; \"orpf repair --undo\" gives the original back";
            case brannic::zip::TInPlaceState::Interrupted:
                return "an in-place repair of this file was stopped before its end: the file is still the "
                       "original, and \"orpf repair --undo\" removes what the repair added";
            case brannic::zip::TInPlaceState::None:
                break;
        }
    } catch (const std::exception&) {
    }
    return "";
}

int RunInPlace(const TRepairOptions& Options) {
    const std::string& Name = Options.FileName;
    const std::string Shown = "\"" + Name + "\"";
    TInPlaceRepair Job(Name, Options.Threads > 0 ? Options.Threads : ThreadsPerCore());
    platform::NoteStopSignals();
    const TEndByNotedStop EndedBy;

    const bool Terminal = platform::StderrIsTerminal();
    const auto Start = std::chrono::steady_clock::now();
    TInPlaceReport Report;
    std::exception_ptr Failure;
    std::atomic<bool> Finished{false};
    std::thread Worker([&] {
        try {
            Report = Options.Undo ? Job.Undo() : Job.Fix();
        } catch (...) {
            Failure = std::current_exception();
        }
        Finished.store(true, std::memory_order_release);
    });
    for (;;) {
        // The worker ends by itself; the loop only draws and passes on a stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (platform::StopReason() != platform::TStopReason::None) Job.Terminate();
        if (Terminal && !Options.Undo && Job.Count() > 0)
            platform::PrintErr("\r\033[K%s", ProgressLine(Job, platform::StderrColumns()).c_str());
        if (Finished.load(std::memory_order_acquire)) break;
    }
    Worker.join();
    if (Terminal) platform::PrintErr("\r\033[K");
    const double Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();

    if (Failure) {
        try {
            std::rethrow_exception(Failure);
        } catch (const brannic::zip::EZipAborted&) {
            ReportError("stopped; " + Shown + " was left as it is.");
            return 130;
        } catch (const EInPlaceRefused& E) {
            return ReportError(E.what());
        } catch (const std::exception& E) {
            const int Index = Job.FailedIndex();
            if (Index >= 0)
                ReportError(Shown + ", entry " + std::to_string(Index + 1) + " of " + std::to_string(Job.Count()) +
                            " \"" + Job.FailedName() + "\": " + E.what());
            else
                ReportError(ExplainInputError(Failure, Name), Name);
            const bool Unreadable = brannic::zip::IsDamage(Failure) ||
                                    dynamic_cast<const brannic::zip::EZipUnsupportedMethod*>(&E) ||
                                    dynamic_cast<const brannic::zip::EZipEncrypted*>(&E) ||
                                    dynamic_cast<const brannic::zip::EZipDecoderLimit*>(&E);
            if (!Options.Undo && Unreadable)
                ReportError("the file was left as it is; the damage goes beyond the stored positions and counts: "
                            "\"orpf repair --salvage\" copies what can be read into a new file.");
            else
                ReportError("the file was left as it is.");
            return 1;
        }
    }
    switch (Report.Outcome) {
        case TInPlaceOutcome::NothingToRepair:
            platform::PrintErr("%s is a valid archive (%d %s verified): nothing to repair.\n",
                               platform::EscapeForDisplay(Shown).c_str(), Report.Entries,
                               Report.Entries == 1 ? "entry" : "entries");
            return 0;
        case TInPlaceOutcome::AlreadyFixed:
            platform::PrintErr("%s was repaired in place already: nothing to repair (\"orpf repair --undo\" gives "
                               "the original back).\n",
                               platform::EscapeForDisplay(Shown).c_str());
            return 0;
        case TInPlaceOutcome::Fixed:
            platform::PrintErr("Repaired in place: %d %s verified, a directory of true positions appended (%s "
                               "added%s) in %.1f s.\n",
                               Report.Entries, Report.Entries == 1 ? "entry" : "entries", Bytes(Report.BytesAdded).c_str(),
                               Report.HeadersChanged > 0
                                   ? (", " + std::to_string(Report.HeadersChanged) + " local header flags set to UTF-8")
                                         .c_str()
                                   : "",
                               Elapsed);
            platform::PrintErr("To undo: orpf repair --undo %s\n", platform::EscapeForDisplay(Shown).c_str());
            break;
        case TInPlaceOutcome::Undone:
            platform::PrintErr("Undone: %s is the original again (%s removed%s%s).\n",
                               platform::EscapeForDisplay(Shown).c_str(), Bytes(Report.BytesAdded).c_str(),
                               Report.HeadersChanged > 0
                                   ? (", " + std::to_string(Report.HeadersChanged) + " local header flags restored")
                                         .c_str()
                                   : "",
                               Report.WasInterrupted ? "; the repair had been stopped before its end" : "");
            break;
    }
    platform::PrintOut("%s\n", platform::EscapeForDisplay(Name).c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace orpf::cli
