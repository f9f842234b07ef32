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

// Deletes a file when it goes out of scope, unless released.
class TFileGuard {
public:
    explicit TFileGuard(std::string Path) : FPath(std::move(Path)) {}
    ~TFileGuard() {
        if (!FPath.empty()) platform::DeleteFile(FPath);
    }
    TFileGuard(const TFileGuard&) = delete;
    TFileGuard& operator=(const TFileGuard&) = delete;
    void Release() { FPath.clear(); }

private:
    std::string FPath;
};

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

// Writes the directory after the entries appended so far and puts the file
// on the disk: a full disk shows here, not after the rename.
void FinishOutput(TZipFile& Zip, platform::TFileStream& File) {
    Zip.Close();
    // Bytes of an entry that failed midway must not trail the directory.
    File.SetSize(File.Position());
    File.Flush();
    platform::SyncPath(File.FileName());
}

// The directory of the finished file reads back with every entry.
void CheckOutput(const std::string& FileName, int Count) {
    TZipFile Check;
    Check.Open(FileName, zmRead);
    if (Check.GetFileCount() != Count)
        throw EZipException("The output holds " + std::to_string(Check.GetFileCount()) + " entries instead of " +
                            std::to_string(Count));
}

}  // namespace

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
    return FDirectoryProblem;
}

