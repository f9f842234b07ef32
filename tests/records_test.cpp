// Records: DOS date packing, method names, exact reads and writes.
#include <gtest/gtest.h>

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
        bool Zip64Sizes = false;  // asked for whatever the sizes
    } Cases[] = {
        {0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE, true, 0xFFFFFFFE, 0},
        {0xFFFFFFFF, 10, 0, false, MAX_UINT32, 20},     // either size saturates both
        {10, 0x100000000, 0, true, MAX_UINT32, 20},
        {10, 10, 0xFFFFFFFF, true, 10, 12},             // the offset alone, central only
        {10, 10, 0xFFFFFFFF, false, 10, 0},
        {1ull << 40, 1ull << 40, 1ull << 40, true, MAX_UINT32, 28},
        {0, 0, 0, false, MAX_UINT32, 20, true},                 // zeros, as before a data descriptor
        {10, 10, 0xFFFFFFFF, true, MAX_UINT32, 28, true},
    };
    for (const Case& C : Cases) {
        TZipHeader H;
        H.SetSizes(C.Uncompressed, C.Compressed);
        H.LocalHeaderOffset = C.Offset;
        const TZip64Layout L = Zip64Layout(H, C.Central, C.Zip64Sizes);
        EXPECT_EQ(L.UncompressedSize32, C.Size32) << C.Uncompressed;
        EXPECT_EQ(L.CompressedSize32, C.Size32) << C.Uncompressed;
        ASSERT_EQ(L.Block.size(), C.BlockLen) << C.Uncompressed;
        if (L.Block.empty()) continue;
        // What is written reads back.
        const TZip64Extra Z = ParseZip64Extra(L.Block, L.UncompressedSize32, L.CompressedSize32);
        if (C.Size32 == MAX_UINT32) {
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
