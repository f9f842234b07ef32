#include "tool/repair/entry_copy.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "archive/compression.h"
#include "archive/crc32.h"
#include "platform/encoding.h"
#include "tool/repair/damage_mark.h"

namespace orpf {

using namespace brannic::zip;

namespace {

// Flag bits 1 and 2 belong to the method (deflate's level, LZMA's end
// marker) and so to its compressed bytes; bit 6 says strong encryption.
constexpr uint16_t kMethodOptionFlags = 0x0006;
constexpr uint16_t kStrongEncryptionFlag = 0x0040;

// Passes reads of the compressed bytes through and keeps the CRC-32 of each
// byte the first time it goes by: a decompressor that reads ahead and seeks
// back is counted once.
class TRawCrcStream : public platform::TStream {
public:
    explicit TRawCrcStream(platform::TStream& Base) : FBase(Base) {}
    int64_t Read(void* Buffer, int64_t Count) override {
        const int64_t At = FBase.Position();
        const int64_t Got = FBase.Read(Buffer, Count);
        if (Got > 0 && At + Got > FFrontier && At <= FFrontier) {
            const int64_t Skip = FFrontier - At;
            FCrc = Crc32(FCrc, static_cast<const uint8_t*>(Buffer) + Skip, static_cast<size_t>(Got - Skip));
            FFrontier = At + Got;
        }
        return Got;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, platform::TSeekOrigin Origin) override { return FBase.Seek(Offset, Origin); }
    int64_t GetSize() override { return FBase.GetSize(); }
    // The CRC-32 of all of Base, reading what the decompressor left.
    uint32_t Finish() {
        FBase.Seek(FFrontier, platform::TSeekOrigin::soBeginning);
        uint8_t Chunk[65536];
        while (Read(Chunk, sizeof Chunk) > 0) {
        }
        return FCrc;
    }

private:
    platform::TStream& FBase;
    int64_t FFrontier = 0;
    uint32_t FCrc = 0;
};

// A folder entry's name ends with a separator ('\\' from Windows writers);
// the empty name is the destination folder itself.
bool FolderName(const std::string& Name) { return Name.empty() || Name.back() == '/' || Name.back() == '\\'; }

// A folder holds no bytes: an entry that says otherwise would be refused
// by every extraction, or its data dropped.
void CheckFolderEmpty(const std::string& Name, uint64_t Size, bool SizeWrapped) {
    if (FolderName(Name) && (Size > 0 || SizeWrapped))
        throw EZipFormatError("Folder entry holds data (" + std::to_string(Size) + " bytes): \"" + Name + "\"");
}

// Passes writes through and counts them with their CRC-32.
class TCountingSink : public platform::TStream {
public:
    explicit TCountingSink(platform::TStream& Base) : FBase(Base) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* Buffer, int64_t Count) override {
        FBase.WriteBuffer(Buffer, Count);
        FCrc = Crc32(FCrc, Buffer, static_cast<size_t>(Count));
        FCount += static_cast<uint64_t>(Count);
        return Count;
    }
    int64_t Seek(int64_t, platform::TSeekOrigin) override { return 0; }
    uint64_t Count() const { return FCount; }
    uint32_t Crc() const { return FCrc; }

private:
    platform::TStream& FBase;
    uint32_t FCrc = 0;
    uint64_t FCount = 0;
};

}  // namespace

std::string MessageOf(const std::exception_ptr& Error) {
    if (!Error) return "";
    try {
        std::rethrow_exception(Error);
    } catch (const std::exception& E) {
        return E.what();
    } catch (...) {
        return "unknown error";
    }
}

bool CanKeepDamaged(const TEntryLocation& W) {
    return W.DataAt > W.HeaderAt && !(W.Flag & FLAG_ENCRYPTED) && W.Method <= 0xFF &&
           TZipFile::HasCompressionHandler(static_cast<TZipCompression>(W.Method));
}

std::string WhyUnverified(const TEntryLocation& W, bool Salvage) {
    if (W.Flag & FLAG_ENCRYPTED) return "encrypted";
    if (Salvage && (W.Method > 0xFF || !TZipFile::HasCompressionHandler(static_cast<TZipCompression>(W.Method))))
        return MethodDescription(W.Method) + " cannot be read here";
    return {};
}

