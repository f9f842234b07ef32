// Reading single entries: finding the local header (probing past positions a
// 32-bit writer stored modulo 2^32), entry streams and verified copies.
#include <algorithm>
#include <optional>

#include "archive/compression.h"
#include "archive/crc32.h"
#include "archive/methods.h"
#include "archive/zip_file.h"
#include "platform/file_stream.h"

namespace brannic::zip {

using platform::TSeekOrigin;

namespace {

constexpr int64_t CopyChunk = 256 * 1024;

}  // namespace

namespace {

// Moves up to Size bytes from In to Out in chunks, until In runs dry;
// returns the count moved.
uint64_t CopyUpTo(TStream& In, TStream& Out, uint64_t Size, const TProgressCallback& Progress) {
    TBytes Chunk(static_cast<size_t>(std::min<uint64_t>(Size, CopyChunk)));
    uint64_t Done = 0;
    while (Done < Size) {
        const int64_t Want = static_cast<int64_t>(std::min<uint64_t>(Size - Done, Chunk.size()));
        const int64_t Got = In.Read(Chunk.data(), Want);
        if (Got <= 0) break;
        Out.WriteBuffer(Chunk.data(), Got);
        Done += static_cast<uint64_t>(Got);
        if (Progress && !Progress(Done)) throw EZipAborted();
    }
    return Done;
}

}  // namespace

// Moves exactly Size bytes of an entry from In to Out in chunks. A short
// source is data cut short: "Error reading zip file" (ZipError) or the
// platform's "Stream read error", as EZipTruncated; a read the system
// failed passes through as it came.
void CopyEntryBytes(TStream& In, TStream& Out, uint64_t Size, const TProgressCallback& Progress, bool ZipError) {
    if (CopyUpTo(In, Out, Size, Progress) < Size) throw EZipTruncated(ZipError ? SZipErrorRead : platform::SReadError);
}

// With 32- or 64-bit sizes in a descriptor without its signature.
bool RecordFollows(TStream& Archive, int64_t At, uint16_t Flag, int64_t Limit) {
    if (At == Limit) return true;
    if (At > Limit) return false;
    // The next record's signature, or one after a descriptor without its own.
    uint8_t B[DATA_DESCRIPTOR64_LEN + 4];
    const int64_t Got = Archive.ReadAt(B, std::min<int64_t>(sizeof B, Limit - At), At);
    auto SignatureAt = [&](int64_t Offset, std::initializer_list<uint32_t> Signatures) {
        if (Offset + 4 > Got) return false;
        const uint32_t S = TReadBuf(B + Offset, 4).U32();
        return std::find(Signatures.begin(), Signatures.end(), S) != Signatures.end();
    };
    if (SignatureAt(0, {SIGNATURE_LOCALHEADER, SIGNATURE_CENTRALHEADER, SIGNATURE_ZIP64ENDOFHEADER,
                        SIGNATURE_ZIPENDOFHEADER}))
        return true;
    if (!(Flag & FLAG_DATA_DESCRIPTOR)) return false;
    if (SignatureAt(0, {SIGNATURE_DATADESCRIPTOR})) return true;
    for (const int64_t Len : {DataDescriptorLen(false, false), DataDescriptorLen(false, true)})
        if (At + Len == Limit || SignatureAt(Len, {SIGNATURE_LOCALHEADER, SIGNATURE_CENTRALHEADER})) return true;
    return false;
}

uint64_t UnwrapCompressedSize(TStream& Archive, int64_t DataAt, uint64_t CompressedSize, uint16_t Flag, int64_t Limit) {
    if (CompressedSize >= MAX_UINT32 || DataAt < 0 || DataAt > Limit) return CompressedSize;
    const uint64_t Room = static_cast<uint64_t>(Limit - DataAt);
    // Only an archive that reaches 4 GiB past the data can hold a wrapped size.
    if (CompressedSize + WRAP > Room) return CompressedSize;
    if (RecordFollows(Archive, DataAt + static_cast<int64_t>(CompressedSize), Flag, Limit)) return CompressedSize;
    for (uint64_t Candidate = CompressedSize + WRAP; Candidate <= Room; Candidate += WRAP)
        if (RecordFollows(Archive, DataAt + static_cast<int64_t>(Candidate), Flag, Limit)) return Candidate;
    return CompressedSize;
}

bool UnwrapSizes(TStream& Archive, TEntryLocation& W, int64_t Limit) {
    const uint64_t Compressed = UnwrapCompressedSize(Archive, W.DataAt, W.CompressedSize, W.Flag, Limit);
    if (Compressed == W.CompressedSize) return false;
    if (W.Method == zcStored)
        W.UncompressedSize += Compressed - W.CompressedSize;
    else
        W.SizeWrapped = true;
    W.CompressedSize = Compressed;
    return true;
}

TEntryLocation EntryLocation(TZipHeader Local, int64_t HeaderAt, std::string Name, const TZipHeader* Fields) {
    const TZipHeader& F = Fields ? *Fields : Local;
    TEntryLocation W;
    W.Name = std::move(Name);
    W.HeaderAt = HeaderAt;
    W.DataAt = HeaderAt + LOCAL_HEADER_LEN + Local.FileNameLength + Local.ExtraFieldLength;
    W.CompressedSize = F.CompressedSize64;
    W.UncompressedSize = F.UncompressedSize64;
    W.CRC32 = F.CRC32;
    W.Method = F.CompressionMethod;
    W.Flag = F.Flag;
    W.LocalHeader = std::move(Local);  // last: F may be Local
    return W;
}

// --- the verifying entry stream ---

TEntryStream::TEntryStream(TStream& Archive, const TEntryLocation& Where, const TZipFile& Zip)
    : FName(Where.Name), FSizeWrapped(Where.SizeWrapped), FSize(Where.UncompressedSize), FExpectedCrc(Where.CRC32),
      FCrc(0) {
    // Without the password the bytes are noise: reading them would only
    // report a CRC mismatch, which says damage where there is none.
    if (Where.Flag & FLAG_ENCRYPTED) throw EZipEncrypted("Entry is encrypted: " + Quoted(FName));
    const auto Method = static_cast<TZipCompression>(Where.Method & 0xFF);
    if (Where.Method > 0xFF || !TZipFile::HasCompressionHandler(Method))
        throw EZipUnsupportedMethod(MethodDescription(Where.Method) + " is not supported: " + Quoted(FName));
    if (Where.CompressedSize > static_cast<uint64_t>(INT64_MAX)) throw EZipFormatError(SZipErrorRead);
    FRaw = std::make_unique<platform::TStreamRange>(Archive, Where.DataAt, static_cast<int64_t>(Where.CompressedSize));
    // The method sees the sizes and flag this stream checks against: the
    // local header's sizes are 0 when a data descriptor follows the data,
    // and LZMA without an end marker stops at the uncompressed size.
    TZipHeader Item = Where.LocalHeader;
    Item.Flag = Where.Flag;
    // A wrapped size is no bound: the decoder (LZMA sizes its dictionary by
    // it) is told the size is unknown.
    Item.SetSizes(Where.SizeWrapped ? UINT64_MAX : Where.UncompressedSize, Where.CompressedSize);
    // LZMA without an end marker stops at the uncompressed size: without
    // the size there is no end to find.
    if (FSizeWrapped && (Method == zcStored || (Method == zcLZMA && !(Where.Flag & FLAG_LZMA_END_MARKER))))
        throw EZipFormatError("Entry size is stored modulo 4 GiB and its data has no end marker: " + Quoted(FName));
    FDecompressor = TZipFile::GetCompressionHandler(Method).second(*FRaw, Zip, Item);
    FMethod = Where.Method;
    // A wrapped size is believed only as far as the compressed data could
    // decode: a small stream listed as 1000 bytes that decodes to 8 GiB is
    // no entry of a 32-bit writer.
    FMaxSize = MaxDecodedSize(Method, Where.CompressedSize);
    FMayWrap = !FSizeWrapped && FSize < WRAP && Method != zcStored &&
               dynamic_cast<const IStreamEnd*>(FDecompressor.get()) != nullptr && FMaxSize >= FSize + WRAP;
    if (FSize == 0 && !FSizeWrapped) CheckEnd();
}

TEntryStream::~TEntryStream() = default;

// All bytes have come: nothing may follow them, the decompressor must have
// reached the end of its stream, and the CRC-32 must match. Compressed
// bytes left over after the stream's end are let be: the data is whole,
// and refusing it would lose an intact entry.
void TEntryStream::CheckEnd() {
    uint8_t Extra;
    if (FDecompressor->Read(&Extra, 1) != 0) {
        // A 32-bit writer stored the size modulo 2^32: the data ends with
        // its compressed stream, and CheckWrappedEnd judges it there.
        if (FMayWrap) {
            FSizeWrapped = true;
            FPending = Extra;
            return;
        }
        throw EZipFormatError("Entry data is longer than its size of " + std::to_string(FSize) + " bytes: " + Quoted(FName));
    }
    const auto* End = dynamic_cast<const IStreamEnd*>(FDecompressor.get());
    if (End && !End->Ended())
        throw EZipFormatError("Compressed data does not end with the entry: " + Quoted(FName));
    if (FCrc != FExpectedCrc)
        throw EZipChecksumError("CRC-32 mismatch in " + Quoted(FName));
}

// With a wrapped size the decompressor's end is the entry's end: the count
// must agree with the stored size modulo 2^32, and the CRC-32 must match.
void TEntryStream::CheckWrappedEnd() {
    // Data that went on past a size found whole in the directory: unless
    // the count agrees modulo 2^32, it is simply longer than that size.
    if ((FDone & MAX_UINT32) != (FSize & MAX_UINT32) && FMayWrap)
        throw EZipFormatError("Entry data is longer than its size of " + std::to_string(FSize) + " bytes: " + Quoted(FName));
    const auto* End = dynamic_cast<const IStreamEnd*>(FDecompressor.get());
    if (!End || !End->Ended()) throw EZipTruncated("Entry data is cut off: " + Quoted(FName));
    if ((FDone & MAX_UINT32) != (FSize & MAX_UINT32))
        throw EZipFormatError("Entry data of " + std::to_string(FDone) + " bytes does not agree with its stored size " +
                              std::to_string(FSize & MAX_UINT32) + " modulo 4 GiB: " + Quoted(FName));
    if (FCrc != FExpectedCrc) throw EZipChecksumError("CRC-32 mismatch in " + Quoted(FName));
    FAtEnd = true;
}

uint64_t TEntryStream::CopyTo(TStream& Out, const TProgressCallback& Progress, bool ZipError) {
    if (!FSizeWrapped) {
        // Data that ends early is cut short, and says which entry and how
        // far it got; a failed read of the device passes through.
        const uint64_t Left = FSize - FDone;
        if (CopyUpTo(*this, Out, Left, Progress) < Left) {
            if (ZipError) throw EZipTruncated(SZipErrorRead);
            throw EZipTruncated(std::string(platform::SReadError) + ": the data of " + Quoted(FName) + " ends after " +
                                std::to_string(FDone) + " of its " + std::to_string(FSize) + " bytes");
        }
        if (!FSizeWrapped) return FSize;  // else the data went on: its end tells the size
    }
    TBytes Chunk(CopyChunk);
    for (;;) {
        const int64_t Got = Read(Chunk.data(), static_cast<int64_t>(Chunk.size()));
        if (Got <= 0) break;
        Out.WriteBuffer(Chunk.data(), Got);
        if (Progress && !Progress(FDone)) throw EZipAborted();
    }
    return FDone;
}

int64_t TEntryStream::Read(void* Buffer, int64_t Count) {
    if (FSizeWrapped) {
        if (Count <= 0 || FAtEnd) return 0;
    } else if (Count <= 0 || FDone == FSize) {
        return 0;
    }
    const int64_t Want =
        FSizeWrapped ? Count : static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(Count), FSize - FDone));
    auto* Out = static_cast<uint8_t*>(Buffer);
    int64_t Got = 0;
    if (FPending >= 0) {
        Out[Got++] = static_cast<uint8_t>(FPending);
        FPending = -1;
    }
    while (Got < Want) {
        const int64_t N = FDecompressor->Read(Out + Got, Want - Got);
        if (N <= 0) break;
        Got += N;
    }
    // Data that ends early gives a short read, as any stream does at its
    // end; copies of an exact count report it.
    if (Got > 0) FCrc = Crc32(FCrc, Out, static_cast<size_t>(Got));
    FDone += static_cast<uint64_t>(Got);
    if (FSizeWrapped && FDone > FMaxSize)
        throw EZipFormatError("Entry data is longer than its " + std::to_string(FRaw->GetSize()) +
                              " compressed bytes can hold (" + MethodDescription(FMethod) + "): " + Quoted(FName));
    if (FSizeWrapped) {
        if (Got < Want) CheckWrappedEnd();
    } else if (Got == Want && FDone == FSize) {
        CheckEnd();
    }
    return Got;
}

