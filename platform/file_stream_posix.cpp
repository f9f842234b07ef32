#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace platform {

TFileStream::TFileStream(const std::string& FileName, TFileMode Mode, size_t BufferSize)
    : FFileName(FileName), FBuffer(std::max<size_t>(BufferSize, 4096)) {
    const bool Create = Mode == TFileMode::fmCreateExclusive;
    FWritable = Mode != TFileMode::fmOpenReadShareDenyWrite;
    if (FileName.find('\0') != std::string::npos) throw EArgumentException(SInvalidArgument);
    // No O_TRUNC: the file is emptied only once the exclusive lock is ours,
    // so creating over a file that another of our streams reads fails
    // instead of destroying it. O_NONBLOCK: opening a FIFO would otherwise
    // wait, deaf to Ctrl-C, for a writer; Adopt refuses it at once.
    const int Flags = (FWritable ? O_RDWR : O_RDONLY) | (Create ? O_CREAT : 0) |
                      (Mode == TFileMode::fmOpenReadWriteNoLink ? O_NOFOLLOW : 0) | O_NONBLOCK | O_CLOEXEC;
    const int Handle = ::open(FileName.c_str(), Flags, 0666);
    if (Handle < 0) {
        const int Err = errno;
        if (Create) throw EFCreateError(CannotCreateMessage(FileName, Err), Err);
        throw EFOpenError(CannotOpenMessage(FileName, Err), Err);
    }
    Adopt(Handle, Create, true);
}

TFileStream::TFileStream(int Handle, const std::string& FileName, bool Writable, size_t BufferSize)
    : FFileName(FileName), FWritable(Writable), FBuffer(std::max<size_t>(BufferSize, 4096)) {
    Adopt(Handle, false, false);
}

