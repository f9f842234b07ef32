// Writing the central directory and the end records when an archive open for
// writing is closed. Positions at or beyond 0xFFFFFFFF go into ZIP64 form:
// an id-1 extra block per entry, and a ZIP64 end record with its locator.
#include <algorithm>

#include "archive/zip_file.h"

namespace brannic::zip {

namespace {

void AppendZip64Block(TBytes& Extra, const TZipHeader& H, const TZip64Extra& Known, uint64_t Offset) {
    // Saturated 32-bit sizes are followed by their 64-bit values; a value
    // the old block did not give stays saturated.
    uint8_t Block[4 + 24];
    TWriteBuf W(Block);
    W.U16(ZIP64_EXTRA_ID).U16(0);
    if (H.UncompressedSize == MAX_UINT32) W.U64(Known.UncompressedSize.value_or(MAX_UINT32));
    if (H.CompressedSize == MAX_UINT32) W.U64(Known.CompressedSize.value_or(MAX_UINT32));
    W.U64(Offset);
    const size_t Len = W.Pos();
    TWriteBuf(Block + 2).U16(static_cast<uint16_t>(Len - 4));
    Extra.insert(Extra.end(), Block, Block + Len);
}

}  // namespace

bool OverwriteZip64Offsets(TZipHeader& H, uint64_t Offset) {
    bool Placed = false;
    size_t J = 0;
    const size_t Skip = (H.UncompressedSize == MAX_UINT32 ? 8 : 0) + (H.CompressedSize == MAX_UINT32 ? 8 : 0);
    while (J + 4 <= H.ExtraField.size()) {
        TReadBuf Head(H.ExtraField.data() + J, 4);
        const uint16_t Id = Head.U16();
        const uint16_t Size = Head.U16();
        if (Id == ZIP64_EXTRA_ID) {
            const size_t Slot = J + 4 + Skip;
            if (Skip + 8 <= Size && Slot + 8 <= H.ExtraField.size()) {
                TWriteBuf(H.ExtraField.data() + Slot).U64(Offset);
                Placed = true;
            }
        }
        J += 4 + Size;
    }
    return Placed;
}

bool PutZip64Offset(TZipHeader& H, uint64_t Offset) {
    if (OverwriteZip64Offsets(H, Offset)) return true;

    // No id-1 block has room: replace them all by one complete block.
    // Readers take the first id-1 block, so a short one left in front of an
    // appended block would hide the offset.
    const TZip64Extra Known = ParseZip64Extra(H.ExtraField, H.UncompressedSize, H.CompressedSize);
    TBytes Rebuilt;
    size_t J = 0;
    while (J + 4 <= H.ExtraField.size()) {
        TReadBuf Head(H.ExtraField.data() + J, 4);
        const uint16_t Id = Head.U16();
        const uint16_t Size = Head.U16();
        const size_t End = std::min(J + 4 + Size, H.ExtraField.size());
        if (Id != ZIP64_EXTRA_ID) Rebuilt.insert(Rebuilt.end(), H.ExtraField.begin() + J, H.ExtraField.begin() + End);
        J += 4 + Size;
    }
    if (J < H.ExtraField.size()) Rebuilt.insert(Rebuilt.end(), H.ExtraField.begin() + J, H.ExtraField.end());
    AppendZip64Block(Rebuilt, H, Known, Offset);
    if (Rebuilt.size() > MAX_UINT16) return false;
    H.ExtraField = std::move(Rebuilt);
    H.ExtraFieldLength = static_cast<uint16_t>(H.ExtraField.size());
    return true;
}

namespace {

void AppendCentralHeader(TBytes& Out, const TZipHeader& H, uint32_t Offset32) {
    uint8_t Fixed[CENTRAL_HEADER_LEN];
    TWriteBuf(Fixed)
        .U32(SIGNATURE_CENTRALHEADER)
        .U16(H.MadeByVersion)
        .U16(H.RequiredVersion)
        .U16(H.Flag)
        .U16(H.CompressionMethod)
        .U32(H.ModifiedDateTime)
        .U32(H.CRC32)
        .U32(H.CompressedSize)
        .U32(H.UncompressedSize)
        .U16(static_cast<uint16_t>(H.FileName.size()))
        .U16(static_cast<uint16_t>(H.ExtraField.size()))
        .U16(static_cast<uint16_t>(H.FileComment.size()))
        .U16(H.DiskNumberStart)
        .U16(H.InternalAttributes)
        .U32(H.ExternalAttributes)
        .U32(Offset32);
    Out.insert(Out.end(), Fixed, Fixed + sizeof Fixed);
    Out.insert(Out.end(), H.FileName.begin(), H.FileName.end());
    Out.insert(Out.end(), H.ExtraField.begin(), H.ExtraField.end());
    Out.insert(Out.end(), H.FileComment.begin(), H.FileComment.end());
}

}  // namespace

void TZipFile::WriteCentralDirectory() {
    const uint64_t DirOffset = static_cast<uint64_t>(FEndFileData - FStartFileData);

    // Build every header first, so that an entry the format cannot hold is
    // refused before a byte of the directory is written.
    std::vector<std::pair<TZipHeader, uint32_t>> Headers;
    Headers.reserve(FFiles.size());
    for (const TZipHeader& Original : FFiles) {
        TZipHeader H = Original;
        uint32_t Offset32 = static_cast<uint32_t>(H.LocalHeaderOffset);
        if (H.LocalHeaderOffset < MAX_UINT32) {
            // An id-1 block is read for its offset whatever the 32-bit field
            // holds, so one carried in must not keep a stale value.
            OverwriteZip64Offsets(H, H.LocalHeaderOffset);
        } else {
            Offset32 = MAX_UINT32;
            if (!PutZip64Offset(H, H.LocalHeaderOffset))
                throw EZipException(EntryMessage(SZipNoZip64Room, DecodeEntryText(H, H.FileName)));
        }
        // Add refuses such entries; this guards the 16-bit length fields.
        const char* TooLong = H.FileName.size() > MAX_UINT16      ? SZipNameTooLong
                              : H.ExtraField.size() > MAX_UINT16  ? SZipExtraTooLong
                              : H.FileComment.size() > MAX_UINT16 ? SZipCommentTooLong
                                                                  : nullptr;
        if (TooLong) throw EZipException(EntryMessage(TooLong, DecodeEntryText(H, H.FileName)));
        Headers.emplace_back(std::move(H), Offset32);
    }

    FStream->Seek(FEndFileData, platform::TSeekOrigin::soBeginning);
    TBytes Chunk;
    uint64_t DirSize = 0;
    for (const auto& [H, Offset32] : Headers) {
        AppendCentralHeader(Chunk, H, Offset32);
        if (Chunk.size() >= (1u << 20)) {
            VerifyWrite(*FStream, Chunk, static_cast<int64_t>(Chunk.size()));
            DirSize += Chunk.size();
            Chunk.clear();
        }
    }
    VerifyWrite(*FStream, Chunk, static_cast<int64_t>(Chunk.size()));
    DirSize += Chunk.size();

    if (FComment.size() > MAX_UINT16) FComment.resize(MAX_UINT16);
    const uint64_t Count = FFiles.size();

    // ZIP64 records whenever a value does not fit its classic field: a
    // directory at or beyond 0xFFFFFFFF, more than 65535 entries, or a
    // directory of 4 GiB or more. The classic fields then hold the saturated
    // value, as the format asks.
    const bool Zip64File = DirOffset >= MAX_UINT32 || Count > MAX_UINT16 || DirSize >= MAX_UINT32;
    if (Zip64File) {
        const uint64_t RecordOffset = static_cast<uint64_t>(FStream->Position() - FStartFileData);
        uint8_t Tail[ZIP64_END_RECORD_LEN + ZIP64_LOCATOR_LEN];
        TWriteBuf(Tail)
            .U32(SIGNATURE_ZIP64ENDOFHEADER)
            .U64(44)
            .U16(45)
            .U16(45)
            .U32(0)
            .U32(0)
            .U64(Count)
            .U64(Count)
            .U64(DirSize)
            .U64(DirOffset)
            .U32(SIGNATURE_ZIP64ENDLOCATOR)
            .U32(0)
            .U64(RecordOffset)
            .U32(1);
        VerifyWrite(*FStream, Tail, sizeof Tail);
    }

    const uint16_t Count16 = static_cast<uint16_t>(std::min<uint64_t>(Count, MAX_UINT16));
    uint8_t End[END_RECORD_LEN];
    TWriteBuf(End)
        .U32(SIGNATURE_ZIPENDOFHEADER)
        .U16(0)
        .U16(0)
        .U16(Count16)
        .U16(Count16)
        .U32(static_cast<uint32_t>(std::min<uint64_t>(DirSize, MAX_UINT32)))
        .U32(static_cast<uint32_t>(std::min<uint64_t>(DirOffset, MAX_UINT32)))
        .U16(static_cast<uint16_t>(FComment.size()));
    VerifyWrite(*FStream, End, sizeof End);
    VerifyWrite(*FStream, FComment, static_cast<int64_t>(FComment.size()));
}

}  // namespace brannic::zip