int64_t TEntryStream::Write(const void*, int64_t) { throw platform::EWriteError(platform::SWriteError); }

int64_t TEntryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    if (Offset == 0 && Origin == TSeekOrigin::soCurrent) return static_cast<int64_t>(FDone);
    throw platform::EStreamError("Invalid stream operation");
}

// --- finding entries ---

namespace {

// Positions remembered as holding no local header, so that entries that
// share a stored position do not read it again.
constexpr size_t MaxRememberedMisses = size_t(1) << 20;

}  // namespace

int64_t TZipFile::LocateLocalHeader(int Index, uint8_t* Fixed) {
    TZipHeader& H = FFiles.at(static_cast<size_t>(Index));
    const int64_t Size = FStream->GetSize();
    const size_t NameLen = H.FileName.size();
    TBytes Probe(LOCAL_HEADER_LEN + NameLen);
    std::optional<std::string> OtherName;  // a header at the stored position with another name

    // Tries one candidate position: true when this entry's header is there.
    // Two local headers at positions equal modulo 2^32 are common in
    // archives of tens of thousands of entries, so the signature alone does
    // not do: the name must be this entry's too.
    auto Holds = [&](uint64_t Candidate) {
        if (Candidate > static_cast<uint64_t>(INT64_MAX - FStartFileData)) return false;
        const int64_t Pos = FStartFileData + static_cast<int64_t>(Candidate);
        // Probed only if a byte of the stream follows the signature.
        if (Pos >= Size - 4 || FNoHeaderAt.count(Pos)) return false;
        if (FProbesLeft <= 0) return false;
        --FProbesLeft;
        const int64_t Got = FStream->ReadAt(Probe.data(), static_cast<int64_t>(Probe.size()), Pos);
        if (Got < 4 || TReadBuf(Probe.data(), 4).U32() != SIGNATURE_LOCALHEADER) {
            if (FNoHeaderAt.size() < MaxRememberedMisses) FNoHeaderAt.insert(Pos);
            return false;
        }
        // A header cut off by the end of the stream: no later candidate exists.
        if (Got < LOCAL_HEADER_LEN) throw EZipTruncated(SZipErrorRead);
        TZipHeader Fields;
        DecodeLocalFixed(Probe.data() + 4, Fields);
        const uint16_t LocalNameLen = Fields.FileNameLength;
        if (LocalNameLen == NameLen && Got < static_cast<int64_t>(Probe.size())) throw EZipTruncated(SZipErrorRead);
        const bool Same = LocalNameLen == NameLen &&
                          std::equal(H.FileName.begin(), H.FileName.end(), Probe.begin() + LOCAL_HEADER_LEN);
        if (!Same && Candidate == H.LocalHeaderOffset && !OtherName) {
            TBytes Local(LocalNameLen);
            const int64_t N = FStream->ReadAt(Local.data(), LocalNameLen, Pos + LOCAL_HEADER_LEN);
            Local.resize(static_cast<size_t>(std::max<int64_t>(N, 0)));
            OtherName = DecodeEntryText(H, Local);
        }
        return Same;
    };
    auto Found = [&](uint64_t Candidate) {
        H.LocalHeaderOffset = Candidate;
        std::copy(Probe.begin(), Probe.begin() + LOCAL_HEADER_LEN, Fixed);
        return FStartFileData + static_cast<int64_t>(Candidate);
    };

    // Entries mostly follow one another in directory order: the candidate
    // just at or after the end of the entry located last comes first.
    const uint64_t Stored = H.LocalHeaderOffset;
    if (FProbeHint > FStartFileData) {
        const uint64_t Hint = static_cast<uint64_t>(FProbeHint - FStartFileData);
        if (Hint > Stored) {
            const uint64_t Steps = (Hint - Stored + WRAP - 1) / WRAP;
            if (Steps < (UINT64_MAX - Stored) / WRAP) {
                const uint64_t Near = Stored + Steps * WRAP;
                if (Holds(Near)) return Found(Near);
            }
        }
    }
    // Then the stored offset, + 2^32, + 2 x 2^32 ... while inside the stream.
    for (uint64_t Candidate = Stored;; Candidate += WRAP) {
        if (Candidate > static_cast<uint64_t>(Size)) break;
        if (Holds(Candidate)) return Found(Candidate);
        if (Candidate > UINT64_MAX - WRAP) break;
    }
    if (OtherName)
        throw EZipFormatError("Local header names " + Quoted(*OtherName) + " where the directory names " +
                              Quoted(DecodeEntryText(H, H.FileName)));
    if (FProbesLeft <= 0)
        throw EZipFormatError(std::string(SZipInvalidLocalHeader) + " (search limit reached): " +
                              Quoted(DecodeEntryText(H, H.FileName)));
    throw EZipFormatError(SZipInvalidLocalHeader);
}

