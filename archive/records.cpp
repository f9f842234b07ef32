#include "archive/records.h"

#include <zlib.h>

#include <algorithm>

#include "platform/encoding.h"

namespace brannic::zip {

void VerifyRead(TStream& Stream, void* Buffer, int64_t Count) {
    // The file ended before the record did.
    if (Stream.Read(Buffer, Count) != Count) throw EZipTruncated(SZipErrorRead);
}

void VerifyRead(TStream& Stream, TBytes& Buffer, int64_t Count) {
    if (Count < 0 || static_cast<uint64_t>(Count) > Buffer.size()) throw EZipException(SZipErrorRead);
    VerifyRead(Stream, Buffer.data(), Count);
}

void VerifyRead(TStream& Stream, uint16_t& Value, int Count) {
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
    uint8_t B[2];
    TWriteBuf(B).U16(Value);
    VerifyWrite(Stream, B, Count);
}

void VerifyWrite(TStream& Stream, uint32_t Value, int Count) {
    uint8_t B[4];
    TWriteBuf(B).U32(Value);
    VerifyWrite(Stream, B, Count);
}

uint32_t DateTimeToWinFileDate(const platform::TDateTime& D) {
    if (D.Year < 1980 || D.Year > 2107) return 0;
    const uint32_t Time = uint32_t(D.Second / 2) | (uint32_t(D.Minute) << 5) | (uint32_t(D.Hour) << 11);
    const uint32_t Date = uint32_t(D.Day) | (uint32_t(D.Month) << 5) | (uint32_t(D.Year - 1980) << 9);
    return (Date << 16) | Time;
}

platform::TDateTime WinFileDateToDateTime(uint32_t FileDate) {
    const uint32_t Date = FileDate >> 16, Time = FileDate & 0xFFFF;
    return platform::EncodeDateTime(1980 + int(Date >> 9), int((Date >> 5) & 0x0F), int(Date & 0x1F),
                                    int(Time >> 11), int((Time >> 5) & 0x3F), int(Time & 0x1F) * 2, 0);
}

platform::TDateTime WinFileDateToValidDateTime(uint32_t FileDate) {
    const uint32_t Date = FileDate >> 16, Time = FileDate & 0xFFFF;
    const int Year = 1980 + int(Date >> 9);
    const int Month = std::clamp(int((Date >> 5) & 0x0F), 1, 12);
    const int Day = std::clamp(int(Date & 0x1F), 1, platform::DaysInMonth(Year, Month));
    return platform::EncodeDateTime(Year, Month, Day, std::min(int(Time >> 11), 23),
                                    std::min(int((Time >> 5) & 0x3F), 59), std::min(int(Time & 0x1F) * 2, 58), 0);
}

std::string MethodDescription(uint16_t Method) {
    std::string Name = TZipCompressionToString(static_cast<TZipCompression>(Method));
    if (Method > 0xFF) Name = "Unknown";  // the enumeration holds one byte
    return "compression method " + std::to_string(Method) + " (" + Name + ")";
}

std::string TZipCompressionToString(TZipCompression Compression) {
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
        size_t Cut = MaxShown;
        while (Cut > 0 && (static_cast<uint8_t>(Shown[Cut]) & 0xC0) == 0x80) --Cut;  // not inside a UTF-8 character
        Shown = Shown.substr(0, Cut) + "...";
    }
    std::string Message = Format;
    if (const auto At = Message.find("%s"); At != std::string::npos) Message.replace(At, 2, Shown);
    return Message;
}

void TZipHeader::SetSizes(uint64_t Uncompressed, uint64_t Compressed) {
    UncompressedSize64 = Uncompressed;
    CompressedSize64 = Compressed;
    UncompressedSize = static_cast<uint32_t>(std::min<uint64_t>(Uncompressed, MAX_UINT32));
    CompressedSize = static_cast<uint32_t>(std::min<uint64_t>(Compressed, MAX_UINT32));
}

bool TExtraFieldReader::Next(TExtraBlock& Block) {
    if (FField.size() - FPos < 4) return false;
    TReadBuf Head(FField.data() + FPos, 4);
    const uint16_t Id = Head.U16();
    const uint16_t Size = Head.U16();
    if (FField.size() - FPos - 4 < Size) return false;  // runs past the field
    Block.Id = Id;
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
        if (UncompressedSize32 == MAX_UINT32 && Data.Has(8)) Result.UncompressedSize = Data.U64();
        if (CompressedSize32 == MAX_UINT32 && Data.Has(8)) Result.CompressedSize = Data.U64();
        if (Data.Has(8)) Result.LocalHeaderOffset = Data.U64();
        break;  // the first block counts, as for other readers
    }
    return Result;
}

void DecodeLocalFixed(const uint8_t* Fixed, TZipHeader& H) {
    TReadBuf R(Fixed, LOCALHEADERSIZE);
    H.RequiredVersion = R.U16();
    H.Flag = R.U16();
    H.CompressionMethod = R.U16();
    H.ModifiedDateTime = R.U32();
    H.CRC32 = R.U32();
    H.CompressedSize = R.U32();
    H.UncompressedSize = R.U32();
    H.FileNameLength = R.U16();
    H.ExtraFieldLength = R.U16();
}

std::optional<TBytes> UnicodeExtraText(const TBytes& Extra, uint16_t Id, const TBytes& Raw) {
    TExtraFieldReader Blocks(Extra);
    for (TExtraBlock B; Blocks.Next(B);) {
        if (B.Id != Id || B.Size < 5 || B.Data[0] != 1) continue;
        const uint32_t Crc = TReadBuf(B.Data + 1, 4).U32();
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
    Kept.insert(Kept.end(), Extra.begin() + Blocks.Rest(), Extra.end());
    return Kept;
}

TZip64Layout Zip64Layout(const TZipHeader& H, bool Central, bool Zip64Sizes) {
    TZip64Layout L;
    uint8_t Block[4 + 24];
    TWriteBuf W(Block);
    W.U16(ZIP64_EXTRA_ID).U16(0);
    if (Zip64Sizes || H.NeedsZip64Sizes()) {
        L.UncompressedSize32 = L.CompressedSize32 = MAX_UINT32;
        W.U64(H.UncompressedSize64).U64(H.CompressedSize64);
    } else {
        L.UncompressedSize32 = static_cast<uint32_t>(H.UncompressedSize64);
        L.CompressedSize32 = static_cast<uint32_t>(H.CompressedSize64);
    }
    L.Offset32 = static_cast<uint32_t>(std::min<uint64_t>(H.LocalHeaderOffset, MAX_UINT32));
    if (Central && H.LocalHeaderOffset >= MAX_UINT32) W.U64(H.LocalHeaderOffset);
    if (W.Pos() > 4) {
        TWriteBuf(Block + 2).U16(static_cast<uint16_t>(W.Pos() - 4));
        L.Block.assign(Block, Block + W.Pos());
    }
    return L;
}

}  // namespace brannic::zip