TSalvageReport TRunner::SalvageReport() const {
    TSalvageReport R;
    R.FileName = FFileName;
    R.Found = EntriesFound();
    R.Lost = EntriesLost();
    R.KeptDamaged = EntriesKeptDamaged();
    R.Unverified = EntriesUnverified();
    std::lock_guard<std::mutex> Lock(FFailureLock);
    R.DirectoryProblem = FDirectoryProblem;
    R.EndRecordEntries = FEndRecordEntries;
    R.FileSize = FInputSize;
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
    F.InputDamaged = FInputDamaged.load();
    F.OpeningInput = FOpeningInput.load();
    F.Error = E;
    try {
        std::rethrow_exception(E);
    } catch (const platform::Exception& X) {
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

void TRunner::SetCurrentEntry(int Index, const std::string& Name) {
    std::lock_guard<std::mutex> Lock(FFailureLock);
    FCurrentIndex.store(Index, std::memory_order_relaxed);
    FCurrentName = Name;
}

void TRunner::KeepPartial(const std::string& Building, int Entries) {
    std::string Kept, Note;
    try {
        // Never over a file already there: the next free number instead.
        for (int N = 1; N < 1000 && Kept.empty(); ++N) {
            std::string Name = FOutputFileName;
            if (N > 1) Name.append(".").append(std::to_string(N));
            Name += ".partial";
            if (platform::RenameNoReplace(Building, Name)) Kept = Name;
        }
        if (Kept.empty()) Note = "no free name for it beside \"" + FOutputFileName + "\"";
    } catch (const std::exception& E) {
        Note = E.what();
    }
    if (Kept.empty()) platform::DeleteFile(Building);
    std::lock_guard<std::mutex> Lock(FFailureLock);
    FPartialFileName = Kept;
    FPartialEntries = Kept.empty() ? 0 : Entries;
    FPartialNote = Note;
}

void TRunner::Execute() {
    const std::string& OutputName = FOutputFileName;
    // The output replaces whatever stands at its name: were that the input
    // (a hard or symbolic link), the only copy of the user's data would go.
    if (platform::SameFile(FFileName, OutputName))
        throw EZipException("The output file \"" + OutputName + "\" is the input file itself");
    if (platform::DirectoryExists(OutputName))
        throw platform::EInOutError("The output \"" + OutputName + "\" is a folder");
    // A device or a FIFO at the name is no earlier output: never replaced.
    if (platform::PathExists(OutputName) && !platform::IsFileOrLink(OutputName))
        throw EOutputExists("The output \"" + OutputName + "\" is not a regular file and was left as it is");
    // Checked now rather than at the rename that ends the work.
    const size_t MaxName = platform::MaxFileNameLength();
    if (platform::ExtractFileName(OutputName).size() > MaxName)
        throw platform::EInOutError("The output's name \"" + platform::ExtractFileName(OutputName) + "\" is longer than " +
                                    std::to_string(MaxName) + " bytes; choose a shorter one with -o");
    if (!FSettings.ReplaceOutput && platform::PathExists(OutputName))
        throw EOutputExists("The output file \"" + OutputName + "\" exists already");

    TZipFile InputZipFile;
    FOpeningInput.store(true);
    if (FSettings.Salvage) {
        InputZipFile.OpenForSalvage(FFileName);
        std::lock_guard<std::mutex> Lock(FFailureLock);
        FDirectoryProblem = InputZipFile.DirectoryProblem();
        FEndRecordEntries = InputZipFile.EndRecordEntries();
        FInputSize = static_cast<uint64_t>(InputZipFile.Stream()->GetSize());
    } else {
        try {
            InputZipFile.Open(FFileName, zmRead);
        } catch (const EZipException&) {
            FInputDamaged.store(true);  // the archive's records, not the file system
            throw;
        }
    }
    FOpeningInput.store(false);
    const std::string TempFileName = MyGetTempFile();
    TFileGuard TempGuard(TempFileName);
    auto TempFile = std::make_unique<platform::TFileStream>(TempFileName, platform::TFileMode::fmCreateExclusive);
    const std::string Building = platform::CreateFileBeside(OutputName);
    TFileGuard BuildingGuard(Building);
    // Opened again without following a link: in a folder others may write
    // to, the name could have been swapped for one since it was made.
    auto OutputFile = std::make_unique<platform::TFileStream>(Building, platform::TFileMode::fmOpenReadWriteNoLink);
    // No wider access than the input's: a private project stays private.
    // Only narrowed where both modes can be had: the new file keeps its own
    // (0666 less the umask) otherwise.
    try {
        OutputFile->SetPermissions(0666 & platform::FilePermissions(FFileName) & ~platform::ProcessUmask());
    } catch (const platform::EInOutError&) {
    }
    TOutputStream OutputStream(*OutputFile);
    TZipFile OutputZipFile;
    OutputZipFile.Open(&OutputStream, zmWrite);
    // The archive comment is bytes in no declared encoding: kept as they are.
    OutputZipFile.SetCommentBytes(InputZipFile.CommentBytes());

    int Count = 0;
    std::exception_ptr Failure;
    try {
        Count = InputZipFile.GetFileCount();
        uint64_t Total = 0;
        for (int I = 0; I < Count; ++I) Total += InputZipFile.GetFileInfo(I).UncompressedSize64;
        FBytesTotal.store(Total, std::memory_order_relaxed);
        FProgressMax.store(Count, std::memory_order_relaxed);

        CopyEntries(InputZipFile, OutputZipFile, *TempFile, FSettings.Threads <= 1 ? 0 : FSettings.Threads);
        FCurrentIndex.store(-1, std::memory_order_relaxed);
        // Neither a directory nor a local header: no archive at all, and
        // an empty output would pass for its repair.
        if (FSettings.Salvage && FEntriesFound.load() == 0 && !InputZipFile.DirectoryProblem().empty()) {
            FInputDamaged.store(true);
            throw EZipFormatError("No ZIP entries were found in \"" + FFileName + "\": no directory (" +
                                  InputZipFile.DirectoryProblem() + ") and no local header");
        }
        // Every entry lost: an empty output would pass for a repair.
        if (FSettings.Salvage && FEntriesFound.load() > 0 && OutputZipFile.GetFileCount() == 0) {
            FInputDamaged.store(true);
            throw EZipFormatError("No entry of \"" + FFileName + "\" could be recovered: the " +
                                  std::to_string(FEntriesFound.load()) +
                                  (FEntriesFound.load() == 1 ? " entry found is damaged" : " entries found are damaged"));
        }
    } catch (...) {
        Failure = std::current_exception();
    }

    // Cleanup, also after a failure: the input closes, the temporary file
    // goes, the output gets the directory of the entries copied so far.
    try {
        InputZipFile.Close();
    } catch (...) {
    }
    TempFile.reset();
    const int Copied = OutputZipFile.GetFileCount();
    std::string FinishError;
    try {
        FinishOutput(OutputZipFile, *OutputFile);
        OutputFile.reset();
        // Every entry found is in the output, unless it was lost.
        if (!Failure) CheckOutput(Building, FEntriesFound.load() - FEntriesLost.load());
    } catch (const std::exception& E) {
        FinishError = E.what();
    }
    OutputFile.reset();

    if (!Failure && FinishError.empty()) {
        try {
            if (FSettings.ReplaceOutput)
                platform::RenameFile(Building, OutputName);
            else if (!platform::RenameNoReplace(Building, OutputName))
                throw EOutputExists("The output file \"" + OutputName +
                                    "\" appeared during the repair and was left as it is");
            BuildingGuard.Release();
            // The new name on the disk too (the data is there already); at
            // worst a crash now leaves the earlier output.
            try {
                const std::string Folder = platform::ExtractFilePath(OutputName);
                platform::SyncPath(Folder.empty() ? "." : Folder);
            } catch (...) {
            }
            FDone.store(true, std::memory_order_release);
            return;
        } catch (...) {
            Failure = std::current_exception();
        }
    }

    if (!FinishError.empty()) {
        // Without its directory the file is no archive: nothing is kept.
        std::lock_guard<std::mutex> Lock(FFailureLock);
        FPartialNote = "its directory could not be written";
        if (Failure)
            FPartialNote += ": " + FinishError;
        else
            Failure = std::make_exception_ptr(platform::EInOutError("Cannot finish the output file \"" + OutputName +
                                                                    "\": " + FinishError));
    } else if (Copied == 0) {
        std::lock_guard<std::mutex> Lock(FFailureLock);
        FPartialNote = "no entry was copied";
    } else {
        BuildingGuard.Release();
        KeepPartial(Building, Copied);
    }
    std::rethrow_exception(Failure);
}

void TRunner::Note(const TEntryNote& N) {
    (N.Lost ? FEntriesLost : N.KeptDamaged ? FEntriesKeptDamaged : FEntriesUnverified).fetch_add(1, std::memory_order_relaxed);
    if (FSettings.OnEntryNote) FSettings.OnEntryNote(N);
}

void TRunner::CopyEntries(TZipFile& Input, TZipFile& Output, platform::TFileStream& TempFile, int Workers) {
    const int Count = Input.GetFileCount();
    auto* InputFile = dynamic_cast<platform::TFileStream*>(Input.Stream());
    if (!InputFile) throw EZipException(SZipErrorRead);
    TOutputBudget Budget(kMemoryBudget);
    const bool Salvage = FSettings.Salvage;
    const bool KeepDamagedOn = Salvage && FSettings.KeepDamaged;
    FEntriesFound.store(Count, std::memory_order_relaxed);

    TEntryCopier Copier(FSettings, Input, FBytesDone, FBytesTotal,
                        [this] { return Terminated() || FStopWorkers.load(std::memory_order_relaxed); });
    // Before the pipeline: it cuts off a half-written entry once the threads have ended.
    TOutputHead Head(Output, Copier, FSettings);
    TEntryPipeline Pipeline([&](TEntryWorker& Worker, TEntryTask& Task) { Copier.Process(Worker, Task); },
                            [&](TEntryTask& Task) { Head.Offer(Task); });
    // Each worker reads the input with a handle of its own; the first one's
    // temporary file is the job's.
    const auto MakeWorker = [&](int I) {
        auto Worker = std::make_unique<TEntryWorker>(Budget, I == 0 ? &TempFile : nullptr);
        Worker->Input = InputFile->OpenReader();
        Worker->Log.Open();
        return Worker;
    };
    const int Started = Pipeline.Start(Workers, MakeWorker, FSettings.BeforeThreadStart);
    FCompressionThreads.store(Started, std::memory_order_relaxed);
    const bool Inline = Started == 0;

    // Appends a complete entry to the output, or raises its failure; under
    // salvage, damage of the input's data leaves the entry out instead.
    const auto Append = [&](TEntryTask& Task) {
        SetCurrentEntry(Task.Index, Task.Name);
        FProgressValue.store(Task.Index, std::memory_order_relaxed);
        if (Task.Error) {
            Head.CutOff(Task);
            const bool Damage = !Task.OutputFailed && IsDamage(Task.Error);
            if (Salvage && Damage) {
                Note(LostNote(Task, MessageOf(Task.Error)));
                Pipeline.DropOldest();
                return;
            }
            FInputDamaged.store(Damage);
            std::rethrow_exception(Task.Error);
        }
        if (Terminated()) throw EZipAborted();
        if (Task.Out) {
            Head.Append(Task);
        } else {
            platform::TStreamRange Raw(*InputFile, Task.Where.DataAt, static_cast<int64_t>(Task.Where.CompressedSize));
            Output.AddRaw(Raw, Task.Result);
        }
        // The output's stream has put the entry on the disk: a write error
        // (a full disk) was this entry's, and the entries before it are whole.
        if (!Task.Out) Copier.VerifyKeptCopy(Output, Task);
        FBytesWritten.fetch_add(Task.Result.UncompressedSize64, std::memory_order_relaxed);
        if (!Task.Unverified.empty()) Note(UnverifiedNote(Task));
        if (!Task.Damage.empty()) Note(KeptDamagedNote(Task));
        Pipeline.DropOldest();
    };

    // Queues a located entry, or (salvage) one that could not be located
    // as lost, in its place in the order.
    const auto Queue = [&](std::unique_ptr<TEntryTask> Task, const std::exception_ptr& Damage) {
        // An entry found with its data in a place that cannot be checked is
        // kept with what can be read of it, where it can be.
        if (Damage && KeepDamagedOn && CanKeepDamaged(Task->Where)) {
            Task->Damage = MessageOf(Damage);
            Pipeline.Add(std::move(Task));
            return;
        }
        if (Damage) {
            Task->Error = Damage;
            Pipeline.AddDone(std::move(Task));
            return;
        }
        Task->Unverified = WhyUnverified(Task->Where, Salvage);
        if (Inline) FProgressValue.store(Task->Index, std::memory_order_relaxed);
        Pipeline.Add(std::move(Task));
    };

    try {
        for (int I = 0; I < Count; ++I) {
            if (Terminated()) throw EZipAborted();
            // Append what is complete; wait for the oldest while the window is full.
            while (TEntryTask* Done = Pipeline.Oldest(Pipeline.Full())) Append(*Done);
            auto Task = std::make_unique<TEntryTask>();
            Task->Index = I;
            Task->Name = Input.GetFileName(I);
            Task->Central = Input.GetFileInfo(I);
            Task->Comment = Input.GetFileComment(I);
            SetCurrentEntry(I, Task->Name);
            std::exception_ptr Damage;
            try {
                Task->Where = Input.Locate(I);
            } catch (const platform::Exception&) {
                if (!Salvage) {
                    FInputDamaged.store(true);
                    throw;
                }
                Damage = std::current_exception();
            }
            Queue(std::move(Task), Damage);
        }
        // The entries a damaged directory lacks are found by their local
        // headers, between and after the entries it gave.
        if (Salvage && !Input.DirectoryProblem().empty()) {
            FScanTotal.store(static_cast<uint64_t>(Input.ScanLimit()), std::memory_order_relaxed);
            TEntryScanner Scanner(Input, Input.StartFileData(), Input.ScanLimit(), [&](uint64_t At) {
                FScanDone.store(At, std::memory_order_relaxed);
                return !Terminated();
            });
            TScannedEntry Found;
            // With KeepDamaged each entry found waits for the next one, whose
            // header ends the bytes that may be kept of it.
            std::unique_ptr<TEntryTask> Held;
            std::exception_ptr HeldDamage;
            const auto QueueHeld = [&](int64_t Limit) {
                if (!Held) return;
                Held->DataLimit = std::min(Limit, Input.NextLocatedAt(Held->Where.DataAt));
                Queue(std::move(Held), HeldDamage);
                HeldDamage = nullptr;
            };
            for (int I = Count;; ++I) {
                while (TEntryTask* Done = Pipeline.Oldest(Pipeline.Full())) Append(*Done);
                SetCurrentEntry(I, "");
                if (!Scanner.Next(Found)) break;
                QueueHeld(Found.Where.HeaderAt);
                if (I == INT32_MAX) throw EZipFormatError("Too many entries");
                auto Task = std::make_unique<TEntryTask>();
                Task->Index = I;
                Task->Name = Found.Where.Name;
                Task->Where = std::move(Found.Where);
                Task->Where.Index = I;
                TZipHeader& C = Task->Central;
                C = Task->Where.LocalHeader;
                C.CRC32 = Task->Where.CRC32;
                C.SetSizes(Task->Where.UncompressedSize, Task->Where.CompressedSize);
                FEntriesFound.store(I + 1, std::memory_order_relaxed);
                FProgressMax.store(I + 1, std::memory_order_relaxed);
                FBytesTotal.fetch_add(Task->Where.UncompressedSize, std::memory_order_relaxed);
                SetCurrentEntry(I, Task->Name);
                std::exception_ptr Damage =
                    Found.Damage.empty() ? nullptr : std::make_exception_ptr(EZipFormatError(Found.Damage));
                if (KeepDamagedOn) {
                    Held = std::move(Task);
                    HeldDamage = Damage;
                } else {
                    Queue(std::move(Task), Damage);
                }
            }
            QueueHeld(Input.ScanLimit());
            FScanDone.store(FScanTotal.load(), std::memory_order_relaxed);
        }
        while (TEntryTask* Done = Pipeline.Oldest(true)) Append(*Done);
    } catch (...) {
        // A failure here belongs to entry FCurrentIndex: the entries before
        // it that are still in flight are written first, so the output holds
        // all of them (or the earliest failure among them is the one shown).
        std::exception_ptr Failure = std::current_exception();
        if (!Terminated()) {
            const int FailedIndex = FCurrentIndex.load();
            std::string FailedName;
            {
                std::lock_guard<std::mutex> L(FFailureLock);
                FailedName = FCurrentName;
            }
            const bool Damaged = FInputDamaged.load();
            try {
                while (!Pipeline.Empty() && Pipeline.OldestIndex() < FailedIndex) Append(*Pipeline.Oldest(true));
                SetCurrentEntry(FailedIndex, FailedName);
                FInputDamaged.store(Damaged);
            } catch (...) {
                Failure = std::current_exception();
            }
        }
        FStopWorkers.store(true);
        Pipeline.Stop();
        std::rethrow_exception(Failure);
    }
}

}  // namespace orpf
