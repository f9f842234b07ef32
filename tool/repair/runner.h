// The repair job: copies every entry of a damaged project archive into
// "REPAIR_" + its name beside it (or the output named in its settings), on
// a thread of its own, deflating each entry anew (or keeping its verified
// compressed bytes) on compression threads and writing proper ZIP64
// positions; a salvage leaves damaged entries out, or keeps what can be
// read of them, and finds entries by their local headers where the
// directory is damaged. The output is built under a temporary name in its
// folder and renamed into place only once complete, so an earlier output
// survives any failure; a job that fails or is stopped keeps what it
// copied as "<output>.partial". Knows nothing of any window.
//
// The parts: the job (here), the scheduler of the entries
// (entry_pipeline.h), the work on one entry and which entries are copied
// unverified or kept damaged (entry_copy.h), the deflate pieces of large
// entries (deflate_pieces.h), where deflated entries wait for their turn
// (entry_output.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/datetime.h"
#include "platform/errors.h"
#include "tool/repair/tiling.h"

namespace brannic::zip {
class TZipFile;
}
namespace platform {
class TAtomicOutput;
class TFileStream;
}

namespace orpf {

// The folder part of S (up to and including its last separator), then
// "REPAIR_", then the file-name part. Separators: '/' on Linux; "\", '/'
// and ':' on Windows, which takes '/' for "\".
std::string getOutputZipFile(const std::string& s);
// The same rule with "\" and ':' alone, for any build.
std::string getOutputZipFileWindows(const std::string& s);

// A new empty file in the user's temporary folder (TMPDIR or /tmp) that
// goes with its stream, however the process ends; ETempFolderError when it
// cannot be made.
std::unique_ptr<platform::TFileStream> MyCreateTempFile();

// An entry the output lacks (Lost), holds damaged (KeptDamaged: what could
// be read of it), or holds as its bytes came without their having been
// checked (encrypted, or of a method this library cannot read).
struct TEntryNote {
    int Number = 0;      // 1-based, in the input's order (directory, then scan)
    std::string Name;
    std::string Reason;
    bool Lost = false;
    bool KeptDamaged = false;
};

// What a salvage recovered and what it cannot know, for the front ends to
// show: the command line prints SummaryLines() and exits 3 unless
// Complete(); the window shows the same lines.
struct TSalvageReport {
    std::string FileName;        // the input
    int Found = 0;               // entries listed in the directory or found by their local headers
    int Lost = 0;                // left out
    int KeptDamaged = 0;         // kept with what could be read of them
    int Unverified = 0;          // copied as they were, unchecked
    // Why the directory could not be used; empty when the entries came from
    // a whole directory.
    std::string DirectoryProblem;
    // The count of the archive's end record, when one survives and may be
    // trusted; none when the file was cut short or its end overwritten.
    std::optional<uint64_t> EndRecordEntries;
    uint64_t FileSize = 0;       // the input's, where a cut-short file ends
    // Bytes before the archive's start, where its directory places it. A
    // stub may stand there, or the entries of an archive around it: a ZIP
    // stored in an entry near the end of a file cut inside its directory
    // offers its own end record and directory as the file's.
    int64_t Prepended = 0;
    // Where the directory could not be used: the bytes from the file's start
    // to its directory that no entry found accounts for, or that two claim.
    TTiling Tiling;

