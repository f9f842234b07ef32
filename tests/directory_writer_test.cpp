/*
 * Checks the bytes an archive writer puts after the entry data: the central directory, the ZIP64
 * end records, the classic end record and the comment. Many tests push entries, and sometimes the
 * directory's start, straight into the writer through a probe and then call Close, so values past
 * 16 or 32 bits need no real entry data. The written tail is decoded from raw bytes, and several
 * tests also reopen the archive with the library to see that the true values come back. The rest
 * cover refused entries, failed writes and old bytes lying past the new end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/sparse_stream.h"
#include "tests/fixtures/zip_probe.h"

using namespace brannic::zip;
using namespace testing_fixtures;
using platform::TMemoryStream;

namespace {

constexpr uint64_t G4 = uint64_t(1) << 32;

// Entries made here go straight into the writer's list, so the two length fields must be filled in
// from the arrays by hand. The casts keep 16 bits, so Name and Extra must stay within 65535 bytes.
// The sizes are left at their defaults.
TZipHeader MakeEntry(const std::string& Name, uint64_t Offset, TBytes Extra = {}) {
    TZipHeader H;
    H.MadeByVersion = H.RequiredVersion = 20;
    H.CompressionMethod = zcStored;
    H.FileName = Bytes(Name);
    H.FileNameLength = static_cast<uint16_t>(H.FileName.size());
    H.ExtraField = std::move(Extra);
    H.ExtraFieldLength = static_cast<uint16_t>(H.ExtraField.size());
    H.LocalHeaderOffset = Offset;
    return H;
}

// Extra field block: id and data length, both little-endian 16-bit, then the data. Block(1, 8
// bytes) starts 01 00 08 00 and is 12 bytes long in all.
TBytes Block(uint16_t Id, const TBytes& Data) {
    TBytes B(4 + Data.size());
    B[0] = static_cast<uint8_t>(Id);
    B[1] = static_cast<uint8_t>(Id >> 8);
    B[2] = static_cast<uint8_t>(Data.size());
    B[3] = static_cast<uint8_t>(Data.size() >> 8);
    std::copy(Data.begin(), Data.end(), B.begin() + 4);
    return B;
}

// Low byte first: G4 + 16 becomes 10 00 00 00 01 00 00 00.
TBytes Le64(uint64_t V) {
    TBytes B(8);
    for (int I = 0; I < 8; ++I) B[I] = static_cast<uint8_t>(V >> (8 * I));
    return B;
}

TBytes Cat(std::initializer_list<TBytes> Parts) {
    TBytes Out;
    for (const TBytes& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
    return Out;
}

// What the end of an archive says, read without the library.
struct TTail {
    // Position of the classic end record, counted back from the end of the stream.
    int64_t EndPos = 0;
    uint16_t EntriesThisDisk = 0, Entries = 0, CommentLength = 0;
    uint32_t DirSize = 0, DirOffset = 0;
    bool Zip64 = false;
    // These and the record bytes keep their defaults unless Zip64 is true.
    uint64_t Zip64RecordPos = 0, Zip64Entries = 0, Zip64DirSize = 0, Zip64DirOffset = 0;
    TBytes Zip64Record;
};

// The caller must give the comment's length, since the end record is found by stepping back over
// it; the stream must end right after the comment. Failed EXPECTs do not stop the decoding, so a
// wrong length shows up first as a signature mismatch.
TTail ReadTail(platform::TStream& S, int64_t CommentLength = 0) {
    TTail T;
    T.EndPos = S.GetSize() - 22 - CommentLength;
    const TBytes E = ReadAt(S, T.EndPos, 22);
    EXPECT_EQ(LE(E, 0, 4), SIGNATURE_ZIPENDOFHEADER);
    EXPECT_EQ(LE(E, 4, 4), 0u);  // disk numbers
    T.EntriesThisDisk = static_cast<uint16_t>(LE(E, 8, 2));
    T.Entries = static_cast<uint16_t>(LE(E, 10, 2));
    T.DirSize = static_cast<uint32_t>(LE(E, 12, 4));
    T.DirOffset = static_cast<uint32_t>(LE(E, 16, 4));
    T.CommentLength = static_cast<uint16_t>(LE(E, 20, 2));
    // The ZIP64 locator, if present, is the 20 bytes just before the end record. An empty archive
    // has EndPos 0, and the first test keeps the read from going to a negative position.
    if (T.EndPos >= 20 && LE(S, T.EndPos - 20, 4) == SIGNATURE_ZIP64ENDLOCATOR) {
        const TBytes L = ReadAt(S, T.EndPos - 20, 20);
        EXPECT_EQ(LE(L, 4, 4), 0u);
        EXPECT_EQ(LE(L, 16, 4), 1u);
        T.Zip64 = true;
        T.Zip64RecordPos = LE(L, 8, 8);
        EXPECT_EQ(T.Zip64RecordPos + 56, static_cast<uint64_t>(T.EndPos - 20));  // record right before the locator
        T.Zip64Record = ReadAt(S, static_cast<int64_t>(T.Zip64RecordPos), 56);
        EXPECT_EQ(LE(T.Zip64Record, 0, 4), SIGNATURE_ZIP64ENDOFHEADER);
        // The record's size field leaves out the signature and itself: 56 - 4 - 8 = 44.
        EXPECT_EQ(LE(T.Zip64Record, 4, 8), 44u);
        EXPECT_EQ(LE(T.Zip64Record, 12, 4), 0x002D002Du);  // versions 45
        EXPECT_EQ(LE(T.Zip64Record, 16, 8), 0u);           // disks
        // With a single disk, the entry count for this disk equals the total.
        EXPECT_EQ(LE(T.Zip64Record, 24, 8), LE(T.Zip64Record, 32, 8));
        T.Zip64Entries = LE(T.Zip64Record, 32, 8);
        T.Zip64DirSize = LE(T.Zip64Record, 40, 8);
        T.Zip64DirOffset = LE(T.Zip64Record, 48, 8);
    }
    return T;
}

}  // namespace

TEST(DirectoryWriter, EmptyArchiveIs22BytesPlusComment) {
    for (const std::string Comment : {"", "note"}) {
        TMemoryStream S;
        TZipFile Zip;
        Zip.Open(&S, zmWrite);
        if (!Comment.empty()) Zip.SetComment(Comment);
        Zip.Close();
        TBytes Expected = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                           static_cast<uint8_t>(Comment.size()), 0};
        const TBytes C = Bytes(Comment);
        Expected.insert(Expected.end(), C.begin(), C.end());
        EXPECT_EQ(S.Bytes(), Expected) << Comment;
        // The caller's stream stands after the end record.
        EXPECT_EQ(S.Position(), static_cast<int64_t>(Expected.size()));
    }
}

// One entry whose local header lies at Offset; its central header's offset
// field and extra field as written, and the offset the reader gets back.
TEST(DirectoryWriter, LocalHeaderOffsetsAndZip64Blocks) {
    const TBytes Other = Block(0x5455, {1, 2, 3, 4, 5});  // an extended-timestamp block, carried unchanged
    const TBytes Zip64Of = Block(1, Le64(G4 + 16));
    struct TCase {
        const char* Label;
        uint64_t Offset;
        TBytes Extra;
        bool Huge;  // sizes of 5 and 6 GiB
        // The 32-bit offset field of the central header; 0xFFFFFFFF there says that the true
        // offset is in the id-1 block.
        uint32_t ExpectedField;
        TBytes ExpectedExtra;
    } Cases[] = {
        {"below", 0xFFFFFFFE, {}, false, 0xFFFFFFFE, {}},
        {"below, block kept", 0xFFFFFFFE, Other, 0, 0xFFFFFFFE, Other},
        // The writer makes the id-1 block anew from the true values; one
        // carried in is dropped.
        {"below, stale id-1 block dropped", 0x1000, Cat({Block(1, Le64(7)), Other}), 0, 0x1000, Other},
        {"at 0xFFFFFFFF", 0xFFFFFFFF, {}, 0, 0xFFFFFFFF, Block(1, Le64(0xFFFFFFFF))},
        {"2^32+16", G4 + 16, {}, 0, 0xFFFFFFFF, Block(1, {0x10, 0, 0, 0, 1, 0, 0, 0})},
        {"2^32+16 after other block", G4 + 16, Other, 0, 0xFFFFFFFF, Cat({Other, Zip64Of})},
        {"existing id-1 block replaced", G4 + 16, Cat({Other, Block(1, Le64(7)), Other}), 0, 0xFFFFFFFF,
         Cat({Other, Other, Zip64Of})},
        {"short id-1 block replaced", G4 + 16, Cat({Block(1, {}), Other}), 0, 0xFFFFFFFF, Cat({Other, Zip64Of})},
        // Sizes of 4 GiB or more go in the block, the offset follows them.
        {"sizes and offset", G4 + 16, Block(1, Le64(7)), true, 0xFFFFFFFF,
         Block(1, Cat({Le64(5 * G4), Le64(6 * G4), Le64(G4 + 16)}))},
        {"sizes only", 16, {}, true, 16, Block(1, Cat({Le64(5 * G4), Le64(6 * G4)}))},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        TMemoryStream S;
        TZipFileProbe Zip;
        Zip.Open(&S, zmWrite);
        TZipHeader H = MakeEntry("e.txt", C.Offset, C.Extra);
        // The uncompressed size comes first, as it does in the block. Neither value fits in 32
        // bits, so both fields are saturated.
        if (C.Huge) H.SetSizes(5 * G4, 6 * G4);
        // No local header or data is written, so the directory starts at byte 0 whatever offset
        // the entry claims.
        Zip.FFiles.push_back(H);
        Zip.Close();

        const TBytes& B = S.Bytes();
        ASSERT_EQ(LE(B, 0, 4), SIGNATURE_CENTRALHEADER);
        EXPECT_EQ(LE(B, 42, 4), C.ExpectedField);
        EXPECT_EQ(LE(B, 20, 4), C.Huge ? MAX_UINT32 : 0u);  // compressed size
        EXPECT_EQ(LE(B, 24, 4), C.Huge ? MAX_UINT32 : 0u);  // uncompressed size
        ASSERT_EQ(LE(B, 30, 2), C.ExpectedExtra.size());
        // The extra field follows the 46 fixed bytes and the 5 of "e.txt".
        EXPECT_EQ(TBytes(B.begin() + 46 + 5, B.begin() + 46 + 5 + C.ExpectedExtra.size()), C.ExpectedExtra);
        const TTail T = ReadTail(S);
        EXPECT_EQ(T.DirSize, 46 + 5 + C.ExpectedExtra.size());
        // A ZIP64 block in an entry does not by itself call for ZIP64 end records: the directory
        // is small and starts at 0.
        EXPECT_FALSE(T.Zip64);

        S.SetPosition(0);
        TZipFile Back;
        Back.Open(&S, zmRead);
        ASSERT_EQ(Back.GetFileCount(), 1);
        // For 0xFFFFFFFE the field itself holds the offset; from 0xFFFFFFFF on the reader has to
        // take it from the block.
        EXPECT_EQ(Back.GetFileInfo(0).LocalHeaderOffset, C.Offset);
        EXPECT_EQ(Back.GetFileInfo(0).UncompressedSize64, C.Huge ? 5 * G4 : 0);
        EXPECT_EQ(Back.GetFileInfo(0).CompressedSize64, C.Huge ? 6 * G4 : 0);
    }
}

TEST(DirectoryWriter, EntryThatCannotTakeItsZip64BlockIsRefusedBeforeWriting) {
    TSparseStream S;
    S.SetSize(100);
    S.SetPosition(100);
    TZipFileProbe Zip;
    Zip.Open(&S, zmWrite);
    Zip.FFiles.push_back(MakeEntry("ok", 0));
    // The extra field is already 4 + 65520 = 65524 bytes. The offset needs a 12-byte ZIP64 block,
    // which would make 65536, one more than the 16-bit length can hold.
    Zip.FFiles.push_back(MakeEntry("full", G4, Block(0x7777, TBytes(65524 - 4))));
    try {
        Zip.Close();
        FAIL() << "no exception";
    } catch (const EZipException& E) {
        EXPECT_NE(std::string(E.what()).find("full"), std::string::npos) << E.what();
    }
    // Close leaves the object closed even when it throws.
    EXPECT_EQ(Zip.Mode(), zmClosed);
    // The valid entry "ok" comes first, so an unchanged size shows that the refusal came before
    // even its header was written.
    EXPECT_EQ(S.GetSize(), 100);  // nothing written
    EXPECT_EQ(S.StoredChunks(), 0u);
}

// Where the directory starts decides the ZIP64 end records.
TEST(DirectoryWriter, DirectoryPositionsAndZip64EndRecords) {
    // The last offset that fits, the marker value itself, and one past 32 bits. The marker cannot
    // stand for a real offset, so ZIP64 begins at 0xFFFFFFFF and not at 2^32.
    for (const uint64_t DirPos : {uint64_t(0xFFFFFFFE), uint64_t(0xFFFFFFFF), G4 + 5}) {
        SCOPED_TRACE(DirPos);
        TSparseStream S;
        TZipFileProbe Zip;
        Zip.Open(&S, zmWrite);
        Zip.FFiles.push_back(MakeEntry("a", 0));
        // The top bit of the offset is set but it still fits unsigned, so no ZIP64 block is added;
        // the directory size of 2 * 47 = 94 below confirms that.
        Zip.FFiles.push_back(MakeEntry("b", 0x80000000));
        // Close writes the directory at this position, and the sparse stream spares the test
        // gigabytes of real data before it.
        Zip.FEndFileData = static_cast<int64_t>(DirPos);
        Zip.Close();

        const TTail T = ReadTail(S);
        EXPECT_EQ(T.Entries, 2);
        EXPECT_EQ(T.EntriesThisDisk, 2);
        EXPECT_EQ(T.DirSize, 2u * (46 + 1));
        const bool Zip64 = DirPos >= 0xFFFFFFFF;
        EXPECT_EQ(T.Zip64, Zip64);
        EXPECT_EQ(T.DirOffset, Zip64 ? 0xFFFFFFFF : DirPos);
        if (Zip64) {
            EXPECT_EQ(T.Zip64DirOffset, DirPos);
            EXPECT_EQ(T.Zip64Entries, 2u);
            EXPECT_EQ(T.Zip64DirSize, 2u * (46 + 1));
            // The ZIP64 record directly follows the 94 bytes of directory.
            EXPECT_EQ(T.Zip64RecordPos, DirPos + 2 * (46 + 1));
        }
        EXPECT_EQ(LE(S, static_cast<int64_t>(DirPos), 4), SIGNATURE_CENTRALHEADER);

        TZipFile Back;
        S.SetPosition(0);
        Back.Open(&S, zmRead);
        EXPECT_EQ(Back.GetFileNames(), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(Back.EndFileData(), static_cast<int64_t>(DirPos));
    }
}

TEST(DirectoryWriter, Zip64EndRecordBytes) {
    TSparseStream S;
    TZipFileProbe Zip;
    Zip.Open(&S, zmWrite);
    // Each header is 46 + 4 = 50 bytes, so the directory size is 150, the 0x96 expected below.
    for (const char* Name : {"abcd", "efgh", "ijkl"}) Zip.FFiles.push_back(MakeEntry(Name, 0));  // 3 x 50 bytes
    Zip.FEndFileData = static_cast<int64_t>(G4 + 16);
    Zip.Close();
    const TTail T = ReadTail(S);
    ASSERT_TRUE(T.Zip64);
    const TBytes Expected = {0x50, 0x4B, 0x06, 0x06, 0x2C, 0, 0, 0, 0, 0, 0, 0, 0x2D, 0, 0x2D, 0, 0, 0, 0, 0,
                             0,    0,    0,    0,    3,    0, 0, 0, 0, 0, 0, 0, 3,    0, 0,    0, 0, 0, 0, 0,
                             0x96, 0,    0,    0,    0,    0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(T.Zip64Record, Expected);
}

// The classic end record counts 16 bits: beyond 65535 entries the count is
// saturated and the true one is in the ZIP64 end record.
TEST(DirectoryWriter, EntryCountsBeyond16Bits) {
    // 65535 still fits, so it gets no ZIP64 record although its field reads 0xFFFF just like the
    // saturated ones; the two larger counts do get one.
    for (const int Count : {65535, 65536, 70000}) {
        SCOPED_TRACE(Count);
        TMemoryStream S;
        {
            TZipFileProbe Zip;
            Zip.Open(&S, zmWrite);
            char Name[16];
            for (int I = 0; I < Count; ++I) {
                // Seven characters for each index used here, which gives headers of equal size: 53
                // bytes each.
                std::snprintf(Name, sizeof Name, "e%06d", I);
                Zip.FFiles.push_back(MakeEntry(Name, 0));
            }
            Zip.Close();
        }
        const TTail T = ReadTail(S);
        EXPECT_EQ(T.Entries, 0xFFFF);
        EXPECT_EQ(T.DirSize, uint64_t(Count) * (46 + 7));
        EXPECT_EQ(T.DirOffset, 0u);  // the offset fits and is given as it is
        EXPECT_EQ(T.Zip64, Count > 65535);
        if (T.Zip64) {
            EXPECT_EQ(T.Zip64Entries, uint64_t(Count));
        }

        S.SetPosition(0);
        TZipFile Back;
        Back.Open(&S, zmRead);
        ASSERT_EQ(Back.GetFileCount(), Count);
        // Adding 1000000 and dropping the leading 1 pads the index to six digits: 65534 becomes
        // 1065534, then "e065534".
        EXPECT_EQ(Back.GetFileName(Count - 1), "e" + std::to_string(Count - 1 + 1000000).substr(1));
    }
}

TEST(DirectoryWriter, CommentCutTo65535Bytes) {
    TMemoryStream S;
    TZipFileProbe Zip;
    Zip.Open(&S, zmWrite);
    Zip.FComment.assign(70000, 'c');
    // Marks the last byte that may survive the cut. Found at the very end of the stream, it shows
    // that the comment lost its tail and nothing else.
    Zip.FComment[65534] = 'z';
    Zip.Close();
    ASSERT_EQ(S.GetSize(), 22 + 65535);
    const TTail T = ReadTail(S, 65535);
    EXPECT_EQ(T.CommentLength, 65535);
    EXPECT_EQ(S.Bytes().back(), 'z');
    // Close shortens the object's own copy too, not just the bytes written.
    EXPECT_EQ(Zip.FComment.size(), 65535u);
}

TEST(DirectoryWriter, FailedDirectoryWriteClosesTheObject) {
    // The directory is 46 + 5 = 51 bytes. Limit 10 fails inside the fixed header, 49 inside the
    // name, and 61 ten bytes into the end record.
    for (const int64_t Limit : {10, 46 + 3, 46 + 5 + 10}) {  // in a header, in the end record
        SCOPED_TRACE(Limit);
        TSparseStream S;
        S.FailWritesAfter(Limit);
        TZipFileProbe Zip;
        Zip.Open(&S, zmWrite);
        Zip.FFiles.push_back(MakeEntry("e.txt", 0));
        try {
            Zip.Close();
            FAIL() << "no exception";
        } catch (const EZipException& E) {
            EXPECT_STREQ(E.what(), "Error writing zip file");
        }
        EXPECT_EQ(Zip.Mode(), zmClosed);
        EXPECT_THROW(Zip.GetFileCount(), EZipException);
        // After the failure a second Close has nothing left to do and must not raise the error
        // again.
        EXPECT_NO_THROW(Zip.Close());
    }
}

// Opened by name, the file ends with the new end record; a caller's stream
// keeps what lies beyond it.
TEST(DirectoryWriter, FileOpenedByNameIsCutAfterTheEndRecord) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const std::string Dir = platform::TempDirectory() + "/dirwriter_" + std::to_string(::getpid());
    platform::ForceDirectories(Dir);
    const std::string Name = Dir + "/cut.zip";
    {
        TZipFile Zip;
        Zip.Open(Name, zmWrite);
        Zip.SetComment(std::string(1000, 'x'));
        Zip.Close();
    }
    for (const bool ByName : {true, false}) {
        SCOPED_TRACE(ByName);
        platform::TFileStream* Stream = nullptr;
        // Declared before Zip so that it is destroyed after it: the archive object must not
        // outlive the stream it was given.
        std::unique_ptr<platform::TFileStream> Own;
        TZipFile Zip;
        if (ByName) {
            Zip.Open(Name, zmReadWrite);
        } else {
            Own = std::make_unique<platform::TFileStream>(Name, platform::TFileMode::fmOpenReadWriteExclusive);
            Stream = Own.get();
            Zip.Open(Stream, zmReadWrite);
        }
        EXPECT_EQ(Zip.GetComment(), std::string(1000, 'x'));
        Zip.SetComment("");
        Zip.Close();
        if (Stream) {
            // The new end record takes 22 bytes and the stream stands after it, but the old 1000
            // comment bytes remain, so the size is still 1022.
            EXPECT_EQ(Stream->Position(), 22);
            EXPECT_EQ(Stream->GetSize(), 22 + 1000);
            // Releases the exclusive hold on the file before it is opened by name again below.
            Own.reset();
        } else {
            platform::TFileStream Check(Name, platform::TFileMode::fmOpenReadShareDenyWrite);
            EXPECT_EQ(Check.GetSize(), 22);
        }
        // Put the long comment back for the next round.
        TZipFile Again;
        // No Close call here: the object's destructor finishes the archive at the end of the
        // round, before the next one opens the file.
        Again.Open(Name, zmWrite);
        Again.SetComment(std::string(1000, 'x'));
    }
    // The folder has to be empty before rmdir can remove it.
    platform::DeleteFile(Name);
    ::rmdir(Dir.c_str());
}
