// Method 8 as the library reads it: one verdict on every build, zlib's,
// and CRC-32s that are zlib's whichever routine sums them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "archive/crc32.h"
#include "archive/zip_file.h"
#include "tests/fixtures/test_support.h"

using namespace brannic::zip;
using namespace testing_fixtures;

// Entries whose Huffman code sets (literal/length, code-length or
// distance) are incomplete but whose missing codes are never used: zlib
// refuses them, and so must every reader of this library, or one build
// keeps as intact what another calls damaged and what other readers refuse.
TEST(Inflate, IncompleteCodeSetsAreDamage) {
    for (const char* Name : {"z01_incomplete_lit_unused.zip", "z02_incomplete_clen.zip", "z15_incomplete_dist_unused.zip",
                             "z21_only_eob_2bit.zip", "z25_incomplete_lit_big.zip"}) {
        TZipFile Zip;
        Zip.Open(std::string(ORPF_SOURCE_DIR "/tests/fixtures/hostile/") + Name, zmRead);
        ASSERT_EQ(Zip.GetFileCount(), 1) << Name;
        std::exception_ptr Error;
        try {
            TBytes Out;
            Zip.Read(0, Out);
        } catch (...) {
            Error = std::current_exception();
        }
        ASSERT_TRUE(Error) << Name << " was read as intact";
        EXPECT_TRUE(IsDamage(Error)) << Name;
        // Plain words first, then zlib's code and its own reason.
        const std::string Said = Outcome([&] { std::rethrow_exception(Error); });
        EXPECT_EQ(Said.rfind("EZDecompressionError: Compressed data is damaged (zlib: data error, ", 0), 0u) << Said;
        EXPECT_EQ(Said.back(), ')') << Said;
    }
}

TEST(Inflate, Crc32IsZlibs) {
    const TBytes Data = RandomBytes(100003, 9);
    for (const size_t Size : {size_t(0), size_t(1), size_t(15), size_t(64), size_t(4097), Data.size()}) {
        const uint32_t Whole = Crc32(0, Data.data(), Size);
        EXPECT_EQ(Whole, static_cast<uint32_t>(crc32_z(0, Data.data(), Size))) << Size;
        EXPECT_EQ(Crc32(Crc32(0, Data.data(), Size / 3), Data.data() + Size / 3, Size - Size / 3), Whole) << Size;
    }
}
