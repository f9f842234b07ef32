#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <utility>

#include "archive/zip_file.h"
#include "platform/encoding.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/small_disk.h"
#include "tests/fixtures/sparse_stream.h"
#include "tests/fixtures/zip_probe.h"
#include "tests/fixtures/test_support.h"

using namespace brannic::zip;
using namespace testing_fixtures;
using platform::TMemoryStream;

namespace {

constexpr uint64_t G4 = uint64_t(1) << 32;

// A local header as it stands in the archive stream, read without the library.
struct TLocal {
    uint32_t Signature;
    uint16_t Required, Flag, Method;
    uint32_t Time, Crc, Compressed, Uncompressed;
    TBytes Name, Extra;
    int64_t DataPos;
};

TLocal ReadLocal(platform::TStream& S, uint64_t Offset) {
    const int64_t P = static_cast<int64_t>(Offset);
    const TBytes B = ReadAt(S, P, 30);
    TLocal L{static_cast<uint32_t>(LE(B, 0, 4)), static_cast<uint16_t>(LE(B, 4, 2)), static_cast<uint16_t>(LE(B, 6, 2)),
             static_cast<uint16_t>(LE(B, 8, 2)), static_cast<uint32_t>(LE(B, 10, 4)), static_cast<uint32_t>(LE(B, 14, 4)),
             static_cast<uint32_t>(LE(B, 18, 4)), static_cast<uint32_t>(LE(B, 22, 4)), {}, {}, 0};
    const int64_t N = static_cast<int64_t>(LE(B, 26, 2)), M = static_cast<int64_t>(LE(B, 28, 2));
    L.Name = ReadAt(S, P + 30, N);
    L.Extra = ReadAt(S, P + 30 + N, M);
    L.DataPos = P + 30 + N + M;
    return L;
}

// The entry's uncompressed bytes, decoded here with zlib.
TBytes Content(platform::TStream& S, const TZipHeader& H) {
    const TLocal L = ReadLocal(S, H.LocalHeaderOffset);
    const TBytes Raw = ReadAt(S, L.DataPos, H.CompressedSize);
    return H.CompressionMethod == zcDeflate ? RawInflate(Raw) : Raw;
}

TBytes Cat(std::initializer_list<TBytes> Parts) {
    TBytes Out;
    for (const TBytes& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
    return Out;
}

uint32_t Crc(const TBytes& B) { return static_cast<uint32_t>(crc32(0, B.data(), static_cast<uInt>(B.size()))); }

// Compressible, but not trivially: text with a slowly changing counter.
// A small first entry with a time of its own, not the clock's: two archives
// built a second apart must still agree byte for byte.
void AddFirst(TZipFile& Zip) {
    TZipHeader H;
    H.FileName = Bytes("first");
    H.CompressionMethod = zcStored;
    H.ModifiedDateTime = 0x5A8F6C21;
    TMemoryStream Data(Bytes("x"));
    Zip.Add(Data, H);
}

TBytes Varied(size_t Size) {
    TBytes B;
    B.reserve(Size);
    uint32_t X = 12345;
    while (B.size() < Size) {
        X = X * 1103515245 + 12345;
        std::string Word = std::to_string((X >> 16) % 5000);
        Word += X & 1 ? ' ' : '\n';
        for (const char C : Word) B.push_back(static_cast<uint8_t>(C));
    }
    B.resize(Size);
    return B;
}

// Jumps 4 GiB ahead before its first byte: a method whose output reaches
// 4 GiB, in a sparse stream.
class TExpandingStream : public platform::TStream {
public:
    explicit TExpandingStream(platform::TStream& Target) : FTarget(Target) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* Buffer, int64_t Count) override {
        if (!FJumped) FTarget.Seek(static_cast<int64_t>(G4), platform::TSeekOrigin::soCurrent);
        FJumped = true;
        return FTarget.Write(Buffer, Count);
    }
    int64_t Seek(int64_t, platform::TSeekOrigin) override { return 0; }

private:
    platform::TStream& FTarget;
    bool FJumped = false;
};

}  // namespace

TEST(EntryAdder, EntriesFollowEachOtherFromOffsetZero) {
    TMemoryStream S;
    TZipFile Zip;
    Zip.Open(&S, zmWrite);
    const TBytes Text = Bytes("hello hello hello hello");
    Zip.Add(Text, "stored.txt", zcStored);
    Zip.Add(Text, "dir/deflated.txt", zcDeflate);
    Zip.Add(TBytes{}, "empty", zcDeflate);
    Zip.Add(TBytes{}, "empty-stored", zcStored);

    const auto Infos = Zip.GetFileInfos();
    ASSERT_EQ(Infos.size(), 4u);
    EXPECT_EQ(Infos[0].LocalHeaderOffset, 0u);
    for (size_t I = 1; I < Infos.size(); ++I) {
        const TZipHeader& P = Infos[I - 1];
        EXPECT_EQ(Infos[I].LocalHeaderOffset, P.LocalHeaderOffset + 30 + P.FileNameLength + P.ExtraFieldLength + P.CompressedSize);
    }
    EXPECT_EQ(Zip.EndFileData(), static_cast<int64_t>(Infos[3].LocalHeaderOffset + 30 + 12));

    EXPECT_EQ(Infos[0].CompressedSize, Text.size());
    EXPECT_LT(Infos[1].CompressedSize, Text.size());
    // Raw deflate of nothing is 03 00.
    EXPECT_EQ(Infos[2].CompressedSize, 2u);
    EXPECT_EQ(ReadAt(S, static_cast<int64_t>(Infos[2].LocalHeaderOffset + 30 + 5), 2), (TBytes{0x03, 0x00}));
    EXPECT_EQ(Infos[3].CompressedSize, 0u);

    for (const TZipHeader& H : Infos) {
        SCOPED_TRACE(platform::Utf8BytesToString(H.FileName));
        const TLocal L = ReadLocal(S, H.LocalHeaderOffset);
        EXPECT_EQ(L.Signature, SIGNATURE_LOCALHEADER);
        EXPECT_EQ(H.MadeByVersion, HOST_THIS << 8 | 20);  // made by this system (Unix; MS-DOS on Windows), version 2.0
        EXPECT_EQ(L.Required, 20);
        EXPECT_EQ(H.RequiredVersion, 20);
        EXPECT_EQ(L.Flag, FLAG_UTF8);
        EXPECT_EQ(L.Flag, H.Flag);
        EXPECT_EQ(L.Method, H.CompressionMethod);
        EXPECT_EQ(L.Time, H.ModifiedDateTime);
        EXPECT_NE(L.Time, 0u);
        EXPECT_EQ(L.Crc, H.CRC32);
        EXPECT_EQ(L.Compressed, H.CompressedSize);
        EXPECT_EQ(L.Uncompressed, H.UncompressedSize);
        EXPECT_EQ(L.Name, H.FileName);
        EXPECT_TRUE(L.Extra.empty());
        const TBytes Expected = H.UncompressedSize ? Text : TBytes{};
        EXPECT_EQ(Content(S, H), Expected);
        EXPECT_EQ(H.CRC32, Crc(Expected));
    }

    // And what the reader makes of it.
    Zip.Close();
    S.SetPosition(0);
    TZipFile Back;
    Back.Open(&S, zmRead);
    EXPECT_EQ(Back.GetFileNames(), (std::vector<std::string>{"stored.txt", "dir/deflated.txt", "empty", "empty-stored"}));
    for (int I = 0; I < 4; ++I) {
        const TZipHeader H = Back.GetFileInfo(I);
        EXPECT_EQ(H.LocalHeaderOffset, Infos[static_cast<size_t>(I)].LocalHeaderOffset);
        EXPECT_EQ(H.CRC32, Infos[static_cast<size_t>(I)].CRC32);
    }
}

