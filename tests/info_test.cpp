/*
 * Checks how TZipFile reports and changes an archive's names, comments and UTF-8 switch, entirely
 * on in-memory streams. Most tests build a small archive by pushing headers straight into the
 * probe's entry list, rewind the stream and reopen it in the mode under test. Refusals are
 * compared by exception type and exact message, and the old value is often read again afterwards.
 * Expected text is UTF-8, while the stored bytes may be code page 437, depending on the entry's
 * flag or the archive-wide switch.
 */
#include <gtest/gtest.h>

#include <functional>

#include "archive/zip_file.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/zip_probe.h"

using namespace brannic::zip;
using namespace testing_fixtures;
using platform::TMemoryStream;

namespace {

// Fills just the name, its length and the flag; the length is cast to 16 bits, so Name must stay
// below 65536 bytes for the two to agree.
TZipHeader Named(const TBytes& Name, uint16_t Flag) {
    TZipHeader H;
    H.Flag = Flag;
    H.FileName = Name;
    H.FileNameLength = static_cast<uint16_t>(Name.size());
    return H;
}

// An archive of two entries, written by the library, in S.
void TwoEntries(TMemoryStream& S, const std::string& Comment = "") {
    // Only headers go into the list, with no data added for them, which is enough for tests that
    // never read contents. The stream is left at position 0, ready for the caller to open.
    TZipFileProbe Zip;
    Zip.Open(&S, zmWrite);
    Zip.FFiles.push_back(Named(Bytes("one.txt"), FLAG_UTF8));
    Zip.FFiles.push_back(Named(Bytes("two.txt"), FLAG_UTF8));
    if (!Comment.empty()) Zip.SetComment(Comment);
    Zip.Close();
    S.SetPosition(0);
}

// Catches E and types derived from it; an exception of another type passes through and fails the
// calling test.
template <class E>
void ExpectRaise(const std::function<void()>& F, const std::string& Message) {
    try {
        F();
        ADD_FAILURE() << "no exception, expected " << Message;
    } catch (const E& X) {
        EXPECT_EQ(X.what(), Message);
    }
}

}  // namespace

TEST(Info, ReadersNeedAnOpenArchive) {
    TZipFile Zip;
    // The lambdas hold Zip by reference and run before its first Open.
    const std::vector<std::function<void()>> Readers = {
        [&] { Zip.GetComment(); },     [&] { Zip.GetFileComment(0); }, [&] { Zip.GetFileInfo(0); },
        [&] { Zip.GetFileInfos(); },   [&] { Zip.GetFileNames(); },
    };
    for (const auto& R : Readers) ExpectRaise<EZipException>(R, "File must be open");

    TMemoryStream S;
    TwoEntries(S);
    Zip.Open(&S, zmRead);
    EXPECT_EQ(Zip.GetFileNames(), (std::vector<std::string>{"one.txt", "two.txt"}));
    // With two entries the valid indexes are 0 and 1, so 2 is the first past the end and -1 the
    // first below.
    for (const auto& R : {std::function<void()>([&] { Zip.GetFileComment(2); }), std::function<void()>([&] { Zip.GetFileInfo(-1); })})
        ExpectRaise<platform::EArgumentOutOfRangeException>(R, "Argument out of range");
}

TEST(Info, ResultsAreCopies) {
    TMemoryStream S;
    TwoEntries(S);
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    auto Infos = Zip.GetFileInfos();
    ASSERT_EQ(Infos.size(), 2u);
    Infos[0].FileName = Bytes("changed");
    TZipHeader One = Zip.GetFileInfo(1);
    One.FileComment = Bytes("changed");
    EXPECT_EQ(Zip.GetFileName(0), "one.txt");
    EXPECT_EQ(Zip.GetFileComment(1), "");

    // An archive just opened for writing has no entries: the lists come back empty instead of
    // raising.
    TMemoryStream Empty;
    TZipFile E;
    E.Open(&Empty, zmWrite);
    EXPECT_TRUE(E.GetFileNames().empty());
    EXPECT_TRUE(E.GetFileInfos().empty());
}

