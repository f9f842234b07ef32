// Records: DOS date packing, method names, exact reads and writes.
#include <gtest/gtest.h>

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
}

TEST(Records, CompressionNames) {
    EXPECT_EQ(TZipCompressionToString(zcStored), "Stored");
    EXPECT_EQ(TZipCompressionToString(zcDeflate), "Deflated");
    EXPECT_EQ(TZipCompressionToString(TZipCompression(10)), "Imploded(TERSE)");
    EXPECT_EQ(TZipCompressionToString(TZipCompression(97)), "WavPack");
    for (int Unknown : {11, 13, 255}) EXPECT_EQ(TZipCompressionToString(TZipCompression(Unknown)), "Unknown");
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
