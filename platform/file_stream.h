// A buffered file stream. Reading a directory field by field costs one
// system call per buffer, not one per field.
#pragma once

#include <memory>
#include <string>

#include "platform/datetime.h"
#include "platform/native_handle.h"
#include "platform/permissions.h"
#include "platform/stream.h"

namespace platform {

// The three ways the library opens files.
enum class TFileMode {
    fmOpenReadShareDenyWrite,  // existing file, read only; others may read
    fmOpenReadWriteExclusive,  // existing file, read and write; not shared
    fmCreateExclusive,         // created or emptied, read and write; not shared
    fmOpenReadWriteNoLink,     // as fmOpenReadWriteExclusive, but a symbolic link is refused, not followed
};

// On Linux sharing is emulated with advisory flock() locks: readers take a
// shared lock, writers an exclusive one, both without waiting. Linux enforces
// nothing against programs that do not lock, but two of our own opens of
// the same file (also through a hard or symbolic link) do exclude each other.
// On Windows the modes are share modes, which the system enforces against
// every program; a writer's file may still be renamed or deleted (as on
// Linux), so that it can be put in place, or removed on Ctrl-C, while open.
class TFileStream : public TStream {
public:
    static constexpr size_t DefaultBufferSize = 256 * 1024;

    // Only a regular file is opened: a folder, a FIFO or a device is refused
    // at once, without waiting for a FIFO's writer.
    TFileStream(const std::string& FileName, TFileMode Mode, size_t BufferSize = DefaultBufferSize);
    ~TFileStream() override;  // flushes; errors there are lost, call Flush first

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t GetSize() override;
    void SetSize(int64_t NewSize) override;  // the position moves to NewSize when past it
    void Flush() override;
    void Sync() override;  // fsync on Linux, FlushFileBuffers on Windows
    // From another file stream (or a window of one), the bytes move inside
    // the kernel without passing through this process.
    int64_t CopyFrom(TStream& Source, int64_t Count) override;
    int64_t FileExtent(const TFileStream*& File, int64_t& At) override;
    int64_t FileExtentAt(const TFileStream*& File, int64_t& At, int64_t Position) override;

    // A new empty file in the folder Dir, for reading and writing, that
    // does not outlive its stream, however the process ends (a kill too):
    // on Linux a file without a name (O_TMPFILE; where the file system
    // cannot make one, a file whose name is removed as soon as it is
    // open); on Windows a hidden file deleted with its last handle
    // (FILE_FLAG_DELETE_ON_CLOSE). ETempFolderError naming Dir on failure.
    static std::unique_ptr<TFileStream> CreateTemporary(const std::string& Dir);

    const std::string& FileName() const { return FFileName; }
    // True when Path leads to the file this stream has open.
    bool IsFileAt(const std::string& Path) const;
    // The permission bits (07777) and the last-write time (local time) of
    // the file that was opened, whatever its name leads to now; EInOutError
    // when they cannot be read.
    TPermissionBits Permissions() const;
    TDateTime LastWriteTime() const;
    // Sets them through the open file, no name looked up again: the bits as
    // given (the caller masks them), the time as access and last-write time.
    // EInOutError with the system's text on failure.
    void SetPermissions(TPermissionBits Bits);
    void SetLastWriteTime(const TDateTime& LocalTime);

    // Another read-only stream over the same open file, with a position and
    // a buffer of its own: for reading it on another thread. The file stays
    // the one this stream opened even if its name is taken by another file.
    std::unique_ptr<TFileStream> OpenReader(size_t BufferSize = DefaultBufferSize) const;
    // Reads Count bytes at At straight from the file, past this stream's
    // buffer and position: safe while another thread uses the stream, but
    // bytes still in its write buffer are seen only after its Flush.
    // Returns fewer bytes only at the end of the file.
    int64_t ReadAt(void* Buffer, int64_t Count, int64_t At) override;
    int64_t ReadAt(void* Buffer, int64_t Count, int64_t At) const;
    // Gives the disk blocks wholly inside [At, At + Count) back to the file
    // system, where it can (they then read as zeros); the size stays.
    // Safe while another thread writes elsewhere in the file.
    void DiscardRange(int64_t At, int64_t Count) const;

private:
    // A file made by TDestinationFolder, below a folder's handle, or held
    // by TAtomicOutput.
    friend class TDestinationFolder;
    friend class TAtomicOutput;
    // Takes over Handle, open on a regular file (for writing too when
    // Writable), with the same checks and lock as a file opened by name;
    // FileName is only for messages. The handle is closed also when this
    // raises (EFOpenError).
    TFileStream(TNativeHandle Handle, const std::string& FileName, bool Writable,
                size_t BufferSize = DefaultBufferSize);
    TFileStream(const TFileStream& Other, TNativeHandle Handle, size_t BufferSize);
    void Adopt(TNativeHandle Handle, bool Create, bool Blocking);
    void FlushWrites();
    int64_t PRead(void* Buffer, int64_t Count, int64_t At) const;
    void PWrite(const void* Buffer, int64_t Count, int64_t At);
    // The system's code for a write to a stream opened for reading.
    static int NotWritableError();

    std::string FFileName;
    TNativeHandle FHandle = TNativeHandle::None;
    bool FWritable = false;
    int64_t FPosition = 0;
    int64_t FDiskSize = 0;  // size of the file as the kernel knows it
    TBytes FBuffer;
    int64_t FBufStart = 0;  // file position of FBuffer[0]
    size_t FBufLen = 0;     // valid bytes in FBuffer
    bool FDirty = false;    // FBuffer holds writes not yet on disk
};

}  // namespace platform
