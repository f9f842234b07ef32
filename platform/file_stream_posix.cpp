#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/native_handle_posix.h"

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
    Adopt(HandleOf(Handle), Create, true);
}

TFileStream::TFileStream(TNativeHandle Handle, const std::string& FileName, bool Writable, size_t BufferSize)
    : FFileName(FileName), FWritable(Writable), FBuffer(std::max<size_t>(BufferSize, 4096)) {
    Adopt(Handle, false, false);
}

// A ZIP stream seeks, and reading a FIFO or a device would block or never
// end: only a regular file is taken. Blocking clears the O_NONBLOCK of the
// open by name. Closes Handle when it raises.
void TFileStream::Adopt(TNativeHandle Adopted, bool Create, bool Blocking) {
    const int Handle = Descriptor(Adopted);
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
    FHandle = Adopted;
    FDiskSize = Create ? 0 : static_cast<int64_t>(St.st_size);
}

// A duplicated handle shares the open file (and its lock) with Other; all
// reads are positioned, so the two never disturb each other.
TFileStream::TFileStream(const TFileStream& Other, TNativeHandle Handle, size_t BufferSize)
    : FFileName(Other.FFileName), FHandle(Handle), FBuffer(std::max<size_t>(BufferSize, 4096)) {
    struct stat St {};
    if (::fstat(Descriptor(FHandle), &St) != 0) {
        const int Err = errno;
        ::close(Descriptor(FHandle));
        throw EFOpenError(CannotOpenMessage(FFileName, Err), Err);
    }
    FDiskSize = static_cast<int64_t>(St.st_size);
}

std::unique_ptr<TFileStream> TFileStream::CreateTemporary(const std::string& Dir) {
    // O_EXCL: the file can never be given a name.
    int Handle = ::open(Dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (Handle < 0) {
        // A file system (or a kernel) that makes no unnamed files: a named
        // one, whose name goes at once.
        std::string Template = IncludeTrailingPathDelimiter(Dir) + "tmpXXXXXX";
        Handle = ::mkostemp(Template.data(), O_CLOEXEC);
        if (Handle >= 0) ::unlink(Template.c_str());
    }
    if (Handle < 0)
        throw ETempFolderError("Cannot create a temporary file in \"" + Dir + "\". " + SystemErrorMessage(errno) +
                                   ". " + STempFolderAdvice,
                               errno);
    return std::unique_ptr<TFileStream>(new TFileStream(HandleOf(Handle), Dir, true));
}

bool TFileStream::IsFileAt(const std::string& Path) const {
    struct stat Own {}, At {};
    return ::fstat(Descriptor(FHandle), &Own) == 0 && ::stat(Path.c_str(), &At) == 0 && Own.st_dev == At.st_dev &&
           Own.st_ino == At.st_ino;
}

TPermissionBits TFileStream::Permissions() const {
    struct stat St {};
    if (::fstat(Descriptor(FHandle), &St) != 0) throw EInOutError(SystemErrorMessage(errno), errno);
    return St.st_mode & 07777;
}

TDateTime TFileStream::LastWriteTime() const {
    struct stat St {};
    if (::fstat(Descriptor(FHandle), &St) != 0) throw EInOutError(SystemErrorMessage(errno), errno);
    return LocalTimeFromUnix(St.st_mtim.tv_sec, static_cast<int>(St.st_mtim.tv_nsec / 1000000));
}

void TFileStream::SetPermissions(TPermissionBits Bits) {
    if (::fchmod(Descriptor(FHandle), static_cast<mode_t>(Bits)) != 0) throw EInOutError(SystemErrorMessage(errno), errno);
}

void TFileStream::SetLastWriteTime(const TDateTime& LocalTime) {
    struct timespec Times[2];
    Times[0].tv_sec = Times[1].tv_sec = UnixFromLocalTime(LocalTime);
    Times[0].tv_nsec = Times[1].tv_nsec = static_cast<long>(LocalTime.MilliSecond) * 1000000;
    if (::futimens(Descriptor(FHandle), Times) != 0) throw EInOutError(SystemErrorMessage(errno), errno);
}

std::unique_ptr<TFileStream> TFileStream::OpenReader(size_t BufferSize) const {
    const int Handle = ::fcntl(Descriptor(FHandle), F_DUPFD_CLOEXEC, 0);
    if (Handle < 0) throw EFOpenError(CannotOpenMessage(FFileName, errno), errno);
    return std::unique_ptr<TFileStream>(new TFileStream(*this, HandleOf(Handle), BufferSize));
}

void TFileStream::DiscardRange(int64_t At, int64_t Count) const {
#if defined(__linux__)
    constexpr int64_t Block = 4096;
    const int64_t First = (At + Block - 1) / Block * Block;
    const int64_t Last = (At + Count) / Block * Block;
    // Best effort: where the file system cannot punch holes the blocks stay.
    if (Last > First)
        (void)::fallocate(Descriptor(FHandle), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, First, Last - First);
#else
    (void)At;
    (void)Count;
#endif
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
        const ssize_t N = ::copy_file_range(Descriptor(From->FHandle), &In, Descriptor(FHandle), &Out,
                                            static_cast<size_t>(Count - Done), 0);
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
    if (FHandle != TNativeHandle::None) ::close(Descriptor(FHandle));
}

int64_t TFileStream::PRead(void* Buffer, int64_t Count, int64_t At) const {
    int64_t Done = 0;
    while (Done < Count) {
        const ssize_t N = ::pread(Descriptor(FHandle), static_cast<uint8_t*>(Buffer) + Done,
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
        const ssize_t N = ::pwrite(Descriptor(FHandle), static_cast<const uint8_t*>(Buffer) + Done,
                                   static_cast<size_t>(Count - Done), At + Done);
        if (N < 0) {
            if (errno == EINTR) continue;
            throw EWriteError(std::string(SWriteError) + ": " + SystemErrorMessage(errno), errno);
        }
        Done += N;
    }
    FDiskSize = std::max(FDiskSize, At + Count);
}

int TFileStream::NotWritableError() { return EBADF; }

void TFileStream::SetSize(int64_t NewSize) {
    FlushWrites();
    FBufLen = 0;
    if (::ftruncate(Descriptor(FHandle), NewSize) != 0)
        throw EWriteError(std::string(SWriteError) + ": " + SystemErrorMessage(errno), errno);
    FDiskSize = NewSize;
    if (FPosition > NewSize) FPosition = NewSize;
}

// fsync, not fdatasync: a size that grew or shrank is metadata too, and
// the in-place repair's order of steps rests on it being on the disk.
void TFileStream::Sync() {
    FlushWrites();
    int Result;
    do Result = ::fsync(Descriptor(FHandle));
    while (Result != 0 && errno == EINTR);
    if (Result != 0) throw EWriteError(std::string(SWriteError) + ": " + SystemErrorMessage(errno), errno);
}

}  // namespace platform