// A refused SetComment changes nothing.
TEST(Info, CommentNeedsAnArchiveOpenForWriting) {
    TMemoryStream S;
    TwoEntries(S, "old");
    TZipFile Zip;
    ExpectRaise<EZipException>([&] { Zip.SetComment("new"); }, "File must be open for writing");
    Zip.Open(&S, zmRead);
    ExpectRaise<EZipException>([&] { Zip.SetComment("new"); }, "File must be open for writing");
    EXPECT_EQ(Zip.GetComment(), "old");
    ExpectRaise<EZipException>([&] { Zip.SetFileComment(0, "new"); }, "File must be open for writing");
    ExpectRaise<EZipException>([&] { Zip.SetFileComment(5, "new"); }, "File must be open for writing");  // mode first
    EXPECT_EQ(Zip.GetFileComment(0), "");
}

TEST(Info, CommentsRoundTripAndAreCutAt65535Bytes) {
    TMemoryStream S;
    TwoEntries(S);
    {
        // There is no Close call: Zip is destroyed at the end of this block, and the reads after
        // it expect the comments to be in the stream by then.
        TZipFile Zip;
        Zip.Open(&S, zmReadWrite);
        Zip.SetComment("archive \xC3\xA9");
        Zip.SetFileComment(1, "second \xC3\xA9");
        ExpectRaise<platform::EArgumentOutOfRangeException>([&] { Zip.SetFileComment(2, "x"); }, "Argument out of range");
        std::string Long(70000, 'a');
        // The last byte that survives the cut: 65535 bytes are indexes 0 to 65534, so a final 'z'
        // proves that neither more nor less was dropped.
        Long[65534] = 'z';
        Zip.SetFileComment(0, Long);
        EXPECT_EQ(Zip.GetFileInfo(0).FileCommentLength, 65535);
        EXPECT_EQ(Zip.GetFileInfo(0).FileComment.size(), 65535u);
        EXPECT_EQ(Zip.GetFileComment(0), Long.substr(0, 65535));
        Zip.SetComment(Long);
        EXPECT_EQ(Zip.GetComment(), Long.substr(0, 65535));
        // A later call replaces the long comment, and this value is the one read back below.
        Zip.SetComment("archive \xC3\xA9");
    }
    S.SetPosition(0);
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    EXPECT_EQ(Zip.GetComment(), "archive \xC3\xA9");
    EXPECT_EQ(Zip.GetFileComment(0).size(), 65535u);
    EXPECT_EQ(Zip.GetFileComment(0).back(), 'z');
    EXPECT_EQ(Zip.GetFileComment(1), "second \xC3\xA9");
    EXPECT_EQ(Zip.GetFileInfo(1).FileComment, Bytes("second \xC3\xA9"));
}

// An entry's comment is stored in the encoding its name uses: a UTF-8
// flagged entry keeps UTF-8 even when the archive-wide switch is off.
TEST(Info, EntryCommentFollowsTheEntrysEncoding) {
    TMemoryStream S;
    {
        TZipFileProbe Zip;
        Zip.Open(&S, zmWrite);
        Zip.FFiles.push_back(Named(Bytes("u"), FLAG_UTF8));
        Zip.FFiles.push_back(Named(Bytes("c"), 0));
        Zip.Close();
    }
    S.SetPosition(0);
    TZipFile Zip;
    Zip.Open(&S, zmReadWrite);
    // Entry "c" has no UTF-8 flag, so opening has turned the switch off; entry "u" must still keep
    // UTF-8.
    ASSERT_FALSE(Zip.UTF8Support());
    Zip.SetFileComment(0, "\xC3\xA9");
    Zip.SetFileComment(1, "\xC3\xA9");
    EXPECT_EQ(Zip.GetFileInfo(0).FileComment, (TBytes{0xC3, 0xA9}));
    // In code page 437 é is the single byte 82, which GetFileComment turns back into UTF-8.
    EXPECT_EQ(Zip.GetFileInfo(1).FileComment, (TBytes{0x82}));
    EXPECT_EQ(Zip.GetFileComment(0), "\xC3\xA9");
    EXPECT_EQ(Zip.GetFileComment(1), "\xC3\xA9");
}

