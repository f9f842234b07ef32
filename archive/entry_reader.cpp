// Reading single entries: finding the local header (probing past positions a
// 32-bit writer stored modulo 2^32), entry streams and verified copies.
#include <zlib.h>

#include <algorithm>

#include "archive/zip_file.h"
#include "platform/file_stream.h"

namespace brannic::zip {

using platform::TSeekOrigin;

namespace {

constexpr int64_t CopyChunk = 256 * 1024;

std::string Quoted(const std::string& Name) { return "\"" + Name + "\""; }

// A 32-bit size field of 0xFFFFFFFF whose true value a ZIP64 block gives: the
// directory reader left it saturated because it does not fit 32 bits.
bool HasZip64Size(const TZipHeader& H) {
    if (H.UncompressedSize != MAX_UINT32 && H.CompressedSize != MAX_UINT32) return false;
    const TZip64Extra Z = ParseZip64Extra(H.ExtraField, H.UncompressedSize, H.CompressedSize);
    return Z.UncompressedSize.has_value() || Z.CompressedSize.has_value();
}

}  // namespace

// Moves exactly Size bytes from In to Out in chunks. A short source raises
// "Error reading zip file" (ZipError) or the platform's "Stream read error".
// With Crc given, the bytes must have that CRC-32.
void CopyEntryBytes(TStream& In, TStream& Out, uint64_t Size, const uint32_t* Crc, const std::string& Name,
                    const TProgressCallback& Progress, bool ZipError) {
    TBytes Chunk(static_cast<size_t>(std::min<uint64_t>(Size, CopyChunk)));
    uLong Sum = crc32(0, nullptr, 0);
    uint64_t Done = 0;
    while (Done < Size) {
        const int64_t Want = static_cast<int64_t>(std::min<uint64_t>(Size - Done, Chunk.size()));
        const int64_t Got = In.Read(Chunk.data(), Want);
        if (Got <= 0) {
            if (ZipError) throw EZipException(SZipErrorRead);
            throw platform::EReadError(platform::SReadError);
        }
        if (Crc) Sum = crc32(Sum, Chunk.data(), static_cast<uInt>(Got));
        Out.WriteBuffer(Chunk.data(), Got);
        Done += static_cast<uint64_t>(Got);
        if (Progress && !Progress(Done)) throw EZipAborted();
    }
    if (Crc && Sum != *Crc) throw EZipException("CRC-32 mismatch in " + Quoted(Name));
}


int64_t TZipFile::LocateLocalHeader(int Index) {
    TZipHeader& H = FFiles.at(static_cast<size_t>(Index));
    const int64_t Size = FStream->GetSize();
    const size_t NameLen = H.FileName.size();
    TBytes Probe(LOCAL_HEADER_LEN + NameLen);
    // Candidates: the stored offset, then + 2^32, + 2 x 2^32 ... A candidate
    // is probed only if a byte of the stream follows its signature. Two local
    // headers at positions equal modulo 2^32 are common in archives of tens
    // of thousands of entries, so the signature alone does not do: the name
    // must be this entry's too.
    for (uint64_t Candidate = H.LocalHeaderOffset;; Candidate += WRAP) {
        if (Candidate > static_cast<uint64_t>(INT64_MAX - FStartFileData)) break;
        const int64_t Pos = FStartFileData + static_cast<int64_t>(Candidate);
        if (Pos >= Size - 4) break;
        FStream->Seek(Pos, TSeekOrigin::soBeginning);
        const int64_t Got = FStream->Read(Probe.data(), static_cast<int64_t>(Probe.size()));
        if (Got < 4 || TReadBuf(Probe.data(), 4).U32() != SIGNATURE_LOCALHEADER) continue;
        // A header cut off by the end of the stream: no later candidate exists.
        if (Got < LOCAL_HEADER_LEN) throw EZipException(SZipErrorRead);
        TReadBuf R(Probe.data() + 26, 2);
        if (R.U16() != NameLen) continue;
        if (Got < static_cast<int64_t>(Probe.size())) throw EZipException(SZipErrorRead);
        if (!std::equal(H.FileName.begin(), H.FileName.end(), Probe.begin() + LOCAL_HEADER_LEN)) continue;
        H.LocalHeaderOffset = Candidate;
        return Pos;
    }
    throw EZipException(SZipInvalidLocalHeader);
}

void TZipFile::ReadLocalHeader(int Index, TZipHeader& LocalHeader) {
    LocalHeader = TZipHeader{};
    if (FMode != zmRead && FMode != zmReadWrite) throw EZipException(SZipNoRead);
    if (Index < 0 || static_cast<size_t>(Index) >= FFiles.size()) throw EZipException(SZipFileNotFound);
    const TZipHeader& Central = FFiles[static_cast<size_t>(Index)];
    // Sizes stay 32-bit in this library: reading such an entry with its
    // fields as they are would copy the wrong number of bytes.
    if (HasZip64Size(Central))
        throw EZipException("Entry of 4 GiB or more is not supported: " + Quoted(DecodeEntryText(Central, Central.FileName)));

    const int64_t Pos = LocateLocalHeader(Index);
    uint8_t Fixed[LOCALHEADERSIZE];
    FStream->Seek(Pos + 4, TSeekOrigin::soBeginning);
    VerifyRead(*FStream, Fixed, LOCALHEADERSIZE);
    TReadBuf R(Fixed, sizeof Fixed);
    LocalHeader.RequiredVersion = R.U16();
    LocalHeader.Flag = R.U16();
    LocalHeader.CompressionMethod = R.U16();
    LocalHeader.ModifiedDateTime = R.U32();
    LocalHeader.CRC32 = R.U32();
    LocalHeader.CompressedSize = R.U32();
    LocalHeader.UncompressedSize = R.U32();
    LocalHeader.FileNameLength = R.U16();
    LocalHeader.ExtraFieldLength = R.U16();
    LocalHeader.FileName.resize(LocalHeader.FileNameLength);
    VerifyRead(*FStream, LocalHeader.FileName, LocalHeader.FileNameLength);
    LocalHeader.ExtraField.resize(LocalHeader.ExtraFieldLength);
    VerifyRead(*FStream, LocalHeader.ExtraField, LocalHeader.ExtraFieldLength);
}

void TZipFile::Read(int Index, std::unique_ptr<TStream>& Stream, TZipHeader& LocalHeader) {
    ReadLocalHeader(Index, LocalHeader);
    // The directory's method decides, not the local header's.
    const auto Method = static_cast<TZipCompression>(FFiles[static_cast<size_t>(Index)].CompressionMethod & 0xFF);
    Stream = GetCompressionHandler(Method).second(*FStream, *this, LocalHeader);
}

void TZipFile::Read(const std::string& FileName, std::unique_ptr<TStream>& Stream, TZipHeader& LocalHeader) {
    LocalHeader = TZipHeader{};
    Read(IndexOf(FileName), Stream, LocalHeader);
}

void TZipFile::ReadVerified(int Index, TStream& Out, const TProgressCallback& Progress) {
    std::unique_ptr<TStream> LStream;
    TZipHeader LHeader;
    Read(Index, LStream, LHeader);
    const TZipHeader& H = FFiles[static_cast<size_t>(Index)];
    CopyEntryBytes(*LStream, Out, H.UncompressedSize, &H.CRC32, DecodeEntryText(H, H.FileName), Progress, false);
}

void TZipFile::ReadRaw(int Index, TStream& Out, const TProgressCallback& Progress) {
    TZipHeader LHeader;
    ReadLocalHeader(Index, LHeader);
    const TZipHeader& H = FFiles[static_cast<size_t>(Index)];
    CopyEntryBytes(*FStream, Out, H.CompressedSize, nullptr, DecodeEntryText(H, H.FileName), Progress, false);
}

int64_t TZipFile::LocateData(int Index) {
    TZipHeader LHeader;
    ReadLocalHeader(Index, LHeader);
    return FStream->Position();
}

bool TZipFile::FindLocalHeader(int Index) {
    if (FMode != zmRead && FMode != zmReadWrite) throw EZipException(SZipNoRead);
    if (Index < 0 || static_cast<size_t>(Index) >= FFiles.size()) throw EZipException(SZipFileNotFound);
    try {
        LocateLocalHeader(Index);
        return true;
    } catch (const EZipException&) {
        return false;
    }
}

// Every entry, with or without flag bit 3, reads exactly the directory's
// size: a stored entry's stream has no end of its own, and a deflated one
// may inflate to more than declared. The buffer grows with the bytes that
// actually come, so a false size cannot claim memory in advance.
void TZipFile::Read(int Index, TBytes& Bytes) {
    Bytes.clear();
    std::unique_ptr<TStream> LStream;
    TZipHeader LHeader;
    Read(Index, LStream, LHeader);
    const TZipHeader& H = FFiles[static_cast<size_t>(Index)];
    platform::TMemoryStream Sink;
    Sink.Bytes().reserve(std::min<size_t>(H.UncompressedSize, 1 << 20));
    CopyEntryBytes(*LStream, Sink, H.UncompressedSize, &H.CRC32, DecodeEntryText(H, H.FileName), nullptr, true);
    Bytes = std::move(Sink.Bytes());
}

void TZipFile::Read(const std::string& FileName, TBytes& Bytes) {
    Bytes.clear();
    Read(IndexOf(FileName), Bytes);
}

}  // namespace brannic::zip
