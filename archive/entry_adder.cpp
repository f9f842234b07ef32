// Adding entries: a local header, then the data through the method's
// compressing stream, then the sizes and the CRC-32 patched into the local
// header in place (no data descriptor, so the archive stream must seek).
// Raw entries flagged for a data descriptor are written with one.
#include <algorithm>
#include <cstring>

#include "archive/compression.h"
#include "archive/crc32.h"
#include "archive/zip_file.h"
#include "platform/encoding.h"
#include "platform/files.h"

namespace brannic::zip {

using platform::TSeekOrigin;

// An entry whose data may pass 0xFFFFFFFF once compressed gets the room
// for ZIP64 sizes in its local header in advance.
uint64_t CompressedBound(uint64_t Size, uint16_t Method) {
    if (Method == zcStored) return Size;
    return Size + (Size >> 12) + (Size >> 14) + (Size >> 25) + 1024;
}

namespace {

// Data is read once, in chunks of this size, into both the CRC-32 and the
// compressing stream.
constexpr int64_t CopyChunk = 1 << 20;
// Version 2.0: deflate, folders; 4.5 for entries with ZIP64 blocks.
constexpr uint16_t MIN_VERSION = 20;

// A read-only stream over bytes that the caller keeps, so that adding a byte
// array does not copy it.
class TBytesView : public TStream {
public:
    explicit TBytesView(const TBytes& Bytes) : FBytes(Bytes) {}
    int64_t Read(void* Buffer, int64_t Count) override {
        const int64_t N = std::clamp<int64_t>(GetSize() - FPosition, 0, std::max<int64_t>(Count, 0));
        if (N > 0) std::memcpy(Buffer, FBytes.data() + FPosition, static_cast<size_t>(N));
        FPosition += N;
        return N;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
        return FPosition = SeekTarget(Offset, Origin, FPosition, GetSize());
    }
    int64_t GetSize() override { return static_cast<int64_t>(FBytes.size()); }

private:
    const TBytes& FBytes;
    int64_t FPosition = 0;
};

// A file read for an entry: exactly the size it had when it was opened,
// the size its local header gets. A file that shrinks or grows meanwhile
// fails the entry with its own name, instead of a short read blamed on the
// archive or an entry that silently lacks the bytes added.
class TSourceFile : public TStream {
public:
    explicit TSourceFile(const std::string& FileName)
        : FFile(FileName, platform::TFileMode::fmOpenReadShareDenyWrite), FSize(FFile.GetSize()) {}
    int64_t Read(void* Buffer, int64_t Count) override {
        const int64_t Want = std::clamp<int64_t>(FSize - FPosition, 0, std::max<int64_t>(Count, 0));
        int64_t Done = 0;
        try {
            while (Done < Want) {
                const int64_t N = FFile.Read(static_cast<uint8_t*>(Buffer) + Done, Want - Done);
                if (N <= 0) throw EZipException(Changed("shrank"));
                Done += N;
            }
            // After its last byte, one more would be a byte the entry lacks.
            uint8_t More;
            if (Want > 0 && FPosition + Done == FSize && FFile.ReadAt(&More, 1, FSize) > 0)
                throw EZipException(Changed("grew"));
        } catch (const platform::EStreamError& E) {
            throw EZipException("Cannot read the file \"" + FFile.FileName() + "\": " + E.what(), E.Errno());
        }
        FPosition += Done;
        return Done;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
        FPosition = SeekTarget(Offset, Origin, FPosition, FSize);
        FFile.SetPosition(FPosition);
        return FPosition;
    }
    int64_t GetSize() override { return FSize; }
    const platform::TFileStream& Opened() const { return FFile; }

private:
    std::string Changed(const char* How) const {
        return "The file \"" + FFile.FileName() + "\" " + How + " while it was being added";
    }

