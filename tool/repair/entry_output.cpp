/*
 * Buffers one entry's output in memory, moves it to a shared log file when memory runs short, and
 * can redirect it straight into the archive. Writes pass through the gate's lock when there is a
 * gate: while it is closed bytes are kept, and the first write or finish after it opens carries
 * the kept bytes over before anything new. Finishing must come before another thread reads, and
 * destruction returns whatever memory and log region are still held.
 */
#include "tool/repair/entry_output.h"

#include <algorithm>
#include <cstring>

#include "platform/files.h"
#include "tool/repair/runner.h"

namespace orpf {

void TSpillLog::Open() {
    if (FFile) return;
    FOwnFile = MyCreateTempFile();
    FFile = FOwnFile.get();
}

int64_t TSpillLog::BeginRegion() {
    Open();
    std::lock_guard<std::mutex> L(FLock);
    // Nothing left to read: start over at the beginning of the file.
    if (FLiveRegions == 0 && FFile->GetSize() > 0) FFile->SetSize(0);
    ++FLiveRegions;
    // Regions are laid end to end, so the current end of the file is where this one starts.
    return FFile->Seek(0, platform::TSeekOrigin::soEnd);
}

namespace {

[[noreturn]] void TemporaryWriteFailed(const platform::Exception& E) {
    throw platform::ETempFolderError("Cannot write the temporary file in \"" + platform::TempDirectory() + "\": " +
                                         E.what() + ". " + platform::STempFolderAdvice,
                                     E.Errno());
}

}  // namespace

void TSpillLog::Append(const void* Buffer, int64_t Count) {
    try {
        FFile->WriteBuffer(Buffer, Count);
    } catch (const platform::EStreamError& E) {
        TemporaryWriteFailed(E);
    }
}

void TSpillLog::EndRegion() {
    try {
        FFile->Flush();
    } catch (const platform::EStreamError& E) {
        TemporaryWriteFailed(E);
    }
}

void TSpillLog::ReleaseRegion(int64_t Start, int64_t Count) {
    // Discard while the region still counts as live: were the count dropped first, a new region
    // could restart the file at 0 and this discard would hit its bytes.
    FFile->DiscardRange(Start, Count);
    std::lock_guard<std::mutex> L(FLock);
    --FLiveRegions;
}

TEntryOutput::~TEntryOutput() {
    // After a move into the archive the memory taken is 0 and the log start is -1, so nothing is
    // given back twice.
    FBudget.GiveMemory(FMemoryTaken);
    if (Spilled()) FLog.ReleaseRegion(FLogStart, FSize);
}

void TEntryOutput::Spill() {
    FLogStart = FLog.BeginRegion();
    for (const platform::TBytes& Piece : FMemory) FLog.Append(Piece.data(), static_cast<int64_t>(Piece.size()));
    FBudget.GiveMemory(FMemoryTaken);
    FMemoryTaken = 0;
    FMemory.clear();
    FMemory.shrink_to_fit();
}

int64_t TEntryOutput::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    if (!FGate) {
        Keep(Buffer, Count);
        return Count;
    }
    std::lock_guard<std::mutex> L(FGate->FLock);
    if (FGate->FOutput) {
        MoveThrough();
        FGate->FOutput->WriteBuffer(Buffer, Count);
        FSize += Count;
    } else {
        Keep(Buffer, Count);
    }
    return Count;
}

void TEntryOutput::MoveThrough() {
    if (FGate->FMoved) return;
    platform::TStream& Output = *FGate->FOutput;
    // The stream is positioned only this once; later writes rely on following directly after the
    // moved bytes.
    Output.Seek(FGate->FDataAt, platform::TSeekOrigin::soBeginning);
    if (Spilled()) {
        FLog.EndRegion();
        FPosition = 0;
        Output.CopyFrom(*this, FSize);
        FLog.ReleaseRegion(FLogStart, FSize);
        FLogStart = -1;
    } else {
        for (const platform::TBytes& Piece : FMemory) Output.WriteBuffer(Piece.data(), static_cast<int64_t>(Piece.size()));
        FBudget.GiveMemory(FMemoryTaken);
        FMemoryTaken = 0;
        FMemory.clear();
        FMemory.shrink_to_fit();
    }
    FGate->FMoved = true;
}

void TEntryOutput::Keep(const void* Buffer, int64_t Count) {
    if (!Spilled()) {
        // The entry's own limit is tested first, so the budget is charged only for bytes that
        // stay. With a limit of 1,048,576, an entry holding 1,000,000 bytes spills on a write of
        // 65,536.
        if (FSize + Count <= FMemoryLimit && FBudget.TakeMemory(Count)) {
            FMemoryTaken += Count;
            const auto* B = static_cast<const uint8_t*>(Buffer);
            FMemory.emplace_back(B, B + Count);
        } else {
            Spill();
        }
    }
    // Once spilled, an entry keeps appending to its region even if memory frees up, which keeps
    // its bytes in one run.
    if (Spilled()) FLog.Append(Buffer, Count);
    FSize += Count;
}

void TEntryOutput::Finish() {
    if (FGate) {
        std::lock_guard<std::mutex> L(FGate->FLock);
        if (FGate->FOutput) {
            MoveThrough();
            // On the disk before the entry counts, as AddRaw's copy is.
            FGate->FOutput->Flush();
        }
        // Set under the gate's lock, so a later attempt to open it is refused and the output stays
        // here to be read.
        FGate->FFinished = true;
        if (FGate->FOutput) return;
    }
    if (Spilled()) FLog.EndRegion();
}

int64_t TEntryOutput::Read(void* Buffer, int64_t Count) {
    const int64_t N = std::min(Count, FSize - FPosition);
    if (N <= 0) return 0;
    if (Spilled()) {
        const int64_t Got = FLog.ReadAt(Buffer, N, FLogStart + FPosition);
        FPosition += Got;
        return Got;
    }
    // The piece holding FPosition, then as many after it as Count takes.
    auto* Out = static_cast<uint8_t*>(Buffer);
    // With pieces of 10, 20 and 5 bytes, reading 8 from position 25 skips the first piece, takes 5
    // bytes from offset 15 of the second, then 3 from the third.
    int64_t PieceStart = 0;
    size_t I = 0;
    while (PieceStart + static_cast<int64_t>(FMemory[I].size()) <= FPosition) PieceStart += FMemory[I++].size();
    int64_t Done = 0;
    while (Done < N) {
        const platform::TBytes& Piece = FMemory[I++];
        const int64_t From = FPosition - PieceStart;
        const int64_t Take = std::min(N - Done, static_cast<int64_t>(Piece.size()) - From);
        std::memcpy(Out + Done, Piece.data() + From, static_cast<size_t>(Take));
        Done += Take;
        FPosition += Take;
        PieceStart += static_cast<int64_t>(Piece.size());
    }
    return Done;
}

int64_t TEntryOutput::Seek(int64_t Offset, platform::TSeekOrigin Origin) {
    return FPosition = SeekTarget(Offset, Origin, FPosition, FSize);
}

}  // namespace orpf
