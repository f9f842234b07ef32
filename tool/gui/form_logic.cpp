/*
 * Decides what the window shows of a repair, namely the bar, its text and the message at the end,
 * without touching a widget. TWindowJob owns the runner: Start makes it, repeated calls of Tick
 * read its progress and, once it has ended, turn the result into a message and free it. Cancel
 * asks the job to stop and leaves the ending to Tick, while Stop waits for the job and gives no
 * message. Names of lost and damaged entries come in through a callback and are shared under the
 * lock in TNotes.
 */
#include "tool/gui/form_logic.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/encoding.h"
#include "platform/files.h"
#include "tool/gui/failure_message.h"

namespace orpf::gui {

namespace {

// 1 gives "1 entry"; 0 takes the plural, "0 entries".
std::string CountText(uint64_t N, const char* One, const char* Many) {
    return std::to_string(N) + " " + (N == 1 ? One : Many);
}

// Text as a sentence: one full stop at its end, unless it ends as one.
std::string Sentence(std::string Text) {
    if (!Text.empty() && Text.back() != '.' && Text.back() != '?' && Text.back() != '!') Text += '.';
    return Text;
}

// ""a", "b" and "c"", or ""a", "b", ... "e" and 3 more" when Total is more
// than the names given.
std::string NameList(const std::vector<std::string>& Names, size_t Total) {
    // Five names with a Total of 8 give Shown 5 and More 3, so the names are joined by commas and
    // " and 3 more" ends the list. Taking the smaller count for Shown keeps the unsigned
    // subtraction from wrapping when there are more names than Total. No names and a Total of 2
    // give "2 more".
    std::string Text;
    const size_t Shown = std::min(Names.size(), Total);
    const size_t More = Total - Shown;
    for (size_t I = 0; I < Shown; ++I) {
        if (I > 0) Text += (I + 1 == Shown && More == 0) ? " and " : ", ";
        Text += Quoted(Names[I]);
    }
    if (More > 0) Text += (Shown > 0 ? " and " : "") + std::to_string(More) + " more";
    return Text;
}

// What a failed or stopped job kept: "The 3 entries copied so far are kept
// in "x.partial"" (no full stop); empty when it kept none.
std::string KeptClause(const std::string& Partial, int Entries) {
    if (Partial.empty()) return "";
    std::string Text = Entries == 1 ? "The entry copied so far is kept in "
                                    : "The " + std::to_string(Entries) + " entries copied so far are kept in ";
    return Text + Quoted(Partial);
}

// Empty paragraphs are skipped, so callers may pass optional text; the first paragraph gets no
// blank line before it.
void AddParagraph(std::string& Text, const std::string& Paragraph) {
    if (Paragraph.empty()) return;
    if (!Text.empty()) Text += "\n\n";
    Text += Paragraph;
}

// The offer to delete the unfinished copies of earlier attempts, added to
// a message of a repair that is done.
void OfferToDeletePartials(TMessage& M, const std::vector<std::string>& Partials) {
    if (Partials.empty()) return;
    AddParagraph(M.Text, Partials.size() == 1
                             ? "An unfinished copy from an earlier attempt is still there: " + NameList(Partials, 1) +
                                   ". Delete it?"
                             : "Unfinished copies from earlier attempts are still there: " +
                                   NameList(Partials, Partials.size()) + ". Delete them?");
    // The list travels with the message, so a deletion can be held to the names the user was
    // shown.
    M.Action = TMessageAction::DeletePartials;
    M.AcceptText = kDeleteText;
    M.RejectText = kKeepText;
    M.Partials = Partials;
}

}  // namespace

// The output's name is worked out only for an input that exists; otherwise the text says that the
// file was not found.
TOutputShown OutputFor(const std::string& Path) {
    if (platform::FileExists(Path)) return {true, getOutputZipFile(Path)};
    return {false, kFileNotFoundText};
}

// Value counts from zero: 0 of 5 reads "Entry 1 of 5". At the end Value equals Max, and the clamp
// keeps that at "Entry 5 of 5" instead of 6. Max is tested first because clamp needs a lower bound
// no higher than the upper one.
std::string ProgressText(int Value, int Max) {
    if (Max <= 0) return "";
    const int Entry = std::clamp(Value + 1, 1, Max);
    return "Entry " + std::to_string(Entry) + " of " + std::to_string(Max);
}

std::vector<std::string> PartialsOf(const std::string& Output) {
    // The names KeepPartial gives, in its order: the first free one is taken.
    std::vector<std::string> Found;
    // For "x.zip" the names are "x.zip.partial", "x.zip.2.partial", "x.zip.3.partial" and so on up
    // to 999. A missing first name does not end the search, since it may have been deleted while
    // numbered ones remain; a gap from 2 on does.
    for (int N = 1; N < 1000; ++N) {
        std::string Name = Output;
        if (N > 1) Name.append(".").append(std::to_string(N));
        Name += ".partial";
        if (platform::FileExists(Name))
            Found.push_back(Name);
        else if (N > 1)
            break;  // later names are taken only once this one was
    }
    return Found;
}

// Reads its counts from the runner, so it has to be called before the runner is freed. Lost and
// KeptDamaged may hold fewer names than the report counts; NameList makes up the difference with
// "and N more".
TMessage RepairedMessage(const TRunner& Job, bool Salvage, const std::vector<std::string>& Lost,
                         const std::vector<std::string>& KeptDamaged) {
    TMessage M;
    const std::string In = Quoted(Job.FileName());
    const std::string Out = Quoted(Job.OutputFileName());
    if (!Salvage) {
        M.Text = kRepairedText;
        AddParagraph(M.Text, "The repaired file is " + Out + ".");
        M.Details = "Repaired " + In + " into " + Out + ": " +
                    CountText(static_cast<uint64_t>(Job.EntriesFound()), "entry", "entries") + ", " +
                    CountText(Job.BytesWritten(), "byte", "bytes") + ".";
        return M;
    }
    const TSalvageReport R = Job.SalvageReport();
    uint64_t Total = static_cast<uint64_t>(R.Found);
    // The larger count wins: 40 entries found and 50 in the end record read "of 50", so entries
    // that were not found still show. An end record that says 30 leaves the total at 40.
    if (R.EndRecordEntries && *R.EndRecordEntries > Total) Total = *R.EndRecordEntries;
    M.Text = "Recovered " + std::to_string(R.Recovered()) + " of " + CountText(Total, "entry", "entries") + " of " +
             In + " into " + Out + ".";
    if (R.Lost > 0)
        AddParagraph(M.Text, (R.Lost == 1 ? "1 entry is lost, being damaged: " : std::to_string(R.Lost) +
                                                                                  " entries are lost, being damaged: ") +
                                 NameList(Lost, static_cast<size_t>(R.Lost)) + ".");
    if (R.KeptDamaged > 0)
        AddParagraph(M.Text, (R.KeptDamaged == 1 ? "1 entry is kept damaged, with what could be read of it: "
                                                 : std::to_string(R.KeptDamaged) +
                                                       " entries are kept damaged, with what could be read of them: ") +
                                 NameList(KeptDamaged, static_cast<size_t>(R.KeptDamaged)) + ".");
    if (R.Unverified > 0)
        AddParagraph(M.Text, R.Unverified == 1 ? "1 entry was copied as it was, without a check."
                                               : std::to_string(R.Unverified) +
                                                     " entries were copied as they were, without a check.");
    if (!R.DirectoryProblem.empty() && !R.Complete())
        AddParagraph(M.Text, "The list of entries of " + In +
                                 " is damaged, so there may be entries that could not be found.");
    // The report's lines may quote names from the archive, so each is escaped before it is made a
    // sentence on a line of its own.
    for (const std::string& Line : R.SummaryLines()) {
        if (!M.Details.empty()) M.Details += "\n";
        M.Details += Sentence(platform::EscapeForDisplay(Line));
    }
    return M;
}

// Words a failure for the window. EntriesFound matters when a salvage fails, where it tells an
// input without entries from one whose entries are all damaged.
std::optional<TMessage> FailedMessage(const TRepairFailure& F, const std::string& Output, bool Salvage,
                                      int EntriesFound) {
    const TFailureKind Kind = KindOf(F);
    // The runner's handler in the crash reporter uses the same KindOf and takes just the faults.
    // Returning nothing here keeps a fault from being shown twice.
    if (Kind == TFailureKind::Fault) return std::nullopt;
    TMessage M;
    M.Icon = TMessageIcon::Warning;
    // The command line's words for it.
    M.Details = Sentence(platform::EscapeForDisplay(FailureMessage(F)));
    const std::string In = Quoted(F.FileName);
    const TPlainReason Why = PlainReason(F, InputFactsOf(F.FileName), Output);
    // A plain repair that meets damage ends in a question. RecoverFile carries the unescaped input
    // name, as the quoted one is fit for display and not for opening.
    if (Kind == TFailureKind::Damage && !Salvage) {
        M.Text = In + " is damaged: " + Why.Reason + ".";
        AddParagraph(M.Text, "Recover the entries that are intact into " + Quoted(Output) +
                                 "? Damaged entries are left out.");
        M.Action = TMessageAction::Recover;
        M.AcceptText = kRecoverText;
        M.RejectText = kCancelText;
        M.RecoverFile = F.FileName;
    } else if (Kind == TFailureKind::Damage) {
        // The recovery itself failed: no entry at all, or none intact.
        std::string Reason = Why.Reason;
        // A negative Index means that the failure concerns the recovery as a whole, so the count
        // of entries explains more than the exception. With an entry involved, the reason from
        // PlainReason stays.
        if (F.Index < 0 && EntriesFound == 0)
            Reason = "no entries were found in it; it may be no ZIP archive";
        else if (F.Index < 0)
            Reason = EntriesFound == 1 ? "the one entry found is damaged"
                                       : "all " + std::to_string(EntriesFound) + " entries found are damaged";
        M.Text = In + " could not be recovered: " + Reason + ".";
    } else {
        M.Text = In + (Salvage ? " could not be recovered: " : " could not be repaired: ") + Why.Reason + ".";
        if (!Why.Advice.empty()) M.Text += " " + Why.Advice;
    }
    if (const std::string Kept = KeptClause(F.PartialFileName, F.PartialEntries); !Kept.empty())
        AddParagraph(M.Text, Kept + ".");
    return M;
}

// KeptClause ends without a full stop so that the sentence can go on, as in: Nothing was kept, and
// "x.zip" was not written.
TMessage StoppedMessage(const TRunner& Job) {
    TMessage M;
    M.Text = "The repair of " + Quoted(Job.FileName()) + " was stopped.";
    const std::string Kept = KeptClause(Job.PartialFileName(), Job.PartialEntries());
    AddParagraph(M.Text, (Kept.empty() ? std::string("Nothing was kept") : Kept) + ", and " +
                             Quoted(Job.OutputFileName()) + " was not written.");
    // The note says why there is no partial file, so it is shown only when none was kept.
    if (const std::string Note = Job.PartialNote(); Kept.empty() && !Note.empty())
        M.Details = Sentence("No partial output was kept: " + platform::EscapeForDisplay(Note));
    return M;
}

std::optional<TMessage> DeletePartials(const std::vector<std::string>& Files) {
    std::vector<std::string> Left;
    // A file that cannot be deleted because it is already gone counts as done; only those still
    // there are listed. No message means that none is left.
    for (const std::string& File : Files)
        if (!platform::DeleteFile(File) && platform::FileExists(File)) Left.push_back(File);
    if (Left.empty()) return std::nullopt;
    TMessage M;
    M.Icon = TMessageIcon::Warning;
    M.Text = (Left.size() == 1 ? "This file could not be deleted: " : "These files could not be deleted: ") +
             NameList(Left, Left.size()) + ".";
    return M;
}

TWindowJob::~TWindowJob() = default;  // freeing a running job stops it and waits

// Sets up the notes and settings before the job starts, because its callback may be called as soon
// as it runs. A runner still held from before is freed by the assignment to FRunner.
void TWindowJob::Start(const std::string& FileName, bool Salvage) {
    TRepairSettings Settings;
    Settings.Threads = ThreadsPerCore();
    Settings.ReplaceOutput = true;  // the window's rule: a finished repair replaces an earlier one
    Settings.Salvage = Salvage;
    // Shared by the callback and this object, so the lists live as long as either needs them, even
    // after FNotes is reset or replaced.
    auto Notes = std::make_shared<TNotes>();
    Settings.OnEntryNote = [Notes](const TEntryNote& N) {
        if (!N.Lost && !N.KeptDamaged) return;
        // Tick copies the lists under the same lock. An entry marked both ways is listed as lost,
        // and names past kNamesShown are dropped, since the counts come from the salvage report.
        std::lock_guard<std::mutex> Lock(Notes->Lock);
        std::vector<std::string>& Names = N.Lost ? Notes->Lost : Notes->KeptDamaged;
        if (Names.size() < kNamesShown) Names.push_back(N.Name);
    };
    FNotes = Notes;
    FSalvaging = Salvage;
    FRunner = std::make_unique<TRunner>(FileName, Settings);
    FRunner->Start();
}

// Returns without waiting. The job stays in FRunner, so a later Tick finds it ended and builds the
// message.
void TWindowJob::Cancel() {
    if (FRunner) FRunner->Terminate();
}

// Meant to be called again and again while a job runs. Without a job it returns an untouched
// TTick, in which SetBar is not set here; the call that finds the job ended reports it once.
TTick TWindowJob::Tick() {
    TTick T;
    if (!FRunner) return T;
    T.SetBar = true;
    T.BarMax = FRunner->getProgressMax();
    T.BarValue = FRunner->getProgressValue();
    const bool Done = FRunner->isDone();
    if (!Done && !FRunner->Finished()) {
        if (const uint64_t Scan = FRunner->ScanTotal(); Scan > 0) {
            // A salvage finding entries by their local headers: how far
            // through the file it is, as the count is not known yet.
            const uint64_t Read = std::min(FRunner->ScanDone(), Scan);
            // Thousandths of the file: 300 read of 1200 give 250, shown as 25%. For a Scan so
            // large that Read * 1000 could overflow, Scan is divided first; the loss in precision
            // does not matter at that size.
            const uint64_t Permille = Scan > UINT64_MAX / 1000 ? Read / (Scan / 1000) : Read * 1000 / Scan;
            T.BarMax = 1000;
            T.BarValue = static_cast<int>(Permille);
            T.BarText = "Searching for entries: " + std::to_string(Permille / 10) + "%";
        } else if (FRunner->ShownEntry().Index >= 0) {
            T.BarText = ProgressText(T.BarValue, T.BarMax);
        }
        return T;
    }
    T.Ended = true;
    const bool WasSalvage = FSalvaging;
    const std::optional<TRepairFailure> Failure = FRunner->Failure();
    if (Done) {
        std::vector<std::string> Lost, KeptDamaged;
        {
            // Copied under the lock and used after it is released, so the lock is not held while
            // the message is put together.
            std::lock_guard<std::mutex> Lock(FNotes->Lock);
            Lost = FNotes->Lost;
            KeptDamaged = FNotes->KeptDamaged;
        }
        T.Message = RepairedMessage(*FRunner, WasSalvage, Lost, KeptDamaged);
        // Offered after a success, when earlier unfinished copies of this output are no longer
        // needed.
        OfferToDeletePartials(*T.Message, PartialsOf(FRunner->OutputFileName()));
        // A salvage may have found more entries than the directory listed.
        T.BarMax = std::max(T.BarMax, FRunner->EntriesFound());
        T.BarValue = T.BarMax;
        T.BarText = ProgressText(T.BarValue, T.BarMax);
    } else if (Failure) {
        // Stays empty for a program fault; the tick still says that the job has ended.
        T.Message = FailedMessage(*Failure, FRunner->OutputFileName(), WasSalvage, FRunner->EntriesFound());
    } else {
        T.Message = StoppedMessage(*FRunner);
    }
    // Collected before any message shows: ticks meanwhile find no job.
    FRunner.reset();
    FNotes.reset();
    FSalvaging = false;
    if (!Done) {
        // Nothing is repaired: the bar starts again from its beginning.
        T.BarMax = kProgressMax;
        T.BarValue = 0;
    }
    return T;
}

// Blocks the caller until the job's thread has ended, then drops the job without a message. Later
// ticks find no runner and report nothing.
void TWindowJob::Stop() {
    if (!FRunner) return;
    FRunner->Terminate();
    FRunner->WaitFor();
    FRunner.reset();
    FNotes.reset();
    FSalvaging = false;
}

}  // namespace orpf::gui
