// A byte buffer for one entry's data in flight: in memory while small,
// moved to a temporary file once it outgrows its memory budget. Zero
// blocks in the file are holes.
#pragma once

#include <memory>
#include <string>

#include "platform/file_stream.h"
#include "platform/stream.h"
#include "tool/repair/hole_writer.h"

namespace orpf {

class TSpillBuffer : public platform::TStream {
public:
    explicit TSpillBuffer(size_t MemoryLimit) : FLimit(MemoryLimit) {}
    ~TSpillBuffer() override;

    int64_t Read(void* Buffer, int64_t Count) override { return Active().Read(Buffer, Count); }
    int64_t Write(const void* Buffer, int64_t Count) override;
    // Seeking ends a run of writes: the file gets its full length first.
    int64_t Seek(int64_t Offset, platform::TSeekOrigin Origin) override {
        Flush();
        return Active().Seek(Offset, Origin);
    }
    int64_t GetSize() override { return Active().GetSize(); }
    void Flush() override { Active().Flush(); }
    bool Spilled() const { return FFile != nullptr; }

private:
    platform::TStream& Active() { return FHoles ? static_cast<platform::TStream&>(*FHoles) : FMemory; }

    size_t FLimit;
    platform::TMemoryStream FMemory;
    std::unique_ptr<platform::TFileStream> FFile;
    std::unique_ptr<THoleWriter> FHoles;  // writes into FFile
    std::string FFileName;
};

}  // namespace orpf