namespace {

TEntryNote NoteOf(const TEntryTask& Task, const std::string& Reason) {
    TEntryNote N;
    N.Number = Task.Index + 1;
    N.Name = Task.Name;
    N.Reason = Reason;
    return N;
}

}  // namespace

TEntryNote LostNote(const TEntryTask& Task, const std::string& Reason) {
    TEntryNote N = NoteOf(Task, Reason);
    N.Lost = true;
    return N;
}

TEntryNote UnverifiedNote(const TEntryTask& Task) {
    return NoteOf(Task, "copied, not verified (" + Task.Unverified + ")");
}

namespace {

// What the notes say of an entry that the budget of --keep-damaged cut short.
constexpr const char* kKeepLimitNote = "the work limit of --keep-damaged was reached";

// The input's bytes [DataAt, end) that a damaged entry may be kept from: up
// to where its compressed size says, or to its DataLimit when that is
// unknown, never past the file.
int64_t KeptEnd(const TEntryTask& Task, int64_t FileEnd) {
    const TEntryLocation& W = Task.Where;
    int64_t End = std::min(Task.DataLimit, FileEnd);
    const bool CompressedKnown = !W.SizeWrapped && (W.CompressedSize > 0 || !(W.Flag & FLAG_DATA_DESCRIPTOR));
    if (CompressedKnown && W.DataAt <= End && W.CompressedSize < static_cast<uint64_t>(End - W.DataAt))
        End = W.DataAt + static_cast<int64_t>(W.CompressedSize);
    return End;
}

// Whether the input told the entry's size: not wrapped by a 32-bit writer,
// nor left to a data descriptor that was not found.
bool SizeDeclared(const TEntryLocation& W) {
    return !W.SizeWrapped && (W.UncompressedSize > 0 || !(W.Flag & FLAG_DATA_DESCRIPTOR));
}

// What the mark of an entry kept damaged says: the bytes kept, and the
// size and CRC-32 the input declared (a local header that leaves them to a
// data descriptor not found tells neither).
TKeptDamagedMark DeclaredMark(const TEntryTask& Task) {
    const TEntryLocation& W = Task.Where;
    TKeptDamagedMark Mark;
    Mark.BytesRead = Task.KeptBytes;
    if (SizeDeclared(W)) Mark.Size = W.UncompressedSize;
    if (!(W.Flag & FLAG_DATA_DESCRIPTOR) || W.CRC32 != 0 || W.UncompressedSize != 0 || W.CompressedSize != 0)
        Mark.Crc32 = W.CRC32;
    return Mark;
}

}  // namespace

TEntryNote KeptDamagedNote(const TEntryTask& Task) {
    const TEntryLocation& W = Task.Where;
    const bool SizeKnown = SizeDeclared(W);
    std::string Reason = "kept damaged";
    if (!Task.KeptAs.empty()) Reason += " as the file \"" + Task.KeptAs + "\"";
    Reason += ", " + std::to_string(Task.KeptBytes) +
              (SizeKnown ? " of " + std::to_string(W.UncompressedSize) + " bytes" : " bytes of a size not known") +
              " (" + Task.Damage + ")";
    if (Task.KeepStopped) Reason += "; not kept past them: " + std::string(kKeepLimitNote);
    TEntryNote N = NoteOf(Task, Reason);
    N.KeptDamaged = true;
    return N;
}

TEntryCopier::TEntryCopier(const TRepairSettings& Settings, const TZipFile& Input, std::atomic<uint64_t>& BytesDone,
                           std::atomic<uint64_t>& BytesTotal, std::function<bool()> Stopped)
    : FSettings(Settings),
      FInput(Input),
      FBytesDone(BytesDone),
      FBytesTotal(BytesTotal),
      FStopped(std::move(Stopped)),
      FInputSize(std::max<int64_t>(Input.Stream()->GetSize(), 0)),
      FKeepWorkLeft{4 * static_cast<uint64_t>(FInputSize) + (uint64_t(64) << 20),
                    16 * static_cast<uint64_t>(FInputSize) + (uint64_t(64) << 20)} {}

