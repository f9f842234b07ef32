/*
 * Moves ZIP records between their bytes and their in-memory structs, with the text and date
 * helpers that go with them. On reading, a header's fixed part is decoded first, its extra field
 * must then be in the header, and only after that can the ZIP64 sizes be applied. On writing, a
 * layout is computed from the 64-bit values, and the encoders take the 32-bit fields and the
 * block's length from it. A std::logic_error means that the calling code broke a rule.
 */
#include "archive/records.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/encoding.h"

namespace brannic::zip {

void VerifyRead(TStream& Stream, void* Buffer, int64_t Count) {
    // The file ended before the record did.
    if (Stream.Read(Buffer, Count) != Count) throw EZipTruncated(SZipErrorRead);
}

void VerifyRead(TStream& Stream, TBytes& Buffer, int64_t Count) {
    // The buffer is not grown here: the caller sizes it first. A negative Count is refused before
    // the cast, which would turn it into a huge number.
    if (Count < 0 || static_cast<uint64_t>(Count) > Buffer.size()) throw EZipException(SZipErrorRead);
    VerifyRead(Stream, Buffer.data(), Count);
}

void VerifyRead(TStream& Stream, uint16_t& Value, int Count) {
    // Count is at most 2. With 1, the zeroed second byte becomes the high byte: 41 on disk gives
    // 0x0041.
    uint8_t B[2] = {};
    VerifyRead(Stream, B, Count);
    Value = TReadBuf(B, 2).U16();
}

void VerifyRead(TStream& Stream, uint32_t& Value, int Count) {
    uint8_t B[4] = {};
    VerifyRead(Stream, B, Count);
    Value = TReadBuf(B, 4).U32();
}

void VerifyRead(TStream& Stream, uint64_t& Value, int Count) {
    uint32_t V32 = 0;
    VerifyRead(Stream, V32, Count);
    Value = V32;
}

void VerifyWrite(TStream& Stream, const void* Buffer, int64_t Count) {
    if (Stream.Write(Buffer, Count) != Count) throw EZipException(SZipErrorWrite);
}

void VerifyWrite(TStream& Stream, const TBytes& Buffer, int64_t Count) {
    if (Count < 0 || static_cast<uint64_t>(Count) > Buffer.size()) throw EZipException(SZipErrorWrite);
    VerifyWrite(Stream, Buffer.data(), Count);
}

void VerifyWrite(TStream& Stream, uint16_t Value, int Count) {
    // Count is at most 2; a smaller one writes the low-order bytes only.
    uint8_t B[2] = {};
    TWriteBuf(B).U16(Value);
    VerifyWrite(Stream, B, Count);
}

void VerifyWrite(TStream& Stream, uint32_t Value, int Count) {
    uint8_t B[4] = {};
    TWriteBuf(B).U32(Value);
    VerifyWrite(Stream, B, Count);
}

uint32_t DateTimeToWinFileDate(const platform::TDateTime& D) {
    // The year has 7 bits counted from 1980, so 1980 + 127 = 2107 is the last that fits.
    if (D.Year < 1980 || D.Year > 2107) return 0;
    // Seconds are stored halved, so an odd one is lost. 2024-03-15 13:45:30 gives time 15 | 45 <<
    // 5 | 13 << 11 = 0x6DAF and date 15 | 3 << 5 | 44 << 9 = 0x586F, together 0x586F6DAF.
    const uint32_t Time = uint32_t(D.Second / 2) | (uint32_t(D.Minute) << 5) | (uint32_t(D.Hour) << 11);
    const uint32_t Date = uint32_t(D.Day) | (uint32_t(D.Month) << 5) | (uint32_t(D.Year - 1980) << 9);
    return (Date << 16) | Time;
}

platform::TDateTime WinFileDateToDateTime(uint32_t FileDate) {
    const uint32_t Date = FileDate >> 16, Time = FileDate & 0xFFFF;
    // The fields go on unclamped: a FileDate of 0 asks for month 0 and day 0 of 1980, which is no
    // date.
    return platform::EncodeDateTime(1980 + int(Date >> 9), int((Date >> 5) & 0x0F), int(Date & 0x1F),
                                    int(Time >> 11), int((Time >> 5) & 0x3F), int(Time & 0x1F) * 2, 0);
}

platform::TDateTime WinFileDateToValidDateTime(uint32_t FileDate) {
    const uint32_t Date = FileDate >> 16, Time = FileDate & 0xFFFF;
    const int Year = 1980 + int(Date >> 9);
    // The month is clamped before the day, because the day's upper limit depends on it: 31
    // February 2023 becomes the 28th, and a FileDate of 0 becomes 1 January 1980.
    const int Month = std::clamp(int((Date >> 5) & 0x0F), 1, 12);
    const int Day = std::clamp(int(Date & 0x1F), 1, platform::DaysInMonth(Year, Month));
    return platform::EncodeDateTime(Year, Month, Day, std::min(int(Time >> 11), 23),
                                    std::min(int((Time >> 5) & 0x3F), 59), std::min(int(Time & 0x1F) * 2, 58), 0);
}

std::string MethodDescription(uint16_t Method) {
    std::string Name = TZipCompressionToString(static_cast<TZipCompression>(Method));
    // The cast above keeps the low byte alone, so method 264 (256 + 8) would otherwise be called
    // "Deflated".
    if (Method > 0xFF) Name = "Unknown";  // the enumeration holds one byte
    return "compression method " + std::to_string(Method) + " (" + Name + ")";
}

std::string TZipCompressionToString(TZipCompression Compression) {
    // There is no default case: a code without a name, such as 11, leaves the switch and gets the
    // text after it.
    switch (Compression) {
        case zcStored: return "Stored";
        case zcShrunk: return "Shrunk";
        case zcReduce1: return "Reduced1";
        case zcReduce2: return "Reduced2";
        case zcReduce3: return "Reduced3";
        case zcReduce4: return "Reduced4";
        case zcImplode: return "Imploded";
        case zcTokenize: return "Tokenized";
        case zcDeflate: return "Deflated";
        case zcDeflate64: return "Deflated64";
        case zcPKImplode: return "Imploded(TERSE)";
        case zcBZIP2: return "BZIP2";
        case zcLZMA: return "LZMA";
        case zcTERSE: return "TERSE";
        case zcLZ77: return "LZ77";
        case zcZstandard: return "Zstandard";
        case zcXZ: return "XZ";
        case zcWavePack: return "WavPack";
        case zcPPMdI1: return "PPMd version I, Rev 1";
    }
    return "Unknown";
}

std::string EntryMessage(const char* Format, const std::string& Name) {
    constexpr size_t MaxShown = 200;
    std::string Shown = Name;
    if (Shown.size() > MaxShown) {
        // Shown[Cut] is the first byte dropped. If a three-byte character fills bytes 199 to 201,
        // Cut steps back from 200 to 199, its lead byte, and the whole character goes.
        size_t Cut = MaxShown;
        while (Cut > 0 && (static_cast<uint8_t>(Shown[Cut]) & 0xC0) == 0x80) --Cut;  // not inside a UTF-8 character
        Shown = Shown.substr(0, Cut) + "...";
    }
    std::string Message = Format;
    // One replacement, with no second search, so a "%s" inside the entry name stays as text. A
    // format without "%s" is returned unchanged.
    if (const auto At = Message.find("%s"); At != std::string::npos) Message.replace(At, 2, Shown);
    return Message;
}

std::string Quoted(std::string_view Text) {
    std::string Q;
    Q.reserve(Text.size() + 2);
    Q.append(1, '"').append(Text).append(1, '"');
    return Q;
}

void TZipHeader::SetSizes(uint64_t Uncompressed, uint64_t Compressed) {
    UncompressedSize64 = Uncompressed;
    CompressedSize64 = Compressed;
    // Saturated, not wrapped: 5 GiB is stored as 0xFFFFFFFF, where a plain cast would leave a
    // believable 1 GiB.
    UncompressedSize = static_cast<uint32_t>(std::min<uint64_t>(Uncompressed, MAX_UINT32));
    CompressedSize = static_cast<uint32_t>(std::min<uint64_t>(Compressed, MAX_UINT32));
}

bool TExtraFieldReader::Next(TExtraBlock& Block) {
    // FPos moves only past blocks found to fit, so it never exceeds the field's size and the
    // subtraction cannot wrap. When the walk ends, Block and FPos keep their values, which is what
    // makes Rest() point at the tail.
    if (FField.size() - FPos < 4) return false;
    TReadBuf Head(FField.data() + FPos, 4);
    const uint16_t Id = Head.U16();
    const uint16_t Size = Head.U16();
    if (FField.size() - FPos - 4 < Size) return false;  // runs past the field
    Block.Id = Id;
    // Points into the field itself, so the block is valid only while the field's bytes stay in
    // place.
    Block.Data = FField.data() + FPos + 4;
    Block.Size = Size;
    Block.Start = FPos;
    Block.End = FPos + 4 + Size;
    FPos = Block.End;
    return true;
}

TZip64Extra ParseZip64Extra(const TBytes& Extra, uint32_t UncompressedSize32, uint32_t CompressedSize32) {
    TZip64Extra Result;
    TExtraFieldReader Blocks(Extra);
    for (TExtraBlock B; Blocks.Next(B);) {
        if (B.Id != ZIP64_EXTRA_ID) continue;
        TReadBuf Data(B.Data, B.Size);
        // The cursor moves only when a value is taken, so these three lines must keep the format's
        // order. With only the compressed size saturated and 16 bytes of data, the first 8 are the
        // compressed size and the next 8 the offset. With both saturated and 8 bytes, only the
        // uncompressed size is found.
        if (UncompressedSize32 == MAX_UINT32 && Data.Has(8)) Result.UncompressedSize = Data.U64();
        if (CompressedSize32 == MAX_UINT32 && Data.Has(8)) Result.CompressedSize = Data.U64();
        if (Data.Has(8)) Result.LocalHeaderOffset = Data.U64();
        break;  // the first block counts, as for other readers
    }
    return Result;
}

std::optional<TBytes> UnicodeExtraText(const TBytes& Extra, uint16_t Id, const TBytes& Raw) {
    TExtraFieldReader Blocks(Extra);
    for (TExtraBlock B; Blocks.Next(B);) {
        // The size test comes first: it guarantees the version byte and the 4 CRC bytes read
        // below. A block that fails here is passed over, while a CRC mismatch further down ends
        // the search.
        if (B.Id != Id || B.Size < 5 || B.Data[0] != 1) continue;
        const uint32_t Crc = TReadBuf(B.Data + 1, 4).U32();
        // crc32 with a null buffer returns zlib's starting value; crc32_z takes a size_t length.
        if (Crc != static_cast<uint32_t>(crc32_z(crc32(0, nullptr, 0), Raw.data(), Raw.size()))) return std::nullopt;
        TBytes Text(B.Data + 5, B.Data + B.Size);
        if (!platform::IsValidUtf8(Text)) return std::nullopt;  // as Info-ZIP: the raw bytes' rules then apply
        return Text;
    }
    return std::nullopt;
}

TBytes StripZip64Extra(const TBytes& Extra) {
    TBytes Kept;
    TExtraFieldReader Blocks(Extra);
    for (TExtraBlock B; Blocks.Next(B);)
        if (B.Id != ZIP64_EXTRA_ID) Kept.insert(Kept.end(), Extra.begin() + B.Start, Extra.begin() + B.End);
    // Rest() marks the tail only once the loop has walked all whole blocks. With an id-1 block at
    // 0 to 20, another block at 20 to 29 and 2 stray bytes, 9 + 2 = 11 bytes are kept.
    Kept.insert(Kept.end(), Extra.begin() + Blocks.Rest(), Extra.end());
    return Kept;
}

TZip64Layout Zip64Layout(const TZipHeader& H, bool Central, TZip64Sizes Sizes) {
    TZip64Layout L;
    const bool Needed = H.NeedsZip64Sizes();
    // One flag for both size fields: a 5 GiB entry that compresses to 10 MiB has both saturated,
    // and the block holds both values.
    const bool Saturated = Needed || Sizes == TZip64Sizes::Always;
    const bool SizesInBlock = Saturated || Sizes == TZip64Sizes::Reserved;
    const bool OffsetInBlock = Central && H.LocalHeaderOffset >= MAX_UINT32;
    // Without saturation both sizes are below 0xFFFFFFFF, so these casts lose nothing.
    L.UncompressedSize32 = Saturated ? MAX_UINT32 : static_cast<uint32_t>(H.UncompressedSize64);
    L.CompressedSize32 = Saturated ? MAX_UINT32 : static_cast<uint32_t>(H.CompressedSize64);
    L.Offset32 = static_cast<uint32_t>(std::min<uint64_t>(H.LocalHeaderOffset, MAX_UINT32));
    // The length comes from the same two flags that steer the writes below, so the block is filled
    // exactly: 20 bytes with the sizes, 12 with the offset alone, 28 with both. Change one side
    // and the other must follow.
    L.Block.resize(Zip64BlockLen(SizesInBlock, OffsetInBlock));
    if (L.Block.empty()) return L;
    TWriteBuf W(L.Block);
    // The length field leaves out the block's own 4-byte header: a 20-byte block says 16.
    W.U16(ZIP64_EXTRA_ID).U16(static_cast<uint16_t>(L.Block.size() - EXTRA_BLOCK_HEADER_LEN));
    if (SizesInBlock) W.U64(H.UncompressedSize64).U64(H.CompressedSize64);
    if (OffsetInBlock) W.U64(H.LocalHeaderOffset);
    return L;
}

namespace {

void DecodeSharedFields(TReadBuf& R, TZipHeader& H) {
    H.RequiredVersion = R.U16();
    H.Flag = R.U16();
    H.CompressionMethod = R.U16();
    H.ModifiedDateTime = R.U32();
    H.CRC32 = R.U32();
    // Headers store the compressed size first, whereas the id-1 block starts with the uncompressed
    // one.
    H.CompressedSize = R.U32();
    H.UncompressedSize = R.U32();
    H.FileNameLength = R.U16();
    H.ExtraFieldLength = R.U16();
    H.CompressedSize64 = H.CompressedSize;
    H.UncompressedSize64 = H.UncompressedSize;
}

// A length the format gives 16 bits: the callers refused longer names and
// fields with the entry's name, so a longer one here is a bug.
uint16_t Length16(size_t Length) {
    // Cut to 16 bits, a length of 65536 would be stored as 0, and a reader would take the name's
    // bytes for whatever follows it.
    if (Length > MAX_UINT16) throw std::logic_error("a header field longer than 65535 bytes reached the encoder");
    return static_cast<uint16_t>(Length);
}

void EncodeSharedFields(TWriteBuf& W, const TZipHeader& H, const TZip64Layout& L) {
    // The chain follows the on-disk order that DecodeSharedFields reads. The extra field's length
    // covers the block too: 9 bytes of H.ExtraField and a 20-byte block give 29.
    W.U16(H.RequiredVersion)
        .U16(H.Flag)
        .U16(H.CompressionMethod)
        .U32(H.ModifiedDateTime)
        .U32(H.CRC32)
        .U32(L.CompressedSize32)
        .U32(L.UncompressedSize32)
        .U16(Length16(H.FileName.size()))
        .U16(Length16(H.ExtraField.size() + L.Block.size()));
}

}  // namespace

void DecodeLocalFixed(const uint8_t* Fixed, TZipHeader& H) {
    TReadBuf R(Fixed, LOCALHEADERSIZE);
    DecodeSharedFields(R, H);
}

void DecodeCentralFixed(const uint8_t* Fixed, TZipHeader& H) {
    TReadBuf R(Fixed, CENTRALHEADERSIZE);
    H.MadeByVersion = R.U16();
    DecodeSharedFields(R, H);
    H.FileCommentLength = R.U16();
    H.DiskNumberStart = R.U16();
    H.InternalAttributes = R.U16();
    H.ExternalAttributes = R.U32();
    // A saturated offset stays 0xFFFFFFFF here, and ApplyZip64Sizes sets the sizes alone; the
    // 64-bit offset is in ParseZip64Extra's result.
    H.LocalHeaderOffset = R.U32();
}

void ApplyZip64Sizes(TZipHeader& H) {
    // H.ExtraField must be loaded by now. The 32-bit fields it is read against are not changed, so
    // a second call gives the same result.
    const TZip64Extra Z = ParseZip64Extra(H.ExtraField, H.UncompressedSize, H.CompressedSize);
    H.UncompressedSize64 = Z.UncompressedSize.value_or(H.UncompressedSize);
    H.CompressedSize64 = Z.CompressedSize.value_or(H.CompressedSize);
}

void EncodeLocalHeader(TWriteBuf& W, const TZipHeader& H, const TZip64Layout& L) {
    W.U32(SIGNATURE_LOCALHEADER);
    EncodeSharedFields(W, H, L);
}

void EncodeCentralHeader(TWriteBuf& W, const TZipHeader& H, const TZip64Layout& L) {
    W.U32(SIGNATURE_CENTRALHEADER).U16(H.MadeByVersion);
    EncodeSharedFields(W, H, L);
    // L must come from Zip64Layout with Central set: otherwise an offset of 0xFFFFFFFF or more is
    // saturated here with no block to hold its value.
    W.U16(Length16(H.FileComment.size()))
        .U16(H.DiskNumberStart)
        .U16(H.InternalAttributes)
        .U32(H.ExternalAttributes)
        .U32(L.Offset32);
}

std::optional<TDataDescriptor> DecodeDataDescriptor(const uint8_t* Data, size_t Have, bool Signed, bool Wide) {
    const size_t Len = static_cast<size_t>(DataDescriptorLen(Signed, Wide));
    // The length needed is 12 or 20 bytes, or 16 or 24 with a signature; bytes beyond it are
    // ignored.
    if (Have < Len) return std::nullopt;
    TReadBuf R(Data, Len);
    if (Signed) R.Skip(4);
    TDataDescriptor D;
    D.CRC32 = R.U32();
    D.CompressedSize = Wide ? R.U64() : R.U32();
    D.UncompressedSize = Wide ? R.U64() : R.U32();
    return D;
}

void EncodeDataDescriptor(TWriteBuf& W, const TDataDescriptor& D, bool Wide) {
    W.U32(SIGNATURE_DATADESCRIPTOR).U32(D.CRC32);
    if (Wide) {
        W.U64(D.CompressedSize).U64(D.UncompressedSize);
    } else {
        // The limit itself is refused too, since 0xFFFFFFFF in a 32-bit size field is the mark of
        // a ZIP64 value.
        if (D.CompressedSize >= MAX_UINT32 || D.UncompressedSize >= MAX_UINT32)
            throw std::logic_error("a size of 4 GiB or more for a data descriptor with 4-byte sizes");
        W.U32(static_cast<uint32_t>(D.CompressedSize)).U32(static_cast<uint32_t>(D.UncompressedSize));
    }
}

bool DescriptorIsWide(const TZipHeader& L) {
    // True only if the 32-bit compressed size is saturated and the block really holds its value. A
    // header laid out with TZip64Sizes::Always therefore counts as wide even when its sizes are
    // zero.
    return ParseZip64Extra(L.ExtraField, L.UncompressedSize, L.CompressedSize).CompressedSize.has_value();
}

// The initializers run before the check in the body, so At is clamped in them: for 10 bytes and an
// At of 12 the length is 0, not a wrapped huge number.
TWriteBuf::TWriteBuf(TBytes& Bytes, size_t At) : FData(Bytes.data() + std::min(At, Bytes.size())), FLen(Bytes.size() - std::min(At, Bytes.size())) {
    if (At > Bytes.size()) throw std::logic_error("TWriteBuf starts past its buffer");
}

void TWriteBuf::Need(size_t N) const {
    // FPos never exceeds FLen, so the subtraction cannot wrap, while FPos + N could for a huge N.
    if (N > FLen - FPos) throw std::logic_error("TWriteBuf: a write past the end of its buffer");
}

TWriteBuf& TWriteBuf::Bytes(const TBytes& B) {
    Need(B.size());
    // An empty vector's data() may be null, which memcpy does not allow even for a length of 0.
    if (!B.empty()) std::memcpy(FData + FPos, B.data(), B.size());
    FPos += B.size();
    return *this;
}

}  // namespace brannic::zip
