// Repairing an archive in place and undoing it: the undo record, the
// search for a fix (whole or stopped midway), the order of the writes.
#include "archive/in_place.h"

#include <algorithm>
#include <cstring>

#include "archive/crc32.h"

namespace brannic::zip {

using platform::TSeekOrigin;

namespace {

// The record's fixed fields after the magic, in order.
constexpr uint16_t UNDO_VERSION = 1;
// A patch's fixed part: position and length.
constexpr int PATCH_HEADER_LEN = 8 + 2;
// The end record's signature as readers look for it.
constexpr uint8_t END_SIGNATURE_BYTES[4] = {0x50, 0x4B, 0x05, 0x06};
// How far from a file's end the search for a stopped fix reaches.
constexpr int64_t MAX_TAIL_SEARCH = MAX_IN_PLACE_DIRECTORY_LEN + MAX_UNDO_RECORD_LEN + MAX_END_RECORD_LEN;
// The "made by" host of Windows NTFS (KeepUnzipFromRecoding).
constexpr uint8_t HOST_WINDOWS_NTFS = 10;
// Candidates of the search that are checked in full: names in a directory
// may hold the magic; a file full of it costs no more than this.
constexpr int MAX_CANDIDATES = 64;

TBytes ReadBytes(TStream& File, int64_t At, int64_t Count) {
    TBytes B(static_cast<size_t>(Count));
    if (Count > 0 && File.ReadAt(B.data(), Count, At) != Count) throw EZipTruncated(SZipErrorRead);
    return B;
}

void WriteAt(TStream& File, int64_t At, const void* Data, int64_t Count) {
    File.Seek(At, TSeekOrigin::soBeginning);
    VerifyWrite(File, Data, Count);
}

// CRC-32 of the original's last bytes (the end record and what a reader
// looks at with it), with the patches' original bytes in their places.
uint32_t OriginalTailCrc(TStream& File, int64_t OriginalSize, const std::vector<TInPlacePatch>& Patches) {
    const int64_t N = std::min<int64_t>(OriginalSize, MAX_END_RECORD_LEN);
    const int64_t From = OriginalSize - N;
    TBytes Tail = ReadBytes(File, From, N);
    for (const TInPlacePatch& P : Patches)
        for (size_t I = 0; I < P.Original.size(); ++I)
            if (P.At + static_cast<int64_t>(I) >= From && P.At + static_cast<int64_t>(I) < OriginalSize)
                Tail[static_cast<size_t>(P.At + static_cast<int64_t>(I) - From)] = P.Original[I];
    return Crc32(0, Tail.data(), Tail.size());
}

// The record whose footer ends at End, when a whole one does.
std::optional<TUndoRecord> RecordEndingAt(TStream& File, int64_t End) {
    if (End < UNDO_HEADER_LEN + UNDO_FOOTER_LEN) return std::nullopt;
    uint8_t Footer[UNDO_FOOTER_LEN];
    if (File.ReadAt(Footer, sizeof Footer, End - UNDO_FOOTER_LEN) != UNDO_FOOTER_LEN) return std::nullopt;
    if (std::memcmp(Footer + 8, UNDO_FOOTER_MAGIC, 4) != 0) return std::nullopt;
    const int64_t Len = TReadBuf(Footer + 4, 4).U32();
    if (Len < UNDO_HEADER_LEN + UNDO_FOOTER_LEN || Len > MAX_UNDO_RECORD_LEN || Len > End) return std::nullopt;
    return DecodeUndoRecord(ReadBytes(File, End - Len, Len), static_cast<uint64_t>(End - Len));
}

}  // namespace

bool EndRecordEndsAt(TStream& File, int64_t End) {
    const int64_t N = std::min<int64_t>(End, MAX_END_RECORD_LEN);
    if (N < END_RECORD_LEN) return false;
    const TBytes Tail = ReadBytes(File, End - N, N);
    for (int64_t I = N - END_RECORD_LEN; I >= 0; --I) {
        const uint8_t* P = Tail.data() + I;
        if (std::memcmp(P, END_SIGNATURE_BYTES, 4) != 0) continue;
        const int64_t CommentLength = P[END_RECORD_LEN - 2] | (P[END_RECORD_LEN - 1] << 8);
        if (I + END_RECORD_LEN + CommentLength == N) return true;
    }
    return false;
}

TBytes EncodeUndoRecord(const TUndoRecord& R) {
    size_t Len = UNDO_HEADER_LEN + UNDO_FOOTER_LEN;
    for (const TInPlacePatch& P : R.Patches) Len += PATCH_HEADER_LEN + 2 * P.Original.size();
    TBytes B(Len);
    std::memcpy(B.data(), UNDO_RECORD_MAGIC, 8);
    TWriteBuf W(B, 8);
    W.U16(UNDO_VERSION)
        .U16(0)
        .U32(static_cast<uint32_t>(Len))
        .U64(R.OriginalSize)
        .U64(R.FixedSize)
        .U32(R.OriginalTailCrc)
        .U32(static_cast<uint32_t>(R.Patches.size()));
    for (const TInPlacePatch& P : R.Patches) {
        W.U64(static_cast<uint64_t>(P.At)).U16(static_cast<uint16_t>(P.Original.size())).Bytes(P.Original).Bytes(P.Changed);
    }
    W.U32(Crc32(0, B.data(), Len - UNDO_FOOTER_LEN)).U32(static_cast<uint32_t>(Len));
    std::memcpy(B.data() + Len - 4, UNDO_FOOTER_MAGIC, 4);
    return B;
}

std::optional<TUndoRecord> DecodeUndoRecord(const TBytes& B, uint64_t At) {
    const size_t Len = B.size();
    if (Len < size_t(UNDO_HEADER_LEN + UNDO_FOOTER_LEN) || Len > size_t(MAX_UNDO_RECORD_LEN)) return std::nullopt;
    if (std::memcmp(B.data(), UNDO_RECORD_MAGIC, 8) != 0 || std::memcmp(B.data() + Len - 4, UNDO_FOOTER_MAGIC, 4) != 0)
        return std::nullopt;
    TReadBuf Footer(B.data() + Len - UNDO_FOOTER_LEN, 8);
    if (Footer.U32() != Crc32(0, B.data(), Len - UNDO_FOOTER_LEN) || Footer.U32() != Len) return std::nullopt;
    TReadBuf R(B.data() + 8, Len - 8 - UNDO_FOOTER_LEN);
    TUndoRecord U;
    if (R.U16() != UNDO_VERSION || R.U16() != 0 || R.U32() != Len) return std::nullopt;
    U.OriginalSize = R.U64();
    U.FixedSize = R.U64();
    U.OriginalTailCrc = R.U32();
    const uint32_t Count = R.U32();
    if (U.OriginalSize != At || U.OriginalSize > uint64_t(INT64_MAX) - Len || U.FixedSize < U.OriginalSize + Len)
        return std::nullopt;
    // Each patch takes at least its fixed part: the count is bounded by the bytes.
    if (Count > (Len - UNDO_HEADER_LEN) / PATCH_HEADER_LEN) return std::nullopt;
    for (uint32_t I = 0; I < Count; ++I) {
        if (!R.Has(PATCH_HEADER_LEN)) return std::nullopt;
        TInPlacePatch P;
        const uint64_t PatchAt = R.U64();
        const size_t PatchLen = R.U16();
        if (PatchLen == 0 || PatchLen > MAX_PATCH_LEN || PatchAt > U.OriginalSize ||
            PatchLen > U.OriginalSize - PatchAt || !R.Has(2 * PatchLen))
            return std::nullopt;
        P.At = static_cast<int64_t>(PatchAt);
        P.Original.assign(B.data() + 8 + R.Pos(), B.data() + 8 + R.Pos() + PatchLen);
        R.Skip(PatchLen);
        P.Changed.assign(B.data() + 8 + R.Pos(), B.data() + 8 + R.Pos() + PatchLen);
        R.Skip(PatchLen);
        U.Patches.push_back(std::move(P));
    }
    if (R.Has(1)) return std::nullopt;  // bytes no field accounts for
    return U;
}

namespace {

// A fix found through the end records: the end record whose comment ends
// the file (or the one held back while the fix runs), its directory, and
// the undo record that ends where the directory begins.
TInPlaceFinding ByEndRecords(TStream& File, int64_t Size) {
    const int64_t N = std::min<int64_t>(Size, MAX_END_RECORD_LEN);
    if (N < END_RECORD_LEN) return {};
    const TBytes Tail = ReadBytes(File, Size - N, N);
    for (int64_t I = N - END_RECORD_LEN; I >= 0; --I) {
        const uint8_t* P = Tail.data() + I;
        TReadBuf R(P, END_RECORD_LEN);
        const uint32_t Signature = R.U32();
        if (Signature != SIGNATURE_ZIPENDOFHEADER && Signature != SIGNATURE_PENDING_END) continue;
        R.Skip(2 + 2 + 2 + 2 + 4);
        uint64_t DirOffset = R.U32();
        const int64_t CommentLength = R.U16();
        if (I + END_RECORD_LEN + CommentLength != N) continue;
        const int64_t E = Size - N + I;
        if (DirOffset == MAX_UINT32) {
            if (E < ZIP64_LOCATOR_LEN + ZIP64_END_RECORD_LEN) continue;
            uint8_t Loc[ZIP64_LOCATOR_LEN];
            if (File.ReadAt(Loc, sizeof Loc, E - ZIP64_LOCATOR_LEN) != sizeof Loc) continue;
            TReadBuf L(Loc, sizeof Loc);
            if (L.U32() != SIGNATURE_ZIP64ENDLOCATOR) continue;
            L.U32();
            const uint64_t RecordAt = L.U64();
            if (RecordAt > static_cast<uint64_t>(E - ZIP64_LOCATOR_LEN - ZIP64_END_RECORD_LEN)) continue;
            uint8_t Rec[ZIP64_END_RECORD_LEN];
            if (File.ReadAt(Rec, sizeof Rec, static_cast<int64_t>(RecordAt)) != sizeof Rec) continue;
            TReadBuf Z(Rec, sizeof Rec);
            if (Z.U32() != SIGNATURE_ZIP64ENDOFHEADER) continue;
            Z.Skip(8 + 2 + 2 + 4 + 4 + 8 + 8 + 8);
            DirOffset = Z.U64();
        }
        if (DirOffset > static_cast<uint64_t>(E)) continue;
        const auto Record = RecordEndingAt(File, static_cast<int64_t>(DirOffset));
        if (!Record || Record->FixedSize != static_cast<uint64_t>(Size)) continue;
        TInPlaceFinding F;
        F.State = Signature == SIGNATURE_ZIPENDOFHEADER ? TInPlaceState::Fixed : TInPlaceState::Interrupted;
        F.Record = *Record;
        F.WholeRecord = true;
        return F;
    }
    return {};
}

// The stop came while the undo record was written: Have of its bytes stand
// at At, after an original whose end record ends there.
bool RecordCutShortAt(TStream& File, int64_t At, int64_t Have) {
    const int64_t Magic = std::min<int64_t>(Have, 8);
    const TBytes Head = ReadBytes(File, At, std::min<int64_t>(Have, UNDO_HEADER_LEN));
    if (std::memcmp(Head.data(), UNDO_RECORD_MAGIC, static_cast<size_t>(Magic)) != 0) return false;
    // The original size, where the bytes reach that far, is the record's own place.
    if (Have >= 24 && TReadBuf(Head.data() + 16, 8).U64() != static_cast<uint64_t>(At)) return false;
    if (Have >= 16) {
        const int64_t Len = TReadBuf(Head.data() + 12, 4).U32();
        if (Have >= Len) return false;
    }
    return EndRecordEndsAt(File, At);
}

// A fix stopped before its end record counted: the undo record is found by
// its magic, searched for from the end of the file back.
TInPlaceFinding BySearch(TStream& File, int64_t Size) {
    const auto Stopped = [](TUndoRecord R, bool Whole) {
        TInPlaceFinding F;
        F.State = TInPlaceState::Interrupted;
        F.Record = std::move(R);
        F.WholeRecord = Whole;
        return F;
    };
    // Fewer bytes of the record than its magic.
    for (int64_t Have = 1; Have < 8 && Have <= Size; ++Have)
        if (RecordCutShortAt(File, Size - Have, Have)) {
            TUndoRecord R;
            R.OriginalSize = static_cast<uint64_t>(Size - Have);
            return Stopped(R, false);
        }
    const int64_t Lowest = std::max<int64_t>(0, Size - MAX_TAIL_SEARCH);
    constexpr int64_t Chunk = int64_t(1) << 20;
    int Candidates = 0;
    for (int64_t To = Size; To > Lowest && Candidates < MAX_CANDIDATES;) {
        const int64_t From = std::max(Lowest, To - Chunk);
        const int64_t Reach = std::min<int64_t>(Size, To + 7);
        const TBytes B = ReadBytes(File, From, Reach - From);
        for (int64_t I = To - From - 1; I >= 0 && Candidates < MAX_CANDIDATES; --I) {
            if (I + 8 > static_cast<int64_t>(B.size()) || std::memcmp(B.data() + I, UNDO_RECORD_MAGIC, 8) != 0)
                continue;
            ++Candidates;
            const int64_t At = From + I;
            const int64_t Have = Size - At;
            if (Have >= UNDO_HEADER_LEN) {
                const TBytes Head = ReadBytes(File, At, UNDO_HEADER_LEN);
                const int64_t Len = TReadBuf(Head.data() + 12, 4).U32();
                if (TReadBuf(Head.data() + 16, 8).U64() != static_cast<uint64_t>(At)) continue;
                if (Len >= UNDO_HEADER_LEN + UNDO_FOOTER_LEN && Len <= MAX_UNDO_RECORD_LEN && Len <= Have) {
                    if (const auto R = DecodeUndoRecord(ReadBytes(File, At, Len), static_cast<uint64_t>(At)))
                        return Stopped(*R, true);
                    continue;
                }
            }
            if (RecordCutShortAt(File, At, Have)) {
                TUndoRecord R;
                R.OriginalSize = static_cast<uint64_t>(At);
                return Stopped(R, false);
            }
        }
        To = From;
    }
    return {};
}

// Info-ZIP's unzip 6.0 converts an MS-DOS host's local name from the OEM
// code page, but takes a central name that has an extra field (the ZIP64
// block the new directory gives entries past 4 GiB) as UTF-8 under flag
// bit 11: a name that is not ASCII then "mismatches" its local header. For
// a Windows NTFS host (10) it converts neither. Both hosts keep MS-DOS
// attributes in the external attributes, and every reader here takes such
// names as UTF-8 by the flag, so the host is given as NTFS in the new
// directory. unzip converts NTFS names of version 5.0 too: those stay.
void KeepUnzipFromRecoding(TZipHeader& H) {
    const bool Ascii = std::all_of(H.FileName.begin(), H.FileName.end(), [](uint8_t B) { return B < 0x80; });
    if (Ascii || !(H.Flag & FLAG_UTF8) || (H.MadeByVersion >> 8) != HOST_MSDOS || (H.MadeByVersion & 0xFF) == 50)
        return;
    H.MadeByVersion = static_cast<uint16_t>((HOST_WINDOWS_NTFS << 8) | (H.MadeByVersion & 0xFF));
}

}  // namespace

TInPlaceFinding FindInPlaceFix(TStream& File) {
    const int64_t Size = File.GetSize();
    TInPlaceFinding F = ByEndRecords(File, Size);
    if (F.State != TInPlaceState::None) return F;
    return BySearch(File, Size);
}

TInPlacePlan PlanInPlaceFix(TZipFile& Zip, const std::vector<TEntryLocation>& Where, int64_t OriginalSize) {
    TStream& File = *Zip.Stream();
    TInPlacePlan Plan;
    TUndoRecord& U = Plan.Undo;
    U.OriginalSize = static_cast<uint64_t>(OriginalSize);
    for (const TEntryLocation& W : Where) {
        const TZipHeader C = Zip.GetFileInfo(W.Index);
        const bool Ascii = std::all_of(C.FileName.begin(), C.FileName.end(), [](uint8_t B) { return B < 0x80; });
        if (!(C.Flag & FLAG_UTF8) || (W.LocalHeader.Flag & FLAG_UTF8) || Ascii) continue;
        // Readers decode the local name by the local flag and compare it
        // with the central one: a name that is not ASCII differs unless
        // the local header says UTF-8 too. The flag is 2 bytes at offset 6.
        TInPlacePatch P;
        P.At = W.HeaderAt + 6;
        P.Original = ReadBytes(File, P.At, 2);
        const uint16_t Flag = static_cast<uint16_t>(P.Original[0] | (P.Original[1] << 8)) | FLAG_UTF8;
        P.Changed = {static_cast<uint8_t>(Flag & 0xFF), static_cast<uint8_t>(Flag >> 8)};
        U.Patches.push_back(std::move(P));
    }
    U.OriginalTailCrc = OriginalTailCrc(File, OriginalSize, {});
    Plan.Record = EncodeUndoRecord(U);
    if (static_cast<int64_t>(Plan.Record.size()) > MAX_UNDO_RECORD_LEN)
        throw EZipException("The undo record would be larger than " + std::to_string(MAX_UNDO_RECORD_LEN) +
                            " bytes (too many local headers to change)");
    const uint64_t DirOffset = U.OriginalSize + Plan.Record.size();
    Zip.EncodeDirectory(DirOffset, Plan.Directory, Plan.EndRecords, KeepUnzipFromRecoding);
    if (static_cast<int64_t>(Plan.Directory.size() + Plan.EndRecords.size()) > MAX_IN_PLACE_DIRECTORY_LEN)
        throw EZipException("The new directory would be larger than " +
                            std::to_string(MAX_IN_PLACE_DIRECTORY_LEN >> 20) + " MiB");
    U.FixedSize = DirOffset + Plan.Directory.size() + Plan.EndRecords.size();
    Plan.Record = EncodeUndoRecord(U);  // the same length, now with the fixed size
    // The end record is followed by the comment alone; its signature is
    // held back until every other byte is on the disk.
    const size_t CommentLength = std::min<size_t>(Zip.CommentBytes().size(), MAX_UINT16);
    const size_t EndAt = Plan.EndRecords.size() - END_RECORD_LEN - CommentLength;
    TWriteBuf(Plan.EndRecords.data() + EndAt, 4).U32(SIGNATURE_PENDING_END);
    Plan.EndRecordAt = static_cast<int64_t>(U.FixedSize - Plan.EndRecords.size() + EndAt);
    return Plan;
}

void ApplyInPlaceFix(TStream& File, const TInPlacePlan& Plan) {
    const TUndoRecord& U = Plan.Undo;
    const int64_t OldEnd = static_cast<int64_t>(U.OriginalSize);
    const int64_t FixedSize = static_cast<int64_t>(U.FixedSize);
    if (File.GetSize() != OldEnd) throw EZipException("The file changed while it was checked");
    const auto Put = [&](int64_t At, const TBytes& B) { WriteAt(File, At, B.data(), static_cast<int64_t>(B.size())); };
    try {
        Put(OldEnd, Plan.Record);
        File.Sync();
        // Only now may bytes before the old end change: the record of them
        // is on the disk.
        for (const TInPlacePatch& P : U.Patches) Put(P.At, P.Changed);
        if (!U.Patches.empty()) File.Sync();
        // All the room at once: a limit on the file's size, or a full disk,
        // stops this step whole.
        File.SetSize(FixedSize);
        Put(FixedSize - static_cast<int64_t>(Plan.EndRecords.size()), Plan.EndRecords);
        File.Sync();
        Put(OldEnd + static_cast<int64_t>(Plan.Record.size()), Plan.Directory);
        File.Sync();
        WriteAt(File, Plan.EndRecordAt, END_SIGNATURE_BYTES, 4);
        File.Sync();
    } catch (...) {
        // The original back, where it can be: the patches first (the record
        // stays until they are undone), then the file cut. If that fails
        // too, the file holds a stopped fix that an undo finishes.
        try {
            for (const TInPlacePatch& P : U.Patches) Put(P.At, P.Original);
            File.Sync();
            File.SetSize(OldEnd);
            File.Sync();
        } catch (...) {
        }
        throw;
    }
}

void UndoInPlaceFix(TStream& File, const TInPlaceFinding& Found) {
    if (Found.State == TInPlaceState::None) throw EZipException("The file was not repaired in place");
    const TUndoRecord& U = Found.Record;
    const int64_t OldEnd = static_cast<int64_t>(U.OriginalSize);
    if (File.GetSize() < OldEnd) throw EZipException("The file is shorter than before it was repaired in place");
    // Everything is checked before a byte changes.
    for (const TInPlacePatch& P : U.Patches) {
        // An undo stopped midway may have restored part of a patch: each
        // byte is either its original or its new value.
        const TBytes Now = ReadBytes(File, P.At, static_cast<int64_t>(P.Original.size()));
        bool Known = true;
        for (size_t I = 0; I < Now.size(); ++I) Known &= Now[I] == P.Original[I] || Now[I] == P.Changed[I];
        if (!Known)
            throw EZipException("The file was changed after it was repaired in place (at position " +
                                std::to_string(P.At) + "); it was left as it is");
    }
    if (Found.WholeRecord && OriginalTailCrc(File, OldEnd, U.Patches) != U.OriginalTailCrc)
        throw EZipException("The file was changed after it was repaired in place (its original end records "
                            "differ); it was left as it is");
    for (const TInPlacePatch& P : U.Patches) WriteAt(File, P.At, P.Original.data(), static_cast<int64_t>(P.Original.size()));
    if (!U.Patches.empty()) File.Sync();
    File.SetSize(OldEnd);
    File.Sync();
}

}  // namespace brannic::zip
