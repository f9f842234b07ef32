// Writing the central directory and the end records when an archive open for
// writing is closed. Sizes and positions at or beyond 0xFFFFFFFF go into
// ZIP64 form: an id-1 extra block per entry, and a ZIP64 end record with
// its locator.
#include <algorithm>

#include "archive/zip_file.h"

namespace brannic::zip {

namespace {

// H's extra field holds no id-1 block: L's goes after it.
void AppendCentralHeader(TBytes& Out, const TZipHeader& H, const TZip64Layout& L) {
    const size_t At = Out.size();
    Out.resize(At + CENTRAL_HEADER_LEN + H.FileName.size() + H.ExtraField.size() + L.Block.size() +
               H.FileComment.size());
    TWriteBuf W(Out, At);
    EncodeCentralHeader(W, H, L);
    W.Bytes(H.FileName).Bytes(H.ExtraField).Bytes(L.Block).Bytes(H.FileComment);
}

}  // namespace

// The central headers as they are written: each entry's id-1 block made
// anew from its true values, refused before a byte is written when the
// format cannot hold the entry.
std::vector<std::pair<TZipHeader, TZip64Layout>> TZipFile::DirectoryHeaders() const {
    std::vector<std::pair<TZipHeader, TZip64Layout>> Headers;
    Headers.reserve(FFiles.size());
    for (const TZipHeader& Original : FFiles) {
        TZipHeader H = Original;
        // The id-1 block is made anew from the true values: one carried in
        // from a read archive may hold stale ones, and readers take its
        // offset whatever the 32-bit field says.
        TZip64Layout L = Zip64Layout(H, true);
        H.ExtraField = StripZip64Extra(H.ExtraField);
        if (!L.Block.empty()) {
            if (H.ExtraField.size() + L.Block.size() > MAX_UINT16)
                throw EZipException(EntryMessage(SZipNoZip64Room, DecodeEntryText(H, H.FileName)));
            H.RequiredVersion = std::max(H.RequiredVersion, ZIP64_VERSION);
            H.MadeByVersion = WithVersionAtLeast(H.MadeByVersion, ZIP64_VERSION);
        }
        // Add refuses such entries; this guards the 16-bit length fields.
        const char* TooLong = H.FileName.size() > MAX_UINT16                     ? SZipNameTooLong
                              : H.ExtraField.size() + L.Block.size() > MAX_UINT16 ? SZipExtraTooLong
                              : H.FileComment.size() > MAX_UINT16 ? SZipCommentTooLong
                                                                  : nullptr;
        if (TooLong) throw EZipException(EntryMessage(TooLong, DecodeEntryText(H, H.FileName)));
        Headers.emplace_back(std::move(H), std::move(L));
    }
    return Headers;
}

// ZIP64 records whenever a value does not fit its classic field: a
// directory at or beyond 0xFFFFFFFF, more than 65535 entries, or a
// directory of 4 GiB or more. The classic fields then hold the saturated
// value, as the format asks. RecordOffset: where the ZIP64 end record goes.
TBytes EncodeEndRecords(uint64_t Count, uint64_t DirSize, uint64_t DirOffset, uint64_t RecordOffset,
                        const TBytes& Comment) {
    const bool Zip64File = DirOffset >= MAX_UINT32 || Count > MAX_UINT16 || DirSize >= MAX_UINT32;
    TBytes Out((Zip64File ? ZIP64_END_RECORD_LEN + ZIP64_LOCATOR_LEN : 0) + END_RECORD_LEN + Comment.size());
    TWriteBuf W(Out);
    if (Zip64File) {
        constexpr uint32_t ThisDisk = 0, DirectoryDisk = 0;
        W.U32(SIGNATURE_ZIP64ENDOFHEADER)
            .U64(ZIP64_END_RECORD_SIZE_FIELD)
            .U16(ZIP64_VERSION)  // made by
            .U16(ZIP64_VERSION)  // needed to extract
            .U32(ThisDisk)
            .U32(DirectoryDisk)
            .U64(Count)  // entries on this disk
            .U64(Count)  // entries in all
            .U64(DirSize)
            .U64(DirOffset)
            .U32(SIGNATURE_ZIP64ENDLOCATOR)
            .U32(DirectoryDisk)  // disk of the ZIP64 end record
            .U64(RecordOffset)
            .U32(ZIP64_LOCATOR_TOTAL_DISKS);
    }
    const uint16_t Count16 = static_cast<uint16_t>(std::min<uint64_t>(Count, MAX_UINT16));
    W.U32(SIGNATURE_ZIPENDOFHEADER)
        .U16(0)
        .U16(0)
        .U16(Count16)
        .U16(Count16)
        .U32(static_cast<uint32_t>(std::min<uint64_t>(DirSize, MAX_UINT32)))
        .U32(static_cast<uint32_t>(std::min<uint64_t>(DirOffset, MAX_UINT32)))
        .U16(static_cast<uint16_t>(Comment.size()))
        .Bytes(Comment);
    return Out;
}

void TZipFile::EncodeDirectory(uint64_t DirOffset, TBytes& Headers, TBytes& EndRecords,
                               const std::function<void(TZipHeader&)>& Adjust) const {
    Headers.clear();
    for (auto& [H, L] : DirectoryHeaders()) {
        if (Adjust) Adjust(H);
        AppendCentralHeader(Headers, H, L);
    }
    TBytes Comment = FComment;
    if (Comment.size() > MAX_UINT16) Comment.resize(MAX_UINT16);
    EndRecords = EncodeEndRecords(FFiles.size(), Headers.size(), DirOffset, DirOffset + Headers.size(), Comment);
}

void TZipFile::WriteCentralDirectory() {
    const uint64_t DirOffset = static_cast<uint64_t>(FEndFileData - FStartFileData);

    // Build every header first, so that an entry the format cannot hold is
    // refused before a byte of the directory is written.
    const std::vector<std::pair<TZipHeader, TZip64Layout>> Headers = DirectoryHeaders();

    FStream->Seek(FEndFileData, platform::TSeekOrigin::soBeginning);
    TBytes Chunk;
    uint64_t DirSize = 0;
    for (const auto& [H, L] : Headers) {
        AppendCentralHeader(Chunk, H, L);
        if (Chunk.size() >= (1u << 20)) {
            VerifyWrite(*FStream, Chunk, static_cast<int64_t>(Chunk.size()));
            DirSize += Chunk.size();
            Chunk.clear();
        }
    }
    VerifyWrite(*FStream, Chunk, static_cast<int64_t>(Chunk.size()));
    DirSize += Chunk.size();

    if (FComment.size() > MAX_UINT16) FComment.resize(MAX_UINT16);
    const uint64_t RecordOffset = static_cast<uint64_t>(FStream->Position() - FStartFileData);
    const TBytes End = EncodeEndRecords(FFiles.size(), DirSize, DirOffset, RecordOffset, FComment);
    VerifyWrite(*FStream, End, static_cast<int64_t>(End.size()));
}

}  // namespace brannic::zip
