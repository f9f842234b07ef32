// Records: DOS date packing, method names, exact reads and writes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "archive/records.h"

using namespace brannic::zip;
using platform::EncodeDateTime;

TEST(Records, DosDatePacking) {
    struct Case {
        platform::TDateTime In;
        uint32_t Packed;
    };
    const Case Cases[] = {
        {EncodeDateTime(1980, 1, 1, 0, 0, 0, 0), 0x00210000},
        {EncodeDateTime(2107, 12, 31, 23, 59, 59, 0), (uint32_t((127 << 9) | (12 << 5) | 31) << 16) | (23 << 11) | (59 << 5) | 29},
        {EncodeDateTime(1979, 12, 31, 23, 59, 59, 0), 0},
        {EncodeDateTime(2108, 1, 1, 0, 0, 0, 0), 0},
        {EncodeDateTime(2016, 1, 27, 13, 45, 31, 900), (uint32_t((36 << 9) | (1 << 5) | 27) << 16) | (13 << 11) | (45 << 5) | 15},
    };
    for (const Case& C : Cases) EXPECT_EQ(DateTimeToWinFileDate(C.In), C.Packed) << platform::FormatDateTime(C.In);

    EXPECT_EQ(WinFileDateToDateTime(0x00210000), EncodeDateTime(1980, 1, 1, 0, 0, 0, 0));
    EXPECT_EQ(WinFileDateToDateTime(Cases[4].Packed), EncodeDateTime(2016, 1, 27, 13, 45, 30, 0));
    for (uint32_t Bad : {0u, 0x00200000u /* day 0 */, 0x01A00000u /* month 13 */, 0x0021C000u /* hour 24 */,
                         0x0022001Eu /* second 60 */, 0x005E0000u /* 1980-02-30 */})
        EXPECT_THROW(WinFileDateToDateTime(Bad), platform::EConvertError) << std::hex << Bad;

    // For file times: invalid fields brought into range, valid ones kept.
    struct Fallback {
        uint32_t Packed;
        platform::TDateTime Expected;
    } Fallbacks[] = {
        {0u, EncodeDateTime(1980, 1, 1, 0, 0, 0, 0)},
        {0x01A00000u, EncodeDateTime(1980, 12, 1, 0, 0, 0, 0)},
        {0x0021C000u, EncodeDateTime(1980, 1, 1, 23, 0, 0, 0)},
        {0x0022001Eu, EncodeDateTime(1980, 1, 2, 0, 0, 58, 0)},
        {0x005E0000u, EncodeDateTime(1980, 2, 29, 0, 0, 0, 0)},
        {Cases[4].Packed, EncodeDateTime(2016, 1, 27, 13, 45, 30, 0)},
    };
    for (const Fallback& F : Fallbacks) EXPECT_EQ(WinFileDateToValidDateTime(F.Packed), F.Expected) << std::hex << F.Packed;
}

