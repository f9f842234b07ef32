// The repair of one entry, on whichever thread takes it: its data read with
// the thread's own handle, inflated, verified and deflated anew; or its
// compressed bytes kept after they were verified; or copied as they are,
// unchecked (encrypted, or of a method this library cannot read); or, when
// damaged, what can be read of it kept. Also the policy that decides which
// of these an entry gets, and the notes that tell the user.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "archive/compression.h"
#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "tool/repair/deflate_pieces.h"
#include "tool/repair/entry_output.h"
#include "tool/repair/runner.h"

namespace orpf {

// A finished entry's deflated bytes stay in memory up to this size, and
// while all waiting entries together hold less than the budget; beyond,
// they go to the thread's temporary file.
constexpr int64_t kEntryMemoryLimit = 1 << 20;
constexpr int64_t kMemoryBudget = 16 << 20;

struct TEntryTask {
    int Index = 0;
    std::string Name;
    brannic::zip::TZipHeader Central;   // the input's directory header
    std::string Comment;                // its comment, decoded
    brannic::zip::TEntryLocation Where;  // its data in the input
    std::unique_ptr<TEntryOutput> Out;  // the deflated bytes; none when they are kept
    brannic::zip::TZipHeader Result;    // the output entry's header, for AddRaw
    uint32_t RawCrc = 0;    // CRC-32 of the compressed bytes verified, when they are kept
    // Why the bytes are copied as they are, unchecked (encrypted, a method
    // this library cannot read); empty when they are verified.
    std::string Unverified;
    std::exception_ptr Error;
    // Why the entry is kept damaged (what could be read of it); empty when
    // it is whole.
    std::string Damage;
    // Where bytes kept damaged must end: the next local header found by the
    // scan (a lost candidate's data may hold the next entry), else the end of
    // the file.
    int64_t DataLimit = INT64_MAX;
    std::string KeptAs;      // the name a folder entry holding data is kept under, as a file
    uint64_t KeptBytes = 0;  // the bytes kept damaged
    // What keeping it damaged may cost (TEntryCopier::GrantKeepWork); none
    // granted: the entry's own allowance. KeepStopped: the limit ended the
    // bytes kept.
    std::optional<brannic::zip::TDecoderWork> KeepWork;
    bool KeepStopped = false;
    bool Complete = false;  // guarded by the pipeline's lock
    // Opened by the job's thread when the entry comes to the head of the
    // output order: its deflated bytes then go straight into the output.
    TOutputGate Gate;
    bool Offered = false;  // the job's thread's: the gate was offered
};

// What a thread that processes entries needs of its own.
struct TEntryWorker : TPieceWorker {
    TEntryWorker(TOutputBudget& Budget, platform::TFileStream* LogFile) : Budget(Budget), Log(LogFile) {}
    TOutputBudget& Budget;
    std::unique_ptr<platform::TFileStream> Input;  // positioned reads of the input file
    TSpillLog Log;  // for the outputs this thread makes
};

// Whether a failure is damage of the input's data, which a salvage leaves
// out (not a stop, not a lack of memory, not a fault of the output), is
// decided by its type: brannic::zip::IsDamage.

// The failure's message; empty for none.
std::string MessageOf(const std::exception_ptr& Error);

// Why an entry's bytes are to be copied as they are, unchecked: encrypted,
// or (under salvage) of a method this library cannot read. Empty when they
// can be verified.
std::string WhyUnverified(const brannic::zip::TEntryLocation& W, bool Salvage);

// Whether an entry found with its data in a place that cannot be checked
// can be kept with what can be read of it: not one with no data (a header
// cut off), nor encrypted data, nor a method this library cannot read.
bool CanKeepDamaged(const brannic::zip::TEntryLocation& W);

// The notes that tell the user of an entry left out, copied unchecked or
// kept damaged.
TEntryNote LostNote(const TEntryTask& Task, const std::string& Reason);
TEntryNote UnverifiedNote(const TEntryTask& Task);
TEntryNote KeptDamagedNote(const TEntryTask& Task);

// The work done on each entry, on the thread that takes it. Reports the
// bytes done to the job, and gives up once the job says stop.
class TEntryCopier {
public:
    TEntryCopier(const TRepairSettings& Settings, const brannic::zip::TZipFile& Input,
                 std::atomic<uint64_t>& BytesDone, std::atomic<uint64_t>& BytesTotal, std::function<bool()> Stopped);

    // Verifies and deflates Task (or copies it unchecked, or keeps it
    // damaged); a failure is thrown. With KeepDamaged an entry whose data
    // fails its check is kept with what can be read of it.
    void Process(TEntryWorker& Worker, TEntryTask& Task);

    // Kept compressed bytes went from the input to the output without
    // passing through this process: reads them back from where AddRaw put
    // them in Output and checks them against the CRC-32 the worker took.
    void VerifyKeptCopy(brannic::zip::TZipFile& Output, const brannic::zip::TAddedEntry& Added,
                        const TEntryTask& Task) const;

    // What the output entry takes from its input entry (name, comment,
    // time, attributes), into Result.
    void Describe(const TEntryTask& Task, brannic::zip::TZipHeader& Result) const;

    // Keeping damaged entries has a budget linear in the input's size, as
    // the scan has: the decoders' work (compressed bytes and a method's own,
    // TDecoderWork) within 4 times the input's size plus 64 MiB, the bytes
    // kept within 16 times plus 64 MiB. An entry known to be damaged when it
    // is queued gets its share here, on the job's thread and in the entries'
    // order, so that the output is the same for every thread count: its
    // allowance (KeepAllowance), or what is left. An entry found damaged
    // while it is verified has had its data decoded already and keeps
    // within its own allowance.
    void GrantKeepWork(TEntryTask& Task);
    // 4 and 16 times the input's bytes the entry may be kept from, plus
    // 16 MiB each; none when there are no such bytes.
    brannic::zip::TDecoderWork KeepAllowance(const TEntryTask& Task) const;
    brannic::zip::TDecoderWork KeepWorkLeft() const { return FKeepWorkLeft; }

private:
    void ProcessEntry(TEntryWorker& Worker, TEntryTask& Task);
    void CopyUnverified(TEntryWorker& Worker, TEntryTask& Task);
    void KeepDamaged(TEntryWorker& Worker, TEntryTask& Task);

    const TRepairSettings& FSettings;
    const brannic::zip::TZipFile& FInput;
    std::atomic<uint64_t>& FBytesDone;
    std::atomic<uint64_t>& FBytesTotal;
    const std::function<bool()> FStopped;
    const int64_t FInputSize;
    brannic::zip::TDecoderWork FKeepWorkLeft;  // the job's thread's
};

}  // namespace orpf
