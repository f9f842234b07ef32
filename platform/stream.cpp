/*
 * Builds the shared stream operations on the virtual Read, Write and Seek, and adds a stream over
 * a byte vector and a read-only window on another stream. The base class finds size and position
 * by seeking, so its GetSize and ReadAt move the stream and then put it back. The memory stream
 * and the window keep a position of their own and share SeekTarget for its arithmetic. The window
 * holds no bytes: it turns its position into one in its base and reads there through ReadAt.
 */
#include "platform/stream.h"

#include <algorithm>
#include <cstring>

#include "platform/errors.h"

namespace platform {

int64_t TStream::GetSize() {
    const int64_t Pos = Position();
    const int64_t Size = Seek(0, TSeekOrigin::soEnd);
    Seek(Pos, TSeekOrigin::soBeginning);
    return Size;
}

void TStream::SetSize(int64_t) {
    throw EStreamError("Stream cannot change its size");
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
    // Read is called once, so a short count raises even if more bytes could follow. A Count of 0
    // or less touches nothing.
    if (Count > 0 && Read(Buffer, Count) != Count) throw EReadError(SReadError);
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
    if (Count > 0 && Write(Buffer, Count) != Count) throw EWriteError(SWriteError);
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
    if (Count <= 0) return 0;
    constexpr int64_t ChunkSize = 1 << 20;
    // The buffer is no larger than the copy: 10 bytes take 10, while 2.5 MiB goes as 1, 1 and 0.5
    // MiB. When Source runs dry, the chunks before that are already written.
    std::vector<uint8_t> Chunk(static_cast<size_t>(std::min(Count, ChunkSize)));
    int64_t Left = Count;
    while (Left > 0) {
        const int64_t N = std::min<int64_t>(Left, static_cast<int64_t>(Chunk.size()));
        Source.ReadBuffer(Chunk.data(), N);
        WriteBuffer(Chunk.data(), N);
        Left -= N;
    }
    return Count;
}

int64_t TStream::ReadAt(void* Buffer, int64_t Count, int64_t At) {
    if (Count <= 0) return 0;
    const int64_t Here = Position();
    Seek(At, TSeekOrigin::soBeginning);
    int64_t Done = 0;
    // Read may move fewer bytes than asked without being at the end, so only a count of 0 or less
    // stops the loop.
    while (Done < Count) {
        const int64_t N = Read(static_cast<uint8_t*>(Buffer) + Done, Count - Done);
        if (N <= 0) break;
        Done += N;
    }
    Seek(Here, TSeekOrigin::soBeginning);
    return Done;
}

int64_t TMemoryStream::ReadAt(void* Buffer, int64_t Count, int64_t At) {
    if (At < 0) throw EStreamError("Invalid stream position");
    const int64_t Size = GetSize();
    if (Count <= 0 || At >= Size) return 0;
    const int64_t N = std::min(Count, Size - At);
    std::memcpy(Buffer, FData.data() + At, static_cast<size_t>(N));
    return N;
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
    const int64_t Size = GetSize();
    // A seek may have left the position past the end; this test keeps the subtraction below
    // positive.
    if (Count <= 0 || FPosition >= Size) return 0;
    const int64_t N = std::min(Count, Size - FPosition);
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(N));
    FPosition += N;
    return N;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    // Writing past the end fills the gap with zeros: with 4 bytes held and the position at 6,
    // writing 2 resizes to 8, and bytes 4 and 5 are 0.
    if (FPosition + Count > GetSize()) FData.resize(static_cast<size_t>(FPosition + Count));
    std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition += Count;
    return Count;
}

int64_t TStream::SeekTarget(int64_t Offset, TSeekOrigin Origin, int64_t Position, int64_t Size) {
    int64_t Base = 0;
    if (Origin == TSeekOrigin::soCurrent) Base = Position;
    if (Origin == TSeekOrigin::soEnd) Base = Size;
    // Tested before the addition, as signed overflow is undefined. From the end of 10 bytes, an
    // Offset of -3 gives 7, and -11 gives -1, which raises below.
    if (Offset > 0 && Base > INT64_MAX - Offset) throw EStreamError("Invalid stream position");
    const int64_t Target = Base + Offset;
    if (Target < 0) throw EStreamError("Invalid stream position");
    return Target;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    // SeekTarget raises before the assignment, so a refused seek leaves the position as it was.
    return FPosition = SeekTarget(Offset, Origin, FPosition, GetSize());
}

void TMemoryStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) throw EStreamError("Invalid stream size");
    FData.resize(static_cast<size_t>(NewSize));
    if (FPosition > NewSize) FPosition = NewSize;
}

int64_t TStreamRange::Read(void* Buffer, int64_t Count) {
    // With FCount 100 and the position at 90, a Count of 20 becomes 10. Past the window's end the
    // difference is negative and nothing is read.
    const int64_t N = std::min(Count, FCount - FPosition);
    if (N <= 0) return 0;
    const int64_t Got = FBase.ReadAt(Buffer, N, FStart + FPosition);
    FPosition += Got;
    return Got;
}

int64_t TStreamRange::FileExtent(const TFileStream*& File, int64_t& At) {
    const int64_t Base = FBase.FileExtentAt(File, At, FStart + FPosition);
    // A negative answer means no file lies behind the base and must stay -1; otherwise the count
    // is cut to what is left of the window, 0 when the position is past its end.
    return Base < 0 ? -1 : std::max<int64_t>(0, std::min(Base, FCount - FPosition));
}

int64_t TStreamRange::Seek(int64_t Offset, TSeekOrigin Origin) {
    return FPosition = SeekTarget(Offset, Origin, FPosition, FCount);
}

}  // namespace platform