    int Recovered() const { return Found - Lost - KeptDamaged; }
    // Whether the output shows that nothing was lost: every entry whole,
    // and all of them known, by a whole directory, or by an end record that
    // names as many entries as were found whose extents account for every
    // byte before the directory (a count alone is no proof: a ZIP stored in
    // an entry may give as many entries as were lost), or, with no end
    // record, by what is left of a directory cut short (TTiling::
    // DirectoryShowsAll). Never with bytes before the archive's start,
    // which no entry found accounts for.
    bool Complete() const;
    // Lines without their newline, names as they are (escape them to print
    // them); the last one sums up.
    std::vector<std::string> SummaryLines() const;
};

struct TRepairSettings {
    bool KeepCompressed = false;  // copy compressed bytes as they are, after verifying them
    // Damaged entries are left out and the job goes on; a damaged directory
    // is completed by finding entries by their local headers; entries of a
    // method this library cannot read are copied as they are.
    bool Salvage = false;
    // With Salvage: a damaged entry is kept with what can be read of it
    // (stored: all its bytes; other methods: the bytes decoded before the
    // error), under the CRC-32 of those bytes, instead of being left out. A
    // folder entry that holds data is kept as a file, its name without the
    // trailing separator.
    bool KeepDamaged = false;
    // Called on the job's thread for each entry lost or copied unchecked,
    // in the output's order.
    std::function<void(const TEntryNote&)> OnEntryNote;
    int Threads = 1;              // compression threads; 1 = all work on the job's thread
    std::string OutputFileName;   // empty: getOutputZipFile of the input
    // Whether a finished output replaces a file already at its name (the
    // window's rule; orpf repair --force). When not, such a file fails the
    // job before any work, and one that appears meanwhile is left alone.
    bool ReplaceOutput = false;
    // Each output entry keeps its input entry's time and MS-DOS and internal
    // attributes: the default, so that the window keeps them too. When
    // false (orpf repair --now), every entry carries EntryTime, or without
    // one the time it is copied.
    bool Preserve = true;
    std::optional<platform::TDateTime> EntryTime;
    // For tests: called on the job's thread before compression thread Index
    // starts; a std::system_error thrown here acts as the system refusing
    // the thread.
    std::function<void(int Index)> BeforeThreadStart;
    // Called on the job's thread for each hidden file that an earlier job
    // writing the same output left when it was killed, once it is removed.
    std::function<void(const std::string& Name)> OnLeftoverRemoved;
    // Tests: called on the thread that verified an entry, once its bytes passed.
    std::function<void(int Index)> OnEntryVerified;
};

// Something stands at the output's name and the job may not replace it.
class EOutputExists : public platform::EInOutError {
public:
    using platform::EInOutError::EInOutError;
    const char* ClassName() const noexcept override { return "EOutputExists"; }
};

// The file at the output's name is to be replaced, but another program
// has it open (Windows).
class EOutputHeld : public platform::EInOutError {
public:
    using platform::EInOutError::EInOutError;
    const char* ClassName() const noexcept override { return "EOutputHeld"; }
};

// One compression thread per core; 1 on a single core.
int ThreadsPerCore();

// What ended a failed job, for the front ends to show.
struct TRepairFailure {
    std::string FileName;      // the input
    int Index = -1;            // entry being copied, -1 when no entry was involved
    int Count = 0;             // entries in the input, 0 when it could not be read
    std::string EntryName;     // its name, empty when Index is -1
    std::string Message;       // the exception's message
    std::string ClassName;     // the exception's class
    std::exception_ptr Error;  // the exception itself, for a front end to tell kinds apart by type
    std::string PartialFileName;  // see TRunner::PartialFileName
    int PartialEntries = 0;
    // Why no partial output was kept, when that failed too (its directory
    // could not be written): see TRunner::PartialNote.
    std::exception_ptr PartialError;
    // The input is damaged (an entry, or the archive's records: Error is an
    // EZipDamage) or holds an entry of a method this library cannot read, as
    // opposed to the output, the system or a stop: salvage may recover the
    // rest.
    bool InputDamaged = false;
    // The job failed while opening the input, whose name the message may
    // lack; other failures concern what their messages name (the output,
    // the temporary folder), not the input.
    bool OpeningInput = false;
};

// What a failure concerns, for a report: the input file, the entry (number
// of count, and name) when one was involved, and where the entries copied
// are kept. Names are as they are: escape the text to print it.
std::string FailureContext(const TRepairFailure& F);

class TRunner {
public:
    // Created suspended: nothing runs until Start.
    explicit TRunner(std::string fileName, TRepairSettings Settings = {});
    // Asks a running job to stop and waits for its cleanup.
    virtual ~TRunner();
    TRunner(const TRunner&) = delete;
    TRunner& operator=(const TRunner&) = delete;

    void Start();
    // Asks the job to stop between entries or inside a long copy; it then
    // closes the output with the entries copied so far and deletes its
    // temporary file, and does not report done.
    void Terminate();
    void WaitFor();
    bool Terminated() const { return FTerminated.load(std::memory_order_relaxed); }
    // True once the thread's body has returned (done, failed or stopped).
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }

    int getProgressMax() const { return FProgressMax.load(std::memory_order_relaxed); }
    int getProgressValue() const { return FProgressValue.load(std::memory_order_relaxed); }
    bool isDone() const { return FDone.load(std::memory_order_acquire); }

    // Uncompressed bytes copied so far and in all (known once the input is
    // open; a size stored modulo 4 GiB adds its lost part once its data
    // has been read to its end).
    uint64_t BytesDone() const { return FBytesDone.load(std::memory_order_relaxed); }
    uint64_t BytesTotal() const { return FBytesTotal.load(std::memory_order_relaxed); }
    // Uncompressed bytes of the entries in the output.
    uint64_t BytesWritten() const { return FBytesWritten.load(std::memory_order_relaxed); }

