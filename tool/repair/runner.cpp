// The repair job. Order of work: the checks of the output's name, the input
// opened for reading, the temporary file (deflated entries waiting for their
// turn), the output created under a temporary name beside its final one,
// then every entry in directory order copied into it, deflated anew. A
// complete output is closed, put on the disk, read back and renamed into
// place; an incomplete one is kept as "<output>.partial" when it holds
// entries and its directory could be written. Cleanup always; done last.
#include "tool/repair/runner.h"

#include <algorithm>
#include <system_error>

#include "archive/entry_scan.h"
#include "archive/zip_file.h"
#include "platform/atomic_output.h"
#include "platform/destination.h"
#include "platform/errors.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tool/repair/entry_copy.h"
#include "tool/repair/entry_pipeline.h"
#include "tool/repair/output_head.h"

namespace orpf {

using namespace brannic::zip;

namespace {

// The output file as the archive writes it. AddRaw copies an entry's data
// with CopyFrom (then writes and flushes a data descriptor, for an entry
// with flag bit 3), and only then counts the entry: flushed there, the
// data is on the disk before the entry counts, so a write error (a full
// disk) fails that entry and leaves the archive as it was, and the
// directory later takes the failed entry's place.
class TOutputStream : public platform::TStream {
public:
    explicit TOutputStream(platform::TFileStream& File) : FFile(File) {}
    int64_t Read(void* Buffer, int64_t Count) override { return FFile.Read(Buffer, Count); }
    int64_t Write(const void* Buffer, int64_t Count) override { return FFile.Write(Buffer, Count); }
    int64_t Seek(int64_t Offset, platform::TSeekOrigin Origin) override { return FFile.Seek(Offset, Origin); }
    int64_t GetSize() override { return FFile.GetSize(); }
    void SetSize(int64_t NewSize) override { FFile.SetSize(NewSize); }
    void Flush() override { FFile.Flush(); }
    int64_t CopyFrom(platform::TStream& Source, int64_t Count) override {
        const int64_t Copied = FFile.CopyFrom(Source, Count);
        FFile.Flush();
        return Copied;
    }
    int64_t FileExtent(const platform::TFileStream*& File, int64_t& At) override {
        return FFile.FileExtent(File, At);
    }

private:
    platform::TFileStream& FFile;
};

// The directory of the finished file reads back with every entry.
void CheckOutput(platform::TStream& File, int Count) {
    TZipFile Check;
    Check.Open(&File, zmRead);
    if (Check.GetFileCount() != Count)
        throw EZipException("The output holds " + std::to_string(Check.GetFileCount()) + " entries instead of " +
                            std::to_string(Count));
}

}  // namespace

// The output archive, built as an atomic output: under a temporary name
// beside its final one, deleted unless it takes its name or is kept.
class TRunner::TOutputArchive {
public:
    // Creates the file with no wider access than Input has.
    TOutputArchive(const std::string& Name, bool Replace, const std::string& Input);
    TOutputArchive(const TOutputArchive&) = delete;
    TOutputArchive& operator=(const TOutputArchive&) = delete;

