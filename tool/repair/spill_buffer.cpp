/*
 * Keeps written bytes in memory until a write would end past the limit, then moves them to a
 * temporary file for good.
 */
#include "tool/repair/spill_buffer.h"

#include "platform/files.h"
#include "tool/repair/runner.h"

namespace orpf {

TSpillBuffer::~TSpillBuffer() {
    if (FFile) {
        // FHoles writes into FFile, so it goes first.
        FHoles.reset();
        FFile.reset();
        platform::DeleteFile(FFileName);
    }
}

int64_t TSpillBuffer::Write(const void* Buffer, int64_t Count) {
    // Limit 100, position 90: 10 bytes stay, 11 spill.
    if (!FFile && FMemory.Position() + Count > static_cast<int64_t>(FLimit)) {
        FFileName = MyGetTempFile();
        FFile = std::make_unique<platform::TFileStream>(FFileName, platform::TFileMode::fmCreateExclusive);
        const int64_t Pos = FMemory.Position();
        FFile->WriteBuffer(FMemory.Bytes().data(), FMemory.GetSize());
        // The copy left the position at the end; the pending write belongs at Pos.
        FFile->SetPosition(Pos);
        FHoles = std::make_unique<THoleWriter>(*FFile);
        FMemory.Bytes() = platform::TBytes();
        FMemory.SetPosition(0);
    }
    return Active().Write(Buffer, Count);
}

}  // namespace orpf