    const std::string& FileName() const { return FFileName; }
    const std::string& OutputFileName() const { return FOutputFileName; }
    // The name of the entry being copied, for a progress line; may be empty.
    std::string CurrentEntryName() const;
    // The entry a progress line shows, its index and name taken together:
    // the last one put into the output (the one being worked on when the
    // job's thread does all the work), or before that the first one taken.
    // CurrentEntryName may run ahead of it, to entries that worker threads
    // have taken but the output still waits for. Index -1: none yet.
    struct TShownEntry {
        int Index = -1;
        std::string Name;
    };
    TShownEntry ShownEntry() const;
    // Set when the job failed; read it after Finished().
    std::optional<TRepairFailure> Failure() const;
    // Entries of the input (listed in its directory or found by the scan),
    // those left out as damaged, and those copied unchecked; read after
    // Finished().
    int EntriesFound() const { return FEntriesFound.load(std::memory_order_relaxed); }
    int EntriesLost() const { return FEntriesLost.load(std::memory_order_relaxed); }
    int EntriesUnverified() const { return FEntriesUnverified.load(std::memory_order_relaxed); }
    int EntriesKeptDamaged() const { return FEntriesKeptDamaged.load(std::memory_order_relaxed); }
    // The counts above with what a salvage cannot know; read after Finished().
    TSalvageReport SalvageReport() const;
    // Why the input's directory could not be used (salvage only); empty when it could.
    std::string DirectoryProblem() const;
    // Scanning for entries: the position reached and the end, in bytes of
    // the input; both 0 when there is no scan.
    uint64_t ScanDone() const { return FScanDone.load(std::memory_order_relaxed); }
    uint64_t ScanTotal() const { return FScanTotal.load(std::memory_order_relaxed); }

    // The compression threads the job worked with: fewer than asked when the
    // system refused some (threads, or handles to read the input with); 0
    // when the job's thread did all the work.
    int CompressionThreads() const { return FCompressionThreads.load(std::memory_order_relaxed); }

    // What a failed or stopped job left, read after Finished(): the file
    // holding the entries it copied, with a directory ("<output>.partial",
    // or "<output>.N.partial" when that name is taken), and their count.
    // Empty when none was kept; PartialNote then says why.
    std::string PartialFileName() const;
    int PartialEntries() const;
    std::string PartialNote() const;

    // Where an exception that ends the job's body goes after it has been
    // recorded, with the failure: the window installs the crash reporter
    // here. Set before any job starts.
    static std::function<void(std::exception_ptr, const TRepairFailure&)> UnhandledExceptionHandler;

protected:
    virtual void Execute();

private:
    class TCopy;           // the copy of the entries, in the output's order
    class TOutputArchive;  // the output being built beside its final name

    void ThreadBody();
    void RecordFailure(std::exception_ptr E);
    void SetCurrentEntry(int Index, const std::string& Name);
    // Sets ShownEntry; with First, only when none is shown yet.
    void SetShownEntry(int Index, const std::string& Name, bool First = false);
    // The steps of Execute.
    void CheckOutputName() const;
    void OpenInput(brannic::zip::TZipFile& Input);
    // Copies every entry into Output; TempFile holds waiting output. The
    // failure, or none.
    std::exception_ptr CopyAll(brannic::zip::TZipFile& Input, brannic::zip::TZipFile& Output,
                               platform::TFileStream& TempFile);
    void CheckRecovered(const brannic::zip::TZipFile& Input, const brannic::zip::TZipFile& Output);
    std::exception_ptr PutInPlace(TOutputArchive& Output);
    std::exception_ptr KeepWhatWasCopied(TOutputArchive& Output, int Copied, std::exception_ptr Failure,
                                         const std::exception_ptr& FinishError);
    // Keeps the unfinished output under a free ".partial" name, or deletes
    // it when that fails.
    void KeepPartial(platform::TAtomicOutput& Output, int Entries);
    // Counts an entry lost, kept damaged or copied unchecked, and tells the front end.
    void Note(const TEntryNote& N);

    const std::string FFileName;
    const TRepairSettings FSettings;
    const std::string FOutputFileName;
    std::atomic<int> FProgressMax{100};
    std::atomic<int> FProgressValue{0};
    std::atomic<bool> FDone{false};
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<uint64_t> FBytesDone{0};
    std::atomic<uint64_t> FBytesTotal{0};
    std::atomic<uint64_t> FBytesWritten{0};
    std::atomic<int> FCurrentIndex{-1};
    std::atomic<bool> FStopWorkers{false};  // a failure elsewhere: workers give up
    std::atomic<int> FCompressionThreads{0};
    std::atomic<int> FEntriesFound{0};
    std::atomic<int> FEntriesLost{0};
    std::atomic<int> FEntriesUnverified{0};
    std::atomic<int> FEntriesKeptDamaged{0};
    std::atomic<uint64_t> FScanDone{0};
    std::atomic<uint64_t> FScanTotal{0};
    std::atomic<bool> FOpeningInput{false};
    std::string FCurrentName;  // guarded by FFailureLock
    TShownEntry FShown;        // guarded by FFailureLock
    mutable std::mutex FFailureLock;
    std::optional<TRepairFailure> FFailure;
    // Guarded by FFailureLock as well.
    std::string FPartialFileName;
    int FPartialEntries = 0;
    std::string FPartialNote;
    std::exception_ptr FPartialError;
    std::exception_ptr FDirectoryFailure;  // why the directory could not be used (salvage)
    std::optional<uint64_t> FEndRecordEntries;
    int64_t FPrepended = 0;  // bytes before the archive's start (salvage)
    uint64_t FInputSize = 0;
    TTiling FTiling;  // guarded by FFailureLock
    std::thread FThread;
};

}  // namespace orpf
