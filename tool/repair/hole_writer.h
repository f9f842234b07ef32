// Writes into a file stream, leaving all-zero blocks as holes: the padding
// of a huge project file then costs neither disk space nor disk writes in
// the job's temporary files.
#pragma once

#include <algorithm>

#include "platform/stream.h"

namespace orpf {

class THoleWriter : public platform::TStream {
public:
    explicit THoleWriter(platform::TStream& File) : FFile(File), FEnd(File.Position()) {}

    int64_t Read(void* Buffer, int64_t Count) override { return FFile.Read(Buffer, Count); }
    int64_t Write(const void* Buffer, int64_t Count) override {
        const auto* B = static_cast<const uint8_t*>(Buffer);
        if (Count >= kMinHole && std::all_of(B, B + Count, [](uint8_t X) { return X == 0; })) {
            FEnd = std::max(FEnd, FFile.Seek(Count, platform::TSeekOrigin::soCurrent));
            return Count;
        }
        const int64_t N = FFile.Write(Buffer, Count);
        FEnd = std::max(FEnd, FFile.Position());
        return N;
    }
    int64_t Seek(int64_t Offset, platform::TSeekOrigin Origin) override { return FFile.Seek(Offset, Origin); }
    int64_t GetSize() override { return std::max(FFile.GetSize(), FEnd); }
    // Gives the file its full length when it ends in a hole.
    void Flush() override {
        if (FFile.GetSize() < FEnd) FFile.SetSize(FEnd);
        FFile.Flush();
    }

private:
    static constexpr int64_t kMinHole = 64 * 1024;
    platform::TStream& FFile;
    int64_t FEnd;
};

}  // namespace orpf
