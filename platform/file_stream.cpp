// The buffering and positions of TFileStream, the same on every system; the
// system calls are in file_stream_<system>.cpp.
#include <algorithm>
#include <cstring>

#include "platform/errors.h"
#include "platform/file_stream.h"

namespace platform {

int64_t TFileStream::ReadAt(void* Buffer, int64_t Count, int64_t At) {
    // Bytes still in the write buffer must be on the disk for a positioned read to see them.
    if (FDirty) FlushWrites();
    return static_cast<const TFileStream&>(*this).ReadAt(Buffer, Count, At);
}

int64_t TFileStream::ReadAt(void* Buffer, int64_t Count, int64_t At) const {
    if (Count <= 0) return 0;
    if (At < 0) throw EStreamError("Invalid stream position");
    return PRead(Buffer, Count, At);
}

int64_t TFileStream::FileExtent(const TFileStream*& File, int64_t& At) {
    return FileExtentAt(File, At, FPosition);
}

int64_t TFileStream::FileExtentAt(const TFileStream*& File, int64_t& At, int64_t Position) {
    if (FDirty) FlushWrites();  // a read-only stream changes nothing here, so threads may share it
    File = this;
    At = Position;
    return std::max<int64_t>(0, FDiskSize - Position);
}

void TFileStream::FlushWrites() {
    if (!FDirty) return;
    FDirty = false;  // a failed flush is reported once, then the bytes are dropped
    const size_t Len = FBufLen;
    FBufLen = 0;
    PWrite(FBuffer.data(), static_cast<int64_t>(Len), FBufStart);
}

void TFileStream::Flush() { FlushWrites(); }

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    FlushWrites();
    uint8_t* Out = static_cast<uint8_t*>(Buffer);
    int64_t Done = 0;
    while (Done < Count) {
        const int64_t BufEnd = FBufStart + static_cast<int64_t>(FBufLen);
        if (FPosition >= FBufStart && FPosition < BufEnd) {
            const int64_t N = std::min(Count - Done, BufEnd - FPosition);
            std::memcpy(Out + Done, FBuffer.data() + (FPosition - FBufStart), static_cast<size_t>(N));
            Done += N;
            FPosition += N;
            continue;
        }
        const int64_t Left = Count - Done;
        if (Left >= static_cast<int64_t>(FBuffer.size())) {
            // Large reads bypass the buffer.
            const int64_t N = PRead(Out + Done, Left, FPosition);
            Done += N;
            FPosition += N;
            break;
        }
        FBufStart = FPosition;
        FBufLen = static_cast<size_t>(PRead(FBuffer.data(), static_cast<int64_t>(FBuffer.size()), FPosition));
        if (FBufLen == 0) break;
    }
    return Done;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    if (!FWritable)
        throw EWriteError(std::string(SWriteError) + ": " + SystemErrorMessage(NotWritableError()), NotWritableError());
    const auto* In = static_cast<const uint8_t*>(Buffer);
    if (!FDirty) {
        FBufLen = 0;  // drop the read cache: these bytes are about to change
    } else if (FPosition != FBufStart + static_cast<int64_t>(FBufLen) ||
               FBufLen + static_cast<size_t>(std::min<int64_t>(Count, FBuffer.size())) > FBuffer.size()) {
        FlushWrites();
    }
    if (!FDirty && Count >= static_cast<int64_t>(FBuffer.size())) {
        PWrite(In, Count, FPosition);
        FPosition += Count;
        return Count;
    }
    if (!FDirty) {
        FDirty = true;
        FBufStart = FPosition;
        FBufLen = 0;
    }
    std::memcpy(FBuffer.data() + FBufLen, In, static_cast<size_t>(Count));
    FBufLen += static_cast<size_t>(Count);
    FPosition += Count;
    return Count;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    return FPosition = SeekTarget(Offset, Origin, FPosition, GetSize());
}

int64_t TFileStream::GetSize() {
    const int64_t Pending = FDirty ? FBufStart + static_cast<int64_t>(FBufLen) : 0;
    return std::max(FDiskSize, Pending);
}

}  // namespace platform