TDecoderWork TEntryCopier::KeepAllowance(const TEntryTask& Task) const {
    const auto Bytes = static_cast<uint64_t>(std::max<int64_t>(KeptEnd(Task, FInputSize) - Task.Where.DataAt, 0));
    if (Bytes == 0) return {};  // nothing to keep: nothing to spend
    return {4 * Bytes + (uint64_t(16) << 20), 16 * Bytes + (uint64_t(16) << 20)};
}

void TEntryCopier::GrantKeepWork(TEntryTask& Task) {
    const TDecoderWork Want = KeepAllowance(Task);
    const TDecoderWork Granted{std::min(Want.Work, FKeepWorkLeft.Work), std::min(Want.Output, FKeepWorkLeft.Output)};
    FKeepWorkLeft.Work -= Granted.Work;
    FKeepWorkLeft.Output -= Granted.Output;
    Task.KeepWork = Granted;
}

void TEntryCopier::Process(TEntryWorker& Worker, TEntryTask& Task) {
    if (!Task.Damage.empty()) return KeepDamaged(Worker, Task);
    try {
        ProcessEntry(Worker, Task);
    } catch (const EZipDecoderLimit& E) {
        // Data this library will not decode is no damage: a salvage keeps
        // the entry as it is, as it keeps a method it cannot read. The
        // refusal comes from the stream's header, before any output.
        if (!FSettings.Salvage || !Task.Unverified.empty()) throw;
        Task.Out.reset();
        Task.Unverified = E.what();
        CopyUnverified(Worker, Task);
    } catch (...) {
        const bool KeepDamagedOn = FSettings.Salvage && FSettings.KeepDamaged;
        if (!KeepDamagedOn || !Task.Unverified.empty() || !IsDamage(std::current_exception()))
            throw;
        Task.Damage = MessageOf(std::current_exception());
        KeepDamaged(Worker, Task);
    }
}

// What every output entry takes from its input entry: the name (UTF-8,
// flag bit 11, which covers the comment too), the comment, and the Unix
// mode when the entry was made on Unix and has one (setuid, setgid and
// sticky dropped), else 0644 for a file and 0755 for a folder; made by this
// platform. With Preserve (the default) the time is the entry's own, as are
// its MS-DOS and internal attributes; without, the repair's.
void TEntryCopier::Describe(const TEntryTask& Task, TZipHeader& R) const {
    const TZipHeader& C = Task.Central;
    const bool Folder = !Task.Name.empty() && Task.Name.back() == '/';
    R.Flag = FLAG_UTF8;
    R.FileName = platform::StringToUtf8Bytes(Task.Name);
    R.FileComment = platform::StringToUtf8Bytes(Task.Comment);
    R.MadeByVersion = static_cast<uint16_t>(HOST_THIS << 8);
    const uint32_t Mode = C.ExternalAttributes >> UNIX_MODE_SHIFT;
    if (HOST_THIS == HOST_UNIX) {
        R.ExternalAttributes = C.MadeByVersion >> 8 == HOST_UNIX && (Mode & 0777) != 0
                                   ? ((Mode & ~07000u) << UNIX_MODE_SHIFT) | (Folder ? DOS_DIRECTORY_ATTRIBUTE : 0)
                                   : UnixExternalAttributes(Folder ? 0755 : 0644, Folder);
    } else {
        R.ExternalAttributes = Folder ? DOS_DIRECTORY_ATTRIBUTE : 0;  // MS-DOS attributes only
    }
    if (FSettings.Preserve) {
        R.ModifiedDateTime = C.ModifiedDateTime;
        R.ExternalAttributes = (R.ExternalAttributes & 0xFFFF0000u) | (C.ExternalAttributes & 0xFFFF) |
                               (Folder ? DOS_DIRECTORY_ATTRIBUTE : 0);
        R.InternalAttributes = C.InternalAttributes;
    } else {
        R.ModifiedDateTime = DateTimeToWinFileDate(FSettings.EntryTime ? *FSettings.EntryTime : platform::Now());
    }
}