TEntryLocation TZipFile::Locate(int Index) {
    if (FMode != zmRead && FMode != zmReadWrite) throw EZipException(SZipNoRead);
    if (Index < 0 || static_cast<size_t>(Index) >= FFiles.size()) throw EZipException(SZipFileNotFound);
    if (FMode == zmReadWrite) FStream->Flush();  // positional reads see only what is on the device

    uint8_t Fixed[LOCAL_HEADER_LEN];
    const int64_t HeaderAt = LocateLocalHeader(Index, Fixed);
    const TZipHeader& Central = FFiles[static_cast<size_t>(Index)];
    TZipHeader L;
    DecodeLocalFixed(Fixed + 4, L);
    L.FileName = Central.FileName;  // the probe compared them
    L.ExtraField.resize(L.ExtraFieldLength);
    const int64_t ExtraAt = HeaderAt + LOCAL_HEADER_LEN + L.FileNameLength;
    if (FStream->ReadAt(L.ExtraField.data(), L.ExtraFieldLength, ExtraAt) != L.ExtraFieldLength)
        throw EZipTruncated(SZipErrorRead);
    ApplyZip64Sizes(L);
    TEntryLocation W = EntryLocation(std::move(L), HeaderAt, DecodeEntryText(Central, Central.FileName), &Central);
    W.Index = Index;
    if (!Central.NeedsZip64Sizes()) UnwrapSizes(*FStream, W, FEndFileData);

    // The data must lie inside the stream: positions are true ones now.
    const int64_t Size = FStream->GetSize();
    if (W.CompressedSize > static_cast<uint64_t>(std::max<int64_t>(0, Size - W.DataAt)))
        throw EZipTruncated("Entry data runs past the end of the archive: " + Quoted(W.Name) + " (" +
                              std::to_string(W.CompressedSize) + " bytes at " + std::to_string(W.DataAt) + ")");
    const int64_t End = W.DataAt + static_cast<int64_t>(W.CompressedSize);

    // No two entries share bytes. A located entry is looked up again
    // harmlessly: same start, same index.
    auto Clash = [&](const std::pair<const int64_t, std::pair<int64_t, int>>& Other) {
        if (Other.second.second == Index) return;
        const TZipHeader& O = FFiles[static_cast<size_t>(Other.second.second)];
        throw EZipFormatError("Entries overlap: " + Quoted(W.Name) + " (entry " + std::to_string(Index + 1) +
                              ") and " + Quoted(DecodeEntryText(O, O.FileName)) + " (entry " +
                              std::to_string(Other.second.second + 1) + ")");
    };
    auto Next = FLocated.lower_bound(HeaderAt);
    if (Next != FLocated.end() && Next->first < End) Clash(*Next);
    if (Next != FLocated.begin()) {
        const auto Before = std::prev(Next);
        if (Before->second.first > HeaderAt) Clash(*Before);
    }
    FLocated[HeaderAt] = {End, Index};
    FProbeHint = End;
    return W;
}