TEST(Records, ExtraFieldBlocksAndZip64Layout) {
    // Blocks: an other one, an id-1 one, and a tail that claims more than is left.
    const TBytes Field = {0x55, 0x54, 1, 0, 9, 0x01, 0, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x77, 0x77, 9, 0, 1};
    TExtraFieldReader Blocks(Field);
    std::vector<uint16_t> Ids;
    for (TExtraBlock B; Blocks.Next(B);) Ids.push_back(B.Id);
    EXPECT_EQ(Ids, (std::vector<uint16_t>{0x5455, 1}));
    EXPECT_EQ(Blocks.Rest(), 17u);
    EXPECT_EQ(StripZip64Extra(Field), (TBytes{0x55, 0x54, 1, 0, 9, 0x77, 0x77, 9, 0, 1}));
    EXPECT_EQ(ParseZip64Extra(Field, 5, 5).LocalHeaderOffset, 0x0807060504030201u);
    EXPECT_FALSE(ParseZip64Extra(Field, MAX_UINT32, 5).LocalHeaderOffset.has_value());
    EXPECT_EQ(ParseZip64Extra(Field, MAX_UINT32, 5).UncompressedSize, 0x0807060504030201u);

    struct Case {
        uint64_t Uncompressed, Compressed, Offset;
        bool Central;
        uint32_t Size32;  // both 32-bit size fields
        size_t BlockLen;
        TZip64Sizes Sizes = TZip64Sizes::IfNeeded;
        uint32_t Size32Reserved = 0;  // with Reserved: the fields, which the block does not saturate
    } Cases[] = {
        {0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE, true, 0xFFFFFFFE, 0},
        {0xFFFFFFFF, 10, 0, false, MAX_UINT32, 20},     // either size saturates both
        {10, 0x100000000, 0, true, MAX_UINT32, 20},
        {10, 10, 0xFFFFFFFF, true, 10, 12},             // the offset alone, central only
        {10, 10, 0xFFFFFFFF, false, 10, 0},
        {1ull << 40, 1ull << 40, 1ull << 40, true, MAX_UINT32, 28},
        {0, 0, 0, false, MAX_UINT32, 20, TZip64Sizes::Always},  // zeros, as before a data descriptor
        {10, 10, 0xFFFFFFFF, true, MAX_UINT32, 28, TZip64Sizes::Always},
        // A block reserved in advance holds sizes that turned out small: the
        // fields give them too.
        {10, 20, 0, false, 0, 20, TZip64Sizes::Reserved, 10},
        {0xFFFFFFFF, 20, 0, false, MAX_UINT32, 20, TZip64Sizes::Reserved},
    };
    for (const Case& C : Cases) {
        TZipHeader H;
        H.SetSizes(C.Uncompressed, C.Compressed);
        H.LocalHeaderOffset = C.Offset;
        const TZip64Layout L = Zip64Layout(H, C.Central, C.Sizes);
        if (C.Size32Reserved) {
            EXPECT_EQ(L.UncompressedSize32, C.Uncompressed);
            EXPECT_EQ(L.CompressedSize32, C.Compressed);
        } else {
            EXPECT_EQ(L.UncompressedSize32, C.Size32) << C.Uncompressed;
            EXPECT_EQ(L.CompressedSize32, C.Size32) << C.Uncompressed;
        }
        ASSERT_EQ(L.Block.size(), C.BlockLen) << C.Uncompressed;
        if (L.Block.empty()) continue;
        // What is written reads back (a reserved block holds the sizes
        // whatever the fields say).
        const bool SizesInBlock = C.Size32 == MAX_UINT32 || C.Sizes == TZip64Sizes::Reserved;
        const TZip64Extra Z = ParseZip64Extra(L.Block, SizesInBlock ? MAX_UINT32 : L.UncompressedSize32,
                                              SizesInBlock ? MAX_UINT32 : L.CompressedSize32);
        if (SizesInBlock) {
            EXPECT_EQ(Z.UncompressedSize, C.Uncompressed);
            EXPECT_EQ(Z.CompressedSize, C.Compressed);
        }
        if (C.Central && C.Offset >= MAX_UINT32) {
            EXPECT_EQ(Z.LocalHeaderOffset, C.Offset);
        }
    }
}

TEST(Records, CompressionNames) {
    EXPECT_EQ(TZipCompressionToString(zcStored), "Stored");
    EXPECT_EQ(TZipCompressionToString(zcDeflate), "Deflated");
    EXPECT_EQ(TZipCompressionToString(TZipCompression(10)), "Imploded(TERSE)");
    EXPECT_EQ(TZipCompressionToString(TZipCompression(97)), "WavPack");
    for (int Unknown : {11, 13, 255}) EXPECT_EQ(TZipCompressionToString(TZipCompression(Unknown)), "Unknown");
    EXPECT_EQ(MethodDescription(12), "compression method 12 (BZIP2)");
    EXPECT_EQ(MethodDescription(0x10C), "compression method 268 (Unknown)");
}