    TZipFile& Zip() { return FZip; }
    platform::TAtomicOutput& File() { return FFile; }
    // Writes the directory after the entries appended so far, puts the file
    // on the disk (a full disk shows here, not after the rename) and closes
    // it; with Expected, reads it back, which must show that many entries.
    // Returns what failed, none when nothing did.
    std::exception_ptr Finish(std::optional<int> Expected);

private:
    platform::TAtomicOutput FFile;
    std::unique_ptr<platform::TFileStream> FStream;
    std::unique_ptr<TOutputStream> FWriter;
    TZipFile FZip;
};

TRunner::TOutputArchive::TOutputArchive(const std::string& Name, bool Replace, const std::string& Input)
    : FFile(Name, Replace), FStream(FFile.Open()) {
    // No wider access than the input's: a private project stays private.
    // Only narrowed where both modes can be had: the new file keeps its own
    // (0666 less the umask) otherwise.
    try {
        FStream->SetPermissions(0666 & platform::FilePermissions(Input) & ~platform::ProcessUmask());
    } catch (const platform::EInOutError&) {
    }
    FWriter = std::make_unique<TOutputStream>(*FStream);
    FZip.Open(FWriter.get(), zmWrite);
}

std::exception_ptr TRunner::TOutputArchive::Finish(std::optional<int> Expected) {
    std::exception_ptr Error;
    try {
        FZip.Close();
        // Bytes of an entry that failed midway must not trail the directory.
        FStream->SetSize(FStream->Position());
        FStream->Flush();
        // Closed first; the output's own handle puts the file on the disk,
        // and another reads it back.
        FStream.reset();
        FFile.Sync();
        if (Expected) CheckOutput(*FFile.Open(), *Expected);
    } catch (const std::exception&) {
        Error = std::current_exception();
    }
    FStream.reset();
    return Error;
}

// The copy of the entries in the output's order: those the directory
// lists, then (salvage, a damaged directory) those found by their local
// headers. The job's thread locates each entry and queues it; the
// pipeline's workers process it (TEntryCopier); the job's thread appends
// each one to the output in its turn.
class TRunner::TCopy {
public:
    TCopy(TRunner& Job, TZipFile& Input, TZipFile& Output, platform::TFileStream& TempFile);
    TCopy(const TCopy&) = delete;
    TCopy& operator=(const TCopy&) = delete;

    // Copies every entry, inflated, verified and deflated on Workers
    // threads (0: on this one).
    void Run(int Workers);

private:
    void StartWorkers(int Workers);
    void CopyListed();
    void CopyScanned();
    std::unique_ptr<TEntryTask> ScannedTask(int Index, TScannedEntry& Found);
    // Queues a located entry, or (salvage) one that could not be located
    // as lost, in its place in the order.
    void Queue(std::unique_ptr<TEntryTask> Task, const std::exception_ptr& Damage);
    // Appends what is complete; waits for the oldest entry while the window is full.
    void AppendDone() {
        while (TEntryTask* Done = FPipeline.Oldest(FPipeline.Full())) Append(*Done);
    }
    // Appends a complete entry to the output, or raises its failure; under
    // salvage, damage of the input's data leaves the entry out instead.
    void Append(TEntryTask& Task);
    void AddToOutput(TEntryTask& Task);
    // A failure belongs to the entry being located: the entries before it
    // that are still in flight are written first, so that the output holds
    // all of them (or the earliest failure among them is the one shown).
    // Returns the failure to raise.
    std::exception_ptr AppendBefore(std::exception_ptr Failure);

