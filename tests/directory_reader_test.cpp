// Opening archives and reading their directory: the end-record search, the
// ZIP64 locator, recovery of wrapped positions and counts, names.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <sstream>

#include "archive/zip_file.h"
#include "platform/encoding.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/sparse_stream.h"
#include "tests/fixtures/test_support.h"

using namespace brannic::zip;
using namespace testing_fixtures;
using platform::TMemoryStream;

namespace {

TEntrySpec Entry(const std::string& Name, const std::string& Data = "data", bool Utf8 = false) {
    TEntrySpec E;
    E.Name = Bytes(Name);
    E.Data = Bytes(Data);
    E.Utf8Flag = Utf8;
    return E;
}

// A small healthy archive (below 4 GiB nothing wraps) as bytes.
TBytes SmallArchive(const std::vector<TEntrySpec>& Entries, const std::string& Comment = "") {
    TMemoryStream S;
    TDamagedArchiveBuilder B(S);
    for (const auto& E : Entries) B.Add(E);
    B.Finish(Bytes(Comment));
    return S.Bytes();
}

size_t EndRecordAt(const TBytes& B) {
    for (size_t I = B.size() - 22;; --I)
        if (Get32(B, I) == SIGNATURE_ZIPENDOFHEADER) return I;
}

// Writes to Base Shift bytes further on: an archive built as if it started
// at 0 lands behind Shift bytes of Base, its positions not adjusted.
class TShifted : public platform::TStream {
public:
    TShifted(platform::TStream& Base, int64_t Shift) : FBase(Base), FShift(Shift) {}
    int64_t Read(void* Buffer, int64_t Count) override { return FBase.Read(Buffer, Count); }
    int64_t Write(const void* Buffer, int64_t Count) override { return FBase.Write(Buffer, Count); }
    int64_t Seek(int64_t Offset, platform::TSeekOrigin Origin) override {
        if (Origin == platform::TSeekOrigin::soBeginning) Offset += FShift;
        return FBase.Seek(Offset, Origin) - FShift;
    }

private:
    platform::TStream& FBase;
    int64_t FShift;
};

std::vector<std::string> Names(TZipFile& Zip) {
    std::vector<std::string> Out;
    for (int I = 0; I < Zip.GetFileCount(); ++I) Out.push_back(Zip.GetFileName(I));
    return Out;
}

}  // namespace

// One table for good and bad inputs: a byte patch applied to a good archive
// of two entries, and what opening it with zmRead must give.
TEST(DirectoryReader, OpensOrRefusesPatchedArchives) {
    struct Case {
        const char* Name;
        std::function<void(TBytes&)> Patch;
        std::vector<std::string> Expected;  // entry names; empty with Error set
        const char* Error;
    };
    const TBytes Good = SmallArchive({Entry("a.txt"), Entry("dir/b.txt")});
    const Case Cases[] = {
        {"good", [](TBytes&) {}, {"a.txt", "dir/b.txt"}, nullptr},
        {"end record only", [](TBytes& B) { B = TBytes(B.end() - 22, B.end()); Put16(B, 8, 0); Put16(B, 10, 0); Put32(B, 12, 0); Put32(B, 16, 0); }, {}, nullptr},
        {"four bytes", [](TBytes& B) { B = {0x50, 0x4B, 0x05, 0x06}; }, {}, SZipErrorRead},
        {"no end record", [](TBytes& B) { B.resize(B.size() - 22); }, {}, SZipErrorRead},
        {"end record cut short", [](TBytes& B) { B.resize(B.size() - 1); }, {}, SZipErrorRead},
        {"bad central signature", [](TBytes& B) { Put32(B, B.size() - 22 - 55, 0); }, {}, SZipInvalidCentralHeader},
        {"directory truncated by its count", [](TBytes& B) { Put16(B, B.size() - 12, 3); Put16(B, B.size() - 14, 3); }, {}, SZipInvalidCentralHeader},
        {"name runs into the end record", [](TBytes& B) { Put16(B, B.size() - 22 - 55 + 28, 60000); }, {}, SZipErrorRead},
        {"offset 0xFFFFFFFF without a locator", [](TBytes& B) { Put32(B, B.size() - 6, 0xFFFFFFFF); }, {}, SZipErrorRead},
        // A locator at the file's start leaves no room for the ZIP64 end
        // record before it, whatever offset it names (here one that would
        // wrap the position below 0).
        {"locator with no room before it, offset near 2^64",
         [](TBytes& B) {
             TBytes L(20, 0);
             Put32(L, 0, SIGNATURE_ZIP64ENDLOCATOR);
             Put32(L, 8, 0xFFFFFF00);
             Put32(L, 12, 0xFFFFFFFF);
             Put32(L, 16, 1);
             L.insert(L.end(), B.end() - 22, B.end());
             B = L;
             Put32(B, B.size() - 6, 0xFFFFFFFF);
         },
         {}, SZipErrorRead},
        // A count of 0 with a directory of some size is no empty archive.
        {"count 0, directory in place", [](TBytes& B) { Put16(B, B.size() - 14, 0); Put16(B, B.size() - 12, 0); },
         {"a.txt", "dir/b.txt"}, nullptr},
        {"count 0 and a wrong position",
         [](TBytes& B) { Put16(B, B.size() - 14, 0); Put16(B, B.size() - 12, 0); Put32(B, B.size() - 6, 12345); },
         {"a.txt", "dir/b.txt"}, nullptr},
        {"count 0, no directory where it is said to be",
         [](TBytes& B) { Put16(B, B.size() - 14, 0); Put16(B, B.size() - 12, 0); Put32(B, B.size() - 10, 7); Put32(B, B.size() - 6, 0); },
         {}, SZipInvalidCentralHeader},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TBytes B = Good;
        C.Patch(B);
        TMemoryStream S(B);
        TZipFile Zip;
        if (C.Error) {
            try {
                Zip.Open(&S, zmRead);
                FAIL() << "opened";
            } catch (const EZipException& E) {
                EXPECT_STREQ(E.what(), C.Error);
            }
            EXPECT_EQ(Zip.Mode(), zmClosed);
        } else {
            Zip.Open(&S, zmRead);
            EXPECT_EQ(Names(Zip), C.Expected);
        }
    }
}