    platform::TFileStream FFile;
    const int64_t FSize;
    int64_t FPosition = 0;
};

// Methods registered for reading only (bzip2, LZMA, xz, Zstandard) have no
// compressor.
void CheckCompressor(const TStreamConstructor& Compress, uint16_t Method) {
    if (!Compress) throw EZipUnsupportedMethod(MethodDescription(Method) + " is not supported for writing");
}

void CheckMethod(TZipCompression Compression) {
    if (!TZipFile::HasCompressionHandler(Compression))
        throw EZipException(EntryMessage(SZipNotSupported, TZipCompressionToString(Compression)));
    CheckCompressor(TZipFile::GetCompressionHandler(Compression).first, Compression);
}

}  // namespace

void TZipFile::CheckFileName(const std::string& ArchiveFileName) {
    if (ArchiveFileName.empty()) throw EZipException(SZipFileNameEmpty);
}

void TZipFile::CheckWritable() const {
    if (FMode != zmReadWrite && FMode != zmWrite) throw EZipException(SZipNoWrite);
}

TZipHeader TZipFile::NewEntryHeader(const std::string& ArchiveFileName, TZipCompression Compression,
                                    uint32_t ModifiedDateTime) const {
    TZipHeader H;
    // A Linux file name is any bytes. One that is no UTF-8 is stored as it
    // is and without flag bit 11: with the flag, strict readers (Python's
    // zipfile) refuse the whole archive; without it, they read code page
    // 437, which every byte sequence is.
    const TBytes Raw = platform::StringToUtf8Bytes(ArchiveFileName);
    const bool Utf8 = platform::IsValidUtf8(Raw);
    H.Flag = FUTF8Support && Utf8 ? FLAG_UTF8 : 0;
    H.CompressionMethod = Compression;
    H.ModifiedDateTime = ModifiedDateTime;
    H.FileName = Utf8 ? StringToTBytes(ArchiveFileName) : Raw;
    H.FileNameLength = static_cast<uint16_t>(H.FileName.size());
    // Made by this platform; on Unix with the usual modes of a new file or
    // folder (Add from a file puts the file's own).
    H.MadeByVersion = static_cast<uint16_t>(HOST_THIS << 8 | MIN_VERSION);
    const bool Folder = !ArchiveFileName.empty() && ArchiveFileName.back() == '/';
    if (HOST_THIS == HOST_UNIX)
        H.ExternalAttributes = UnixExternalAttributes(Folder ? 0755 : 0644, Folder);
    else
        H.ExternalAttributes = Folder ? DOS_DIRECTORY_ATTRIBUTE : 0;  // MS-DOS attributes only
    return H;
}

// Flag bit 11 promises UTF-8 for the name and the comment, and strict
// readers (Python's zipfile) refuse the whole archive when it is broken.
// Bytes under the flag that are no UTF-8 become the text this library reads
// from them, so that the entry reads back the same.
void TZipFile::KeepUtf8Promise(TZipHeader& H) const {
    if (!(H.Flag & FLAG_UTF8)) return;
    if (!platform::IsValidUtf8(H.FileName)) H.FileName = platform::StringToUtf8Bytes(DecodeEntryText(H, H.FileName));
    if (!platform::IsValidUtf8(H.FileComment))
        H.FileComment = platform::StringToUtf8Bytes(DecodeEntryText(H, H.FileComment, UNICODE_COMMENT_ID));
}

// Fills the position, versions and lengths of a new entry's headers and
// refuses, before anything is written, what the format cannot hold.
// Directory is the separate central header, or none. Zip64Sizes: the
// headers will carry ZIP64 sizes.
void TZipFile::PrepareEntry(TZipHeader& Local, TZipHeader* Directory, bool Zip64Sizes) const {
    KeepUtf8Promise(Local);
    if (Directory) KeepUtf8Promise(*Directory);
    auto Refuse = [&](const char* Format) {
        throw EZipException(EntryMessage(Format, DecodeEntryText(Local, Local.FileName)));
    };
    auto SetLengths = [&](TZipHeader& H) {
        if (H.FileName.size() > MAX_UINT16) Refuse(SZipNameTooLong);
        if (H.ExtraField.size() > MAX_UINT16) Refuse(SZipExtraTooLong);
        H.FileNameLength = static_cast<uint16_t>(H.FileName.size());
        H.ExtraFieldLength = static_cast<uint16_t>(H.ExtraField.size());
    };

    Local.LocalHeaderOffset = static_cast<uint64_t>(FEndFileData - FStartFileData);
    Local.MadeByVersion = WithVersionAtLeast(Local.MadeByVersion, MIN_VERSION);
    Local.RequiredVersion = std::max(Local.RequiredVersion, MIN_VERSION);
    SetLengths(Local);
    TZipHeader& Dir = Directory ? *Directory : Local;
    if (Directory) {
        SetLengths(*Directory);
        Directory->LocalHeaderOffset = Local.LocalHeaderOffset;
    }
    if (Dir.FileComment.size() > MAX_UINT16) Refuse(SZipCommentTooLong);
    Dir.FileCommentLength = static_cast<uint16_t>(Dir.FileComment.size());

    // The writer makes the id-1 blocks itself (a carried-in one would hold
    // stale values); the ones this entry needs must fit beside the others.
    Local.ExtraField = StripZip64Extra(Local.ExtraField);
    Local.ExtraFieldLength = static_cast<uint16_t>(Local.ExtraField.size());  // no longer than before: checked above
    const size_t LocalBlock = Zip64BlockLen(Zip64Sizes, false);
    const size_t CentralBlock = Zip64BlockLen(Zip64Sizes, Dir.LocalHeaderOffset >= MAX_UINT32);
    if (Local.ExtraField.size() + LocalBlock > MAX_UINT16 ||
        StripZip64Extra(Dir.ExtraField).size() + CentralBlock > MAX_UINT16)
        Refuse(SZipNoZip64Room);
}

// Writes Local's header at the end of the entries: its extra field (which
// holds no id-1 block) followed by the ZIP64 sizes when the entry needs
// them, or when Reserve asks for them whatever Local's sizes are (Add,
// before the sizes are known; AddRaw, zeros before a data descriptor).
// Returns the header's length.
int64_t TZipFile::WriteLocalHeader(TZipHeader& Local, bool Reserve) {
    const TZip64Layout L = Zip64Layout(Local, false, Reserve ? TZip64Sizes::Always : TZip64Sizes::IfNeeded);
    if (!L.Block.empty()) Local.RequiredVersion = std::max(Local.RequiredVersion, ZIP64_VERSION);
    TBytes Buffer(LOCAL_HEADER_LEN + Local.FileName.size() + Local.ExtraField.size() + L.Block.size());
    TWriteBuf W(Buffer);
    EncodeLocalHeader(W, Local, L);
    W.Bytes(Local.FileName).Bytes(Local.ExtraField).Bytes(L.Block);
    FStream->Seek(FEndFileData, TSeekOrigin::soBeginning);
    VerifyWrite(*FStream, Buffer, static_cast<int64_t>(Buffer.size()));
    return static_cast<int64_t>(Buffer.size());
}

// Puts the sizes and CRC-32 into the local header written before the data.
// A header written with room for ZIP64 sizes keeps its block and gets the
// true sizes there too; the 32-bit fields are saturated only when needed.
void TZipFile::RewriteLocalHeader(const TZipHeader& Local, bool Reserved) {
    const int64_t HeaderAt = FStartFileData + static_cast<int64_t>(Local.LocalHeaderOffset);
    const TZip64Layout L = Zip64Layout(Local, false, Reserved ? TZip64Sizes::Reserved : TZip64Sizes::IfNeeded);
    uint8_t Fixed[LOCAL_HEADER_LEN];
    TWriteBuf W(Fixed);
    EncodeLocalHeader(W, Local, L);
    // The signature stays as written.
    FStream->Seek(HeaderAt + 4, TSeekOrigin::soBeginning);
    VerifyWrite(*FStream, Fixed + 4, LOCALHEADERSIZE);
    if (!L.Block.empty()) {
        FStream->Seek(HeaderAt + LOCAL_HEADER_LEN + static_cast<int64_t>(Local.FileName.size() + Local.ExtraField.size()),
                      TSeekOrigin::soBeginning);
        VerifyWrite(*FStream, L.Block, static_cast<int64_t>(L.Block.size()));
    }
}

void TZipFile::Add(TStream& Data, TZipHeader LocalHeader, PZipHeader CentralHeader) {
    CheckWritable();
    TZipHeader& Local = LocalHeader;  // taken by value: the caller's record stays
    std::optional<TZipHeader> Separate;
    if (CentralHeader) Separate = *CentralHeader;
    // The stored size is taken in advance: everything from Data's position on.
    const int64_t DataStart = Data.Position();
    const int64_t DataSize = std::max<int64_t>(0, Data.GetSize() - DataStart);
    const bool Reserve = CompressedBound(static_cast<uint64_t>(DataSize), Local.CompressionMethod) >= MAX_UINT32;
    PrepareEntry(Local, Separate ? &*Separate : nullptr, Reserve);
    Local.SetSizes(static_cast<uint64_t>(DataSize), 0);

    const auto& Handler = GetCompressionHandler(static_cast<TZipCompression>(Local.CompressionMethod & 0xFF));
    CheckCompressor(Handler.first, Local.CompressionMethod);
    const int64_t DataPos = FEndFileData + WriteLocalHeader(Local, Reserve);

    uint32_t Crc = 0;
    {
        std::unique_ptr<TStream> LCompressStream = Handler.first(*FStream, *this, Local);
        TBytes Buffer(static_cast<size_t>(std::min(DataSize, CopyChunk)));
        for (int64_t Left = DataSize; Left > 0;) {
            const int64_t N = std::min<int64_t>(Left, static_cast<int64_t>(Buffer.size()));
            Data.ReadBuffer(Buffer.data(), N);
            Crc = Crc32(Crc, Buffer.data(), static_cast<size_t>(N));
            LCompressStream->WriteBuffer(Buffer.data(), N);
            Left -= N;
        }
        // The method's last output is written here rather than when the
        // stream is freed, where a failure (a full disk) could not be reported.
        if (auto* Deflate = dynamic_cast<TZCompressionStream*>(LCompressStream.get()))
            Deflate->Finish();
        else
            LCompressStream->Flush();
    }

    const int64_t DataEnd = FStream->Position();
    Local.SetSizes(static_cast<uint64_t>(DataSize), static_cast<uint64_t>(DataEnd - DataPos));
    // Sizes of 0xFFFFFFFF or more need the block reserved in advance; a
    // method that grew the data past the bound is refused, not truncated.
    if (Local.NeedsZip64Sizes() && !Reserve)
        throw EZipException(EntryMessage(SZipCompressedTooLarge, DecodeEntryText(Local, Local.FileName)));
    Local.CRC32 = Crc;
    RewriteLocalHeader(Local, Reserve);

    TZipHeader& Dir = Separate ? *Separate : Local;
    Dir.SetSizes(Local.UncompressedSize64, Local.CompressedSize64);
    Dir.CRC32 = Local.CRC32;
    FFiles.push_back(Dir);
    FEndFileData = DataEnd;
    if (CentralHeader) *CentralHeader = std::move(*Separate);
}

TAddedEntry TZipFile::AddRaw(TStream& CompressedData, const TZipHeader& Header, bool Zip64Sizes) {
    CheckWritable();
    TZipHeader Local = Header;
    Zip64Sizes = Zip64Sizes || Local.NeedsZip64Sizes();
    PrepareEntry(Local, nullptr, Zip64Sizes);
    if (Local.CompressedSize64 > static_cast<uint64_t>(INT64_MAX - FEndFileData))
        throw EZipException(EntryMessage(SZipCompressedTooLarge, DecodeEntryText(Local, Local.FileName)));

    // Flag bit 3 stays: data that was written with it may depend on it (the
    // check byte of a traditional encryption header is then the high byte
    // of the DOS time, not of the CRC-32). The local header then gets CRC-32
    // and sizes of 0 (saturated 32-bit fields and a ZIP64 block of zeros
    // when the sizes need ZIP64), and a data descriptor follows the data.
    const bool Descriptor = (Local.Flag & FLAG_DATA_DESCRIPTOR) != 0;
    TZipHeader Fields = Local;
    if (Descriptor) {
        Fields.CRC32 = 0;
        Fields.SetSizes(0, 0);
    }
    TAddedEntry Added;
    Added.HeaderAt = FEndFileData;
    Added.DataAt = FEndFileData + WriteLocalHeader(Fields, Zip64Sizes);
    Added.DataSize = static_cast<int64_t>(Local.CompressedSize64);  // checked against INT64_MAX above
    Local.RequiredVersion = Fields.RequiredVersion;  // raised to 45 by a ZIP64 block
    FStream->CopyFrom(CompressedData, static_cast<int64_t>(Local.CompressedSize64));
    if (Descriptor) {
        uint8_t Record[DATA_DESCRIPTOR_MAX_LEN];
        TWriteBuf W(Record);
        // 4-byte sizes unless the sizes need ZIP64 (both are below 0xFFFFFFFF then).
        EncodeDataDescriptor(W, {Local.CRC32, Local.CompressedSize64, Local.UncompressedSize64}, Zip64Sizes);
        VerifyWrite(*FStream, Record, static_cast<int64_t>(W.Pos()));
        // Flushed, as a stream that flushes in CopyFrom (the repair tool's
        // output) has the data: a write error (a full disk) then fails this
        // entry, not a later one.
        FStream->Flush();
    }
    const int64_t DataEnd = FStream->Position();
    FFiles.push_back(std::move(Local));
    FEndFileData = DataEnd;
    return Added;
}

int64_t TZipFile::BeginRaw(const TZipHeader& Header, bool Zip64Sizes) {
    CheckWritable();
    TZipHeader Local = Header;
    Local.Flag &= static_cast<uint16_t>(~FLAG_DATA_DESCRIPTOR);
    Local.CRC32 = 0;
    Local.SetSizes(0, 0);
    PrepareEntry(Local, nullptr, Zip64Sizes);
    return FEndFileData + WriteLocalHeader(Local, Zip64Sizes);
}

namespace {

// Moves Count bytes at From up by Shift bytes, the last chunk first, so
// that the two ranges may overlap.
void MoveUp(TStream& Stream, int64_t From, uint64_t Count, int64_t Shift) {
    TBytes Chunk(static_cast<size_t>(std::min<uint64_t>(Count, CopyChunk)));
    for (uint64_t End = Count; End > 0;) {
        const int64_t N = static_cast<int64_t>(std::min<uint64_t>(End, Chunk.size()));
        End -= static_cast<uint64_t>(N);
        const int64_t At = From + static_cast<int64_t>(End);
        if (Stream.ReadAt(Chunk.data(), N, At) != N) throw EZipException(SZipErrorRead);
        Stream.Seek(At + Shift, TSeekOrigin::soBeginning);
        VerifyWrite(Stream, Chunk.data(), N);
    }
}

}  // namespace

void TZipFile::EndRaw(const TZipHeader& Header, bool Zip64Sizes, int64_t DataAt) {
    CheckWritable();
    TZipHeader Local = Header;
    const std::string Name = DecodeEntryText(Local, Local.FileName);
    if (Local.Flag & FLAG_DATA_DESCRIPTOR) throw EZipException(EntryMessage(SZipHeaderChanged, Name));
    // Sizes that need ZIP64 where none was reserved (a size stored modulo
    // 4 GiB shows only at the end of the data) take a longer header: the
    // data moves up to make room for it, so that the entry's bytes are
    // those of AddRaw all the same.
    const bool Grown = Local.NeedsZip64Sizes() && !Zip64Sizes;
    const int64_t Room = Grown ? static_cast<int64_t>(Zip64BlockLen(true, false)) : 0;
    PrepareEntry(Local, nullptr, Zip64Sizes || Grown);
    // The header written before the data, as BeginRaw wrote it.
    const uint64_t HeaderLen =
        LOCAL_HEADER_LEN + Local.FileName.size() + Local.ExtraField.size() + (Zip64Sizes ? Zip64BlockLen(true, false) : 0);
    if (DataAt - FEndFileData != static_cast<int64_t>(HeaderLen) ||
        Local.CompressedSize64 > static_cast<uint64_t>(INT64_MAX - Room - DataAt))
        throw EZipException(EntryMessage(SZipHeaderChanged, Name));
    if (Grown) {
        MoveUp(*FStream, DataAt, Local.CompressedSize64, Room);
        DataAt += Room;
        Zip64Sizes = true;
    }
    WriteLocalHeader(Local, Zip64Sizes);
    // Flushed, as AddRaw's copy is: a write error fails this entry.
    FStream->Flush();
    const int64_t DataEnd = DataAt + static_cast<int64_t>(Local.CompressedSize64);
    FFiles.push_back(std::move(Local));
    FEndFileData = DataEnd;
}

void TZipFile::Add(const std::string& FileName, const std::string& ArchiveFileName, TZipCompression Compression) {
    CheckFileName(FileName);
    CheckWritable();
    CheckMethod(Compression);
    if (platform::DirectoryExists(FileName)) {
        // A folder entry, as zip and Python's zipfile write one: the name
        // ends in '/', no data, the folder's own mode and time.
        // The name ends in ZIP's '/' whatever the system's separator is.
        std::string Folder = FileName;
        while (Folder.size() > 1 && platform::IsPathDelimiter(Folder.back())) Folder.pop_back();
        std::string Name = ArchiveFileName.empty() ? platform::ExtractFileName(Folder) : ArchiveFileName;
        if (Name.empty() || Name.back() != '/') Name += '/';
        TZipHeader H = NewEntryHeader(Name, zcStored, DateTimeToWinFileDate(platform::FileLastWriteTime(Folder)));
        if (HOST_THIS == HOST_UNIX) H.ExternalAttributes = UnixExternalAttributes(platform::FilePermissions(Folder), true);
        const TBytes None;
        TBytesView Empty(None);
        Add(Empty, std::move(H));
        return;
    }
    TSourceFile File(FileName);
    // Mode and time of the file opened, not of what its name leads to now.
    TZipHeader H = NewEntryHeader(ArchiveFileName.empty() ? platform::ExtractFileName(FileName) : ArchiveFileName,
                                  Compression, DateTimeToWinFileDate(File.Opened().LastWriteTime()));
    if (HOST_THIS == HOST_UNIX)
        H.ExternalAttributes = UnixExternalAttributes(File.Opened().Permissions(), false);
    Add(File, std::move(H));
}

void TZipFile::Add(const TBytes& Data, const std::string& ArchiveFileName, TZipCompression Compression) {
    CheckFileName(ArchiveFileName);
    CheckWritable();
    CheckMethod(Compression);
    TBytesView View(Data);
    Add(View, ArchiveFileName, Compression);
}

void TZipFile::Add(TStream& Data, const std::string& ArchiveFileName, TZipCompression Compression) {
    CheckFileName(ArchiveFileName);
    CheckWritable();
    CheckMethod(Compression);
    Add(Data, NewEntryHeader(ArchiveFileName, Compression, DateTimeToWinFileDate(platform::Now())));
}

void TZipFile::ZipDirectoryContents(const std::string& ZipFileName, const std::string& Path,
                                    TZipCompression Compression, const platform::TSkipCallback& OnSkip) {
    platform::TFileStream Zip(ZipFileName, platform::TFileMode::fmCreateExclusive);
    ZipDirectoryContents(Zip, Path, Compression, OnSkip);
}

void TZipFile::ZipDirectoryContents(platform::TFileStream& Zip, const std::string& Path,
                                    TZipCompression Compression, const platform::TSkipCallback& OnSkip) {
    TZipFile LZip;  // freeing it on failure still writes the directory
    LZip.Open(&Zip, zmWrite);
    // Trimmed as the listing trims it, so that its length is the prefix of
    // every listed path.
    std::string LPath = Path;
    while (LPath.size() > 1 && platform::IsPathDelimiter(LPath.back())) LPath.pop_back();
    LPath = platform::IncludeTrailingPathDelimiter(LPath);
    // Links to folders are not followed (ListFilesRecursive skips them);
    // an empty folder comes as its path and a '/', and becomes a folder entry.
    for (const std::string& LFile : platform::ListFilesRecursive(Path, OnSkip)) {
        // The archive being written may lie inside Path.
        if (Zip.IsFileAt(LFile)) continue;
        try {
            LZip.Add(LFile, LFile.substr(LPath.size()), Compression);
        } catch (const platform::EFOpenError& E) {
            // A file that may not be read, or that went since it was listed,
            // is left out as a folder that may not be read is. Anything else
            // (a file that changes while it is added) still fails.
            if (E.Kind() != platform::TErrorKind::AccessDenied && E.Kind() != platform::TErrorKind::NotFound) throw;
            if (OnSkip) OnSkip(LFile, "cannot open the file: " + E.SystemMessage());
        }
    }
    LZip.Close();
    // Bytes of a failed Add must not trail the end record.
    Zip.SetSize(Zip.Position());
    Zip.Flush();
}

}  // namespace brannic::zip