TEST(Records, VerifyReadAndWriteAreExact) {
    platform::TMemoryStream S;
    VerifyWrite(S, uint32_t(0x04034B50), 4);
    VerifyWrite(S, uint16_t(0xBEEF), 2);
    EXPECT_EQ(S.Bytes(), (TBytes{0x50, 0x4B, 0x03, 0x04, 0xEF, 0xBE}));
    S.SetPosition(0);
    uint64_t Wide = 0;
    uint16_t Narrow = 0;
    VerifyRead(S, Wide, 4);
    VerifyRead(S, Narrow, 2);
    EXPECT_EQ(Wide, 0x04034B50u);
    EXPECT_EQ(Narrow, 0xBEEF);
    try {
        VerifyRead(S, Narrow, 2);
        FAIL();
    } catch (const EZipException& E) {
        EXPECT_STREQ(E.what(), "Error reading zip file");
    }
}

// The cursor that encodes records stops a write past its buffer before a
// byte lands outside it: an encoder's bug, not a property of any input.
TEST(Records, WriteBufStopsAtItsEnd) {
    uint8_t Guarded[8] = {};
    TWriteBuf W(Guarded, 6);
    W.U32(0x04034B50);
    EXPECT_FALSE(W.Full());
    EXPECT_THROW(W.U32(0x11111111), std::logic_error);
    EXPECT_THROW(W.U64(0x2222222222222222), std::logic_error);
    W.U16(0xBEEF);
    EXPECT_TRUE(W.Full());
    EXPECT_THROW(W.U16(0x3333), std::logic_error);
    EXPECT_THROW(W.Bytes(TBytes{0x44}), std::logic_error);
    EXPECT_EQ(TBytes(Guarded, Guarded + 8), (TBytes{0x50, 0x4B, 0x03, 0x04, 0xEF, 0xBE, 0, 0}));

    // Over part of a byte vector: bounded by the vector's end.
    TBytes V(6, 0);
    TWriteBuf Tail(V, 4);
    EXPECT_THROW(Tail.U32(0x55555555), std::logic_error);
    Tail.U16(0x0102);
    EXPECT_EQ(V, (TBytes{0, 0, 0, 0, 2, 1}));
    EXPECT_THROW(TWriteBuf(V, 7), std::logic_error);
}

