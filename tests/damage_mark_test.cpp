// The mark that entries kept damaged by a salvage carry in their comments:
// written after the comment they had, within the 65535 bytes a comment
// holds, and recognised by its first words on the comment's last line only.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/encoding.h"
#include "tool/repair/damage_mark.h"

namespace {

orpf::TKeptDamagedMark Mark(uint64_t Read, std::optional<uint64_t> Size, std::optional<uint32_t> Crc) {
    orpf::TKeptDamagedMark M;
    M.BytesRead = Read;
    M.Size = Size;
    M.Crc32 = Crc;
    return M;
}

}  // namespace

TEST(KeptDamagedMark, WrittenAfterTheCommentAndReadBack) {
    struct TCase {
        const char* What;
        std::string Comment;
        orpf::TKeptDamagedMark Mark;
        std::string Expected;
    };
    const TCase Cases[] = {
        {"no comment", "", Mark(1200, 5000, 0x1a2b3c4d),
         "orpf: kept damaged: 1200 of 5000 bytes could be read; declared CRC-32 1a2b3c4d"},
        {"a comment of two lines", "take 3\nfrom the camera", Mark(7, 0, 0),
         "take 3\nfrom the camera\norpf: kept damaged: 7 of 0 bytes could be read; declared CRC-32 00000000"},
        {"size and CRC-32 not declared", "", Mark(18446744073709551615ull, std::nullopt, std::nullopt),
         "orpf: kept damaged: 18446744073709551615 of ? bytes could be read; declared CRC-32 ?"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        const std::string Text = orpf::WithKeptDamagedMark(C.Comment, C.Mark);
        EXPECT_EQ(Text, C.Expected);
        const auto Found = orpf::FindKeptDamagedMark(Text);
        ASSERT_TRUE(Found.has_value());
        EXPECT_EQ(Found->BytesRead, C.Mark.BytesRead);
        EXPECT_EQ(Found->Size, C.Mark.Size);
        EXPECT_EQ(Found->Crc32, C.Mark.Crc32);
        // The comment it had is not one.
        EXPECT_FALSE(orpf::FindKeptDamagedMark(C.Comment).has_value());
    }
}

TEST(KeptDamagedMark, ALongCommentIsCutAtACharacterToMakeRoom) {
    std::string Long;
    while (Long.size() < 70000) Long += "\xc3\xa9";  // é, two bytes
    for (const size_t Size : {size_t(65535), size_t(65534), Long.size()}) {
        SCOPED_TRACE(Size);
        const std::string Text = orpf::WithKeptDamagedMark(Long.substr(0, Size), Mark(1, 2, 3));
        EXPECT_LE(Text.size(), 65535u);
        EXPECT_GE(Text.size(), 65534u);
        EXPECT_TRUE(platform::IsValidUtf8(platform::TBytes(Text.begin(), Text.end())));
        EXPECT_TRUE(orpf::FindKeptDamagedMark(Text).has_value());
    }
}

TEST(KeptDamagedMark, OnlyTheLastLineMarks) {
    const char* const NotMarks[] = {
        "",
        "orpf: kept damaged: 1 of 2 bytes could be read; declared CRC-32 00000003\nand a note after it",
        "see orpf: kept damaged: 1 of 2 bytes could be read; declared CRC-32 00000003",
        "orpf: kept damaged 1 of 2 bytes",
    };
    for (const char* Comment : NotMarks) EXPECT_FALSE(orpf::FindKeptDamagedMark(Comment).has_value()) << Comment;
    // The first words are the mark; fields that cannot be read are unknown.
    const auto Odd = orpf::FindKeptDamagedMark("a\norpf: kept damaged: some bytes");
    ASSERT_TRUE(Odd.has_value());
    EXPECT_EQ(Odd->BytesRead, 0u);
    EXPECT_FALSE(Odd->Size.has_value());
    EXPECT_FALSE(Odd->Crc32.has_value());
}
