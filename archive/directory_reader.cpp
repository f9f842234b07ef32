// Opening and closing archives, finding the end of the central directory and
// reading the directory, with recovery of positions that a 32-bit writer
// stored modulo 2^32.
#include <algorithm>
#include <cstring>

#include "archive/zip_file.h"
#include "platform/encoding.h"

namespace brannic::zip {

using platform::TSeekOrigin;

TZipFile::TZipFile() { ClassInitialize(); }

TZipFile::~TZipFile() {
    try {
        Close();
    } catch (...) {
        // A destructor cannot report; callers that care call Close themselves.
    }
}

void TZipFile::Open(const std::string& ZipFileName, TZipMode OpenMode) {
    Close();
    platform::TFileMode FileMode;
    switch (OpenMode) {
        case zmRead: FileMode = platform::TFileMode::fmOpenReadShareDenyWrite; break;
        case zmReadWrite: FileMode = platform::TFileMode::fmOpenReadWriteExclusive; break;
        case zmWrite: FileMode = platform::TFileMode::fmCreateExclusive; break;
        default: throw EZipException(SZipInvalidArgument);
    }
    auto File = std::make_unique<platform::TFileStream>(ZipFileName, FileMode);
    Open(File.get(), OpenMode);  // on failure File is freed here
    FFileStream = std::move(File);
}

void TZipFile::Open(TStream* ZipFileStream, TZipMode OpenMode) {
    Close();
    if (OpenMode == zmClosed || ZipFileStream == nullptr) throw EZipException(SZipInvalidArgument);
    // An empty file holds no archive.
    if (OpenMode == zmRead && ZipFileStream->GetSize() == 0) throw EZipFormatError(SZipStreamReadError);
    FStream = ZipFileStream;
    FStartFileData = FStream->Position();
    FPrepended = 0;
    try {
        if (OpenMode == zmWrite) {
            // A new archive starts clean, also on an object used before.
            FEndFileData = FStartFileData;
            FComment.clear();
        } else {
            ReadCentralHeader();
            if (DirectoryInsideAnEntry()) {
                FFiles.clear();
                ResetNameIndex();
                ResetLocated();
                throw EZipFormatError(SZipDirectoryMisplaced);
            }
        }
    } catch (...) {
        FStream = nullptr;
        throw;
    }
    FMode = OpenMode;
}

void TZipFile::OpenForSalvage(const std::string& ZipFileName) {
    Close();
    auto File = std::make_unique<platform::TFileStream>(ZipFileName, platform::TFileMode::fmOpenReadShareDenyWrite);
    OpenForSalvage(File.get());
    FFileStream = std::move(File);
}

void TZipFile::OpenForSalvage(TStream* ZipFileStream) {
    Close();
    if (ZipFileStream == nullptr) throw EZipException(SZipInvalidArgument);
    FStream = ZipFileStream;
    FStartFileData = FStream->Position();
    FPrepended = 0;
    FDirectoryProblem.clear();
    FDirectoryFailure = nullptr;
    FDirectoryLimit = -1;
    const int64_t Size = FStream->GetSize();
    try {
        if (Size == 0) throw EZipFormatError(SZipStreamReadError);
        ReadCentralHeader();
        FScanLimit = FEndFileData;
        if (FDirectoryMisplaced && !TakePrependedBase()) {
            // Positions that count from elsewhere: the end record found may
            // be that of a ZIP stored in an entry, the archive's own being
            // gone, and its entries are not this archive's. Every entry is
            // found by its local header instead.
            FFiles.clear();
            ResetNameIndex();
            ResetLocated();
            FEndRecordEntries.reset();
            FDirectoryProblem = "the directory is not where the end record says; the end record may be that of a "
                                "ZIP stored in an entry";
            FDirectoryFailure = std::make_exception_ptr(EZipFormatError(FDirectoryProblem));
            FScanLimit = FEndFileData = Size;
        }
    } catch (const EZipDamage& E) {
        // Only damage is worked around: a read the system failed ends the
        // salvage as it ends any work. Entries read before the damage stay. The rest lie before the end
        // record when there is one (a directory position from a damaged
        // record is not trusted), else anywhere up to the end of the stream.
        FDirectoryProblem = E.what();
        FDirectoryFailure = std::current_exception();
        FScanLimit = FDirectoryLimit >= FStartFileData ? std::min(FDirectoryLimit, Size) : Size;
        FEndFileData = FScanLimit;
    }
    FMode = zmRead;
}

// A directory that only the end record's size leads to (not its stored
// position, plus a multiple of 4 GiB) is taken, as Info-ZIP does, when its
// first entry's local header is where it says: only the position was wrong.
// Otherwise the end record may be that of a ZIP stored in the last entry,
// the archive's own directory being gone (a file cut short): the inner
// entries' positions count from the inner ZIP's start and lead to the
// outer archive's headers, and listing them as this archive's entries
// would hide the damage. Unless the archive had data prepended: then its
// entries are where its positions say counted from its own start
// (TakePrependedBase).
bool TZipFile::DirectoryInsideAnEntry() {
    if (!FDirectoryMisplaced || FFiles.empty()) return false;
    const uint64_t Stored = FFiles[0].LocalHeaderOffset;
    bool Found = false;
    try {
        uint8_t Fixed[LOCAL_HEADER_LEN];
        LocateLocalHeader(0, Fixed);
        Found = true;
    } catch (const EZipDamage&) {
    }
    FFiles[0].LocalHeaderOffset = Stored;
    ResetLocated();
    return !Found && !TakePrependedBase();
}

int64_t TZipFile::LocatedEndAt(int64_t Pos) const {
    auto It = FLocated.upper_bound(Pos);
    if (It == FLocated.begin()) return -1;
    --It;
    return It->second.first > Pos ? It->second.first : -1;
}

int64_t TZipFile::DirectoryStartBySize() const {
    if (FDirectoryMisplaced || !FDirectorySize || FDirectoryLimit < FStartFileData) return -1;
    if (*FDirectorySize > static_cast<uint64_t>(FDirectoryLimit - FStartFileData)) return -1;
    return FDirectoryLimit - static_cast<int64_t>(*FDirectorySize);
}

int64_t TZipFile::NextLocatedAt(int64_t Pos) const {
    const auto It = FLocated.lower_bound(Pos);
    return It == FLocated.end() ? INT64_MAX : It->first;
}

void TZipFile::Close() {
    std::exception_ptr Failure;
    try {
        if (FMode == zmReadWrite || FMode == zmWrite) {
            WriteCentralDirectory();
            if (FFileStream) {
                // Bytes of a longer old directory or of a failed Add must not
                // trail the new end record.
                FFileStream->SetSize(FFileStream->Position());
                FFileStream->Flush();
            }
        }
    } catch (...) {
        Failure = std::current_exception();
    }
    FMode = zmClosed;
    FFiles.clear();
    ResetNameIndex();
    ResetLocated();
    FStream = nullptr;
    FFileStream.reset();
    if (Failure) std::rethrow_exception(Failure);
}

bool TZipFile::IsValid(const std::string& ZipFileName) {
    try {
        platform::TFileStream File(ZipFileName, platform::TFileMode::fmOpenReadShareDenyWrite);
        TZipFile Zip;
        Zip.FStream = &File;
        TZipEndOfCentralHeader Header;
        const bool Found = Zip.LocateEndOfCentralHeader(Header);
        Zip.FStream = nullptr;
        return Found;
    } catch (const platform::EStreamError&) {
        return false;
    }
}

bool TZipFile::LocateEndOfCentralHeader(TZipEndOfCentralHeader& Header) {
    const int64_t Size = FStream->GetSize();
    // The end record is 22 bytes plus a comment of at most 65535 bytes; its
    // signature is sought in the last 65557 bytes, nearest the end first.
    const int64_t MaxBack = std::min<int64_t>(Size, MAX_END_RECORD_LEN);
    if (MaxBack < 4) return false;
    const int64_t WindowStart = Size - MaxBack;
    TBytes Tail(static_cast<size_t>(MaxBack));
    FStream->Seek(WindowStart, TSeekOrigin::soBeginning);
    VerifyRead(*FStream, Tail, MaxBack);

    // The end record is the one whose comment reaches the end of the stream
    // exactly. An archive carried in the comment (or a ZIP stored in the
    // last entry, its directory being small) has end records of its own
    // nearer the end: their comments stop short of it, or, for an archive
    // that ends the comment, reach the end too; so of those that reach it
    // the one farthest back is taken, whose comment holds the others (as
    // 7-Zip reads it; unzip and Python's zipfile take the inner one). Where
    // none reaches the end exactly (bytes appended after the archive, a
    // comment cut short), the one nearest the end that fits is taken, as
    // every reader does. One pass over the window.
    int64_t Found = -1, Nearest = -1;
    for (int64_t I = MaxBack - END_RECORD_LEN; I >= 0; --I) {
        const uint8_t* P = Tail.data() + I;
        if (P[0] != 0x50 || P[1] != 0x4B || P[2] != 0x05 || P[3] != 0x06) continue;
        if (Nearest < 0) Nearest = I;
        const int64_t CommentLength = P[END_RECORD_LEN - 2] | (P[END_RECORD_LEN - 1] << 8);
        if (I + END_RECORD_LEN + CommentLength == MaxBack) Found = I;
    }
    if (Found < 0) Found = Nearest;
    if (Found < 0) return false;
    const int64_t E = WindowStart + Found;

    TReadBuf R(Tail.data() + Found + 4, END_RECORD_LEN - 4);
    Header = TZipEndOfCentralHeader{};
    Header.DiskNumber = R.U16();
    Header.CentralDirStartDisk = R.U16();
    Header.NumEntriesThisDisk = R.U16();
    Header.CentralDirEntries = R.U16();
    Header.CentralDirSize = R.U32();
    Header.CentralDirOffset = R.U32();
    Header.CommentLength = R.U16();

    // A comment cut short by the end of the stream keeps zeros for its
    // missing bytes.
    FComment.assign(Header.CommentLength, 0);
    const int64_t CommentAvail = std::min<int64_t>(Header.CommentLength, MaxBack - Found - END_RECORD_LEN);
    if (CommentAvail > 0)  // memcpy must not see the null data() of an empty comment
        std::memcpy(FComment.data(), Tail.data() + Found + END_RECORD_LEN, static_cast<size_t>(CommentAvail));

    FDirectoryLimit = E;
    FDirectoryMisplaced = false;
    FBaseCandidate = 0;
    FZip64EntryCount.reset();
    FZip64DirSize.reset();

    // ZIP64: a saturated field says the true value is in the ZIP64 end
    // record, found through the locator right before the end record.
    const bool OffsetSaturated = Header.CentralDirOffset == MAX_UINT32;
    if (OffsetSaturated || Header.CentralDirEntries == MAX_UINT16 || Header.CentralDirSize == MAX_UINT32) {
        bool Have64 = false;
        if (E - ZIP64_LOCATOR_LEN >= FStartFileData) {
            uint8_t Loc[ZIP64_LOCATOR_LEN];
            FStream->Seek(E - ZIP64_LOCATOR_LEN, TSeekOrigin::soBeginning);
            TReadBuf L(Loc, sizeof Loc);
            if (FStream->Read(Loc, sizeof Loc) == sizeof Loc && L.U32() == SIGNATURE_ZIP64ENDLOCATOR) {
                L.U32();
                const uint64_t RecOffset = L.U64();
                const int64_t RecLimit = E - ZIP64_LOCATOR_LEN - ZIP64_END_RECORD_LEN;
                // A file too short to hold the ZIP64 end record before the
                // locator has none.
                if (RecLimit >= FStartFileData && RecOffset <= static_cast<uint64_t>(RecLimit - FStartFileData)) {
                    const int64_t RecPos = FStartFileData + static_cast<int64_t>(RecOffset);
                    uint8_t Rec[ZIP64_END_RECORD_LEN];
                    FStream->Seek(RecPos, TSeekOrigin::soBeginning);
                    TReadBuf Z(Rec, sizeof Rec);
                    if (FStream->Read(Rec, sizeof Rec) == sizeof Rec && Z.U32() == SIGNATURE_ZIP64ENDOFHEADER) {
                        Z.Skip(8 + 2 + 2 + 4 + 4 + 8);
                        FZip64EntryCount = Z.U64();
                        const uint64_t Size64 = Z.U64();
                        const uint64_t Offset64 = Z.U64();
                        if (OffsetSaturated) Header.CentralDirOffset = Offset64;
                        if (Header.CentralDirSize == MAX_UINT32) FZip64DirSize = Size64;
                        FDirectoryLimit = RecPos;
                        Have64 = true;
                    }
                }
            }
        }
        FStoredDirectoryOffset = Header.CentralDirOffset;
        if (OffsetSaturated) return Have64;
        if (Have64) return true;
    }

    FStoredDirectoryOffset = Header.CentralDirOffset;
    RecoverDirectoryOffset(Header);
    return true;
}

// A 32-bit writer stores the directory's position modulo 2^32. The directory
// normally ends where the end record begins, so that spot is taken when it is
// congruent with the stored value and holds a central header; otherwise the
// stored value, plus 2^32, plus 2 x 2^32 ... is probed up to the end record
// and the first candidate that holds the central header signature is taken.
// When none does, the spot before the end record is taken if it holds a
// central header; otherwise (always so without entries) the stored value
// stands.
void TZipFile::RecoverDirectoryOffset(TZipEndOfCentralHeader& Header) {
    const uint64_t Room = static_cast<uint64_t>(FDirectoryLimit - FStartFileData);
    auto HoldsCentralHeader = [&](uint64_t Candidate) {
        if (Candidate + 4 > Room) return false;
        uint32_t Signature = 0;
        FStream->Seek(FStartFileData + static_cast<int64_t>(Candidate), TSeekOrigin::soBeginning);
        uint8_t B[4];
        if (FStream->Read(B, 4) != 4) return false;
        Signature = TReadBuf(B, 4).U32();
        return Signature == SIGNATURE_CENTRALHEADER;
    };
    const uint64_t Stored = Header.CentralDirOffset;
    if (Header.CentralDirSize <= Room) {
        const uint64_t Expected = Room - Header.CentralDirSize;
        if ((Expected & MAX_UINT32) == Stored && HoldsCentralHeader(Expected)) {
            Header.CentralDirOffset = Expected;
            return;
        }
    }
    for (uint64_t Candidate = Stored; Candidate + 4 <= Room; Candidate += WRAP) {
        if (HoldsCentralHeader(Candidate)) {
            Header.CentralDirOffset = Candidate;
            return;
        }
    }
    // A position that is simply wrong (not a wrapped one): the directory
    // that ends at the end record, as its size says, is taken where it
    // holds a central header, as Info-ZIP does. When it lies after where
    // the end record says, by less than 4 GiB, data may have been prepended
    // to the archive (TakePrependedBase).
    if (Header.CentralDirSize != 0 && Header.CentralDirSize <= Room && HoldsCentralHeader(Room - Header.CentralDirSize)) {
        const uint64_t Actual = Room - Header.CentralDirSize;
        if (Actual > Stored && Actual - Stored < WRAP) FBaseCandidate = static_cast<int64_t>(Actual - Stored);
        Header.CentralDirOffset = Actual;
        FDirectoryMisplaced = true;
    }
}

// Whether a local header ends at Pos (name and extra field included), so
// that Pos is where an entry's data begins. One read of the 128 KiB a
// header can take before Pos, one pass over it.
bool TZipFile::EntryDataStartsAt(int64_t Pos) {
    constexpr int64_t Reach = LOCAL_HEADER_LEN + 2 * 65535;
    const int64_t From = std::max(FStartFileData, Pos - Reach);
    if (Pos - From < LOCAL_HEADER_LEN) return false;
    TBytes Before(static_cast<size_t>(Pos - From));
    const int64_t Got = FStream->ReadAt(Before.data(), static_cast<int64_t>(Before.size()), From);
    if (Got != static_cast<int64_t>(Before.size())) return false;
    for (int64_t I = Got - LOCAL_HEADER_LEN; I >= 0; --I) {
        const uint8_t* P = Before.data() + I;
        if (P[0] != 0x50 || P[1] != 0x4B || P[2] != 0x03 || P[3] != 0x04) continue;
        const int64_t NameLength = P[26] | (P[27] << 8), ExtraLength = P[28] | (P[29] << 8);
        if (I + LOCAL_HEADER_LEN + NameLength + ExtraLength == Got) return true;
    }
    return false;
}

// Data prepended to an archive (a self-extracting stub, a script) by a
// tool that did not adjust the positions (zip -A does) leaves them
// counting from the archive's own start: the directory lies that many
// bytes after where the end record says. As unzip and Go's archive/zip
// do, the archive is read from there (FStartFileData moves; every
// position of an entry counts from it) when the first entry's local header
// is exactly at that base plus its stored position, with its name, and no
// local header ends at the base: an archive that is a stored entry's data
// (a ZIP in a ZIP cut before its own directory) is no archive with a stub,
// and its entries are not those of the file (DirectoryInsideAnEntry). The
// rule stays simple: the base is under 4 GiB and is not combined with
// wrapped positions (a difference of 4 GiB or more is a wrapped position,
// which RecoverDirectoryOffset tries first, and a stub before an archive of
// wrapped positions is not guessed at). Neither is a ZIP64 archive's: its
// locator's position would count from the archive's start too, and no
// ZIP64 end record is found there.
bool TZipFile::TakePrependedBase() {
    if (FBaseCandidate <= 0 || FFiles.empty()) return false;
    const TZipHeader& First = FFiles[0];
    const int64_t Base = FStartFileData + FBaseCandidate;
    if (First.LocalHeaderOffset > static_cast<uint64_t>(INT64_MAX - LOCAL_HEADER_LEN - 65535 - Base)) return false;
    const int64_t Pos = Base + static_cast<int64_t>(First.LocalHeaderOffset);
    TBytes Probe(LOCAL_HEADER_LEN + First.FileName.size());
    if (FStream->ReadAt(Probe.data(), static_cast<int64_t>(Probe.size()), Pos) != static_cast<int64_t>(Probe.size()))
        return false;
    if (TReadBuf(Probe.data(), 4).U32() != SIGNATURE_LOCALHEADER) return false;
    TZipHeader Fields;
    DecodeLocalFixed(Probe.data() + 4, Fields);
    if (Fields.FileNameLength != First.FileName.size() ||
        !std::equal(First.FileName.begin(), First.FileName.end(), Probe.begin() + LOCAL_HEADER_LEN))
        return false;
    if (EntryDataStartsAt(Base)) return false;
    FPrepended = FBaseCandidate;
    FStartFileData = Base;
    FDirectoryMisplaced = false;
    ResetLocated();
    return true;
}

namespace {

// Takes the true sizes and offset from the id-1 block where the 32-bit
// fields are saturated (the offset wherever the block gives one). The extra
// field stays as it was read; the writer makes its own block.
void ApplyZip64Extra(TZipHeader& H) {
    const TZip64Extra Z = ParseZip64Extra(H.ExtraField, H.UncompressedSize, H.CompressedSize);
    if (Z.LocalHeaderOffset) H.LocalHeaderOffset = *Z.LocalHeaderOffset;
    H.SetSizes(Z.UncompressedSize.value_or(H.UncompressedSize), Z.CompressedSize.value_or(H.CompressedSize));
}

}  // namespace

void TZipFile::ResetLocated() {
    FLocated.clear();
    FNoHeaderAt.clear();
    FProbeHint = -1;
    FProbesLeft = MaxProbeReads;
}

void TZipFile::ReadCentralHeader() {
    FFiles.clear();
    FEndRecordEntries.reset();
    ResetNameIndex();
    ResetLocated();
    if (FStream->GetSize() == 0) {
        // An empty stream opened for reading and writing is a new archive.
        FEndFileData = FStartFileData;
        FComment.clear();
        return;
    }
    TZipEndOfCentralHeader EndHeader;
    FDirectorySize.reset();
    if (!LocateEndOfCentralHeader(EndHeader)) throw EZipNoEndRecord(SZipErrorRead);
    if (EndHeader.CentralDirSize != MAX_UINT32 || FZip64DirSize)
        FDirectorySize = FZip64DirSize.value_or(EndHeader.CentralDirSize);
    if (EndHeader.CentralDirEntries != MAX_UINT16)
        FEndRecordEntries = EndHeader.CentralDirEntries;
    else if (FZip64EntryCount)
        FEndRecordEntries = *FZip64EntryCount;
    if (EndHeader.CentralDirOffset > static_cast<uint64_t>(INT64_MAX - FStartFileData))
        throw EZipFormatError(SZipErrorRead);
    const int64_t DirStart = FStartFileData + static_cast<int64_t>(EndHeader.CentralDirOffset);
    FStream->Seek(DirStart, TSeekOrigin::soBeginning);
    FEndFileData = DirStart;

    // The count is the end record's, unless it is saturated and a ZIP64 end
    // record gives the true one.
    uint64_t Count = EndHeader.CentralDirEntries;
    if (Count == MAX_UINT16 && FZip64EntryCount) Count = *FZip64EntryCount;
    // Never reserve more entries than the directory's bytes can hold.
    const int64_t DirRoom = std::max<int64_t>(0, FDirectoryLimit - DirStart);
    FFiles.reserve(static_cast<size_t>(std::min<uint64_t>(Count, DirRoom / CENTRAL_HEADER_LEN)));

    uint8_t Fixed[CENTRAL_HEADER_LEN];
    auto ReadSignature = [&]() {
        return FStream->Read(Fixed, 4) == 4 && TReadBuf(Fixed, 4).U32() == SIGNATURE_CENTRALHEADER;
    };
    auto ReadOne = [&]() {
        VerifyRead(*FStream, Fixed + 4, CENTRALHEADERSIZE);
        TZipHeader H;
        DecodeCentralFixed(Fixed + 4, H);
        H.FileName.resize(H.FileNameLength);
        VerifyRead(*FStream, H.FileName, H.FileNameLength);
        H.ExtraField.resize(H.ExtraFieldLength);
        VerifyRead(*FStream, H.ExtraField, H.ExtraFieldLength);
        H.FileComment.resize(H.FileCommentLength);
        VerifyRead(*FStream, H.FileComment, H.FileCommentLength);
        ApplyZip64Extra(H);
        if ((H.Flag & FLAG_UTF8) == 0) FUTF8Support = false;
        // Entries are counted and indexed with int.
        if (FFiles.size() >= static_cast<size_t>(INT32_MAX)) throw EZipFormatError("Directory of too many entries");
        FFiles.push_back(std::move(H));
    };

    for (uint64_t I = 0; I < Count; ++I) {
        if (!ReadSignature()) throw EZipFormatError(SZipInvalidCentralHeader);
        ReadOne();
    }
    // A 32-bit writer stores the count modulo 65536: more headers may follow
    // the counted ones. They are read while the directory has room.
    while (FStream->Position() + 4 <= FDirectoryLimit && ReadSignature()) ReadOne();
    // A directory of some size that gave no entry is not an empty archive
    // (a count of 0 with a wrong position, or a lying count): saying "no
    // entries" would lose every one of them.
    const uint64_t DirSize = FZip64DirSize.value_or(EndHeader.CentralDirSize);
    if (FFiles.empty() && DirSize != 0) throw EZipFormatError(SZipInvalidCentralHeader);
}

const TZipHeader& TZipFile::Entry(int Index) const {
    if (Index < 0 || static_cast<size_t>(Index) >= FFiles.size())
        throw platform::EArgumentOutOfRangeException(platform::SArgumentOutOfRange);
    return FFiles[static_cast<size_t>(Index)];
}

int TZipFile::GetFileCount() const {
    if (FMode == zmClosed) throw EZipException(SZipNotOpen);
    return static_cast<int>(FFiles.size());
}

std::string TZipFile::GetFileName(int Index) const {
    if (FMode == zmClosed) throw EZipException(SZipNotOpen);
    const TZipHeader& H = Entry(Index);
    return DecodeEntryText(H, H.FileName);
}

// Code page 437 takes any bytes, so text that is no UTF-8 comes out as
// UTF-8 all the same, and a name written back reads the same.
std::string TZipFile::TBytesToString(const TBytes& B) const {
    return FUTF8Support && platform::IsValidUtf8(B) ? platform::Utf8BytesToString(B) : platform::Cp437BytesToString(B);
}

TBytes TZipFile::StringToTBytes(const std::string& S) const {
    return FUTF8Support ? platform::StringToUtf8Bytes(S) : platform::StringToCp437Bytes(S);
}

// Python's zipfile sets bit 11 only on non-ASCII names, so an archive-wide
// rule would turn their names into code page 437 garbage; Info-ZIP's zip on
// Unix sets it on none, and its names are UTF-8 all the same (or come in a
// Unicode Path field). Some writers set bit 11 on names in a local code
// page: a flagged name that is no UTF-8 is read as if the flag were not
// there, so that every name handed out is UTF-8 (strict readers refuse the
// whole archive instead).
std::string TZipFile::DecodeEntryText(const TZipHeader& Header, const TBytes& B, uint16_t UnicodeId) const {
    const bool Utf8 = platform::IsValidUtf8(B);
    if ((Header.Flag & FLAG_UTF8) && Utf8) return platform::Utf8BytesToString(B);
    if (const auto Unicode = UnicodeExtraText(Header.ExtraField, UnicodeId, B))
        return platform::Utf8BytesToString(*Unicode);
    if (!HostUsesDosCodePage(static_cast<uint8_t>(Header.MadeByVersion >> 8)) && Utf8)
        return platform::Utf8BytesToString(B);
    return TBytesToString(B);
}

namespace {

std::string FoldAscii(std::string S) {
    for (char& C : S)
        if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
    return S;
}

}  // namespace

void TZipFile::ResetNameIndex() const {
    FNameIndex.clear();
    FNameIndexCount = 0;
}

// Linear search semantics (first entry whose name equals after folding a-z),
// answered from an index that is extended as entries are appended.
int TZipFile::IndexOf(const std::string& FileName) const {
    if (FNameIndexUtf8 != FUTF8Support || FNameIndexCount > FFiles.size()) {
        ResetNameIndex();
        FNameIndexUtf8 = FUTF8Support;
    }
    for (; FNameIndexCount < FFiles.size(); ++FNameIndexCount) {
        const TZipHeader& H = FFiles[FNameIndexCount];
        FNameIndex.emplace(FoldAscii(DecodeEntryText(H, H.FileName)), static_cast<int>(FNameIndexCount));
    }
    const auto It = FNameIndex.find(FoldAscii(FileName));
    return It == FNameIndex.end() ? -1 : It->second;
}

}  // namespace brannic::zip