// The deflated bytes are exactly zlib's at level -1, window bits -15,
// memory level 8, default strategy, whatever chunks the data came in.
TEST(EntryAdder, DeflateOutputIsZlibs) {
    const TBytes Data = Varied(3 * 1024 * 1024 + 777);
    TMemoryStream S;
    TZipFile Zip;
    Zip.Open(&S, zmWrite);
    TMemoryStream In(Data);
    Zip.Add(In, "big.txt", zcDeflate);
    const TZipHeader H = Zip.GetFileInfo(0);
    const TBytes Written = ReadAt(S, 30 + 7, H.CompressedSize);
    EXPECT_EQ(Written, RawDeflate(Data));
    EXPECT_EQ(H.UncompressedSize, Data.size());
    EXPECT_EQ(H.CRC32, Crc(Data));
}

TEST(EntryAdder, StreamIsTakenFromItsPosition) {
    const TBytes Data = Bytes("0123456789abcdefghij");
    for (const TZipCompression Method : {zcStored, zcDeflate}) {
        TMemoryStream S, In(Data);
        In.SetPosition(5);
        TZipFile Zip;
        Zip.Open(&S, zmWrite);
        Zip.Add(In, "part", Method);
        EXPECT_EQ(In.Position(), 20);
        const TZipHeader H = Zip.GetFileInfo(0);
        const TBytes Tail(Data.begin() + 5, Data.end());
        EXPECT_EQ(H.UncompressedSize, 15u);
        EXPECT_EQ(H.CRC32, Crc(Tail));
        EXPECT_EQ(Content(S, H), Tail);
        if (Method == zcStored) {
            EXPECT_EQ(H.CompressedSize, 15u);
        }
    }
}

TEST(EntryAdder, SameNameTwiceGivesTwoEntries) {
    TMemoryStream S;
    TZipFile Zip;
    Zip.Open(&S, zmWrite);
    Zip.Add(Bytes("first"), "same.txt", zcStored);
    Zip.Add(Bytes("second"), "same.txt", zcStored);
    Zip.Close();
    S.SetPosition(0);
    Zip.Open(&S, zmRead);
    ASSERT_EQ(Zip.GetFileNames(), (std::vector<std::string>{"same.txt", "same.txt"}));
    EXPECT_EQ(Zip.IndexOf("same.txt"), 0);
    EXPECT_EQ(Content(S, Zip.GetFileInfo(0)), Bytes("first"));
    EXPECT_EQ(Content(S, Zip.GetFileInfo(1)), Bytes("second"));
}

