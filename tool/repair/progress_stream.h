// A pass-through stream that reports the bytes read through it and lets the
// reader's owner stop a long copy: when the callback returns false, the next
// read raises EZipAborted.
#pragma once

#include <functional>

#include "archive/zip_file.h"

namespace orpf {

class TProgressStream : public platform::TStream {
public:
    using TCallback = std::function<bool(uint64_t BytesRead)>;
    TProgressStream(platform::TStream& Inner, TCallback Callback)
        : FInner(Inner), FCallback(std::move(Callback)) {}

    int64_t Read(void* Buffer, int64_t Count) override {
        if (!FCallback(FRead)) throw brannic::zip::EZipAborted();
        const int64_t N = FInner.Read(Buffer, Count);
        FRead += static_cast<uint64_t>(N);
        return N;
    }
    int64_t Write(const void* Buffer, int64_t Count) override { return FInner.Write(Buffer, Count); }
    int64_t Seek(int64_t Offset, platform::TSeekOrigin Origin) override { return FInner.Seek(Offset, Origin); }
    int64_t GetSize() override { return FInner.GetSize(); }

private:
    platform::TStream& FInner;
    TCallback FCallback;
    uint64_t FRead = 0;
};

}  // namespace orpf
