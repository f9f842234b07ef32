#include "tool/repair/entry_output.h"

#include <algorithm>
#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "tool/repair/runner.h"

namespace orpf {

TSpillLog::~TSpillLog() {
    if (FOwnFile) {
        FOwnFile.reset();
        platform::DeleteFile(FOwnFileName);
    }
}

int64_t TSpillLog::BeginRegion() {
    if (!FFile) {
        FOwnFileName = MyGetTempFile();
        FOwnFile = std::make_unique<platform::TFileStream>(FOwnFileName, platform::TFileMode::fmCreateExclusive);
        FFile = FOwnFile.get();
    }
    std::lock_guard<std::mutex> L(FLock);
    // Nothing left to read: start over at the beginning of the file.
    if (FLiveRegions == 0 && FFile->GetSize() > 0) FFile->SetSize(0);
    ++FLiveRegions;
    return FFile->Seek(0, platform::TSeekOrigin::soEnd);
}

void TSpillLog::ReleaseRegion(int64_t Start, int64_t Count) {
    FFile->DiscardRange(Start, Count);
    std::lock_guard<std::mutex> L(FLock);
    --FLiveRegions;
}

TEntryOutput::~TEntryOutput() {
    FBudget.GiveMemory(FMemoryTaken);
    FBudget.Release(FSize);
    if (Spilled()) FLog.ReleaseRegion(FLogStart, FSize);
}

void TEntryOutput::Spill() {
    FLogStart = FLog.BeginRegion();
    FLog.Append(FMemory.data(), static_cast<int64_t>(FMemory.size()));
    FBudget.GiveMemory(FMemoryTaken);
    FMemoryTaken = 0;
    platform::TBytes().swap(FMemory);
}

int64_t TEntryOutput::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    if (!Spilled()) {
        if (FSize + Count <= FMemoryLimit && FBudget.TakeMemory(Count)) {
            FMemoryTaken += Count;
            const auto* B = static_cast<const uint8_t*>(Buffer);
            FMemory.insert(FMemory.end(), B, B + Count);
        } else {
            Spill();
        }
    }
    if (Spilled()) FLog.Append(Buffer, Count);
    FSize += Count;
    FBudget.Hold(Count);
    return Count;
}

void TEntryOutput::Finish() {
    if (Spilled()) FLog.EndRegion();
}

int64_t TEntryOutput::Read(void* Buffer, int64_t Count) {
    const int64_t N = std::min(Count, FSize - FPosition);
    if (N <= 0) return 0;
    int64_t Got = N;
    if (Spilled())
        Got = FLog.ReadAt(Buffer, N, FLogStart + FPosition);
    else
        std::memcpy(Buffer, FMemory.data() + FPosition, static_cast<size_t>(N));
    FPosition += Got;
    return Got;
}

int64_t TEntryOutput::Seek(int64_t Offset, platform::TSeekOrigin Origin) {
    int64_t Base = 0;
    if (Origin == platform::TSeekOrigin::soCurrent) Base = FPosition;
    if (Origin == platform::TSeekOrigin::soEnd) Base = FSize;
    if (Base + Offset < 0) throw platform::EStreamError("Invalid stream position");
    FPosition = Base + Offset;
    return FPosition;
}

}  // namespace orpf