std::unique_ptr<TEntryStream> TZipFile::OpenEntry(const TEntryLocation& Where, TStream& Source) const {
    return std::make_unique<TEntryStream>(Source, Where, *this);
}

std::unique_ptr<TEntryStream> TZipFile::OpenEntry(int Index) { return OpenEntry(Locate(Index), *FStream); }

void TZipFile::Read(int Index, std::unique_ptr<TStream>& Stream, TZipHeader& LocalHeader) {
    LocalHeader = TZipHeader{};
    const TEntryLocation Where = Locate(Index);
    Stream = OpenEntry(Where, *FStream);
    LocalHeader = Where.LocalHeader;
}

void TZipFile::Read(const std::string& FileName, std::unique_ptr<TStream>& Stream, TZipHeader& LocalHeader) {
    LocalHeader = TZipHeader{};
    Read(IndexOf(FileName), Stream, LocalHeader);
}

void TZipFile::ReadVerified(int Index, TStream& Out, const TProgressCallback& Progress) {
    OpenEntry(Index)->CopyTo(Out, Progress, false);
}

void TZipFile::ReadRaw(int Index, TStream& Out, const TProgressCallback& Progress) {
    const TEntryLocation Where = Locate(Index);
    platform::TStreamRange Raw(*FStream, Where.DataAt, static_cast<int64_t>(Where.CompressedSize));
    CopyEntryBytes(Raw, Out, Where.CompressedSize, Progress, false);
}

bool TZipFile::FindLocalHeader(int Index) {
    if (FMode != zmRead && FMode != zmReadWrite) throw EZipException(SZipNoRead);
    if (Index < 0 || static_cast<size_t>(Index) >= FFiles.size()) throw EZipException(SZipFileNotFound);
    try {
        uint8_t Fixed[LOCAL_HEADER_LEN];
        LocateLocalHeader(Index, Fixed);
        return true;
    } catch (const EZipDamage&) {
        return false;
    }
}

// The buffer grows with the bytes that actually come, so a false size
// cannot claim memory in advance.
void TZipFile::Read(int Index, TBytes& Bytes) {
    Bytes.clear();
    const auto Entry = OpenEntry(Index);
    platform::TMemoryStream Sink;
    const auto Size = static_cast<uint64_t>(Entry->GetSize());
    Sink.Bytes().reserve(static_cast<size_t>(std::min<uint64_t>(Size, 1 << 20)));
    Entry->CopyTo(Sink, nullptr, true);
    Bytes = std::move(Sink.Bytes());
}

void TZipFile::Read(const std::string& FileName, TBytes& Bytes) {
    Bytes.clear();
    Read(IndexOf(FileName), Bytes);
}

}  // namespace brannic::zip