    TRunner& FJob;
    TZipFile& FInput;
    TZipFile& FOutput;
    platform::TFileStream& FTempFile;
    platform::TFileStream& FInputFile;
    const int FListed;  // the directory's entries
    const bool FSalvage;
    const bool FKeepDamaged;
    const bool FTile;  // a salvage without a whole directory: the entries' extents are collected
    TSalvageTiling FTiling;
    bool FInline = false;  // no worker: the job's thread processes each entry as it queues it
    TOutputBudget FBudget{kMemoryBudget};
    TEntryCopier FCopier;
    // Before the pipeline: it cuts off a half-written entry once the
    // pipeline's threads have ended.
    TOutputHead FHead;
    TEntryPipeline FPipeline;  // last: its workers use the members above
};

std::function<void(std::exception_ptr, const TRepairFailure&)> TRunner::UnhandledExceptionHandler;

int ThreadsPerCore() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

TRunner::TRunner(std::string fileName, TRepairSettings Settings)
    : FFileName(std::move(fileName)),
      FSettings(std::move(Settings)),
      FOutputFileName(FSettings.OutputFileName.empty() ? getOutputZipFile(FFileName) : FSettings.OutputFileName) {}

TRunner::~TRunner() {
    Terminate();
    WaitFor();
}

void TRunner::Start() {
    if (FThread.joinable() || Finished()) return;
    try {
        FThread = std::thread([this] { ThreadBody(); });
    } catch (const std::system_error&) {
        // No thread for the job: it fails as it would on its own thread,
        // having touched nothing.
        RecordFailure(std::current_exception());
        FFinished.store(true, std::memory_order_release);
    }
}

void TRunner::Terminate() { FTerminated.store(true, std::memory_order_relaxed); }

void TRunner::WaitFor() {
    if (FThread.joinable()) FThread.join();
}

std::optional<TRepairFailure> TRunner::Failure() const {
    std::lock_guard<std::mutex> Lock(FFailureLock);
    return FFailure;
}

std::string TRunner::PartialFileName() const {
    std::lock_guard<std::mutex> Lock(FFailureLock);
    return FPartialFileName;
}

int TRunner::PartialEntries() const {
    std::lock_guard<std::mutex> Lock(FFailureLock);
    return FPartialEntries;
}


std::string TRunner::DirectoryProblem() const {
    std::lock_guard<std::mutex> Lock(FFailureLock);
    return MessageOf(FDirectoryFailure);
}

TSalvageReport TRunner::SalvageReport() const {
    TSalvageReport R;
    R.FileName = FFileName;
    R.Found = EntriesFound();
    R.Lost = EntriesLost();
    R.KeptDamaged = EntriesKeptDamaged();
    R.Unverified = EntriesUnverified();
    std::lock_guard<std::mutex> Lock(FFailureLock);
    R.DirectoryProblem = MessageOf(FDirectoryFailure);
    R.EndRecordEntries = FEndRecordEntries;
    R.Prepended = FPrepended;
    R.FileSize = FInputSize;
    R.Tiling = FTiling;
    return R;
}

std::string TRunner::PartialNote() const {
    std::lock_guard<std::mutex> Lock(FFailureLock);
    return FPartialNote;
}

void TRunner::RecordFailure(std::exception_ptr E) {
    TRepairFailure F;
    F.FileName = FFileName;
    F.Index = FCurrentIndex.load();
    F.Count = F.Index >= 0 ? FProgressMax.load() : 0;
    F.InputDamaged = IsDamage(E);
    F.OpeningInput = FOpeningInput.load();
    F.Error = E;
    try {
        std::rethrow_exception(E);
    } catch (const platform::Exception& X) {
        // Salvage copies entries of a method this library cannot read as
        // they are: it helps there too.
        F.InputDamaged = F.InputDamaged || dynamic_cast<const EZipUnsupportedMethod*>(&X) ||
                         dynamic_cast<const EZipDecoderLimit*>(&X);
        F.Message = X.what();
        F.ClassName = X.ClassName();
    } catch (const std::exception& X) {
        F.Message = X.what();
        F.ClassName = "std::exception";
    } catch (...) {
        F.Message = "unknown error";
        F.ClassName = "unknown";
    }
    {
        std::lock_guard<std::mutex> Lock(FFailureLock);
        F.EntryName = FCurrentName;
        F.PartialFileName = FPartialFileName;
        F.PartialEntries = FPartialEntries;
        F.PartialError = FPartialError;
        FFailure = F;
    }
    // The crash reporter sees the failure before a front end sees the job
    // finished and frees it.
    if (UnhandledExceptionHandler) UnhandledExceptionHandler(E, F);
}

void TRunner::ThreadBody() {
    try {
        Execute();
    } catch (const EZipAborted&) {
        // Stopped on request: not a failure, and not done.
    } catch (...) {
        RecordFailure(std::current_exception());
    }
    FFinished.store(true, std::memory_order_release);
}

std::string TRunner::CurrentEntryName() const {
    std::lock_guard<std::mutex> Lock(FFailureLock);
    return FCurrentName;
}

TRunner::TShownEntry TRunner::ShownEntry() const {
    std::lock_guard<std::mutex> Lock(FFailureLock);
    return FShown;
}

void TRunner::SetShownEntry(int Index, const std::string& Name, bool First) {
    std::lock_guard<std::mutex> Lock(FFailureLock);
    if (First && FShown.Index >= 0) return;
    FShown = {Index, Name};
}

void TRunner::SetCurrentEntry(int Index, const std::string& Name) {
    std::lock_guard<std::mutex> Lock(FFailureLock);
    FCurrentIndex.store(Index, std::memory_order_relaxed);
    FCurrentName = Name;
}

void TRunner::Execute() {
    CheckOutputName();
    TZipFile Input;
    OpenInput(Input);
    // Deflated entries waiting for their turn.
    std::unique_ptr<platform::TFileStream> Temp = MyCreateTempFile();
    TOutputArchive Output(FOutputFileName, FSettings.ReplaceOutput, FFileName);
    if (FSettings.OnLeftoverRemoved)
        for (const std::string& Name : Output.File().Leftovers()) FSettings.OnLeftoverRemoved(Name);
    // The archive comment is bytes in no declared encoding: kept as they are.
    Output.Zip().SetCommentBytes(Input.CommentBytes());
    std::exception_ptr Failure = CopyAll(Input, Output.Zip(), *Temp);

    // Cleanup, also after a failure: the input closes, the temporary file
    // goes, the output gets the directory of the entries copied so far.
    try {
        Input.Close();
    } catch (...) {
    }
    Temp.reset();
    const int Copied = Output.Zip().GetFileCount();
    // Every entry found is in the output, unless it was lost.
    const std::exception_ptr FinishError =
        Output.Finish(Failure ? std::nullopt : std::optional<int>(FEntriesFound.load() - FEntriesLost.load()));
    if (!Failure && !FinishError) {
        Failure = PutInPlace(Output);
        if (!Failure) return;
    }
    std::rethrow_exception(KeepWhatWasCopied(Output, Copied, Failure, FinishError));
}

// The output replaces whatever stands at its name: checked before any
// work rather than at the rename that ends it.
void TRunner::CheckOutputName() const {
    const std::string& Name = FOutputFileName;
    switch (platform::TAtomicOutput::Check(Name, {FSettings.ReplaceOutput, FFileName})) {
        case platform::TOutputRefusal::None:
            return;
        // The only copy of the user's data would go.
        case platform::TOutputRefusal::IsInput:
            throw EZipException("The output file \"" + Name + "\" is the input file itself");
        case platform::TOutputRefusal::Folder:
            throw platform::EInOutError("The output \"" + Name + "\" is a folder");
        case platform::TOutputRefusal::NotRegular:
            throw EOutputExists("The output \"" + Name + "\" is not a regular file and was left as it is");
        case platform::TOutputRefusal::NameTooLong:
            throw platform::EInOutError("The output's name \"" + platform::ExtractFileName(Name) + "\" is longer than " +
                                        std::to_string(platform::MaxFileNameLength()) +
                                        " bytes; choose a shorter one with -o");
        case platform::TOutputRefusal::Exists:
            throw EOutputExists("The output file \"" + Name + "\" exists already");
        // Found now, not at the rename after all the work.
        case platform::TOutputRefusal::Held:
            throw EOutputHeld("The output file \"" + Name +
                              "\" is open in another program, which keeps it from being replaced: close it there, "
                              "or choose another name for the output");
    }
}

// A salvage reads what it can of a damaged directory (or finds the
// entries without one); a repair needs a whole one.
void TRunner::OpenInput(TZipFile& Input) {
    FOpeningInput.store(true);
    if (FSettings.Salvage) {
        Input.OpenForSalvage(FFileName);
        std::lock_guard<std::mutex> Lock(FFailureLock);
        FDirectoryFailure = Input.DirectoryFailure();
        FEndRecordEntries = Input.EndRecordEntries();
        FPrepended = Input.Prepended();
        FInputSize = static_cast<uint64_t>(Input.Stream()->GetSize());
    } else {
        Input.Open(FFileName, zmRead);
    }
    FOpeningInput.store(false);
}

std::exception_ptr TRunner::CopyAll(TZipFile& Input, TZipFile& Output, platform::TFileStream& TempFile) {
    try {
        const int Count = Input.GetFileCount();
        uint64_t Total = 0;
        for (int I = 0; I < Count; ++I) Total += Input.GetFileInfo(I).UncompressedSize64;
        FBytesTotal.store(Total, std::memory_order_relaxed);
        FProgressMax.store(Count, std::memory_order_relaxed);
        TCopy(*this, Input, Output, TempFile).Run(FSettings.Threads <= 1 ? 0 : FSettings.Threads);
        FCurrentIndex.store(-1, std::memory_order_relaxed);
        if (FSettings.Salvage) CheckRecovered(Input, Output);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// An empty output would pass for a salvage's result.
void TRunner::CheckRecovered(const TZipFile& Input, const TZipFile& Output) {
    const int Found = FEntriesFound.load();
    // Neither a directory nor a local header: no archive at all.
    if (Found == 0 && Input.DirectoryFailure()) {
        throw EZipFormatError("No ZIP entries were found in \"" + FFileName + "\": no directory (" +
                              Input.DirectoryProblem() + ") and no local header");
    }
    if (Found > 0 && Output.GetFileCount() == 0) {
        throw EZipFormatError("No entry of \"" + FFileName + "\" could be recovered: the " + std::to_string(Found) +
                              (Found == 1 ? " entry found is damaged" : " entries found are damaged"));
    }
}

// Renames the finished output into place (over an earlier one only when
// the settings allow); its failure, or none.
std::exception_ptr TRunner::PutInPlace(TOutputArchive& Output) {
    try {
        if (!Output.File().Commit())
            throw EOutputExists("The output file \"" + FOutputFileName +
                                "\" appeared during the repair and was left as it is");
        FDone.store(true, std::memory_order_release);
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

// A failed job keeps the entries it copied as "<output>.partial", when
// there are any and the output's directory could be written; returns the
// failure to raise.
std::exception_ptr TRunner::KeepWhatWasCopied(TOutputArchive& Output, int Copied, std::exception_ptr Failure,
                                              const std::exception_ptr& FinishError) {
    if (FinishError) {
        // Without its directory the file is no archive: nothing is kept.
        std::lock_guard<std::mutex> Lock(FFailureLock);
        FPartialNote = "its directory could not be written";
        FPartialError = FinishError;
        if (Failure) {
            FPartialNote += ": " + MessageOf(FinishError);
            return Failure;
        }
        return std::make_exception_ptr(platform::EInOutError(
            "Cannot finish the output file \"" + FOutputFileName + "\": " + MessageOf(FinishError),
            platform::ErrnoOf(FinishError)));
    }
    if (Copied == 0) {
        std::lock_guard<std::mutex> Lock(FFailureLock);
        FPartialNote = "no entry was copied";
        return Failure;
    }
    KeepPartial(Output.File(), Copied);
    return Failure;
}

void TRunner::KeepPartial(platform::TAtomicOutput& Output, int Entries) {
    std::string Note;
    std::exception_ptr Error;
    const std::string Kept = Output.KeepPartial(Note, &Error);
    std::lock_guard<std::mutex> Lock(FFailureLock);
    FPartialFileName = Kept;
    FPartialEntries = Kept.empty() ? 0 : Entries;
    FPartialNote = Note;
    FPartialError = Error;
}

void TRunner::Note(const TEntryNote& N) {
    (N.Lost ? FEntriesLost : N.KeptDamaged ? FEntriesKeptDamaged : FEntriesUnverified).fetch_add(1, std::memory_order_relaxed);
    if (FSettings.OnEntryNote) FSettings.OnEntryNote(N);
}

namespace {

platform::TFileStream& InputFileOf(TZipFile& Input) {
    auto* File = dynamic_cast<platform::TFileStream*>(Input.Stream());
    if (!File) throw EZipException(SZipErrorRead);
    return *File;
}

}  // namespace

TRunner::TCopy::TCopy(TRunner& Job, TZipFile& Input, TZipFile& Output, platform::TFileStream& TempFile)
    : FJob(Job),
      FInput(Input),
      FOutput(Output),
      FTempFile(TempFile),
      FInputFile(InputFileOf(Input)),
      FListed(Input.GetFileCount()),
      FSalvage(Job.FSettings.Salvage),
      FKeepDamaged(Job.FSettings.Salvage && Job.FSettings.KeepDamaged),
      FTile(Job.FSettings.Salvage && Input.DirectoryFailure()),
      FTiling(Input),
      FCopier(Job.FSettings, Input, Job.FBytesDone, Job.FBytesTotal,
              [&Job] { return Job.Terminated() || Job.FStopWorkers.load(std::memory_order_relaxed); }),
      FHead(Output, FCopier, Job.FSettings),
      FPipeline([this](TEntryWorker& Worker, TEntryTask& Task) { FCopier.Process(Worker, Task); },
                [this](TEntryTask& Task) { FHead.Offer(Task); }) {
    FJob.FEntriesFound.store(FListed, std::memory_order_relaxed);
}

void TRunner::TCopy::Run(int Workers) {
    StartWorkers(Workers);
    try {
        CopyListed();
        // The entries a damaged directory lacks are found by their local
        // headers, between and after the entries it gave.
        if (FSalvage && FInput.DirectoryFailure()) CopyScanned();
        while (TEntryTask* Done = FPipeline.Oldest(true)) Append(*Done);
        if (FTile) {
            const TTiling T = FTiling.Result();
            std::lock_guard<std::mutex> Lock(FJob.FFailureLock);
            FJob.FTiling = T;
        }
    } catch (...) {
        std::exception_ptr Failure = std::current_exception();
        if (!FJob.Terminated()) Failure = AppendBefore(Failure);
        FJob.FStopWorkers.store(true);
        FPipeline.Stop();
        std::rethrow_exception(Failure);
    }
}

// Each worker reads the input with a handle of its own; the first one's
// temporary file is the job's.
void TRunner::TCopy::StartWorkers(int Workers) {
    const auto MakeWorker = [&](int I) {
        auto Worker = std::make_unique<TEntryWorker>(FBudget, I == 0 ? &FTempFile : nullptr);
        Worker->Input = FInputFile.OpenReader();
        Worker->Log.Open();
        return Worker;
    };
    const int Started = FPipeline.Start(Workers, MakeWorker, FJob.FSettings.BeforeThreadStart);
    FJob.FCompressionThreads.store(Started, std::memory_order_relaxed);
    FInline = Started == 0;
}

void TRunner::TCopy::CopyListed() {
    for (int I = 0; I < FListed; ++I) {
        if (FJob.Terminated()) throw EZipAborted();
        AppendDone();
        auto Task = std::make_unique<TEntryTask>();
        Task->Index = I;
        Task->Name = FInput.GetFileName(I);
        Task->Central = FInput.GetFileInfo(I);
        Task->Comment = FInput.GetFileComment(I);
        FJob.SetCurrentEntry(I, Task->Name);
        std::exception_ptr Damage;
        try {
            Task->Where = FInput.Locate(I);
            if (FTile) FTiling.Listed(I, Task->Where);
        } catch (const EZipDamage&) {
            if (!FSalvage) throw;
            Damage = std::current_exception();
        }
        Queue(std::move(Task), Damage);
    }
}

// With KeepDamaged each entry found waits for the next one, whose header
// ends the bytes that may be kept of it.
void TRunner::TCopy::CopyScanned() {
    FJob.FScanTotal.store(static_cast<uint64_t>(FInput.ScanLimit()), std::memory_order_relaxed);
    TEntryScanner Scanner(FInput, FInput.StartFileData(), FInput.ScanLimit(), [this](uint64_t At) {
        FJob.FScanDone.store(At, std::memory_order_relaxed);
        return !FJob.Terminated();
    });
    TScannedEntry Found;
    std::unique_ptr<TEntryTask> Held;
    std::exception_ptr HeldDamage;
    const auto QueueHeld = [&](int64_t Limit) {
        if (!Held) return;
        Held->DataLimit = std::min(Limit, FInput.NextLocatedAt(Held->Where.DataAt));
        Queue(std::move(Held), HeldDamage);
        HeldDamage = nullptr;
    };
    for (int I = FListed;; ++I) {
        AppendDone();
        FJob.SetCurrentEntry(I, "");
        if (!Scanner.Next(Found)) break;
        QueueHeld(Found.Where.HeaderAt);
        if (I == INT32_MAX) throw EZipFormatError("Too many entries");
        FTiling.Scanned(I, Found);
        std::unique_ptr<TEntryTask> Task = ScannedTask(I, Found);
        std::exception_ptr Damage =
            Found.Damage.empty() ? nullptr : std::make_exception_ptr(EZipFormatError(Found.Damage));
        if (FKeepDamaged) {
            Held = std::move(Task);
            HeldDamage = Damage;
        } else {
            Queue(std::move(Task), Damage);
        }
    }
    QueueHeld(FInput.ScanLimit());
    FJob.FScanDone.store(FJob.FScanTotal.load(), std::memory_order_relaxed);
}

// An entry found by the scan has no directory header: its local header
// stands in for it, and it counts as found.
std::unique_ptr<TEntryTask> TRunner::TCopy::ScannedTask(int Index, TScannedEntry& Found) {
    auto Task = std::make_unique<TEntryTask>();
    Task->Index = Index;
    Task->Name = Found.Where.Name;
    Task->Where = std::move(Found.Where);
    Task->Where.Index = Index;
    TZipHeader& C = Task->Central;
    C = Task->Where.LocalHeader;
    C.CRC32 = Task->Where.CRC32;
    C.SetSizes(Task->Where.UncompressedSize, Task->Where.CompressedSize);
    FJob.FEntriesFound.store(Index + 1, std::memory_order_relaxed);
    FJob.FProgressMax.store(Index + 1, std::memory_order_relaxed);
    FJob.FBytesTotal.fetch_add(Task->Where.UncompressedSize, std::memory_order_relaxed);
    FJob.SetCurrentEntry(Index, Task->Name);
    return Task;
}

void TRunner::TCopy::Queue(std::unique_ptr<TEntryTask> Task, const std::exception_ptr& Damage) {
    // An entry found with its data in a place that cannot be checked is
    // kept with what can be read of it, where it can be.
    if (Damage && FKeepDamaged && CanKeepDamaged(Task->Where)) {
        Task->Damage = MessageOf(Damage);
        FCopier.GrantKeepWork(*Task);
        FPipeline.Add(std::move(Task));
        return;
    }
    if (Damage) {
        Task->Error = Damage;
        FPipeline.AddDone(std::move(Task));
        return;
    }
    Task->Unverified = WhyUnverified(Task->Where, FSalvage);
    if (FInline) FJob.FProgressValue.store(Task->Index, std::memory_order_relaxed);
    FJob.SetShownEntry(Task->Index, Task->Name, !FInline);
    FPipeline.Add(std::move(Task));
}

void TRunner::TCopy::Append(TEntryTask& Task) {
    FJob.SetCurrentEntry(Task.Index, Task.Name);
    FJob.SetShownEntry(Task.Index, Task.Name);
    FJob.FProgressValue.store(Task.Index, std::memory_order_relaxed);
    if (Task.Error) {
        FHead.CutOff(Task);
        if (FSalvage && IsDamage(Task.Error)) {
            FJob.Note(LostNote(Task, MessageOf(Task.Error)));
            FPipeline.DropOldest();
            return;
        }
        std::rethrow_exception(Task.Error);
    }
    if (FJob.Terminated()) throw EZipAborted();
    AddToOutput(Task);
    FJob.FBytesWritten.fetch_add(Task.Result.UncompressedSize64, std::memory_order_relaxed);
    if (!Task.Unverified.empty()) FJob.Note(UnverifiedNote(Task));
    if (!Task.Damage.empty()) FJob.Note(KeptDamagedNote(Task));
    FPipeline.DropOldest();
}

// The output's stream puts each entry on the disk: a write error (a full
// disk) is this entry's, and the entries before it are whole.
void TRunner::TCopy::AddToOutput(TEntryTask& Task) {
    if (Task.Out) {
        FHead.Append(Task);
        return;
    }
    platform::TStreamRange Raw(FInputFile, Task.Where.DataAt, static_cast<int64_t>(Task.Where.CompressedSize));
    const TAddedEntry Added = FOutput.AddRaw(Raw, Task.Result);
    FCopier.VerifyKeptCopy(FOutput, Added, Task);
}

std::exception_ptr TRunner::TCopy::AppendBefore(std::exception_ptr Failure) {
    const int FailedIndex = FJob.FCurrentIndex.load();
    const std::string FailedName = FJob.CurrentEntryName();
    try {
        while (!FPipeline.Empty() && FPipeline.OldestIndex() < FailedIndex) Append(*FPipeline.Oldest(true));
        FJob.SetCurrentEntry(FailedIndex, FailedName);
    } catch (...) {
        Failure = std::current_exception();
    }
    return Failure;
}

}  // namespace orpf