// Under flag bit 11 a comment is stored as UTF-8 whatever it is given:
// bytes that are no UTF-8 as the text they read as (code page 437), and a
// cut at 65535 bytes falls before a character, never inside one.
TEST(Info, FlaggedEntryCommentIsAlwaysUtf8) {
    TMemoryStream S;
    TwoEntries(S);
    TZipFile Zip;
    Zip.Open(&S, zmReadWrite);
    // Byte FF reads as a no-break space and FE as a black square. In the second case 65534 + 2
    // bytes is one too many, so the whole é goes and 65534 remain; in the third 65533 + 2 is
    // exactly 65535 and é stays.
    const struct {
        std::string Given;
        TBytes Stored;
    } Cases[] = {
        {"\xFF\xFE", Bytes("\xC2\xA0\xE2\x96\xA0")},
        {std::string(65534, 'a') + "\xC3\xA9", Bytes(std::string(65534, 'a'))},
        {std::string(65533, 'a') + "\xC3\xA9", Bytes(std::string(65533, 'a') + "\xC3\xA9")},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Given.size());
        Zip.SetFileComment(0, C.Given);
        EXPECT_TRUE(Zip.GetFileInfo(0).FileComment == C.Stored);
        EXPECT_EQ(Zip.GetFileInfo(0).FileCommentLength, C.Stored.size());
        EXPECT_EQ(Zip.GetFileComment(0), std::string(C.Stored.begin(), C.Stored.end()));
    }
}

TEST(Info, Utf8SwitchRules) {
    TZipFileProbe Zip;
    EXPECT_TRUE(Zip.UTF8Support());
    Zip.SetUTF8Support(true);  // the current value: no test at all
    ExpectRaise<EZipException>([&] { Zip.SetUTF8Support(false); }, "File must be open for writing");
    EXPECT_TRUE(Zip.UTF8Support());

    TMemoryStream S;
    TwoEntries(S);
    // Both entries carry the flag, so the switch is still on after opening and setting it to false
    // is a real change, which reaches the mode check.
    Zip.Open(&S, zmRead);
    ExpectRaise<EZipException>([&] { Zip.SetUTF8Support(false); }, "File must be open for writing");
    Zip.Close();

    for (const TZipMode Mode : {zmWrite, zmReadWrite}) {
        SCOPED_TRACE(int(Mode));
        TMemoryStream W;
        Zip.Open(&W, Mode);
        Zip.SetUTF8Support(false);
        EXPECT_FALSE(Zip.UTF8Support());
        // Back on, so that the attempt below is a change again and not the current value, which
        // would be accepted unchecked.
        Zip.SetUTF8Support(true);
        Zip.FFiles.push_back(Named(Bytes("e"), FLAG_UTF8));
        ExpectRaise<EZipException>([&] { Zip.SetUTF8Support(false); }, "Zip file must be empty");
        EXPECT_TRUE(Zip.UTF8Support());
        Zip.SetUTF8Support(true);
        // Zip outlives W, which goes at the end of each pass, so the archive is closed while its
        // stream still exists.
        Zip.Close();
    }
}

// One entry without flag bit 11 turns the switch off for the whole archive.
TEST(Info, ReadingAnEntryWithoutUtf8FlagSwitchesToCodePage437) {
    TMemoryStream S;
    {
        TZipFileProbe Zip;
        Zip.Open(&S, zmWrite);
        Zip.FFiles.push_back(Named(TBytes{'c', 0x82}, 0));
        // The writer's own switch is still on here, since pushing an unflagged header into the
        // list does not touch it.
        Zip.SetComment("\xC3\xA9");  // stored as UTF-8 bytes C3 A9
        Zip.Close();
    }
    S.SetPosition(0);
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    EXPECT_FALSE(Zip.UTF8Support());
    EXPECT_EQ(Zip.GetFileNames(), (std::vector<std::string>{"c\xC3\xA9"}));
    EXPECT_EQ(Zip.GetComment(), "\xE2\x94\x9C\xE2\x8C\x90");  // C3 A9 read as code page 437: "├⌐"
}