// A ZIP stream seeks, and reading a FIFO or a device would block or never
// end: only a regular file is taken. Blocking clears the O_NONBLOCK of the
// open by name. Closes Handle when it raises.
void TFileStream::Adopt(int Handle, bool Create, bool Blocking) {
    auto Refuse = [&](const std::string& Reason) {
        ::close(Handle);
        if (Create) throw EFCreateError(CannotCreateMessage(FFileName, Reason));
        throw EFOpenError(CannotOpenMessage(FFileName, Reason));
    };
    struct stat St {};
    if (::fstat(Handle, &St) != 0) Refuse(SystemErrorMessage(errno));
    if (S_ISDIR(St.st_mode)) Refuse(SystemErrorMessage(EISDIR));
    if (!S_ISREG(St.st_mode)) Refuse("Not a regular file");
    if (Blocking) {
        const int Status = ::fcntl(Handle, F_GETFL);
        if (Status < 0 || ::fcntl(Handle, F_SETFL, Status & ~O_NONBLOCK) != 0) Refuse(SystemErrorMessage(errno));
    }
    if (::flock(Handle, (FWritable ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) Refuse(SystemErrorMessage(errno));
        Refuse(SystemErrorMessage(EBUSY) + " (another program is writing it, or holds a lock on it; try again once "
                                           "it is done)");
    }
    if (Create && ::ftruncate(Handle, 0) != 0) Refuse(SystemErrorMessage(errno));
    FHandle = Handle;
    FDiskSize = Create ? 0 : static_cast<int64_t>(St.st_size);
}

// A duplicated handle shares the open file (and its lock) with Other; all
// reads are positioned, so the two never disturb each other.
TFileStream::TFileStream(const TFileStream& Other, int Handle, size_t BufferSize)
    : FFileName(Other.FFileName), FHandle(Handle), FBuffer(std::max<size_t>(BufferSize, 4096)) {
    struct stat St {};
    if (::fstat(FHandle, &St) != 0) {
        const int Err = errno;
        ::close(FHandle);
        throw EFOpenError(CannotOpenMessage(FFileName, Err), Err);
    }
    FDiskSize = static_cast<int64_t>(St.st_size);
}

unsigned TFileStream::Permissions() const {
    struct stat St {};
    if (::fstat(FHandle, &St) != 0) throw EInOutError(SystemErrorMessage(errno), errno);
    return St.st_mode & 07777;
}

TDateTime TFileStream::LastWriteTime() const {
    struct stat St {};
    if (::fstat(FHandle, &St) != 0) throw EInOutError(SystemErrorMessage(errno), errno);
    return LocalTimeFromUnix(St.st_mtim.tv_sec, static_cast<int>(St.st_mtim.tv_nsec / 1000000));
}

void TFileStream::SetPermissions(unsigned Bits) {
    if (::fchmod(FHandle, static_cast<mode_t>(Bits)) != 0) throw EInOutError(SystemErrorMessage(errno), errno);
}

void TFileStream::SetLastWriteTime(const TDateTime& LocalTime) {
    struct timespec Times[2];
    Times[0].tv_sec = Times[1].tv_sec = UnixFromLocalTime(LocalTime);
    Times[0].tv_nsec = Times[1].tv_nsec = static_cast<long>(LocalTime.MilliSecond) * 1000000;
    if (::futimens(FHandle, Times) != 0) throw EInOutError(SystemErrorMessage(errno), errno);
}

std::unique_ptr<TFileStream> TFileStream::OpenReader(size_t BufferSize) const {
    const int Handle = ::fcntl(FHandle, F_DUPFD_CLOEXEC, 0);
    if (Handle < 0) throw EFOpenError(CannotOpenMessage(FFileName, errno), errno);
    return std::unique_ptr<TFileStream>(new TFileStream(*this, Handle, BufferSize));
}

int64_t TFileStream::ReadAt(void* Buffer, int64_t Count, int64_t At) {
    // Bytes still in the write buffer must be on the disk for pread to see them.
    if (FDirty) FlushWrites();
    return static_cast<const TFileStream&>(*this).ReadAt(Buffer, Count, At);
}

int64_t TFileStream::ReadAt(void* Buffer, int64_t Count, int64_t At) const {
    if (Count <= 0) return 0;
    if (At < 0) throw EStreamError("Invalid stream position");
    return PRead(Buffer, Count, At);
}

void TFileStream::DiscardRange(int64_t At, int64_t Count) const {
#if defined(__linux__)
    constexpr int64_t Block = 4096;
    const int64_t First = (At + Block - 1) / Block * Block;
    const int64_t Last = (At + Count) / Block * Block;
    // Best effort: where the file system cannot punch holes the blocks stay.
    if (Last > First) (void)::fallocate(FHandle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, First, Last - First);
#else
    (void)At;
    (void)Count;
#endif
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

int64_t TFileStream::CopyFrom(TStream& Source, int64_t Count) {
    const TFileStream* From = nullptr;
    int64_t At = 0;
    if (Count <= 0 || !FWritable || Source.FileExtent(From, At) < Count) return TStream::CopyFrom(Source, Count);
    FlushWrites();
    FBufLen = 0;  // the read cache may hold bytes about to change
    int64_t Done = 0;
    while (Done < Count) {
        loff_t In = At + Done, Out = FPosition + Done;
        const ssize_t N = ::copy_file_range(From->FHandle, &In, FHandle, &Out, static_cast<size_t>(Count - Done), 0);
        if (N > 0) {
            Done += N;
            continue;
        }
        if (N < 0 && errno == EINTR) continue;
        // Not between these files here (another file system, an older
        // kernel), or no more bytes this way: the rest the ordinary way,
        // which also reports a source that runs dry.
        if (N == 0 || errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
        throw EWriteError(std::string(SWriteError) + ": " + SystemErrorMessage(errno), errno);
    }
    FPosition += Done;
    FDiskSize = std::max(FDiskSize, FPosition);
    Source.Seek(Done, TSeekOrigin::soCurrent);
    if (Done < Count) TStream::CopyFrom(Source, Count - Done);
    return Count;
}

TFileStream::~TFileStream() {
    try {
        FlushWrites();
    } catch (...) {
        // Callers that care about write errors call Flush before freeing.
    }
    if (FHandle >= 0) ::close(FHandle);
}

int64_t TFileStream::PRead(void* Buffer, int64_t Count, int64_t At) const {
    int64_t Done = 0;
    while (Done < Count) {
        const ssize_t N = ::pread(FHandle, static_cast<uint8_t*>(Buffer) + Done,
                                  static_cast<size_t>(Count - Done), At + Done);
        if (N < 0) {
            if (errno == EINTR) continue;
            throw EReadError(std::string(SReadError) + ": " + SystemErrorMessage(errno), errno);
        }
        if (N == 0) break;
        Done += N;
    }
    return Done;
}

void TFileStream::PWrite(const void* Buffer, int64_t Count, int64_t At) {
    int64_t Done = 0;
    while (Done < Count) {
        const ssize_t N = ::pwrite(FHandle, static_cast<const uint8_t*>(Buffer) + Done,
                                   static_cast<size_t>(Count - Done), At + Done);
        if (N < 0) {
            if (errno == EINTR) continue;
            throw EWriteError(std::string(SWriteError) + ": " + SystemErrorMessage(errno), errno);
        }
        Done += N;
    }
    FDiskSize = std::max(FDiskSize, At + Count);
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
    if (!FWritable) throw EWriteError(std::string(SWriteError) + ": " + SystemErrorMessage(EBADF), EBADF);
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

void TFileStream::SetSize(int64_t NewSize) {
    FlushWrites();
    FBufLen = 0;
    if (::ftruncate(FHandle, NewSize) != 0)
        throw EWriteError(std::string(SWriteError) + ": " + SystemErrorMessage(errno), errno);
    FDiskSize = NewSize;
    if (FPosition > NewSize) FPosition = NewSize;
}

}  // namespace platform