// An archive cut just before its directory, whose last entry is a stored
// ZIP, ends with the inner ZIP's end record: its directory lies inside the
// entry, where only its size leads, and its entries are not this archive's.
// Opening refuses it and names the salvage. A directory whose stored position
// is merely wrong (its entries are where it says) is still taken.
TEST(DirectoryReader, DirectoryInsideAnEntryIsRefused) {
    const TBytes Inner = SmallArchive({Entry("inner/a.txt", "inside"), Entry("inner/b.txt", "also inside")});
    struct TCase {
        const char* What;
        std::vector<TEntrySpec> Entries;
        bool Cut;
        std::vector<std::string> Expected;  // empty: refused
    };
    TEntrySpec Nested = Entry("inner.zip", "");
    Nested.Data = Inner;
    const TCase Cases[] = {
        {"cut before the directory, a stored ZIP last", {Entry("first.txt", "outer"), Nested}, true, {}},
        {"cut before the directory, a stored ZIP alone", {Nested}, true, {}},
        {"whole, a stored ZIP last", {Entry("first.txt", "outer"), Nested}, false, {"first.txt", "inner.zip"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TMemoryStream S;
        TDamagedArchiveBuilder B(S);
        for (const auto& E : C.Entries) B.Add(E);
        const uint64_t DirAt = B.Finish();
        TBytes Bytes = S.Bytes();
        if (C.Cut) Bytes.resize(DirAt);
        TMemoryStream In(Bytes);
        TZipFile Zip;
        if (C.Expected.empty()) {
            try {
                Zip.Open(&In, zmRead);
                ADD_FAILURE() << "opened with " << Zip.GetFileCount() << " entries";
            } catch (const EZipFormatError& E) {
                EXPECT_STREQ(E.what(), SZipDirectoryMisplaced);
            }
            EXPECT_EQ(Zip.Mode(), zmClosed);
            // The salvage finds the outer entries by their local headers.
            In.SetPosition(0);
            Zip.OpenForSalvage(&In);
            EXPECT_EQ(Zip.GetFileCount(), 0);
            EXPECT_FALSE(Zip.DirectoryProblem().empty());
        } else {
            Zip.Open(&In, zmRead);
            EXPECT_EQ(Names(Zip), C.Expected);
        }
    }
}

TEST(DirectoryReader, OpenArgumentErrors) {
    TZipFile Zip;
    TMemoryStream Empty;
    EXPECT_THROW(
        try { Zip.Open(&Empty, zmClosed); } catch (const EZipException& E) {
            EXPECT_STREQ(E.what(), SZipInvalidArgument);
            throw;
        },
        EZipException);
    EXPECT_THROW(
        try { Zip.Open(&Empty, zmRead); } catch (const EZipException& E) {
            EXPECT_STREQ(E.what(), SZipStreamReadError);
            throw;
        },
        EZipException);
    EXPECT_THROW(Zip.Open("/nonexistent/x.zip", zmRead), platform::EFOpenError);
    EXPECT_FALSE(TZipFile::IsValid("/nonexistent/x.zip"));
    EXPECT_THROW(Zip.GetFileCount(), EZipException);
    EXPECT_EQ(Zip.IndexOf("x"), -1);
}

// The end record is found with the longest comment there is (65535 bytes:
// its signature 65557 bytes before the end of the stream), not one further.
TEST(DirectoryReader, EndRecordSearchBoundary) {
    for (const size_t CommentLength : {size_t(65513), size_t(65535), size_t(65536)}) {
        SCOPED_TRACE(CommentLength);
        TBytes B = SmallArchive({Entry("a.txt")});
        const size_t End = EndRecordAt(B);
        Put16(B, End + 20, static_cast<uint16_t>(CommentLength));
        B.resize(B.size() + CommentLength, 'c');
        TMemoryStream S(B);
        TZipFile Zip;
        if (CommentLength <= 65535) {
            Put16(B, End + 20, static_cast<uint16_t>(CommentLength));
            S.Bytes() = B;
            Zip.Open(&S, zmRead);
            EXPECT_EQ(Zip.GetFileCount(), 1);
            EXPECT_EQ(Zip.GetComment().size(), CommentLength);
        } else {
            EXPECT_THROW(Zip.Open(&S, zmRead), EZipException);
        }
    }
}

// The occurrence nearest the end wins, and a signature too close to the end
// to hold a whole record is passed over.
TEST(DirectoryReader, LastWholeEndRecordWins) {
    TBytes B = SmallArchive({Entry("a.txt")}, std::string(30, 'x'));
    const size_t End = EndRecordAt(B);
    // An end-record signature inside the comment, 10 bytes before the end:
    // no room for a record, so the real one is taken.
    Put32(B, B.size() - 10, SIGNATURE_ZIPENDOFHEADER);
    TMemoryStream S(B);
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    EXPECT_EQ(Zip.GetFileCount(), 1);
    EXPECT_EQ(Zip.EndFileData(), static_cast<int64_t>(End - (46 + 5)));
}

// The end record is the one whose comment reaches the end of the file: a
// second archive carried in the comment has an end record of its own,
// nearer the end, passed over whether the comment ends with it or goes on
// (7-Zip reads these so; unzip and Python's zipfile read the inner one).
// Where none reaches the end exactly (bytes after the archive), the one
// nearest the end that fits stands, as in every reader.
TEST(DirectoryReader, EndRecordWhoseCommentReachesTheEnd) {
    const TBytes Inner = SmallArchive({Entry("inner.txt", "inside")});
    const std::string InnerText(Inner.begin(), Inner.end());
    const std::vector<TEntrySpec> Two = {Entry("a.txt"), Entry("b.txt")};
    auto Then = [](TBytes B, const TBytes& More) {
        B.insert(B.end(), More.begin(), More.end());
        return B;
    };
    const TBytes Plain = SmallArchive(Two);
    struct TCase {
        const char* What;
        TBytes Archive;
        std::vector<std::string> Expected;
        const char* CommentStart;  // nullptr: no comment
    };
    const TCase Cases[] = {
        {"the comment is an archive", SmallArchive(Two, InnerText), {"a.txt", "b.txt"}, "PK\x03\x04"},
        {"the comment holds an archive, then text", SmallArchive(Two, InnerText + " and text"), {"a.txt", "b.txt"},
         "PK\x03\x04"},
        {"bytes appended after the archive", Then(Plain, Bytes("trailing bytes")), {"a.txt", "b.txt"}, nullptr},
        // Two archives one after the other: the second one is read, its
        // positions counting from its own start (as unzip reads it).
        {"an archive appended after the archive", Then(Plain, Inner), {"inner.txt"}, nullptr},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TMemoryStream S(C.Archive);
        TZipFile Zip;
        Zip.Open(&S, zmRead);
        EXPECT_EQ(Names(Zip), C.Expected);
        if (C.CommentStart)
            EXPECT_EQ(Zip.GetComment().rfind(C.CommentStart, 0), 0u);
        else
            EXPECT_EQ(Zip.GetComment(), "");
        TBytes Data;
        Zip.Read(0, Data);
        EXPECT_EQ(Data, Bytes(C.Expected[0] == "inner.txt" ? "inside" : "data"));
    }
}

// Data prepended to an archive by a tool that did not adjust its positions
// (a self-extracting stub; zip -A would adjust them) leaves them counting
// from the archive's own start. The archive is read from there, as unzip
// and Go's archive/zip do, by Open and by the salvage alike: positions stay
// the archive's own, and StartFileData is where it starts in the file. A
// stub that holds a local header's signature (unzipsfx's code does) is no
// entry. What is not read through a base: an archive that is a stored
// entry's data, a local header ending where it starts (a ZIP in a ZIP cut
// before its own directory: DirectoryInsideAnEntryIsRefused), and an
// archive of wrapped positions behind a stub.
TEST(DirectoryReader, DataPrependedToAnArchive) {
    const TBytes Archive = SmallArchive({Entry("a.txt", "alpha"), Entry("dir/b.txt", "beta")});
    auto Stub = [](size_t Size) {
        TBytes B(Size, 0x90);
        const uint8_t Head[] = {'M', 'Z', 0x50, 0x4B, 0x03, 0x04};
        std::copy(Head, Head + std::min(Size, sizeof Head), B.begin());
        return B;
    };
    // A local header of "x.zip" whose data (the archive) follows it.
    TBytes Header(30, 0);
    Put32(Header, 0, SIGNATURE_LOCALHEADER);
    Put16(Header, 26, 5);
    const TBytes LocalHeader = [&] {
        TBytes B = Header;
        const TBytes Name = Bytes("x.zip");
        B.insert(B.end(), Name.begin(), Name.end());
        return B;
    }();
    struct TCase {
        const char* What;
        TBytes Before;
        bool Read;
    };
    const TCase Cases[] = {
        {"one byte", Stub(1), true},
        {"1000 bytes", Stub(1000), true},
        {"beyond a local header's reach", Stub(200000), true},
        {"a local header that ends where the archive starts", LocalHeader, false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TBytes B = C.Before;
        B.insert(B.end(), Archive.begin(), Archive.end());
        const int64_t Start = static_cast<int64_t>(C.Before.size());
        TMemoryStream S(B);
        TZipFile Zip;
        if (!C.Read) {
            try {
                Zip.Open(&S, zmRead);
                ADD_FAILURE() << "opened with " << Zip.GetFileCount() << " entries";
            } catch (const EZipFormatError& E) {
                EXPECT_STREQ(E.what(), SZipDirectoryMisplaced);
            }
            continue;
        }
        Zip.Open(&S, zmRead);
        EXPECT_EQ(Names(Zip), (std::vector<std::string>{"a.txt", "dir/b.txt"}));
        EXPECT_EQ(Zip.Prepended(), Start);
        EXPECT_EQ(Zip.StartFileData(), Start);
        TBytes Data;
        Zip.Read(1, Data);
        EXPECT_EQ(Data, Bytes("beta"));
        EXPECT_TRUE(Zip.FindLocalHeader(0));
        EXPECT_EQ(Zip.GetFileInfo(0).LocalHeaderOffset, 0u);
        Zip.Close();
        S.SetPosition(0);
        Zip.OpenForSalvage(&S);
        EXPECT_EQ(Zip.DirectoryProblem(), "");
        EXPECT_EQ(Names(Zip), (std::vector<std::string>{"a.txt", "dir/b.txt"}));
        EXPECT_EQ(Zip.Prepended(), Start);
    }

    // A stub before an archive over 4 GiB whose positions wrapped: the two
    // corrections are not combined, and the directory is refused as
    // misplaced (the salvage finds the entries by their headers).
    TSparseStream Huge;
    Huge.WriteBuffer(Stub(1000).data(), 1000);
    TShifted Behind(Huge, 1000);
    TDamagedArchiveBuilder Builder(Behind);
    Builder.Add(Entry("first.txt", "hello"));
    Builder.PadTo(5ull << 30);
    Builder.Add(Entry("last.txt", "bye"));
    ASSERT_GT(Builder.Finish(), 0xFFFFFFFFull);
    Huge.SetPosition(0);
    TZipFile Zip;
    try {
        Zip.Open(&Huge, zmRead);
        ADD_FAILURE() << "opened with " << Zip.GetFileCount() << " entries, base " << Zip.Prepended();
    } catch (const EZipFormatError& E) {
        EXPECT_STREQ(E.what(), SZipDirectoryMisplaced);
    }
}

TEST(DirectoryReader, Zip64LocatorGivesTheDirectoryPosition) {
    // Move the directory's position into a ZIP64 end record and locator.
    TBytes B = SmallArchive({Entry("a.txt"), Entry("b.txt")});
    const size_t End = EndRecordAt(B);
    const uint32_t DirPos = Get32(B, End + 16);
    TBytes Tail(B.begin() + End, B.end());
    B.resize(End);
    const size_t RecordPos = B.size();
    TBytes Z64(56 + 20, 0);
    Put32(Z64, 0, SIGNATURE_ZIP64ENDOFHEADER);
    Put32(Z64, 4, 44);
    Put32(Z64, 24, 2);
    Put32(Z64, 32, 2);
    Put32(Z64, 48, DirPos);
    Put32(Z64, 56, SIGNATURE_ZIP64ENDLOCATOR);
    Put32(Z64, 64, static_cast<uint32_t>(RecordPos));
    Put32(Z64, 72, 1);
    B.insert(B.end(), Z64.begin(), Z64.end());
    B.insert(B.end(), Tail.begin(), Tail.end());
    Put32(B, B.size() - 6, 0xFFFFFFFF);
    {
        TMemoryStream S(B);
        TZipFile Zip;
        Zip.Open(&S, zmRead);
        EXPECT_EQ(Names(Zip), (std::vector<std::string>{"a.txt", "b.txt"}));
        EXPECT_EQ(Zip.EndFileData(), DirPos);
    }
    // A broken ZIP64 end record signature: the directory cannot be found.
    Put32(B, RecordPos, 0);
    TMemoryStream S(B);
    TZipFile Zip;
    EXPECT_THROW(Zip.Open(&S, zmRead), EZipException);
}

// Archives of 5 and 9 GiB written by a 32-bit writer: the directory's
// position is found past the wrap, every name is listed in order.
TEST(DirectoryReader, WrappedDirectoryPositionsOfHugeArchives) {
    for (const uint64_t Size : {5ull << 30, 9ull << 30}) {
        SCOPED_TRACE(Size);
        TSparseStream S;
        TDamagedArchiveBuilder B(S);
        B.Add(Entry("first.txt", "hello"));
        B.PadTo(Size / 2);
        TEntrySpec Middle = Entry("middle.txt", std::string(1000, 'm'));
        Middle.Deflate = true;
        B.Add(Middle);
        B.PadTo(Size, "tail");
        B.Add(Entry("last.txt", "bye"));
        const uint64_t DirStart = B.Finish();
        ASSERT_GT(DirStart, 0xFFFFFFFFull);
        EXPECT_LT(S.StoredChunks(), 64u);

        S.SetPosition(0);
        TZipFile Zip;
        Zip.Open(&S, zmRead);
        ASSERT_EQ(Zip.GetFileCount(), static_cast<int>(B.Entries().size()));
        for (int I = 0; I < Zip.GetFileCount(); ++I) {
            EXPECT_EQ(Zip.GetFileName(I), std::string(B.Entries()[I].Spec.Name.begin(), B.Entries()[I].Spec.Name.end()));
            EXPECT_EQ(Zip.GetFileInfo(I).LocalHeaderOffset, B.Entries()[I].Offset & 0xFFFFFFFF);
        }
        EXPECT_EQ(Zip.EndFileData(), static_cast<int64_t>(DirStart));
    }
}

// Entry data that holds a central header signature exactly at the wrapped
// position P must not be taken for the directory that starts at 2^32 + P.
TEST(DirectoryReader, WrappedDirectoryIgnoresLookalikeAtLowerWrap) {
    TSparseStream S;
    TDamagedArchiveBuilder B(S);
    B.PadTo(1ull << 32);
    B.Add(Entry("late.txt", "x"));
    const uint64_t DirStart = B.Finish();
    const int64_t Lookalike = static_cast<int64_t>(DirStart & 0xFFFFFFFF);
    const uint8_t Sig[4] = {0x50, 0x4B, 0x01, 0x02};
    S.Seek(Lookalike, platform::TSeekOrigin::soBeginning);
    S.WriteBuffer(Sig, 4);  // inside a zero padding entry's data
    S.SetPosition(0);
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    EXPECT_EQ(Zip.EndFileData(), static_cast<int64_t>(DirStart));
    EXPECT_EQ(Zip.GetFileName(Zip.GetFileCount() - 1), "late.txt");
}

// A 32-bit writer stores the count modulo 65536; the headers after the
// counted ones are read too.
TEST(DirectoryReader, WrappedEntryCount) {
    TMemoryStream S;
    TDamagedArchiveBuilder B(S);
    constexpr int Count = 65536 + 1000;
    for (int I = 0; I < Count; ++I) B.Add(Entry("f" + std::to_string(I), ""));
    B.Finish();
    S.SetPosition(0);
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    ASSERT_EQ(Zip.GetFileCount(), Count);
    EXPECT_EQ(Zip.GetFileName(Count - 1), "f" + std::to_string(Count - 1));
    EXPECT_EQ(Zip.IndexOf("F70000"), -1);
    EXPECT_EQ(Zip.IndexOf("F66535"), 66535);
}

TEST(DirectoryReader, NamesByEntryFlagAndArchiveSwitch) {
    // CP437 name without bit 11, UTF-8 name with bit 11, as Python's zipfile
    // and Info-ZIP mix them.
    TEntrySpec Cp437 = Entry("");
    Cp437.Name = {'M', 0x81, 'l', 'l', 0xE1, '.', 't', 'x', 't'};  // Müllß.txt
    TEntrySpec Utf8 = Entry("r\xC3\xA9sum\xC3\xA9.txt", "x", true);
    TEntrySpec Ascii = Entry("plain.txt");
    TMemoryStream S(SmallArchive({Cp437, Utf8, Ascii}));
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    EXPECT_FALSE(Zip.UTF8Support());
    EXPECT_EQ(Names(Zip), (std::vector<std::string>{"M\xC3\xBCll\xC3\x9F.txt", "r\xC3\xA9sum\xC3\xA9.txt", "plain.txt"}));
    EXPECT_EQ(Zip.IndexOf("R\xC3\xA9SUM\xC3\xA9.TXT"), 1);
}

// An Info-ZIP Unicode Path (or Comment) field: version 1, the CRC-32 of
// the header's own bytes Raw, then Text.
TBytes UnicodeField(uint16_t Id, const TBytes& Raw, const std::string& Text) {
    TBytes F;
    Put16(F, Id);
    Put16(F, static_cast<uint32_t>(5 + Text.size()));
    F.push_back(1);
    Put32(F, static_cast<uint32_t>(crc32(0, Raw.data(), static_cast<uInt>(Raw.size()))));
    F.insert(F.end(), Text.begin(), Text.end());
    return F;
}

// Every kind of name (and comment: each entry's comment has its name's
// bytes) reads as valid UTF-8, and reads back the same once written again,
// by Add from the name read and by AddRaw from the header as it was; under
// flag bit 11 only valid UTF-8 is written, so Python's zipfile, which
// decodes flagged names strictly, opens both copies.
TEST(DirectoryReader, EveryKindOfNameReadsAsUtf8AndWritesBackTheSame) {
    struct TCase {
        const char* What;
        std::string Raw;
        bool Utf8Flag;
        uint8_t Host;
        std::string UnicodeText;  // of a Unicode Path and Comment field, when not empty
        std::string Expected;
    } const Cases[] = {
        {"UTF-8 under the flag", "r\xC3\xA9sum\xC3\xA9.txt", true, 0, "", "r\xC3\xA9sum\xC3\xA9.txt"},
        // Flagged bytes that are no UTF-8 read as code page 437.
        {"truncated sequence under the flag", "caf\xC3.txt", true, 3, "", "caf\xE2\x94\x9C.txt"},
        {"encoded surrogate under the flag", "\xED\xA0\x80.txt", true, 3, "", "\xCF\x86\xC3\xA1\xC3\x87.txt"},
        {"overlong '/' under the flag", "\xC0\xAF.txt", true, 0, "", "\xE2\x94\x94\xC2\xBB.txt"},
        {"0xFF 0xFE under the flag", "\xFF\xFE.txt", true, 0, "", "\xC2\xA0\xE2\x96\xA0.txt"},
        {"not UTF-8 under the flag, Unicode Path field", "\xFF.txt", true, 0, "\xC3\x9C" "ber.txt", "\xC3\x9C" "ber.txt"},
        {"Unicode Path field of valid UTF-8", "_berblick.txt", false, 0, "\xC3\x9C" "berblick.txt",
         "\xC3\x9C" "berblick.txt"},
        // Latin-1 in the field: ignored, the raw name's code page 437 rules.
        {"Unicode Path field that is no UTF-8", "\x9A" "bersicht.txt", false, 0, "\xDC" "bersicht.txt",
         "\xC3\x9C" "bersicht.txt"},
        {"code page 437 without the flag", "notes_\x84\x94\x81.txt", false, 0, "", "notes_\xC3\xA4\xC3\xB6\xC3\xBC.txt"},
        {"UTF-8 without the flag, made on Unix", "Pr\xC3\xBC" "fung.txt", false, 3, "", "Pr\xC3\xBC" "fung.txt"},
    };
    std::vector<TEntrySpec> Specs;
    for (const TCase& C : Cases) {
        TEntrySpec E = Entry(C.Raw, C.What, C.Utf8Flag);
        E.Comment = E.Name;
        E.Host = C.Host;
        if (!C.UnicodeText.empty()) {
            E.Extra = UnicodeField(UNICODE_PATH_ID, E.Name, C.UnicodeText);
            const TBytes Comment = UnicodeField(UNICODE_COMMENT_ID, E.Comment, C.UnicodeText);
            E.Extra.insert(E.Extra.end(), Comment.begin(), Comment.end());
        }
        Specs.push_back(std::move(E));
    }
    TMemoryStream S(SmallArchive(Specs));
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    ASSERT_EQ(Zip.GetFileCount(), static_cast<int>(std::size(Cases)));
    TMemoryStream ByAdd, ByAddRaw;
    TZipFile Added, AddedRaw;
    Added.Open(&ByAdd, zmWrite);
    AddedRaw.Open(&ByAddRaw, zmWrite);
    for (int I = 0; I < Zip.GetFileCount(); ++I) {
        const TCase& C = Cases[I];
        SCOPED_TRACE(C.What);
        EXPECT_EQ(Zip.GetFileName(I), C.Expected);
        EXPECT_EQ(Zip.GetFileComment(I), C.Expected);
        EXPECT_EQ(Zip.IndexOf(C.Expected), I);
        TBytes Data;
        Zip.Read(I, Data);
        Added.Add(Data, Zip.GetFileName(I), zcStored);
        TMemoryStream Raw;
        Zip.ReadRaw(I, Raw);
        Raw.SetPosition(0);
        AddedRaw.AddRaw(Raw, Zip.GetFileInfo(I));
    }
    Added.Close();
    AddedRaw.Close();

    for (TMemoryStream* Copy : {&ByAdd, &ByAddRaw}) {
        const bool Raw = Copy == &ByAddRaw;
        Copy->SetPosition(0);
        TZipFile Back;
        Back.Open(Copy, zmRead);
        ASSERT_EQ(Back.GetFileCount(), static_cast<int>(std::size(Cases)));
        for (int I = 0; I < Back.GetFileCount(); ++I) {
            SCOPED_TRACE(Cases[I].What + std::string(Raw ? ", AddRaw" : ", Add"));
            const TZipHeader H = Back.GetFileInfo(I);
            EXPECT_EQ(Back.GetFileName(I), Cases[I].Expected);
            if (Raw) {
                EXPECT_EQ(Back.GetFileComment(I), Cases[I].Expected);
            }
            EXPECT_TRUE(!(H.Flag & FLAG_UTF8) || platform::IsValidUtf8(H.FileName));
            EXPECT_TRUE(!(H.Flag & FLAG_UTF8) || platform::IsValidUtf8(H.FileComment));
            // The local header holds the same name.
            const TBytes& B = Copy->Bytes();
            const size_t At = static_cast<size_t>(H.LocalHeaderOffset);
            ASSERT_LE(At + 30 + H.FileName.size(), B.size());
            EXPECT_EQ((B[At + 6] | B[At + 7] << 8) & FLAG_UTF8, H.Flag & FLAG_UTF8);  // the flag
            EXPECT_EQ(TBytes(B.begin() + static_cast<long>(At + 30), B.begin() + static_cast<long>(At + 30 + H.FileName.size())),
                      H.FileName);
        }
    }

    if (!HaveProgram("python3")) return;
    const std::string Dir = MakeTempDir("names-every-kind");
    WriteNewFile(Dir + "/add.zip", ByAdd.Bytes());
    WriteNewFile(Dir + "/addraw.zip", ByAddRaw.Bytes());
    // Each entry's name as Python reads it (code page 437 without the flag).
    const auto P = RunProcess({"python3", "-c",
                               "import sys,zipfile\n"
                               "for p in sys.argv[1:]:\n"
                               "    for n in zipfile.ZipFile(p).namelist(): print(n)\n",
                               Dir + "/add.zip", Dir + "/addraw.zip"});
    RunProcess({"rm", "-rf", Dir});
    ASSERT_EQ(P.ExitCode, 0) << P.Err;
    std::ostringstream Expected;
    for (const TCase& C : Cases) Expected << C.Expected << '\n';  // Add flags them all
    for (const TCase& C : Cases) {
        // AddRaw keeps the header: a name without the flag reads as code page
        // 437 in Python, which knows neither Unicode Path fields nor the host rule.
        Expected << (C.Utf8Flag ? C.Expected : platform::Cp437BytesToString(Bytes(C.Raw))) << '\n';
    }
    EXPECT_EQ(P.Out, Expected.str());
}

TEST(DirectoryReader, IndexOfFoldsOnlyAsciiAndTakesTheFirst) {
    TMemoryStream S(SmallArchive({Entry("Dir/File.TXT", "1", true), Entry("\xC3\x84.txt", "2", true),
                                  Entry("dir/file.txt", "3", true), Entry("", "4", true)}));
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    EXPECT_EQ(Zip.IndexOf("dir/file.txt"), 0);
    EXPECT_EQ(Zip.IndexOf("DIR/FILE.txt"), 0);
    EXPECT_EQ(Zip.IndexOf("\xC3\xA4.txt"), -1);  // ä is not folded onto Ä
    EXPECT_EQ(Zip.IndexOf("\xC3\x84.TXT"), 1);
    EXPECT_EQ(Zip.IndexOf(""), 3);
    EXPECT_EQ(Zip.IndexOf("dir/file.tx"), -1);
    Zip.Close();
    EXPECT_EQ(Zip.IndexOf("dir/file.txt"), -1);
}

// ZIP64 extra blocks: the offset replaces the 32-bit field; sizes that the
// format puts first (Python's zipfile does so past 2 GiB) are honoured.
TEST(DirectoryReader, Zip64ExtraBlocks) {
    struct Case {
        const char* Name;
        uint32_t Size32, Offset32;
        TBytes Extra;
        uint32_t ExpectedSize;
        uint64_t ExpectedOffset;
    };
    auto Block = [](std::initializer_list<uint64_t> Values, uint16_t Id = 1) {
        TBytes B = {uint8_t(Id), uint8_t(Id >> 8), uint8_t(Values.size() * 8), 0};
        for (uint64_t V : Values)
            for (int I = 0; I < 8; ++I) B.push_back(uint8_t(V >> (8 * I)));
        return B;
    };
    const uint64_t Big = (1ull << 32) + 256;
    const Case Cases[] = {
        {"offset only, field saturated", 4, 0xFFFFFFFF, Block({1ull << 32}), 4, 1ull << 32},
        {"offset replaces an unsaturated field", 4, 256, Block({Big}), 4, Big},
        {"sizes first, then offset", 0xFFFFFFFF, 0xFFFFFFFF, Block({3000000000ull, 3000000000ull, Big}), 3000000000u, Big},
        {"sizes only", 0xFFFFFFFF, 100, Block({3000000000ull, 3000000000ull}), 3000000000u, 100},
        {"block too short is ignored", 4, 100, TBytes{1, 0, 4, 0, 1, 2, 3, 4}, 4, 100},
        {"block claims more than the field holds", 4, 100, TBytes{1, 0, 16, 0, 1, 2, 3, 4}, 4, 100},
        {"other blocks pass", 4, 100, Block({Big}, 0x5455), 4, 100},
        {"size of 4 GiB stays saturated", 0xFFFFFFFF, 100, Block({1ull << 32, 10}), 0xFFFFFFFF, 100},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TBytes B = SmallArchive({Entry("a.txt", "abcd")});
        // Rebuild the central header with the extra field and patched fields.
        const size_t End = EndRecordAt(B);
        const size_t Dir = End - (46 + 5);
        TBytes Central(B.begin() + Dir, B.begin() + End);
        Put32(Central, 20, C.Size32 == 4 ? 4 : 0xFFFFFFFF);
        Put32(Central, 24, C.Size32);
        Put32(Central, 42, C.Offset32);
        Put16(Central, 30, static_cast<uint16_t>(C.Extra.size()));
        Central.insert(Central.end(), C.Extra.begin(), C.Extra.end());
        TBytes Tail(B.begin() + End, B.end());
        B.resize(Dir);
        B.insert(B.end(), Central.begin(), Central.end());
        B.insert(B.end(), Tail.begin(), Tail.end());
        Put32(B, B.size() - 10, static_cast<uint32_t>(Central.size()));
        TMemoryStream S(B);
        TZipFile Zip;
        Zip.Open(&S, zmRead);
        const TZipHeader H = Zip.GetFileInfo(0);
        EXPECT_EQ(H.UncompressedSize, C.ExpectedSize);
        EXPECT_EQ(H.LocalHeaderOffset, C.ExpectedOffset);
        EXPECT_EQ(H.ExtraFieldLength, H.ExtraField.size());
    }
}

TEST(DirectoryReader, OpeningForWritingStartsClean) {
    TMemoryStream S(SmallArchive({Entry("a.txt")}, "old comment"));
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    EXPECT_EQ(Zip.GetComment(), "old comment");
    Zip.Close();
    TMemoryStream Fresh;
    Zip.Open(&Fresh, zmWrite);
    EXPECT_EQ(Zip.GetComment(), "");
    EXPECT_EQ(Zip.EndFileData(), 0);
    Zip.Close();
    // An empty stream in zmReadWrite is a new archive.
    TMemoryStream Empty;
    Zip.Open(&Empty, zmReadWrite);
    EXPECT_EQ(Zip.GetFileCount(), 0);
    EXPECT_EQ(Zip.EndFileData(), 0);
    Zip.Close();
}

// An archive without entries: no probe finds a central header, and the
// stored position stands (an archive opened for writing must not start
// writing at 4 GiB).
TEST(DirectoryReader, EmptyArchiveKeepsItsStoredPosition) {
    TBytes B = SmallArchive({});
    ASSERT_EQ(B.size(), 22u);
    TMemoryStream S(B);
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    EXPECT_EQ(Zip.GetFileCount(), 0);
    EXPECT_EQ(Zip.EndFileData(), 0);
}

TEST(DirectoryReader, ReadsThroughBufferedFileStream) {
    const std::string Path = ::testing::TempDir() + "/reader_file.zip";
    {
        platform::TFileStream F(Path, platform::TFileMode::fmCreateExclusive);
        const TBytes B = SmallArchive({Entry("x.txt"), Entry("y/z.txt")}, "note");
        F.WriteBuffer(B.data(), static_cast<int64_t>(B.size()));
    }
    EXPECT_TRUE(TZipFile::IsValid(Path));
    TZipFile Zip;
    Zip.Open(Path, zmRead);
    EXPECT_EQ(Names(Zip), (std::vector<std::string>{"x.txt", "y/z.txt"}));
    EXPECT_EQ(Zip.GetComment(), "note");
    EXPECT_THROW(Zip.GetFileName(2), platform::EArgumentOutOfRangeException);
}