// The building overloads test the name, then the mode, then the method;
// the core and the raw form test the mode. A refused call writes nothing.
TEST(EntryAdder, PreconditionsInOrder) {
    TTempDir Tmp;
    const std::string File = Tmp.Write("f.txt", "data");
    TZipHeader Header;
    Header.FileName = Bytes("x");
    struct TCase {
        const char* Label;
        TZipMode Mode;
        std::function<void(TZipFile&)> Call;
        std::string Message;
    };
    auto AddStream = [](const std::string& Name, TZipCompression C) {
        return [=](TZipFile& Z) {
            TMemoryStream In(Bytes("abc"));
            Z.Add(In, Name, C);
        };
    };
    const std::vector<TCase> Cases = {
        {"stream, empty name, closed", zmClosed, AddStream("", zcStored), "File name must not be empty"},
        {"stream, closed", zmClosed, AddStream("a", zcBZIP2), "File must be open for writing"},
        {"stream, read", zmRead, AddStream("a", zcStored), "File must be open for writing"},
        {"stream, method", zmWrite, AddStream("a", zcPPMdI1), "Support for compression method not registered: PPMd version I, Rev 1"},
        // Registered for reading only.
        {"stream, read-only method", zmWrite, AddStream("a", zcBZIP2), "compression method 12 (BZIP2) is not supported for writing"},
        {"bytes, empty name", zmRead, [](TZipFile& Z) { Z.Add(Bytes("a"), "", zcStored); }, "File name must not be empty"},
        {"bytes, read", zmRead, [](TZipFile& Z) { Z.Add(Bytes("a"), "a", zcBZIP2); }, "File must be open for writing"},
        {"bytes, read-only method", zmReadWrite, [](TZipFile& Z) { Z.Add(Bytes("a"), "a", zcLZMA); },
         "compression method 14 (LZMA) is not supported for writing"},
        {"file, empty file name", zmWrite, [](TZipFile& Z) { Z.Add(std::string(), std::string("given"), zcStored); },
         "File name must not be empty"},
        {"file, read", zmRead, [&](TZipFile& Z) { Z.Add(File, "", zcStored); }, "File must be open for writing"},
        // The method is checked before the file is opened.
        {"file, read-only method", zmWrite, [&](TZipFile& Z) { Z.Add(Tmp.Path + "/missing.txt", "", zcZstandard); },
         "compression method 93 (Zstandard) is not supported for writing"},
        {"core, closed", zmClosed, [&](TZipFile& Z) { TMemoryStream In; Z.Add(In, Header); }, "File must be open for writing"},
        {"core, read", zmRead, [&](TZipFile& Z) { TMemoryStream In; Z.Add(In, Header); }, "File must be open for writing"},
        {"core, read-only method", zmWrite,
         [&](TZipFile& Z) {
             TMemoryStream In(Bytes("abc"));
             TZipHeader H = Header;
             H.CompressionMethod = zcXZ;
             Z.Add(In, H);
         },
         "compression method 95 (XZ) is not supported for writing"},
        {"raw, read", zmRead, [&](TZipFile& Z) { TMemoryStream In; Z.AddRaw(In, Header); }, "File must be open for writing"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        TMemoryStream S;
        {
            TZipFile Empty;
            Empty.Open(&S, zmWrite);
        }
        const TBytes Before = S.Bytes();
        S.SetPosition(0);
        TZipFile Zip;
        if (C.Mode != zmClosed) Zip.Open(&S, C.Mode);
        try {
            C.Call(Zip);
            FAIL() << "no exception";
        } catch (const EZipException& E) {
            EXPECT_EQ(E.what(), C.Message);
            if (C.Message.find("not supported for writing") != std::string::npos) {
                EXPECT_STREQ(E.ClassName(), "EZipUnsupportedMethod");
            }
        }
        Zip.Close();
        EXPECT_EQ(S.Bytes(), Before);  // an archive open for writing rewrites the same empty directory
    }
}

TEST(EntryAdder, DiskFile) {
    TTempDir Tmp;
    const std::string File = Tmp.Write("sub/report.txt", "file contents");
    platform::SetFileTimes(File, platform::EncodeDateTime(2021, 6, 7, 8, 9, 10, 0));
    TMemoryStream S;
    TZipFile Zip;
    Zip.Open(&S, zmWrite);
    Zip.Add(File);                           // bare name, deflated
    Zip.Add(File, "other/name.txt", zcStored);
    EXPECT_THROW(Zip.Add(Tmp.Path + "/missing.txt", "x", zcStored), platform::EFOpenError);
    ASSERT_EQ(Zip.GetFileNames(), (std::vector<std::string>{"report.txt", "other/name.txt"}));
    for (const TZipHeader& H : Zip.GetFileInfos()) {
        EXPECT_EQ(H.ModifiedDateTime, DateTimeToWinFileDate(platform::EncodeDateTime(2021, 6, 7, 8, 9, 10, 0)));
        EXPECT_EQ(Content(S, H), Bytes("file contents"));
    }
    EXPECT_EQ(Zip.GetFileInfo(0).CompressionMethod, zcDeflate);
    EXPECT_EQ(Zip.EndFileData(), static_cast<int64_t>(Zip.GetFileInfo(1).LocalHeaderOffset + 30 + 14 + 13));
}

// The core keeps versions above 20 and takes a separate central header,
// which it completes in place without raising its versions.
TEST(EntryAdder, CoreAddWithSeparateCentralHeader) {
    TMemoryStream S;
    TZipFile Zip;
    Zip.Open(&S, zmWrite);
    Zip.Add(Bytes("x"), "before", zcStored);

    TZipHeader Local;
    Local.MadeByVersion = Local.RequiredVersion = 45;
    Local.CompressionMethod = zcStored;
    Local.FileName = Bytes("local-name");
    Local.FileNameLength = 99;  // the arrays win
    Local.ExtraField = {0x55, 0x54, 1, 0, 7};
    TZipHeader Central;
    Central.FileName = Bytes("central-name");
    Central.FileComment = Bytes("a comment");
    Central.ExternalAttributes = 0x81A40000;
    TMemoryStream In(Bytes("payload"));
    Zip.Add(In, Local, &Central);

    const uint64_t Offset = 30 + 6 + 1;
    EXPECT_EQ(Central.LocalHeaderOffset, Offset);
    EXPECT_EQ(Central.MadeByVersion, 0);
    EXPECT_EQ(Central.RequiredVersion, 0);
    EXPECT_EQ(Central.FileNameLength, 12);
    EXPECT_EQ(Central.FileCommentLength, 9);
    EXPECT_EQ(Central.UncompressedSize, 7u);
    EXPECT_EQ(Central.CompressedSize, 7u);
    EXPECT_EQ(Central.CRC32, Crc(Bytes("payload")));
    const TZipHeader Stored = Zip.GetFileInfo(1);
    EXPECT_EQ(Stored.FileName, Central.FileName);
    EXPECT_EQ(Stored.ExternalAttributes, 0x81A40000u);
    EXPECT_EQ(Stored.CRC32, Central.CRC32);

    const TLocal L = ReadLocal(S, Offset);
    EXPECT_EQ(L.Name, Bytes("local-name"));
    EXPECT_EQ(L.Required, 45);
    EXPECT_EQ(L.Extra, Local.ExtraField);
    EXPECT_EQ(L.Crc, Central.CRC32);
    EXPECT_EQ(ReadAt(S, L.DataPos, 7), Bytes("payload"));
}

TEST(EntryAdder, Utf8SwitchOffStoresCodePage437) {
    TMemoryStream S;
    TZipFile Zip;
    Zip.Open(&S, zmWrite);
    Zip.SetUTF8Support(false);
    Zip.Add(Bytes("x"), "caf\xC3\xA9.txt", zcStored);  // "café.txt"
    const TZipHeader H = Zip.GetFileInfo(0);
    EXPECT_EQ(H.Flag, 0);
    EXPECT_EQ(H.FileName, (TBytes{'c', 'a', 'f', 0x82, '.', 't', 'x', 't'}));
    EXPECT_EQ(ReadLocal(S, 0).Flag, 0);
    EXPECT_EQ(Zip.GetFileName(0), "caf\xC3\xA9.txt");
}

// A file name that is no UTF-8 keeps its bytes and goes without flag bit
// 11, whether the name comes from the file or is given, and whatever the
// archive's UTF-8 setting; a UTF-8 name keeps the flag.
TEST(EntryAdder, NameThatIsNoUtf8KeepsItsBytesWithoutTheFlag) {
    TTempDir Tmp;
    const std::string File = Tmp.Write("\xFF\xFE", "x");
    struct TCase {
        const char* What;
        bool Utf8Support;
        std::function<void(TZipFile&)> AddTo;
        TBytes Name;
        uint16_t Flag;
    } const Cases[] = {
        {"the file's own name", true, [&](TZipFile& Z) { Z.Add(File); }, {0xFF, 0xFE}, 0},
        {"a name given", true, [&](TZipFile& Z) { Z.Add(Bytes("x"), "d/\xC3(.txt"); }, Bytes("d/\xC3(.txt"), 0},
        {"code page 437 archive", false, [&](TZipFile& Z) { Z.Add(File, "\xFF\xFE"); }, {0xFF, 0xFE}, 0},
        {"a UTF-8 name", true, [&](TZipFile& Z) { Z.Add(File, "caf\xC3\xA9"); }, Bytes("caf\xC3\xA9"), FLAG_UTF8},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TMemoryStream S;
        TZipFile Zip;
        Zip.Open(&S, zmWrite);
        Zip.SetUTF8Support(C.Utf8Support);
        C.AddTo(Zip);
        EXPECT_EQ(Zip.GetFileInfo(0).FileName, C.Name);
        EXPECT_EQ(Zip.GetFileInfo(0).Flag, C.Flag);
        const TLocal L = ReadLocal(S, 0);
        EXPECT_EQ(L.Name, C.Name);
        EXPECT_EQ(L.Flag, C.Flag);
    }
}

// What the format cannot hold is refused before a byte is written.
TEST(EntryAdder, EntriesTheFormatCannotHoldAreRefused) {
    struct TCase {
        const char* Label;
        uint64_t At;  // position of the local header
        std::function<void(TZipFile&)> Call;
        const char* Message;
    };
    auto Core = [](TBytes Name, TBytes Extra, TBytes Comment, bool Separate) {
        return [=](TZipFile& Z) {
            TZipHeader H;
            H.FileName = Name;
            H.ExtraField = Extra;
            TZipHeader C = H;
            C.FileComment = Comment;
            if (!Separate) H.FileComment = Comment;
            TMemoryStream In(Bytes("abc"));
            Z.Add(In, H, Separate ? &C : nullptr);
        };
    };
    const TBytes Extra65524 = Cat({TBytes{0x77, 0x77, 0xF0, 0xFF}, TBytes(65520)});
    const std::vector<TCase> Cases = {
        {"name of 65536 bytes", 0, [](TZipFile& Z) { Z.Add(Bytes("a"), std::string(65536, 'n'), zcStored); },
         "Entry name longer than 65535 bytes: nnnn"},
        {"extra of 65536 bytes", 0, Core(Bytes("e"), TBytes(65536), {}, false), "Extra field longer than 65535 bytes: e"},
        {"comment of 65536 bytes", 0, Core(Bytes("c"), {}, TBytes(65536, 'c'), false),
         "Entry comment longer than 65535 bytes: c"},
        {"central comment of 65536 bytes", 0, Core(Bytes("c"), {}, TBytes(65536, 'c'), true),
         "Entry comment longer than 65535 bytes: c"},
        {"no room for the ZIP64 block", 0xFFFFFFFF, Core(Bytes("z"), Extra65524, {}, false),
         "Extra field has no room for the ZIP64 block: z"},
        {"no room for ZIP64 sizes", 0,
         [&](TZipFile& Z) {
             TZipHeader H;
             H.FileName = Bytes("r");
             H.ExtraField = Extra65524;
             H.SetSizes(G4, 100);
             TZeroStream In(100);
             Z.AddRaw(In, H);
         },
         "Extra field has no room for the ZIP64 block: r"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        TSparseStream S;
        TZipFileProbe Zip;
        Zip.Open(&S, zmWrite);
        Zip.FEndFileData = static_cast<int64_t>(C.At);
        try {
            C.Call(Zip);
            FAIL() << "no exception";
        } catch (const EZipException& E) {
            EXPECT_EQ(std::string(E.what()).substr(0, std::strlen(C.Message)), C.Message);
            EXPECT_LT(std::strlen(E.what()), 300u);
        }
        EXPECT_EQ(S.GetSize(), 0);
        EXPECT_EQ(Zip.FEndFileData, static_cast<int64_t>(C.At));
        EXPECT_TRUE(Zip.FFiles.empty());
    }
    // The same extra field fits where no ZIP64 block is needed.
    TSparseStream S;
    TZipFileProbe Zip;
    Zip.Open(&S, zmWrite);
    Zip.FEndFileData = 0xFFFFFFFE;
    Core(Bytes("z"), Extra65524, {}, false)(Zip);
    EXPECT_EQ(Zip.GetFileCount(), 1);
}

// Sizes from 0xFFFFFFFF on go into ZIP64 blocks of both headers, both
// sizes together, with the 32-bit fields saturated: an entry stored from a
// stream (whose room is reserved before its size is known) and a raw entry
// whose deflated form grew past 4 GiB while its data did not. A raw entry
// with flag bit 3 has zeros in its local block and the sizes in 8-byte
// fields of the data descriptor after its data.
TEST(EntryAdder, EntriesOf4GiBGetZip64Sizes) {
    struct TCase {
        const char* Label;
        uint64_t Uncompressed, Compressed;
        bool Raw;
        uint16_t Flag;
    } Cases[] = {
        {"stored, 0xFFFFFFFF bytes", 0xFFFFFFFF, 0xFFFFFFFF, false, 0},
        {"raw, deflated past 4 GiB", 0xFFFF0000, G4 + 16, true, 0},
        {"raw, with a data descriptor", 0xFFFF0000, G4 + 16, true, FLAG_DATA_DESCRIPTOR},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        TSparseStream S;
        TZipFile Zip;
        Zip.Open(&S, zmWrite);
        TZeroStream In(static_cast<int64_t>(C.Raw ? C.Compressed : C.Uncompressed));
        if (C.Raw) {
            TZipHeader H;
            H.FileName = Bytes("big");
            H.Flag = C.Flag;
            H.CompressionMethod = zcDeflate;
            H.CRC32 = 0x89ABCDEF;
            H.SetSizes(C.Uncompressed, C.Compressed);
            Zip.AddRaw(In, H);
        } else {
            Zip.Add(In, "big", zcStored);
        }
        EXPECT_EQ(Zip.GetFileInfo(0).RequiredVersion, ZIP64_VERSION);
        Zip.Add(Bytes("after"), "small", zcStored);
        Zip.Close();

        S.SetPosition(0);
        TZipFile Back;
        Back.Open(&S, zmRead);
        ASSERT_EQ(Back.GetFileCount(), 2);
        const TZipHeader H = Back.GetFileInfo(0);
        EXPECT_EQ(H.UncompressedSize64, C.Uncompressed);
        EXPECT_EQ(H.CompressedSize64, C.Compressed);
        EXPECT_EQ(H.UncompressedSize, std::min<uint64_t>(C.Uncompressed, MAX_UINT32));  // the 32-bit view, saturated
        EXPECT_EQ(H.Flag & FLAG_DATA_DESCRIPTOR, C.Flag);
        EXPECT_EQ(H.RequiredVersion, ZIP64_VERSION);

        const bool Descriptor = C.Flag & FLAG_DATA_DESCRIPTOR;
        const TLocal L = ReadLocal(S, 0);
        EXPECT_EQ(L.Flag & FLAG_DATA_DESCRIPTOR, C.Flag);
        EXPECT_EQ(L.Required, ZIP64_VERSION);
        EXPECT_EQ(L.Crc, Descriptor ? 0 : H.CRC32);
        EXPECT_EQ(L.Compressed, MAX_UINT32);
        EXPECT_EQ(L.Uncompressed, MAX_UINT32);
        ASSERT_EQ(L.Extra.size(), 20u);
        EXPECT_EQ(LE(L.Extra, 0, 2), ZIP64_EXTRA_ID);
        EXPECT_EQ(LE(L.Extra, 2, 2), 16u);
        EXPECT_EQ(LE(L.Extra, 4, 8), Descriptor ? 0 : C.Uncompressed);
        EXPECT_EQ(LE(L.Extra, 12, 8), Descriptor ? 0 : C.Compressed);
        EXPECT_EQ(L.DataPos, 30 + 3 + 20);
        const int64_t DataEnd = L.DataPos + static_cast<int64_t>(C.Compressed);
        if (Descriptor) {
            EXPECT_EQ(LE(S, DataEnd, 4), 0x08074B50u);
            EXPECT_EQ(LE(S, DataEnd + 4, 4), H.CRC32);
            EXPECT_EQ(LE(S, DataEnd + 8, 8), C.Compressed);
            EXPECT_EQ(LE(S, DataEnd + 16, 8), C.Uncompressed);
        }
        EXPECT_EQ(Back.GetFileInfo(1).LocalHeaderOffset, static_cast<uint64_t>(DataEnd + (Descriptor ? 24 : 0)));
        EXPECT_EQ(Back.Locate(0).DataAt, L.DataPos);
        TBytes Small;
        Back.Read(1, Small);
        EXPECT_EQ(Small, Bytes("after"));
    }
}

TEST(EntryAdder, CompressedFormReaching4GiBIsNotAdded) {
    TZipFile::RegisterCompressionHandler(
        zcLZ77, [](TStream& In, const TZipFile&, const TZipHeader&) { return std::make_unique<TExpandingStream>(In); },
        nullptr);
    TSparseStream S;
    TZipFile Zip;
    Zip.Open(&S, zmWrite);
    Zip.Add(Bytes("kept"), "first", zcStored);
    const int64_t End = Zip.EndFileData();
    try {
        Zip.Add(Bytes("expands"), "big", zcLZ77);
        FAIL() << "no exception";
    } catch (const EZipException& E) {
        EXPECT_STREQ(E.what(), "Compressed data grew past the room made for its size: big");
    }
    EXPECT_EQ(Zip.EndFileData(), End);
    EXPECT_EQ(Zip.GetFileCount(), 1);
    Zip.Add(Bytes("next"), "second", zcStored);
    EXPECT_EQ(Zip.GetFileInfo(1).LocalHeaderOffset, static_cast<uint64_t>(End));
    Zip.Close();
    // A caller's stream is not cut; the directory leaves the failed bytes out.
    S.SetSize(S.Position());
    S.SetPosition(0);
    Zip.Open(&S, zmRead);
    EXPECT_EQ(Zip.GetFileNames(), (std::vector<std::string>{"first", "second"}));
}

// A full disk in the middle of an Add: the error comes through, the entry
// is not part of the archive, and the archive object carries on.
TEST(EntryAdder, FailedWritesLeaveTheArchiveAsItWas) {
    const TBytes Data = Varied(300000);
    const int64_t First = 30 + 5 + 3;      // "first" stored "abc"
    const int64_t Written = First + 26;    // and its sizes written again
    for (const TZipCompression Method : {zcStored, zcDeflate}) {
        const int64_t Compressed = static_cast<int64_t>(Method == zcStored ? Data.size() : RawDeflate(Data).size());
        // In the local header, in the data, at the rewrite of the sizes.
        for (const int64_t Limit : {Written + 10, Written + 30 + 4 + 100, Written + 30 + 4 + Compressed}) {
            SCOPED_TRACE(std::to_string(Method) + " after " + std::to_string(Limit));
            TSparseStream S;
            S.FailWritesAfter(Limit);
            TZipFile Zip;
            Zip.Open(&S, zmWrite);
            Zip.Add(Bytes("abc"), "first", zcStored);
            try {
                Zip.Add(Data, "data", Method);
                FAIL() << "no exception";
            } catch (const EZipException& E) {
                EXPECT_STREQ(E.what(), "Error writing zip file");
            } catch (const platform::EWriteError&) {
            }
            EXPECT_EQ(Zip.EndFileData(), First);
            EXPECT_EQ(Zip.GetFileCount(), 1);
            EXPECT_EQ(Zip.Mode(), zmWrite);
            S.FailWritesAfter(INT64_MAX);
            Zip.Add(Data, "data", Method);
            Zip.Close();
            S.SetPosition(0);
            Zip.Open(&S, zmRead);
            ASSERT_EQ(Zip.GetFileNames(), (std::vector<std::string>{"first", "data"}));
            EXPECT_EQ(Content(S, Zip.GetFileInfo(1)), Data);
        }
    }
}

// One write fails, the ones after it succeed: the failure of the deflate
// stream's last output, written when the entry ends, must still come through.
TEST(EntryAdder, FailureOfTheLastCompressedOutputIsReported) {
    class TOneFailure : public TSparseStream {
    public:
        int64_t Write(const void* Buffer, int64_t Count) override {
            if (!FFailed && Position() == FAt) {
                FFailed = true;
                return 0;
            }
            return TSparseStream::Write(Buffer, Count);
        }
        int64_t FAt = 30 + 4;
        bool FFailed = false;
    } S;
    TZipFile Zip;
    Zip.Open(&S, zmWrite);
    EXPECT_THROW(Zip.Add(Varied(1000), "data", zcDeflate), platform::EWriteError);
    EXPECT_TRUE(S.FFailed);
    EXPECT_EQ(Zip.GetFileCount(), 0);
    EXPECT_EQ(Zip.EndFileData(), 0);
}

// A really full disk (a tmpfs of 1 MiB) while adding a file of 3 MiB: the
// failed write must not leave the deflate stream reading the freed chunk
// (ASan), the error comes through, the archive closes with the entries
// before it, and `orpf create` there reports the failure.
TEST(EntryAdder, FileOnAFullDisk) {
    TSmallDisk Disk("adder");
    if (!Disk.Mounted()) GTEST_SKIP() << Disk.Reason();
    TTempDir Tmp;
    std::mt19937 Rng(3);
    std::string Noise(3 << 20, '\0');
    for (char& C : Noise) C = static_cast<char>(Rng());
    const std::string Big = Tmp.Write("tree/big.bin", Noise);
    const std::string Small = Tmp.Write("tree/a.txt", "alpha");

    for (const TZipCompression Method : {zcDeflate, zcStored}) {
        SCOPED_TRACE(Method);
        const std::string Archive = Disk.Path() + "/full.zip";
        TZipFile Zip;
        Zip.Open(Archive, zmWrite);
        Zip.Add(Small, "a.txt", Method);
        try {
            Zip.Add(Big, "big.bin", Method);
            FAIL() << "no error on a full disk";
        } catch (const platform::EWriteError& E) {
            EXPECT_NE(std::string(E.what()).find("No space left on device"), std::string::npos) << E.what();
        }
        EXPECT_EQ(Zip.GetFileCount(), 1);
        Zip.Close();
        Zip.Open(Archive, zmRead);
        EXPECT_EQ(Zip.GetFileNames(), std::vector<std::string>{"a.txt"});
        TBytes Out;
        Zip.Read(0, Out);
        EXPECT_EQ(Out, Bytes("alpha"));
        Zip.Close();
        ASSERT_TRUE(platform::DeleteFile(Archive));
    }

    const auto R = RunProcess({ORPF_BINARY, "create", Disk.Path() + "/tree.zip", Tmp.Path + "/tree"});
    EXPECT_EQ(R.ExitCode, 1) << R.Err;
    EXPECT_NE(R.Err.find("orpf: Stream write error: No space left on device"), std::string::npos) << R.Err;
    EXPECT_EQ(R.Err.find("Sanitizer"), std::string::npos) << R.Err;
}

TEST(EntryAdder, EntryBeyond4GiB) {
    TSparseStream S;
    TZipFileProbe Zip;
    Zip.Open(&S, zmWrite);
    Zip.FEndFileData = static_cast<int64_t>(G4 + 16);
    Zip.Add(Bytes("far away"), "far.txt", zcDeflate);
    const TZipHeader H = Zip.GetFileInfo(0);
    EXPECT_EQ(H.LocalHeaderOffset, G4 + 16);
    EXPECT_TRUE(H.ExtraField.empty());  // the local header carries no ZIP64 block
    const TLocal L = ReadLocal(S, G4 + 16);
    EXPECT_EQ(L.Signature, SIGNATURE_LOCALHEADER);
    EXPECT_TRUE(L.Extra.empty());
    EXPECT_EQ(Content(S, H), Bytes("far away"));
    Zip.Close();
    S.SetPosition(0);
    TZipFile Back;
    Back.Open(&S, zmRead);
    EXPECT_EQ(Back.GetFileInfo(0).LocalHeaderOffset, G4 + 16);
}

// AddRaw copies the bytes as they are. Without flag bit 3 the local header
// holds the CRC-32 and sizes; with it, zeros, and a data descriptor follows
// the data. Read back through the library, Python's zipfile (which goes by
// the central directory) and bsdtar reading a pipe (which goes by the local
// headers and checks the descriptor's CRC-32 and sizes, as a streaming
// reader must).
TEST(EntryAdder, RawEntries) {
    if (!HaveProgram("python3") || !HaveProgram("bsdtar")) GTEST_SKIP() << "python3 or bsdtar missing";
    const TBytes Data = Varied(5000);
    const TBytes Deflated = RawDeflate(Data);
    // Fails every write from a position on: a disk that fills there.
    class TFullFrom : public TSparseStream {
    public:
        int64_t Write(const void* Buffer, int64_t Count) override {
            return Position() >= FFrom ? 0 : TSparseStream::Write(Buffer, Count);
        }
        int64_t FFrom = INT64_MAX;
    };
    const struct {
        TZipCompression Method;
        uint16_t Flag;
    } Cases[] = {
        {zcDeflate, FLAG_UTF8},
        {zcDeflate, FLAG_UTF8 | FLAG_DATA_DESCRIPTOR},
        {zcStored, FLAG_DATA_DESCRIPTOR},  // a streaming reader finds its end by the descriptor alone
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE("method " + std::to_string(C.Method) + ", flag " + std::to_string(C.Flag));
        const bool Descriptor = (C.Flag & FLAG_DATA_DESCRIPTOR) != 0;
        const TBytes& Raw = C.Method == zcDeflate ? Deflated : Data;
        const int64_t RawSize = static_cast<int64_t>(Raw.size());
        TZipHeader H;
        H.MadeByVersion = 10;
        H.Flag = C.Flag;
        H.CompressionMethod = C.Method;
        H.ModifiedDateTime = 0x5A8F6C21;
        H.CRC32 = Crc(Data);
        H.SetSizes(Data.size(), Raw.size());
        H.FileName = Bytes("raw.txt");
        TMemoryStream Source(Cat({Bytes("lead"), Raw, Bytes("trailing bytes")}));

        TFullFrom S;
        TZipFile Zip;
        Zip.Open(&S, zmWrite);
        Zip.Add(Bytes("x"), "first", zcStored);
        const int64_t End = Zip.EndFileData();
        Source.SetPosition(4);
        const TAddedEntry Added = Zip.AddRaw(Source, H);
        EXPECT_EQ(Source.Position(), 4 + RawSize);

        const TZipHeader E = Zip.GetFileInfo(1);
        EXPECT_EQ(E.LocalHeaderOffset, static_cast<uint64_t>(End));
        EXPECT_EQ(E.MadeByVersion, 20);
        EXPECT_EQ(E.RequiredVersion, 20);
        EXPECT_EQ(E.Flag, C.Flag);
        EXPECT_EQ(E.FileNameLength, 7);
        EXPECT_EQ(E.CRC32, H.CRC32);
        EXPECT_EQ(E.CompressedSize64, Raw.size());
        EXPECT_EQ(E.UncompressedSize64, Data.size());
        const TLocal L = ReadLocal(S, E.LocalHeaderOffset);
        EXPECT_EQ(L.Flag, C.Flag);
        EXPECT_EQ(L.Method, C.Method);
        EXPECT_EQ(L.Time, H.ModifiedDateTime);
        EXPECT_EQ(L.Crc, Descriptor ? 0 : H.CRC32);
        EXPECT_EQ(L.Compressed, Descriptor ? 0 : H.CompressedSize);
        EXPECT_EQ(L.Uncompressed, Descriptor ? 0 : H.UncompressedSize);
        EXPECT_TRUE(L.Extra.empty());
        EXPECT_EQ(ReadAt(S, L.DataPos, RawSize), Raw);
        // What AddRaw returns is where the header and the data went.
        EXPECT_EQ(Added.HeaderAt, End);
        EXPECT_EQ(Added.DataAt, L.DataPos);
        EXPECT_EQ(Added.DataSize, RawSize);
        const int64_t DataEnd = L.DataPos + RawSize;
        if (Descriptor) {
            EXPECT_EQ(LE(S, DataEnd, 4), 0x08074B50u);
            EXPECT_EQ(LE(S, DataEnd + 4, 4), Crc(Data));
            EXPECT_EQ(LE(S, DataEnd + 8, 4), Raw.size());
            EXPECT_EQ(LE(S, DataEnd + 12, 4), Data.size());
        }
        EXPECT_EQ(Zip.EndFileData(), DataEnd + (Descriptor ? 16 : 0));

        // A source that runs dry, or a disk that fills where the descriptor
        // goes: the entry is not added.
        const int64_t Before = Zip.EndFileData();
        TMemoryStream Short(TBytes(Raw.begin(), Raw.begin() + 10));
        EXPECT_THROW(Zip.AddRaw(Short, H), platform::EReadError);
        EXPECT_EQ(Zip.EndFileData(), Before);
        EXPECT_EQ(Zip.GetFileCount(), 2);
        if (Descriptor) {
            S.FFrom = Before + (DataEnd - End);
            Source.SetPosition(4);
            EXPECT_EQ(Outcome([&] { Zip.AddRaw(Source, H); }), "EZipException: Error writing zip file");
            EXPECT_EQ(Zip.EndFileData(), Before);
            EXPECT_EQ(Zip.GetFileCount(), 2);
            S.FFrom = INT64_MAX;
        }

        Zip.Add(Bytes("after"), "after", zcStored);
        Zip.Close();
        S.SetSize(S.Position());  // without what the failed calls left past the directory
        S.SetPosition(0);
        TZipFile Back;
        Back.Open(&S, zmRead);
        ASSERT_EQ(Back.GetFileNames(), (std::vector<std::string>{"first", "raw.txt", "after"}));
        TBytes Out;
        Back.Read(1, Out);
        EXPECT_EQ(Out, Data);
        Back.Read(2, Out);
        EXPECT_EQ(Out, Bytes("after"));

        TTempDir Tmp;
        const std::string Archive = Tmp.Path + "/raw.zip";
        const TBytes Whole = ReadAt(S, 0, S.GetSize());
        WriteText(Archive, std::string(Whole.begin(), Whole.end()));
        const std::string Expected = "x" + std::string(Data.begin(), Data.end()) + "after";
        const auto Py = RunProcess({"python3", "-c", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for name in z.namelist():
        sys.stdout.buffer.write(z.read(name))
)", Archive});
        EXPECT_EQ(Py.ExitCode, 0) << Py.Err;
        EXPECT_TRUE(Py.Out == Expected) << Py.Err;
        const auto Tar = RunProcess({"sh", "-c", "cat \"$0\" | bsdtar -xOf -", Archive});
        EXPECT_EQ(Tar.ExitCode, 0) << Tar.Err;
        EXPECT_TRUE(Tar.Out == Expected) << Tar.Err;
    }
}

// Info-ZIP zip writing to a pipe cannot seek back: its entries have flag
// bit 3, and the check byte of a traditionally encrypted entry's header is
// then the high byte of the DOS time. Copied raw with its flag, method, time
// and CRC-32, the entry decrypts in unzip, Python's zipfile and bsdtar
// (reading a pipe); copied with bit 3 cleared, readers compare the check
// byte with the CRC-32's high byte instead and refuse the password.
// BeginRaw and EndRaw, with the compressed bytes written between them by
// the caller, give the bytes AddRaw gives, with or without ZIP64 sizes
// asked for in advance. EndRaw refuses a header that would not fit where
// the first one was written, and the entry then does not count.
TEST(EntryAdder, RawEntryInTwoStepsIsAddRaws) {
    const TBytes Data = Varied(5000);
    const TBytes Raw = RawDeflate(Data);
    TZipHeader H;
    H.Flag = FLAG_UTF8;
    H.CompressionMethod = zcDeflate;
    H.ModifiedDateTime = 0x5A8F6C21;
    H.CRC32 = Crc(Data);
    H.SetSizes(Data.size(), Raw.size());
    H.FileName = Bytes("raw.txt");
    for (const bool Zip64Sizes : {false, true}) {
        SCOPED_TRACE(Zip64Sizes ? "ZIP64 sizes" : "32-bit sizes");
        TMemoryStream Whole, Source(Raw);
        {
            TZipFile Zip;
            Zip.Open(&Whole, zmWrite);
            AddFirst(Zip);
            Zip.AddRaw(Source, H, Zip64Sizes);
        }
        TMemoryStream Steps;
        TZipFile Zip;
        Zip.Open(&Steps, zmWrite);
        AddFirst(Zip);
        TZipHeader Begun = H;
        Begun.ModifiedDateTime = 0;  // known only at the end: written again
        const int64_t At = Zip.BeginRaw(Begun, Zip64Sizes);
        Steps.SetPosition(At);
        Steps.WriteBuffer(Raw.data(), static_cast<int64_t>(Raw.size()));
        TZipHeader Longer = H;
        Longer.FileName = Bytes("raw.text");
        EXPECT_EQ(Outcome([&] { Zip.EndRaw(Longer, Zip64Sizes, At); }),
                  "EZipException: Entry header differs from the one written before its data: raw.text");
        EXPECT_EQ(Zip.GetFileCount(), 1);
        Zip.EndRaw(H, Zip64Sizes, At);
        const uint64_t HeaderAt = Zip.GetFileInfo(1).LocalHeaderOffset;
        Zip.Close();
        EXPECT_EQ(Steps.Bytes(), Whole.Bytes());
        const TLocal L = ReadLocal(Steps, HeaderAt);
        EXPECT_EQ(L.Compressed, Zip64Sizes ? 0xFFFFFFFFu : Raw.size());
        Steps.SetPosition(0);
        TZipFile Back;
        Back.Open(&Steps, zmRead);
        TBytes Read;
        Back.Read(1, Read);
        EXPECT_EQ(Read, Data);
    }
}

// A size stored modulo 4 GiB shows only at the end of the data: sizes that
// need ZIP64 where BeginRaw reserved no room still end as AddRaw's bytes,
// the data moved up past the longer header, however large it is against
// the chunks it moves in.
TEST(EntryAdder, RawEntryThatOutgrewItsHeaderEndsAsAddRaws) {
    for (const size_t Size : {size_t(3000), size_t(3) << 20}) {
        SCOPED_TRACE(Size);
        const TBytes Raw = Varied(Size);  // stands for compressed bytes: never decoded here
        TZipHeader H;
        H.CompressionMethod = zcDeflate;
        H.ModifiedDateTime = 0x5A8F6C21;
        H.CRC32 = 0x12345678;
        H.SetSizes(uint64_t(5) << 30, Raw.size());  // a true size past 4 GiB
        H.FileName = Bytes("big.bin");
        TMemoryStream Whole, Source(Raw);
        {
            TZipFile Zip;
            Zip.Open(&Whole, zmWrite);
            AddFirst(Zip);
            Zip.AddRaw(Source, H);
        }
        TMemoryStream Steps;
        {
            TZipFile Zip;
            Zip.Open(&Steps, zmWrite);
            AddFirst(Zip);
            TZipHeader Begun = H;
            Begun.SetSizes(1000, Raw.size());  // the wrapped size, as the input listed it
            const int64_t At = Zip.BeginRaw(Begun, false);
            Steps.SetPosition(At);
            Steps.WriteBuffer(Raw.data(), static_cast<int64_t>(Raw.size()));
            Zip.EndRaw(H, false, At);
        }
        EXPECT_EQ(Steps.Bytes(), Whole.Bytes());
    }
}

TEST(EntryAdder, RawEncryptedEntryKeepsItsDataDescriptor) {
    if (!HaveProgram("zip") || !HaveProgram("unzip")) GTEST_SKIP() << "zip or unzip missing";
    if (!HaveProgram("python3") || !HaveProgram("bsdtar")) GTEST_SKIP() << "python3 or bsdtar missing";
    TTempDir Tmp;
    const std::string Secret = "secret data, " + std::string(200, 'z') + " the end\n";
    const std::string Plain = Tmp.Write("secret.txt", Secret);
    // A fixed time: its high byte and the CRC-32's differ, so a wrong check
    // byte shows.
    platform::SetFileTimes(Plain, platform::EncodeDateTime(2021, 6, 7, 8, 9, 10, 0));
    const auto Z = RunProcess({"sh", "-c", "cd \"$0\" && zip -q -P pw - secret.txt | cat > in.zip", Tmp.Path});
    ASSERT_EQ(Z.ExitCode, 0) << Z.Err;

    TZipFile In;
    In.Open(Tmp.Path + "/in.zip", zmRead);
    ASSERT_EQ(In.GetFileCount(), 1);
    const TEntryLocation W = In.Locate(0);
    ASSERT_EQ(W.Flag & (FLAG_ENCRYPTED | FLAG_DATA_DESCRIPTOR), FLAG_ENCRYPTED | FLAG_DATA_DESCRIPTOR);
    ASSERT_EQ(W.LocalHeader.Flag, W.Flag);
    ASSERT_NE((W.LocalHeader.ModifiedDateTime >> 8) & 0xFF, W.CRC32 >> 24);
    TMemoryStream Raw;
    In.ReadRaw(0, Raw);

    const struct {
        const char* Label;
        uint16_t Flag;
        bool Opens;
    } Cases[] = {
        {"flag kept", W.Flag, true},
        {"bit 3 cleared", static_cast<uint16_t>(W.Flag & ~FLAG_DATA_DESCRIPTOR), false},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Label);
        const std::string Out = Tmp.Path + "/out.zip";
        {
            TZipHeader H;
            H.Flag = C.Flag;
            H.CompressionMethod = W.Method;
            H.ModifiedDateTime = W.LocalHeader.ModifiedDateTime;
            H.CRC32 = W.CRC32;
            H.SetSizes(W.UncompressedSize, W.CompressedSize);
            H.FileName = Bytes("secret.txt");
            TZipFile Zip;
            Zip.Open(Out, zmWrite);
            Raw.SetPosition(0);
            Zip.AddRaw(Raw, H);
        }
        const TProcessResult Results[] = {
            RunProcess({"unzip", "-P", "pw", "-p", Out}),
            RunProcess({"python3", "-c", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    sys.stdout.buffer.write(z.read('secret.txt', pwd=b'pw'))
)", Out}),
            RunProcess({"sh", "-c", "cat \"$0\" | bsdtar --passphrase pw -xOf -", Out}),
        };
        for (const TProcessResult& R : Results) {
            if (C.Opens) {
                EXPECT_EQ(R.ExitCode, 0) << R.Err;
                EXPECT_EQ(R.Out, Secret) << R.Err;
            } else {
                EXPECT_NE(R.ExitCode, 0) << R.Out;
                EXPECT_EQ(R.Out.find(Secret), std::string::npos);
            }
        }
    }
}

// zmReadWrite: new entries go where the old directory began; the file
// opened by name ends with the new end record.
TEST(EntryAdder, AppendingToAnExistingArchive) {
    TTempDir Tmp;
    const std::string Name = Tmp.Path + "/a.zip";
    {
        TZipFile Zip;
        Zip.Open(Name, zmWrite);
        Zip.Add(Bytes("one"), "1.txt", zcDeflate);
        Zip.Add(Bytes("two"), "2.txt", zcStored);
        Zip.SetComment(std::string(3000, 'c'));
    }
    TZipFile Zip;
    Zip.Open(Name, zmReadWrite);
    const int64_t OldDir = Zip.EndFileData();
    const auto OldInfos = Zip.GetFileInfos();
    Zip.Add(Bytes("three"), "3.txt", zcStored);
    EXPECT_EQ(Zip.GetFileInfo(2).LocalHeaderOffset, static_cast<uint64_t>(OldDir));
    Zip.SetComment("short");
    const int64_t End = Zip.EndFileData();
    Zip.Close();

    platform::TFileStream F(Name, platform::TFileMode::fmOpenReadShareDenyWrite);
    EXPECT_EQ(F.GetSize(), End + 3 * 46 + 15 + 22 + 5);
    Zip.Open(&F, zmRead);
    EXPECT_EQ(Zip.GetFileNames(), (std::vector<std::string>{"1.txt", "2.txt", "3.txt"}));
    EXPECT_EQ(Zip.GetComment(), "short");
    for (int I = 0; I < 2; ++I) EXPECT_EQ(Zip.GetFileInfo(I).LocalHeaderOffset, OldInfos[static_cast<size_t>(I)].LocalHeaderOffset);
    EXPECT_EQ(Content(F, Zip.GetFileInfo(0)), Bytes("one"));
    EXPECT_EQ(Content(F, Zip.GetFileInfo(2)), Bytes("three"));
}

TEST(EntryAdder, MoreThan65535EntriesRoundTrip) {
    const int Count = 65540;
    TMemoryStream S;
    {
        TZipFile Zip;
        Zip.Open(&S, zmWrite);
        for (int I = 0; I < Count; ++I) Zip.Add(Bytes(std::to_string(I)), "n/" + std::to_string(I), zcStored);
    }
    S.SetPosition(0);
    TZipFile Back;
    Back.Open(&S, zmRead);
    ASSERT_EQ(Back.GetFileCount(), Count);
    for (const int I : {0, 65534, 65535, Count - 1}) {
        EXPECT_EQ(Back.GetFileName(I), "n/" + std::to_string(I));
        EXPECT_EQ(Content(S, Back.GetFileInfo(I)), Bytes(std::to_string(I)));
    }
}

// Stands in for a compressor: before its first write it changes the source
// file, as another program writing the file meanwhile would.
class TMeddlingStream : public platform::TStream {
public:
    TMeddlingStream(platform::TStream& Target, std::function<void()> Meddle)
        : FTarget(Target), FMeddle(std::move(Meddle)) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* Buffer, int64_t Count) override {
        if (FMeddle) std::exchange(FMeddle, nullptr)();
        return FTarget.Write(Buffer, Count);
    }
    int64_t Seek(int64_t, platform::TSeekOrigin) override { return 0; }

private:
    platform::TStream& FTarget;
    std::function<void()> FMeddle;
};

// A file that shrinks or grows while it is added fails with its own name:
// not as a short read blamed on the archive, nor as an entry that silently
// lacks the bytes added.
TEST(EntryAdder, AFileThatChangesWhileAddedFailsWithItsName) {
    struct TCase {
        const char* What;
        std::function<void(const std::string&)> Change;
    } const Cases[] = {
        {"shrank", [](const std::string& F) { std::filesystem::resize_file(F, 1000); }},
        {"grew", [](const std::string& F) { std::ofstream(F, std::ios::app) << "more"; }},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TTempDir Tmp;
        // Read in chunks of 1 MiB: the change comes after the first one.
        const std::string Source = Tmp.Write("tree/big.bin", std::string(3 << 20, 'b'));
        TZipFile::RegisterCompressionHandler(
            zcLZ77,
            [&](TStream& In, const TZipFile&, const TZipHeader&) {
                return std::make_unique<TMeddlingStream>(In, [&] { C.Change(Source); });
            },
            nullptr);
        try {
            TZipFile::ZipDirectoryContents(Tmp.Path + "/out.zip", Tmp.Path + "/tree", zcLZ77);
            FAIL() << "no exception";
        } catch (const EZipException& E) {
            EXPECT_EQ(std::string(E.what()), "The file \"" + Source + "\" " + C.What + " while it was being added");
        }
    }
}

// A file that went between the listing and its turn is left out, and the
// caller hears of it; the rest is written.
TEST(EntryAdder, AFileGoneBeforeItsTurnIsLeftOut) {
    TTempDir Tmp;
    Tmp.Write("tree/a.txt", "alpha");
    Tmp.Write("tree/b.txt", "beta");
    // The first file's compressor deletes the other one.
    std::string Gone;
    TZipFile::RegisterCompressionHandler(
        zcLZ77,
        [&](TStream& In, const TZipFile&, const TZipHeader& H) {
            return std::make_unique<TMeddlingStream>(In, [&, Name = std::string(H.FileName.begin(), H.FileName.end())] {
                if (!Gone.empty()) return;
                Gone = Tmp.Path + "/tree/" + (Name == "a.txt" ? "b.txt" : "a.txt");
                ASSERT_EQ(::unlink(Gone.c_str()), 0);
            });
        },
        nullptr);
    std::vector<std::string> Skipped;
    TZipFile::ZipDirectoryContents(Tmp.Path + "/out.zip", Tmp.Path + "/tree", zcLZ77,
                                   [&](const std::string& Path, const std::string& Reason) {
                                       Skipped.push_back(Path + ": " + Reason);
                                   });
    EXPECT_EQ(Skipped, std::vector<std::string>{Gone + ": cannot open the file: " +
                                                platform::SystemErrorMessage(ENOENT)});
    TZipFile Zip;
    Zip.Open(Tmp.Path + "/out.zip", zmRead);
    const std::string Kept = platform::ExtractFileName(Gone) == "a.txt" ? "b.txt" : "a.txt";
    EXPECT_EQ(Zip.GetFileNames(), std::vector<std::string>{Kept});
}

TEST(EntryAdder, ZipDirectoryContents) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX links and modes in the tree; the listing on Windows is the platform's Windows tests'";
#else
    TTempDir Tmp;
    const std::string Root = Tmp.Path + "/tree";
    Tmp.Write("tree/a.txt", "alpha");
    Tmp.Write("tree/sub/b.txt", "beta");
    Tmp.Write("tree/sub/deeper/c.bin", std::string("\0\1\2", 3));
    platform::ForceDirectories(Root + "/empty");
    ASSERT_EQ(::chmod((Root + "/empty").c_str(), 0750), 0);
    platform::SetFileTimes(Root + "/empty", platform::EncodeDateTime(2021, 6, 7, 8, 9, 10, 0));
    ASSERT_EQ(::symlink("..", (Root + "/sub/loop").c_str()), 0);           // a folder link: not followed
    ASSERT_EQ(::symlink("a.txt", (Root + "/link.txt").c_str()), 0);        // a file link: archived as the file
    ASSERT_EQ(::symlink("gone.txt", (Root + "/broken").c_str()), 0);       // left out, and the caller hears of it
    const std::string Archive = Root + "/sub/self.zip";                    // the archive lies inside the tree

    for (const TZipCompression Method : {zcDeflate, zcStored}) {
        SCOPED_TRACE(Method);
        std::vector<std::string> Skipped;
        TZipFile::ZipDirectoryContents(Archive, Root + "/", Method,
                                       [&](const std::string& Path, const std::string& Reason) {
                                           Skipped.push_back(Path + ": " + Reason);
                                       });
        std::sort(Skipped.begin(), Skipped.end());
        EXPECT_EQ(Skipped, (std::vector<std::string>{
                               Root + "/broken: broken symbolic link",
                               Root + "/sub/loop: symbolic link to a folder; such links are not followed"}));
        platform::TFileStream F(Archive, platform::TFileMode::fmOpenReadShareDenyWrite);
        TZipFile Zip;
        Zip.Open(&F, zmRead);
        const auto Names = Zip.GetFileNames();
        EXPECT_EQ(std::set<std::string>(Names.begin(), Names.end()),
                  (std::set<std::string>{"a.txt", "sub/b.txt", "sub/deeper/c.bin", "link.txt", "empty/"}));
        EXPECT_EQ(Names.size(), 5u);
        EXPECT_TRUE(Zip.UTF8Support());
        for (const TZipHeader& H : Zip.GetFileInfos()) {
            EXPECT_EQ(H.CompressionMethod, H.FileName.back() == '/' ? zcStored : Method);
            EXPECT_EQ(H.Flag, FLAG_UTF8);
        }
        // An empty folder is a folder entry with the folder's mode and time.
        const TZipHeader Empty = Zip.GetFileInfo(Zip.IndexOf("empty/"));
        EXPECT_EQ(Empty.UncompressedSize64, 0u);
        EXPECT_EQ(Empty.ExternalAttributes, UnixExternalAttributes(0750, true));
        EXPECT_EQ(Empty.ModifiedDateTime, DateTimeToWinFileDate(platform::EncodeDateTime(2021, 6, 7, 8, 9, 10, 0)));
        EXPECT_EQ(Content(F, Zip.GetFileInfo(Zip.IndexOf("sub/b.txt"))), Bytes("beta"));
        EXPECT_EQ(Content(F, Zip.GetFileInfo(Zip.IndexOf("link.txt"))), Bytes("alpha"));
        EXPECT_EQ(Content(F, Zip.GetFileInfo(Zip.IndexOf("sub/deeper/c.bin"))), (TBytes{0, 1, 2}));
    }

    // A folder that does not exist: the listing's error, and an empty archive.
    const std::string Lone = Tmp.Path + "/lone.zip";
    EXPECT_THROW(TZipFile::ZipDirectoryContents(Lone, Tmp.Path + "/nowhere", zcDeflate),
                 platform::EDirectoryNotFoundException);
    platform::TFileStream F(Lone, platform::TFileMode::fmOpenReadShareDenyWrite);
    EXPECT_EQ(F.GetSize(), 22);
#endif
}
