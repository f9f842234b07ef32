// Adding entries: a local header, then the data through the method's
// compressing stream, then the sizes and the CRC-32 patched into the local
// header in place (no data descriptor, so the archive stream must seek).
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "archive/compression.h"
#include "archive/zip_file.h"
#include "platform/files.h"

namespace brannic::zip {

using platform::TSeekOrigin;

namespace {

// Data is read once, in chunks of this size, into both the CRC-32 and the
// compressing stream.
constexpr int64_t CopyChunk = 1 << 20;
// Version 2.0: deflate, folders.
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
            throw EZipException("Cannot read the file \"" + FFile.FileName() + "\": " + E.what());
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

private:
    std::string Changed(const char* How) const {
        return "The file \"" + FFile.FileName() + "\" " + How + " while it was being added";
    }

    platform::TFileStream FFile;
    const int64_t FSize;
    int64_t FPosition = 0;
};

// The 26 bytes of a local header after its signature.
void EncodeLocalFixed(uint8_t* Out, const TZipHeader& H) {
    TWriteBuf(Out)
        .U16(H.RequiredVersion)
        .U16(H.Flag)
        .U16(H.CompressionMethod)
        .U32(H.ModifiedDateTime)
        .U32(H.CRC32)
        .U32(H.CompressedSize)
        .U32(H.UncompressedSize)
        .U16(H.FileNameLength)
        .U16(H.ExtraFieldLength);
}

void CheckMethod(TZipCompression Compression) {
    if (!TZipFile::HasCompressionHandler(Compression))
        throw EZipException(EntryMessage(SZipNotSupported, TZipCompressionToString(Compression)));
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
    H.Flag = FUTF8Support ? FLAG_UTF8 : 0;
    H.CompressionMethod = Compression;
    H.ModifiedDateTime = ModifiedDateTime;
    H.FileName = StringToTBytes(ArchiveFileName);
    H.FileNameLength = static_cast<uint16_t>(H.FileName.size());
    return H;
}

// Fills the position, versions and lengths of a new entry's headers and
// refuses, before anything is written, what the format cannot hold.
// Directory is the separate central header, or none.
void TZipFile::PrepareEntry(TZipHeader& Local, TZipHeader* Directory) const {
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
    Local.MadeByVersion = std::max(Local.MadeByVersion, MIN_VERSION);
    Local.RequiredVersion = std::max(Local.RequiredVersion, MIN_VERSION);
    SetLengths(Local);
    TZipHeader& Dir = Directory ? *Directory : Local;
    if (Directory) {
        SetLengths(*Directory);
        Directory->LocalHeaderOffset = Local.LocalHeaderOffset;
    }
    if (Dir.FileComment.size() > MAX_UINT16) Refuse(SZipCommentTooLong);
    Dir.FileCommentLength = static_cast<uint16_t>(Dir.FileComment.size());

    // At or beyond 0xFFFFFFFF the central header will need the 12-byte id-1
    // block; its sizes are never saturated, since such entries are refused.
    if (Dir.LocalHeaderOffset >= MAX_UINT32) {
        TZipHeader Probe = Dir;
        Probe.UncompressedSize = Probe.CompressedSize = 0;
        if (!PutZip64Offset(Probe, Probe.LocalHeaderOffset)) Refuse(SZipNoZip64Room);
    }
}

void TZipFile::WriteLocalHeader(const TZipHeader& Local) {
    TBytes Buffer(LOCAL_HEADER_LEN + Local.FileName.size() + Local.ExtraField.size());
    TWriteBuf(Buffer.data()).U32(SIGNATURE_LOCALHEADER);
    EncodeLocalFixed(Buffer.data() + 4, Local);
    std::copy(Local.FileName.begin(), Local.FileName.end(), Buffer.begin() + LOCAL_HEADER_LEN);
    std::copy(Local.ExtraField.begin(), Local.ExtraField.end(),
              Buffer.begin() + LOCAL_HEADER_LEN + static_cast<std::ptrdiff_t>(Local.FileName.size()));
    FStream->Seek(FEndFileData, TSeekOrigin::soBeginning);
    VerifyWrite(*FStream, Buffer, static_cast<int64_t>(Buffer.size()));
}

void TZipFile::RewriteLocalHeader(const TZipHeader& Local) {
    uint8_t Fixed[LOCALHEADERSIZE];
    EncodeLocalFixed(Fixed, Local);
    FStream->Seek(FStartFileData + static_cast<int64_t>(Local.LocalHeaderOffset) + 4, TSeekOrigin::soBeginning);
    VerifyWrite(*FStream, Fixed, sizeof Fixed);
}

void TZipFile::Add(TStream& Data, TZipHeader LocalHeader, PZipHeader CentralHeader) {
    CheckWritable();
    TZipHeader& Local = LocalHeader;  // taken by value: the caller's record stays
    std::optional<TZipHeader> Separate;
    if (CentralHeader) Separate = *CentralHeader;
    PrepareEntry(Local, Separate ? &*Separate : nullptr);

    // The stored size is taken in advance: everything from Data's position on.
    const int64_t DataStart = Data.Position();
    const int64_t DataSize = std::max<int64_t>(0, Data.GetSize() - DataStart);
    // 0xFFFFFFFF itself would read as "see the ZIP64 block".
    if (DataSize >= MAX_UINT32) throw EZipException(EntryMessage(SZipDataTooLarge, DecodeEntryText(Local, Local.FileName)));
    Local.UncompressedSize = static_cast<uint32_t>(DataSize);

    const auto& Handler = GetCompressionHandler(static_cast<TZipCompression>(Local.CompressionMethod & 0xFF));
    WriteLocalHeader(Local);
    const int64_t DataPos = FStream->Position();

    uLong Crc = crc32(0, nullptr, 0);
    {
        std::unique_ptr<TStream> LCompressStream = Handler.first(*FStream, *this, Local);
        TBytes Buffer(static_cast<size_t>(std::min(DataSize, CopyChunk)));
        for (int64_t Left = DataSize; Left > 0;) {
            const int64_t N = std::min<int64_t>(Left, static_cast<int64_t>(Buffer.size()));
            Data.ReadBuffer(Buffer.data(), N);
            Crc = crc32(Crc, Buffer.data(), static_cast<uInt>(N));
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
    if (DataEnd - DataPos >= static_cast<int64_t>(MAX_UINT32))
        throw EZipException(EntryMessage(SZipCompressedTooLarge, DecodeEntryText(Local, Local.FileName)));
    Local.CompressedSize = static_cast<uint32_t>(DataEnd - DataPos);
    Local.CRC32 = static_cast<uint32_t>(Crc);
    RewriteLocalHeader(Local);

    TZipHeader& Dir = Separate ? *Separate : Local;
    Dir.UncompressedSize = Local.UncompressedSize;
    Dir.CompressedSize = Local.CompressedSize;
    Dir.CRC32 = Local.CRC32;
    FFiles.push_back(Dir);
    FEndFileData = DataEnd;
    if (CentralHeader) *CentralHeader = std::move(*Separate);
}

void TZipFile::AddRaw(TStream& CompressedData, const TZipHeader& Header) {
    CheckWritable();
    TZipHeader Local = Header;
    // Sizes and CRC stand in the local header; no data descriptor follows.
    Local.Flag &= static_cast<uint16_t>(~FLAG_DATA_DESCRIPTOR);
    PrepareEntry(Local, nullptr);
    const std::string Name = DecodeEntryText(Local, Local.FileName);
    if (Local.UncompressedSize == MAX_UINT32) throw EZipException(EntryMessage(SZipDataTooLarge, Name));
    if (Local.CompressedSize == MAX_UINT32) throw EZipException(EntryMessage(SZipCompressedTooLarge, Name));

    WriteLocalHeader(Local);
    FStream->CopyFrom(CompressedData, Local.CompressedSize);
    const int64_t DataEnd = FStream->Position();
    FFiles.push_back(std::move(Local));
    FEndFileData = DataEnd;
}

void TZipFile::Add(const std::string& FileName, const std::string& ArchiveFileName, TZipCompression Compression) {
    CheckFileName(FileName);
    CheckWritable();
    CheckMethod(Compression);
    TSourceFile File(FileName);
    TZipHeader H = NewEntryHeader(ArchiveFileName.empty() ? platform::ExtractFileName(FileName) : ArchiveFileName,
                                  Compression, DateTimeToWinFileDate(platform::FileLastWriteTime(FileName)));
    H.UncompressedSize = static_cast<uint32_t>(File.GetSize());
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
    TZipFile LZip;  // freeing it on failure still writes the directory
    LZip.Open(ZipFileName, zmWrite);
    // Trimmed as the listing trims it, so that its length is the prefix of
    // every listed path.
    std::string LPath = Path;
    while (LPath.size() > 1 && LPath.back() == platform::PathDelim) LPath.pop_back();
    LPath = platform::IncludeTrailingPathDelimiter(LPath);
    // Links to folders are not followed (ListFilesRecursive skips them).
    for (const std::string& LFile : platform::ListFilesRecursive(Path, OnSkip)) {
        // The archive being written may lie inside Path.
        if (platform::SameFile(LFile, ZipFileName)) continue;
        LZip.Add(LFile, LFile.substr(LPath.size()), Compression);
    }
    LZip.Close();
}

}  // namespace brannic::zip
