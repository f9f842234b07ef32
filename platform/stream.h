// The seekable byte stream every part of the system reads and writes
// through: signed 64-bit size and position, seeking past the end allowed,
// Read/Write report the count actually moved.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

using TBytes = std::vector<uint8_t>;

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TFileStream;

class TStream {
public:
    virtual ~TStream() = default;
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Move up to Count bytes; return the count moved (0 at the end).
    virtual int64_t Read(void* Buffer, int64_t Count) = 0;
    virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
    // Return the new position. Positions past the end are allowed.
    virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
    virtual int64_t GetSize();
    // Truncate or extend; the position stays unless it lies past the new end,
    // for streams whose kind says otherwise (see TFileStream).
    virtual void SetSize(int64_t NewSize);
    // Push buffered writes down to the device; raises on failure.
    virtual void Flush() {}
    // Flush, then wait until the device holds every byte written and the
    // size (fsync, FlushFileBuffers); raises on failure. Streams that live
    // in memory have nothing more to do.
    virtual void Sync() { Flush(); }

    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t Pos) { Seek(Pos, TSeekOrigin::soBeginning); }

    // Exactly Count bytes or EReadError "Stream read error".
    void ReadBuffer(void* Buffer, int64_t Count);
    // Exactly Count bytes or EWriteError "Stream write error".
    void WriteBuffer(const void* Buffer, int64_t Count);
    // Copy exactly Count bytes from Source's position; 0 copies nothing.
    // Raises "Stream read error" when Source runs dry first.
    virtual int64_t CopyFrom(TStream& Source, int64_t Count);
    // Up to Count bytes at position At, fewer only at the end, leaving the
    // stream's own position where it is. File and memory streams read
    // without any shared state, so several threads may call it at once;
    // other kinds seek and seek back, and are for one thread.
    virtual int64_t ReadAt(void* Buffer, int64_t Count, int64_t At);

    // For a stream whose bytes from its position on are those of a file:
    // that file and the file position, and the count of bytes there (-1,
    // the default, for any other stream). Lets a file copy from a file
    // inside the kernel.
    virtual int64_t FileExtent(const TFileStream*& File, int64_t& At) {
        (void)File;
        (void)At;
        return -1;
    }
    // The same for the stream's bytes from Position on, whatever its own
    // position; it does not move.
    virtual int64_t FileExtentAt(const TFileStream*& File, int64_t& At, int64_t Position) {
        (void)File;
        (void)At;
        (void)Position;
        return -1;
    }

protected:
    // Where Seek(Offset, Origin) lands from Position in a stream of Size
    // bytes. EStreamError "Invalid stream position" when that is before the
    // start or past what a position can hold.
    static int64_t SeekTarget(int64_t Offset, TSeekOrigin Origin, int64_t Position, int64_t Size);
};

// A growable in-memory stream over a byte array.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(TBytes Bytes) : FData(std::move(Bytes)) {}

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }
    void SetSize(int64_t NewSize) override;
    int64_t ReadAt(void* Buffer, int64_t Count, int64_t At) override;

    const TBytes& Bytes() const { return FData; }
    TBytes& Bytes() { return FData; }

private:
    TBytes FData;
    int64_t FPosition = 0;
};

// Takes every byte written and keeps none; reads nothing. For reading an
// entry only to verify it.
class TNullStream : public TStream {
public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t Count) override { return Count; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
};

// A read-only window of Count bytes of Base starting at Start: reads end
// there even when Base goes on. It reads Base positionally (ReadAt), so
// Base's position is its own to move, and windows on one file or memory
// stream may be read from several threads at once.
class TStreamRange : public TStream {
public:
    TStreamRange(TStream& Base, int64_t Start, int64_t Count) : FBase(Base), FStart(Start), FCount(Count) {}

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t GetSize() override { return FCount; }
    int64_t FileExtent(const TFileStream*& File, int64_t& At) override;

private:
    TStream& FBase;
    const int64_t FStart, FCount;
    int64_t FPosition = 0;
};

}  // namespace platform
