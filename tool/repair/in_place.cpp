// The in-place repair. Order of work: the file opened for reading and
// writing (a link or device refused, no other writer), what it is (fixed
// in place already, a fix stopped midway, bytes after its end record), its
// directory read and every entry located, whether anything needs a
// repair, every entry verified, and only then the writes.
#include "tool/repair/in_place.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/in_place.h"
#include "archive/zip_file.h"
#include "platform/file_stream.h"

namespace orpf {

using namespace brannic::zip;

namespace {

const char* const SUseCopy = "; \"orpf repair\" without --in-place writes a repaired copy instead";

// The file itself, for reading and writing: a symbolic link is refused
// (its target may be anything), so is a device or a folder, and so is a
// file another program holds (an exclusive lock on Linux, a share mode
// that lets no other writer in on Windows).
std::unique_ptr<platform::TFileStream> OpenTarget(const std::string& FileName) {
    auto File = std::make_unique<platform::TFileStream>(FileName, platform::TFileMode::fmOpenReadWriteNoLink);
    // The system lets its administrator write a file marked read-only;
    // the mark is the owner's wish all the same.
    if ((File->Permissions() & 0222) == 0)
        throw EInPlaceRefused("\"" + FileName + "\" is read-only; make it writable first, or use \"orpf repair\" "
                              "without --in-place, which only reads it");
    return File;
}

}  // namespace

TInPlaceRepair::TInPlaceRepair(std::string FileName, int Threads)
    : FFileName(std::move(FileName)), FThreads(std::max(1, Threads)) {}

std::string TInPlaceRepair::FailedName() const {
    std::lock_guard<std::mutex> Lock(FLock);
    return FFailedName;
}

TInPlaceReport TInPlaceRepair::Fix() {
    const auto File = OpenTarget(FFileName);
    const int64_t Size = File->GetSize();
    TInPlaceReport Report;
    switch (FindInPlaceFix(*File).State) {
        case TInPlaceState::Fixed:
            Report.Outcome = TInPlaceOutcome::AlreadyFixed;
            return Report;
        case TInPlaceState::Interrupted:
            throw EInPlaceRefused("An in-place repair of \"" + FFileName +
                                  "\" was stopped before its end; \"orpf repair --undo\" gives the original back "
                                  "first");
        case TInPlaceState::None:
            break;
    }
    TZipFile Zip;
    Zip.Open(File.get(), zmRead);
    // The undo cuts the file where its end record's comment ends: bytes
    // after it would be lost, and a reader of the stopped fix would not
    // know the original's end.
    if (!EndRecordEndsAt(*File, Size))
        throw EInPlaceRefused("Bytes follow the end record of \"" + FFileName + "\"" + SUseCopy);
    if (Zip.Prepended() != 0 || Zip.StartFileData() != 0)
        throw EInPlaceRefused("\"" + FFileName + "\" has data before its first entry" + SUseCopy);
    const int Count = Zip.GetFileCount();
    FCount.store(Count, std::memory_order_relaxed);
    const std::vector<TZipHeader> Stored = Zip.GetFileInfos();

    // Every entry located (true positions stored back), sizes checked.
    std::vector<TEntryLocation> Where;
    Where.reserve(static_cast<size_t>(Count));
    bool Moved = false;
    uint64_t Total = 0;
    for (int I = 0; I < Count; ++I) {
        if (FStop.load(std::memory_order_relaxed)) throw EZipAborted();
        try {
            Where.push_back(Zip.Locate(I));
        } catch (...) {
            FFailedIndex.store(I);
            std::lock_guard<std::mutex> Lock(FLock);
            FFailedName = Zip.GetFileName(I);
            throw;
        }
        const TEntryLocation& W = Where.back();
        // A local header holds 32-bit sizes unless it has a ZIP64 block,
        // and adding one would move the entry's data. Readers that follow
        // the local headers (a streaming reader, bsdtar from a pipe) would
        // take the wrapped sizes.
        if (W.SizeWrapped || W.CompressedSize >= MAX_UINT32 || W.UncompressedSize >= MAX_UINT32)
            throw EInPlaceRefused("Entry " + std::to_string(I + 1) + " " + Quoted(W.Name) +
                                  " holds 4 GiB or more: its local header would need ZIP64 sizes, which cannot "
                                  "be added in place" + SUseCopy);
        Moved |= static_cast<uint64_t>(W.HeaderAt) != Stored[static_cast<size_t>(I)].LocalHeaderOffset;
        Total += W.UncompressedSize;
    }
    FBytesTotal.store(Total, std::memory_order_relaxed);
    // Every entry verified (also in a file that turns out to need no
    // repair: "valid" is said of a file whose entries were read) on
    // FThreads threads, each with a reader of its
    // own; the first failure in directory order is the one reported.
    std::atomic<size_t> Next{0};
    std::atomic<bool> Failed{false};
    std::exception_ptr Failure;
    size_t FailureIndex = SIZE_MAX;
    const auto Work = [&](platform::TStream& Source) {
        platform::TNullStream Sink;
        for (;;) {
            if (Failed.load() || FStop.load(std::memory_order_relaxed)) return;
            const size_t I = Next.fetch_add(1);
            if (I >= Where.size()) return;
            try {
                uint64_t Last = 0;
                Zip.OpenEntry(Where[I], Source)->CopyTo(
                    Sink,
                    [&](uint64_t Done) {
                        FBytesDone.fetch_add(Done - Last, std::memory_order_relaxed);
                        Last = Done;
                        return !FStop.load(std::memory_order_relaxed);
                    },
                    false);
                FVerified.fetch_add(1, std::memory_order_relaxed);
            } catch (...) {
                std::lock_guard<std::mutex> Lock(FLock);
                if (I < FailureIndex) {
                    FailureIndex = I;
                    Failure = std::current_exception();
                }
                Failed.store(true);
                return;
            }
        }
    };
    {
        std::vector<std::unique_ptr<platform::TFileStream>> Readers;
        std::vector<std::thread> Threads;
        for (int T = 1; T < FThreads && static_cast<size_t>(T) < Where.size(); ++T) {
            try {
                Readers.push_back(File->OpenReader());
                Threads.emplace_back(Work, std::ref(*Readers.back()));
            } catch (const std::system_error&) {
                break;  // fewer threads: the work gets done all the same
            } catch (const platform::EInOutError&) {
                break;
            }
        }
        const auto Own = File->OpenReader();
        Work(*Own);
        for (std::thread& T : Threads) T.join();
    }
    if (FStop.load()) throw EZipAborted();
    if (Failure) {
        FFailedIndex.store(static_cast<int>(FailureIndex));
        {
            std::lock_guard<std::mutex> Lock(FLock);
            FFailedName = Where[FailureIndex].Name;
        }
        std::rethrow_exception(Failure);
    }

    // Only positions and counts are repaired: a file whose end records and
    // local header offsets all stand where they say is valid as it is.
    const bool DirectoryMoved = Zip.StoredDirectoryOffset() != static_cast<uint64_t>(Zip.EndFileData());
    const bool CountWrapped = Zip.EndRecordEntries() != std::optional<uint64_t>(static_cast<uint64_t>(Count));
    Report.Entries = Count;
    if (!Moved && !DirectoryMoved && !CountWrapped) return Report;  // NothingToRepair

    const TInPlacePlan Plan = PlanInPlaceFix(Zip, Where, Size);
    Zip.Close();
    // From here on no stop is heeded: the writes are few and short, and a
    // stop between them would leave work for an undo.
    ApplyInPlaceFix(*File, Plan);
    Report.Outcome = TInPlaceOutcome::Fixed;
    Report.Entries = Count;
    Report.BytesAdded = Plan.Undo.FixedSize - Plan.Undo.OriginalSize;
    Report.HeadersChanged = static_cast<int>(Plan.Undo.Patches.size());
    return Report;
}

TInPlaceReport TInPlaceRepair::Undo() {
    const auto File = OpenTarget(FFileName);
    const TInPlaceFinding Found = FindInPlaceFix(*File);
    if (Found.State == TInPlaceState::None)
        throw EInPlaceRefused("\"" + FFileName + "\" was not repaired in place (no undo record was found); it was "
                              "left as it is");
    TInPlaceReport Report;
    Report.Outcome = TInPlaceOutcome::Undone;
    Report.WasInterrupted = Found.State == TInPlaceState::Interrupted;
    Report.BytesAdded = static_cast<uint64_t>(File->GetSize()) - Found.Record.OriginalSize;
    Report.HeadersChanged = static_cast<int>(Found.Record.Patches.size());
    UndoInPlaceFix(*File, Found);
    return Report;
}

}  // namespace orpf