// The fields the local and the central header share are encoded and decoded
// once for both: what is written reads back, at the places the format
// gives, with the 32-bit sizes and offset derived from the 64-bit values.
TEST(Records, HeaderFieldsRoundTrip) {
    struct Case {
        uint64_t Uncompressed, Compressed, Offset;
    } Cases[] = {
        {0x01020304, 0x05060708, 0x090A0B0C},
        {0xFFFFFFFF, 12, 0x100000000},  // ZIP64 sizes and, in the directory, offset
        {7, 5, 0xFFFFFFFF},
    };
    for (const Case& C : Cases) {
        TZipHeader H;
        H.MadeByVersion = 0x031E;
        H.RequiredVersion = 20;
        H.Flag = FLAG_UTF8 | FLAG_DATA_DESCRIPTOR;
        H.CompressionMethod = zcDeflate;
        H.ModifiedDateTime = 0x5A8F6C21;
        H.CRC32 = 0xCAFEF00D;
        H.SetSizes(C.Uncompressed, C.Compressed);
        H.FileName = {'a', '/', 'b'};
        H.ExtraField = {0x55, 0x54, 1, 0, 9};
        H.FileComment = {'c', 'c'};
        H.DiskNumberStart = 0;
        H.InternalAttributes = 1;
        H.ExternalAttributes = 0x81A40000;
        H.LocalHeaderOffset = C.Offset;
        for (const bool Central : {false, true}) {
            SCOPED_TRACE(std::to_string(C.Uncompressed) + (Central ? " central" : " local"));
            const TZip64Layout L = Zip64Layout(H, Central);
            TBytes Record(Central ? CENTRAL_HEADER_LEN : LOCAL_HEADER_LEN);
            TWriteBuf W(Record);
            if (Central)
                EncodeCentralHeader(W, H, L);
            else
                EncodeLocalHeader(W, H, L);
            EXPECT_TRUE(W.Full());
            // The shared fields start after the signature, and after "made by"
            // in the directory.
            const size_t Shared = Central ? 6 : 4;
            TReadBuf R(Record.data(), Record.size());
            EXPECT_EQ(R.U32(), Central ? SIGNATURE_CENTRALHEADER : SIGNATURE_LOCALHEADER);
            EXPECT_EQ(TReadBuf(&Record[Shared + 10], 4).U32(), H.CRC32);
            EXPECT_EQ(TReadBuf(&Record[Shared + 22], 2).U16(), 3u);
            EXPECT_EQ(TReadBuf(&Record[Shared + 24], 2).U16(), H.ExtraField.size() + L.Block.size());

            TZipHeader Back;
            Back.ExtraField = H.ExtraField;
            Back.ExtraField.insert(Back.ExtraField.end(), L.Block.begin(), L.Block.end());
            if (Central) {
                DecodeCentralFixed(Record.data() + 4, Back);
                EXPECT_EQ(Back.MadeByVersion, H.MadeByVersion);
                EXPECT_EQ(Back.FileCommentLength, 2u);
                EXPECT_EQ(Back.InternalAttributes, H.InternalAttributes);
                EXPECT_EQ(Back.ExternalAttributes, H.ExternalAttributes);
                const TZip64Extra Z = ParseZip64Extra(Back.ExtraField, Back.UncompressedSize, Back.CompressedSize);
                EXPECT_EQ(Z.LocalHeaderOffset.value_or(Back.LocalHeaderOffset), C.Offset);
            } else {
                DecodeLocalFixed(Record.data() + 4, Back);
            }
            ApplyZip64Sizes(Back);
            EXPECT_EQ(Back.RequiredVersion, H.RequiredVersion);
            EXPECT_EQ(Back.Flag, H.Flag);
            EXPECT_EQ(Back.CompressionMethod, H.CompressionMethod);
            EXPECT_EQ(Back.ModifiedDateTime, H.ModifiedDateTime);
            EXPECT_EQ(Back.CRC32, H.CRC32);
            EXPECT_EQ(Back.UncompressedSize64, C.Uncompressed);
            EXPECT_EQ(Back.CompressedSize64, C.Compressed);
            EXPECT_EQ(Back.UncompressedSize, L.UncompressedSize32);
            EXPECT_EQ(Back.FileNameLength, 3u);
        }
    }

    // A field longer than its 16-bit length reaching the encoder is a bug.
    TZipHeader Long;
    Long.FileName.assign(65536, 'n');
    uint8_t Record[LOCAL_HEADER_LEN];
    TWriteBuf W(Record);
    EXPECT_THROW(EncodeLocalHeader(W, Long, Zip64Layout(Long, false)), std::logic_error);
}

TEST(Records, DataDescriptorRoundTrip) {
    const TDataDescriptor Small{0x11223344, 0x10, 0x20};
    const TDataDescriptor Large{0x55667788, 0x100000001, 0xFFFFFFFF};
    for (const bool Wide : {false, true}) {
        const TDataDescriptor& D = Wide ? Large : Small;
        uint8_t Record[DATA_DESCRIPTOR_MAX_LEN] = {};
        TWriteBuf W(Record);
        EncodeDataDescriptor(W, D, Wide);
        ASSERT_EQ(W.Pos(), static_cast<size_t>(DataDescriptorLen(true, Wide)));
        EXPECT_EQ(TReadBuf(Record, 4).U32(), SIGNATURE_DATADESCRIPTOR);
        for (const bool Signed : {true, false}) {
            // Without its signature, the fields start at once.
            const uint8_t* At = Signed ? Record : Record + 4;
            const size_t Len = static_cast<size_t>(DataDescriptorLen(Signed, Wide));
            const auto Back = DecodeDataDescriptor(At, Len, Signed, Wide);
            ASSERT_TRUE(Back.has_value());
            EXPECT_EQ(Back->CRC32, D.CRC32);
            EXPECT_EQ(Back->CompressedSize, D.CompressedSize);
            EXPECT_EQ(Back->UncompressedSize, D.UncompressedSize);
            EXPECT_FALSE(DecodeDataDescriptor(At, Len - 1, Signed, Wide).has_value());
        }
    }
    // 4-byte sizes cannot hold 4 GiB: writing them so is a bug, not a wrap.
    uint8_t Record[DATA_DESCRIPTOR_MAX_LEN];
    TWriteBuf W(Record);
    EXPECT_THROW(EncodeDataDescriptor(W, Large, false), std::logic_error);
}