// Encrypted entries, and under salvage entries of a method this library
// cannot read: the compressed bytes are copied as they are, with the
// method, the flag bits that belong to them (encryption, the method's
// options, the data descriptor, whose flag changes how the password is
// checked), the time and the extra fields (an AES entry's own block).
void TEntryCopier::CopyUnverified(TEntryWorker& Worker, TEntryTask& Task) {
    const TEntryLocation& W = Task.Where;
    CheckFolderEmpty(Task.Name, W.UncompressedSize, W.SizeWrapped);
    if (W.SizeWrapped)
        throw EZipFormatError("Entry size is stored modulo 4 GiB and its data cannot be read to tell it: \"" +
                              Task.Name + "\"");
    platform::TStreamRange Window(*Worker.Input, W.DataAt, static_cast<int64_t>(W.CompressedSize));
    TRawCrcStream RawCrc(Window);
    Task.RawCrc = RawCrc.Finish();
    if (RawCrc.Position() != static_cast<int64_t>(W.CompressedSize)) throw EZipTruncated(SZipErrorRead);
    FBytesDone.fetch_add(W.UncompressedSize, std::memory_order_relaxed);

    TZipHeader& R = Task.Result;
    Describe(Task, R);
    R.Flag |= W.Flag & (FLAG_ENCRYPTED | kMethodOptionFlags | FLAG_DATA_DESCRIPTOR | kStrongEncryptionFlag);
    R.CompressionMethod = W.Method;
    R.ModifiedDateTime = W.LocalHeader.ModifiedDateTime;
    R.CRC32 = W.CRC32;
    R.ExtraField = StripZip64Extra(W.LocalHeader.ExtraField);
    R.SetSizes(W.UncompressedSize, W.CompressedSize);
    if (FSettings.OnEntryVerified) FSettings.OnEntryVerified(Task.Index);
}

// Inflates Task's compressed bytes through the library's verifying entry
// stream (exact size, end of the compressed data, CRC-32) and, unless the
// compressed bytes are kept, deflates them anew. Kept bytes get a CRC-32 of
// their own, so that the copy in the output can be checked against what
// was verified here.
void TEntryCopier::ProcessEntry(TEntryWorker& Worker, TEntryTask& Task) {
    if (!Task.Unverified.empty()) return CopyUnverified(Worker, Task);
    const TEntryLocation& W = Task.Where;
    CheckFolderEmpty(Task.Name, W.UncompressedSize, W.SizeWrapped);
    platform::TStreamRange Window(*Worker.Input, W.DataAt, static_cast<int64_t>(W.CompressedSize));
    TRawCrcStream RawCrc(Window);
    TEntryLocation FromStart = W;
    FromStart.DataAt = 0;  // RawCrc starts at the data
    const auto Entry = FSettings.KeepCompressed ? FInput.OpenEntry(FromStart, RawCrc) : FInput.OpenEntry(W, *Worker.Input);
    // Whether an entry goes in pieces depends on its header alone, so that
    // every thread count cuts it the same.
    std::optional<TDeflateTarget> Deflate;
    platform::TNullStream Discard;
    platform::TStream* Target = &Discard;
    if (!FSettings.KeepCompressed) {
        Task.Out = std::make_unique<TEntryOutput>(Worker.Budget, Worker.Log, kEntryMemoryLimit, &Task.Gate);
        Target = Deflate.emplace(Worker, *Task.Out, W).Stream;
    }

    uint64_t Reported = 0;
    // With a wrapped size the count is known once the data ends.
    const uint64_t Size = Entry->CopyTo(*Target, [&](uint64_t Done) {
        FBytesDone.fetch_add(Done - Reported, std::memory_order_relaxed);
        Reported = Done;
        return !FStopped();
    }, false);
    if (Size > W.UncompressedSize) FBytesTotal.fetch_add(Size - W.UncompressedSize, std::memory_order_relaxed);
    CheckFolderEmpty(Task.Name, Size, false);

    TZipHeader& R = Task.Result;
    Describe(Task, R);
    R.CRC32 = W.CRC32;
    if (Task.Out) {
        if (Deflate) Deflate->Finish();
        Task.Out->Finish();
        R.CompressionMethod = zcDeflate;
        R.SetSizes(Size, static_cast<uint64_t>(Task.Out->GetSize()));
    } else {
        R.CompressionMethod = W.Method;
        // Flag bits 1 and 2 belong to the method and so to the kept bytes
        // (LZMA: bit 1, an end marker closes them).
        R.Flag |= W.Flag & kMethodOptionFlags;
        R.SetSizes(Size, W.CompressedSize);
        Task.RawCrc = RawCrc.Finish();
    }
    if (FSettings.OnEntryVerified) FSettings.OnEntryVerified(Task.Index);
}

// What can be read of a damaged entry, deflated anew under the CRC-32 of
// the bytes kept: stored data, all of its bytes; other methods, the bytes
// the decoder gives before its error, no more than the size declared when
// one is. The data ends where its compressed size says, or at DataLimit
// when that is unknown, never past the file. Throws Task's damage when no
// byte can be read. Where the entry is cut into pieces depends on its
// header alone, as for whole entries.
void TEntryCopier::KeepDamaged(TEntryWorker& Worker, TEntryTask& Task) {
    const TEntryLocation& W = Task.Where;
    const int64_t End = KeptEnd(Task, Worker.Input->GetSize());
    const bool SizeKnown = !W.SizeWrapped && (W.UncompressedSize > 0 || !(W.Flag & FLAG_DATA_DESCRIPTOR));
    if (W.DataAt >= End) throw EZipFormatError(Task.Damage);
    // The work it may take. An entry found damaged while it was verified
    // had its declared bytes decoded already: keeping them costs no more.
    TDecoderWork Limit = Task.KeepWork ? *Task.KeepWork : KeepAllowance(Task);
    if (!Task.KeepWork && SizeKnown) Limit.Output = std::max(Limit.Output, W.UncompressedSize);

    Task.Out = std::make_unique<TEntryOutput>(Worker.Budget, Worker.Log, kEntryMemoryLimit);
    TDeflateTarget Deflate(Worker, *Task.Out, W);
    TCountingSink Sink(*Deflate.Stream);
    const auto& Stop = FStopped;
    std::vector<uint8_t> Chunk(64 << 10);
    platform::TStreamRange Window(*Worker.Input, W.DataAt, std::max<int64_t>(End - W.DataAt, 0));
    if (W.Method == zcStored) {
        // Each byte read is one kept.
        const uint64_t Cap = std::min(Limit.Work, Limit.Output);
        for (;;) {
            if (Stop()) throw EZipAborted();
            const uint64_t Want = std::min<uint64_t>(Chunk.size(), Cap - Sink.Count());
            const int64_t N = Want ? Window.Read(Chunk.data(), static_cast<int64_t>(Want)) : 0;
            if (N <= 0) {
                Task.KeepStopped = Want == 0 && Window.Position() < Window.GetSize();
                break;
            }
            Sink.WriteBuffer(Chunk.data(), N);
        }
    } else {
        const uint64_t Cap = SizeKnown ? W.UncompressedSize : UINT64_MAX;
        const auto Open = [&](platform::TStreamRange& Data) {
            Data.Seek(0, platform::TSeekOrigin::soBeginning);
            TZipHeader Item = W.LocalHeader;
            Item.CompressionMethod = W.Method;
            Item.Flag = W.Flag;
            // No size may bound the decoding (the LZMA decoder fits its
            // dictionary to the uncompressed size).
            Item.SetSizes(UINT64_MAX, 0);
            // zlib gives every byte that comes before the damage, a byte at
            // a time; a faster inflater may hold back the rest of its block.
            if (W.Method == zcDeflate) return std::unique_ptr<platform::TStream>(std::make_unique<TZDecompressionStream>(Data));
            return TZipFile::GetCompressionHandler(static_cast<TZipCompression>(W.Method & 0xFF)).second(Data, FInput, Item);
        };
        // The decoder's work is counted as it goes (the library's decoders
        // all count it); the bytes kept are bounded either way.
        const auto Meter = [](platform::TStream& Decoder) { return dynamic_cast<TMethodDecompressionStream*>(&Decoder); };
        const uint64_t OutputCap = std::min(Cap, Limit.Output);
        try {
            const auto Decoder = Open(Window);
            if (auto* M = Meter(*Decoder)) M->LimitWork(Limit);
            for (;;) {
                if (Stop()) throw EZipAborted();
                const uint64_t Want = std::min<uint64_t>(Chunk.size(), OutputCap - Sink.Count());
                const int64_t N = Want ? Decoder->Read(Chunk.data(), static_cast<int64_t>(Want)) : 0;
                if (N > 0) Sink.WriteBuffer(Chunk.data(), N);
                if (const auto* M = Meter(*Decoder); M && M->WorkLimited()) Task.KeepStopped = true;
                if (Want == 0 && Sink.Count() < Cap) Task.KeepStopped = true;
                if (N <= 0) break;
            }
        } catch (...) {
            if (!IsDamage(std::current_exception())) throw;
            // The bytes of the read that failed came before the error: the
            // data is decoded again, the last stretch a byte at a time,
            // within the same limit: at most twice the entry's share.
            platform::TStreamRange Again(*Worker.Input, W.DataAt, std::max<int64_t>(End - W.DataAt, 0));
            try {
                const auto Decoder = Open(Again);
                if (auto* M = Meter(*Decoder)) M->LimitWork(Limit);
                uint64_t Skipped = 0;
                while (Skipped < Sink.Count()) {
                    if (Stop()) throw EZipAborted();
                    const int64_t N = Decoder->Read(Chunk.data(), static_cast<int64_t>(std::min<uint64_t>(Chunk.size(), Sink.Count() - Skipped)));
                    if (N <= 0) break;
                    Skipped += static_cast<uint64_t>(N);
                }
                uint8_t Byte;
                while (Skipped == Sink.Count() && Sink.Count() < OutputCap && Decoder->Read(&Byte, 1) == 1) {
                    Sink.WriteBuffer(&Byte, 1);
                    ++Skipped;
                }
                if (const auto* M = Meter(*Decoder); M && M->WorkLimited()) Task.KeepStopped = true;
            } catch (...) {
                if (!IsDamage(std::current_exception())) throw;
            }
        }
    }
    if (Sink.Count() == 0)
        throw EZipFormatError(Task.KeepStopped ? Task.Damage + "; nothing kept: " + kKeepLimitNote : Task.Damage);
    Deflate.Finish();
    Task.Out->Finish();
    Task.KeptBytes = Sink.Count();
    FBytesDone.fetch_add(Sink.Count(), std::memory_order_relaxed);

    // A folder holding data is kept as the file its data can be.
    const bool Folder = FolderName(Task.Name);
    if (Folder) {
        Task.KeptAs = Task.Name;
        while (!Task.KeptAs.empty() && FolderName(Task.KeptAs)) Task.KeptAs.pop_back();
        if (Task.KeptAs.empty()) throw EZipFormatError(Task.Damage);
    }
    TZipHeader& R = Task.Result;
    const std::string InputName = Task.Name;
    if (Folder) Task.Name = Task.KeptAs;
    Describe(Task, R);
    Task.Name = InputName;
    if (Folder && HOST_THIS == HOST_UNIX) R.ExternalAttributes = UnixExternalAttributes(0644, false);
    // The entry's CRC-32 is now that of the bytes kept, which pass every
    // check: its comment says what they are and what the input declared.
    R.FileComment = platform::StringToUtf8Bytes(WithKeptDamagedMark(Task.Comment, DeclaredMark(Task)));
    R.CRC32 = Sink.Crc();
    R.CompressionMethod = zcDeflate;
    R.SetSizes(Sink.Count(), static_cast<uint64_t>(Task.Out->GetSize()));
}

// Kept compressed bytes went from the input to the output by
// copy_file_range. They are read back from the output and must be the bytes
// the worker verified: the input may have changed in between.
void TEntryCopier::VerifyKeptCopy(TZipFile& Output, const TAddedEntry& Added, const TEntryTask& Task) const {
    const int64_t Size = Added.DataSize;
    const int64_t At = Added.DataAt;
    std::vector<uint8_t> Chunk(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(Size, 1), 1 << 20)));
    uint32_t Crc = 0;
    for (int64_t Done = 0; Done < Size;) {
        const int64_t N = Output.Stream()->ReadAt(Chunk.data(), std::min<int64_t>(Size - Done, static_cast<int64_t>(Chunk.size())), At + Done);
        if (N <= 0) throw EZipException(SZipErrorRead);
        Crc = Crc32(Crc, Chunk.data(), static_cast<size_t>(N));
        Done += N;
    }
    // Not damage: the input changed under the repair, and a salvage would
    // meet the same.
    if (Crc != Task.RawCrc)
        throw EZipException("The copied data of \"" + Task.Name +
                            "\" differs from the data verified: the input changed during the repair");
}

}  // namespace orpf
