#include <gtest/gtest.h>
#include <zlib.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "archive/compression.h"
#include "archive/methods.h"
#include "archive/zip_file.h"
#include "platform/encoding.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/sparse_stream.h"
#include "tests/fixtures/zip_probe.h"
#include "tests/fixtures/test_support.h"

using namespace brannic::zip;
using namespace testing_fixtures;
using platform::TMemoryStream;
using platform::TSeekOrigin;
namespace fs = std::filesystem;

namespace {

// Records every absolute seek, so that probes of local headers can be counted.
class TSeekLog : public TStream {
public:
    explicit TSeekLog(TStream& Inner) : FInner(Inner) {}
    int64_t Read(void* B, int64_t N) override { return FInner.Read(B, N); }
    int64_t Write(const void* B, int64_t N) override { return FInner.Write(B, N); }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
        if (Origin == TSeekOrigin::soBeginning) Seeks.push_back(Offset);
        return FInner.Seek(Offset, Origin);
    }
    int64_t GetSize() override { return FInner.GetSize(); }
    // Probes of candidates congruent with Offset modulo 2^32.
    int Probes(uint64_t Offset) const {
        int N = 0;
        for (int64_t P : Seeks) N += (static_cast<uint64_t>(P) & MAX_UINT32) == (Offset & MAX_UINT32);
        return N;
    }
    std::vector<int64_t> Seeks;

private:
    TStream& FInner;
};

TEntrySpec Spec(const std::string& Name, const TBytes& Data, bool Deflate = false, bool Descriptor = false) {
    TEntrySpec S;
    S.Name = Bytes(Name);
    S.Data = Data;
    S.Deflate = Deflate;
    S.DataDescriptor = Descriptor;
    return S;
}

TBytes Mixed(size_t Size, unsigned Seed) {
    std::mt19937 Rng(Seed);
    TBytes Out(Size);
    for (size_t I = 0; I < Size; ++I)
        Out[I] = (I / 3000) % 2 ? static_cast<uint8_t>(Rng()) : static_cast<uint8_t>('a' + (I * 7 + I / 11) % 26);
    return Out;
}

// An archive in memory with the positions of its records.
struct TBuilt {
    TMemoryStream S;
    std::vector<TBuiltEntry> Entries;
    std::vector<size_t> Central;  // position of each central header
    TBytes& B() { return S.Bytes(); }
    size_t Data(size_t I) const { return Entries[I].Offset + LOCAL_HEADER_LEN + Entries[I].Spec.Name.size(); }
};

void Build(TBuilt& A, const std::vector<TEntrySpec>& Specs, const TBytes& Comment = {}) {
    TDamagedArchiveBuilder Builder(A.S);
    for (const auto& S : Specs) Builder.Add(S);
    size_t At = Builder.Finish(Comment);
    A.Entries = Builder.Entries();
    for (const auto& E : A.Entries) {
        A.Central.push_back(At);
        At += CENTRAL_HEADER_LEN + E.Spec.Name.size() + E.Spec.Comment.size();
    }
    A.S.SetPosition(0);
}


// Central header field positions, from the header's start.
constexpr size_t CEN_METHOD = 10, CEN_CRC = 16, CEN_USIZE = 24, CEN_OFFSET = 42;
constexpr size_t LOC_METHOD = 8, LOC_EXTRALEN = 28;

std::string ErrorOf(TZipFile& Zip, int Index) {
    return Outcome([&] {
        TBytes Out;
        Zip.Read(Index, Out);
    });
}

void WriteFile(const std::string& Path, const TBytes& Data) {
    fs::create_directories(fs::path(Path).parent_path());
    std::ofstream F(Path, std::ios::binary);
    F.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
}


// Every file and folder below Root, relative, folders with a trailing '/'.
std::set<std::string> Tree(const std::string& Root) {
    std::set<std::string> Out;
    for (const auto& E : fs::recursive_directory_iterator(Root))
        Out.insert(fs::relative(E.path(), Root).generic_string() + (E.is_directory() ? "/" : ""));
    return Out;
}

int Shell(const std::string& Command, std::string* Output = nullptr) {
#ifdef _WIN32
    // No POSIX shell there: the tests that need one are skipped on Windows
    // (tests/windows/skipped_tests.txt).
    (void)Command;
    if (Output) *Output = "no POSIX shell on Windows";
    return -1;
#else
    std::string Text;
    FILE* P = ::popen((Command + " 2>&1").c_str(), "r");
    if (!P) return -1;
    char Buf[4096];
    while (size_t N = std::fread(Buf, 1, sizeof Buf, P)) Text.append(Buf, N);
    const int Status = ::pclose(P);
    if (Output) *Output = Text;
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
#endif
}

}  // namespace

// --- reading ---

TEST(EntryReader, ReadsEveryKindOfEntryWithOneProbe) {
    const std::vector<TEntrySpec> Specs = {
        Spec("stored.txt", Bytes("hello, stored")),
        Spec("deflated.bin", Mixed(70000, 1), true),
        // Bit 3: sizes only in the directory. 10000 bytes take the to-bytes
        // read past 4096 and 8192; 4096 ends exactly on the first boundary.
        Spec("desc10000.bin", Mixed(10000, 2), true, true),
        Spec("desc4096.bin", Mixed(4096, 3), true, true),
        // A stored entry with bit 3 has no end of its own in its stream.
        Spec("desc-stored.txt", Bytes("stored with a descriptor"), false, true),
        Spec("empty.txt", {}),
        Spec("empty-desc.bin", {}, true, true),
        Spec("dir/", {}),
    };
    TBuilt A;
    Build(A, Specs);
    TSeekLog Log(A.S);
    TZipFile Zip;
    Zip.Open(&Log, zmRead);
    ASSERT_EQ(Zip.GetFileCount(), static_cast<int>(Specs.size()));
    for (int I = 0; I < Zip.GetFileCount(); ++I) {
        const TEntrySpec& S = Specs[static_cast<size_t>(I)];
        const std::string Name(S.Name.begin(), S.Name.end());
        SCOPED_TRACE(Name);
        const TZipHeader Before = Zip.GetFileInfo(I);
        Log.Seeks.clear();

        TBytes ByIndex, ByName;
        Zip.Read(I, ByIndex);
        EXPECT_EQ(ByIndex, S.Data);
        EXPECT_EQ(Log.Probes(A.Entries[static_cast<size_t>(I)].Offset), 1);
        Zip.Read(Name, ByName);
        EXPECT_EQ(ByName, S.Data);
        TMemoryStream Verified;
        Zip.ReadVerified(I, Verified);
        EXPECT_EQ(Verified.Bytes(), S.Data);

        std::unique_ptr<TStream> Stream;
        TZipHeader Local;
        Local.FileComment = Bytes("stale");
        Zip.Read(I, Stream, Local);
        ASSERT_TRUE(Stream);
        EXPECT_EQ(Local.MadeByVersion, 0);
        EXPECT_EQ(Local.LocalHeaderOffset, 0u);
        EXPECT_TRUE(Local.FileComment.empty());
        EXPECT_EQ(Local.FileName, S.Name);
        EXPECT_EQ(Local.FileNameLength, S.Name.size());
        EXPECT_EQ(Local.CompressionMethod, S.Deflate ? 8 : 0);
        EXPECT_EQ(Local.Flag, S.DataDescriptor ? FLAG_DATA_DESCRIPTOR : 0);
        EXPECT_EQ(Local.UncompressedSize, S.DataDescriptor ? 0 : S.Data.size());
        EXPECT_EQ(Local.ModifiedDateTime, S.DosTime);
        TBytes Streamed(S.Data.size());
        if (!Streamed.empty()) Stream->ReadBuffer(Streamed.data(), static_cast<int64_t>(Streamed.size()));
        EXPECT_EQ(Streamed, S.Data);

        const TZipHeader After = Zip.GetFileInfo(I);
        EXPECT_EQ(After.LocalHeaderOffset, Before.LocalHeaderOffset);
    }
}

TEST(EntryReader, VerifiedAndRawCopies) {
    const TBytes Data = Mixed(700000, 6);
    TBuilt A;
    Build(A, {Spec("big.bin", Data, true, true), Spec("next.txt", Bytes("next"))});
    TZipFile Zip;
    Zip.Open(&A.S, zmRead);

    std::vector<uint64_t> Calls;
    TMemoryStream Out;
    Zip.ReadVerified(0, Out, [&](uint64_t Done) {
        Calls.push_back(Done);
        return true;
    });
    EXPECT_EQ(Out.Bytes(), Data);
    ASSERT_GE(Calls.size(), 2u);  // called per chunk, not once at the end
    EXPECT_TRUE(std::is_sorted(Calls.begin(), Calls.end()));
    EXPECT_EQ(Calls.back(), Data.size());

    // The callback stops the copy.
    TMemoryStream Part;
    EXPECT_EQ(Outcome([&] { Zip.ReadVerified(0, Part, [](uint64_t) { return false; }); }),
              "EZipAborted: Operation stopped");
    EXPECT_LT(Part.Bytes().size(), Data.size());

    // Raw: the compressed bytes as they lie in the archive.
    TMemoryStream Raw;
    Zip.ReadRaw(0, Raw);
    EXPECT_EQ(Raw.Bytes(), RawDeflate(Data));

    // Data said to run past the end of the archive is refused before a byte is copied.
    Put32(A.B(), A.Central[1] + CEN_USIZE, 1000);
    Put32(A.B(), A.Central[1] + 20, 1000);  // compressed size
    TZipFile Cut;
    A.S.SetPosition(0);
    Cut.Open(&A.S, zmRead);
    TMemoryStream Sink;
    const std::string PastEnd = "EZipTruncated: Entry data runs past the end of the archive: \"next.txt\"";
    EXPECT_EQ(Outcome([&] { Cut.ReadVerified(1, Sink); }).substr(0, PastEnd.size()), PastEnd);
    EXPECT_EQ(Outcome([&] { Cut.ReadRaw(1, Sink); }).substr(0, PastEnd.size()), PastEnd);
    EXPECT_TRUE(Sink.Bytes().empty());
}

TEST(EntryReader, CentralMethodChoosesTheHandler) {
    TBuilt A;
    Build(A, {Spec("s.txt", Bytes("plain bytes"))});
    Put16(A.B(), A.Entries[0].Offset + LOC_METHOD, 8);  // the local header says deflate
    TZipFile Zip;
    Zip.Open(&A.S, zmRead);
    std::unique_ptr<TStream> Stream;
    TZipHeader Local;
    Zip.Read(0, Stream, Local);
    EXPECT_EQ(Local.CompressionMethod, 8);
    Stream.reset();
    TBytes Out;
    Zip.Read(0, Out);
    EXPECT_EQ(Out, Bytes("plain bytes"));
}

TEST(EntryReader, ModeAndIndexChecks) {
    TBuilt A;
    Build(A, {Spec("a.txt", Bytes("a"))});
    TZipFile Zip;
    Zip.Open(&A.S, zmRead);
    const std::string NotFound = "EZipException: The specified file was not found";
    for (int Index : {-1, 1}) {
        EXPECT_EQ(ErrorOf(Zip, Index), NotFound);
        EXPECT_EQ(Outcome([&] { Zip.Extract(Index, "unused"); }), NotFound);
    }
    EXPECT_EQ(Outcome([&] {
                  TBytes B;
                  Zip.Read("missing.txt", B);
              }),
              NotFound);
    EXPECT_EQ(Outcome([&] { Zip.FindLocalHeader(1); }), NotFound);

    // The mode comes first, even with a bad index.
    TMemoryStream Empty;
    TZipFile Writer;
    Writer.Open(&Empty, zmWrite);
    const std::string NoRead = "EZipException: File must be open for reading";
    EXPECT_EQ(ErrorOf(Writer, -1), NoRead);
    EXPECT_EQ(Outcome([&] {
                  std::unique_ptr<TStream> S;
                  TZipHeader H;
                  Writer.Read(-1, S, H);
              }),
              NoRead);
    EXPECT_EQ(Outcome([&] { Writer.Extract(-1, "unused"); }), NoRead);
    EXPECT_EQ(Outcome([&] { Writer.ExtractAll("unused"); }), NoRead);
    EXPECT_EQ(Outcome([&] {
                  TMemoryStream Out;
                  Writer.ReadVerified(-1, Out);
              }),
              NoRead);
}

TEST(EntryReader, DamagedArchives) {
    const TBytes Text = Bytes("hello, world");
    const TBytes Big = Mixed(20000, 7);
    struct TCase {
        const char* What;
        int Index;
        TBytes Comment;
        std::function<void(TBuilt&)> Patch;
        std::string Expected;
    };
    const std::string BadSignature = "EZipFormatError: Invalid Zip Local Header signature";
    const std::string ReadError = "EZipTruncated: Error reading zip file";
    const std::vector<TCase> Cases = {
        {"offset into the last 4 bytes", 0, Bytes("PK\x03\x04"),
         [](TBuilt& A) { Put32(A.B(), A.Central[0] + CEN_OFFSET, static_cast<uint32_t>(A.B().size() - 4)); },
         BadSignature},
        {"offset past the end", 0, {},
         [](TBuilt& A) { Put32(A.B(), A.Central[0] + CEN_OFFSET, 0xFFFFFF00); }, BadSignature},
        {"header cut off by the end", 0, Bytes("PK\x03\x04Z"),
         [](TBuilt& A) { Put32(A.B(), A.Central[0] + CEN_OFFSET, static_cast<uint32_t>(A.B().size() - 5)); },
         ReadError},
        {"extra field runs past the end", 0, {},
         [](TBuilt& A) { Put16(A.B(), A.Entries[0].Offset + LOC_EXTRALEN, 0xFFFF); }, ReadError},
        {"local header of another name", 0, {},
         [](TBuilt& A) { A.B()[A.Entries[0].Offset + LOCAL_HEADER_LEN] ^= 0x20; },
         "EZipFormatError: Local header names \"Text.txt\" where the directory names \"text.txt\""},
        {"no handler for the method", 0, {},
         [](TBuilt& A) { Put16(A.B(), A.Central[0] + CEN_METHOD, zcPPMdI1); },
         "EZipUnsupportedMethod: compression method 98 (PPMd version I, Rev 1) is not supported: \"text.txt\""},
        {"method beyond one byte", 0, {},
         [](TBuilt& A) { Put16(A.B(), A.Central[0] + CEN_METHOD, 0x108); },
         "EZipUnsupportedMethod: compression method 264 (Unknown) is not supported: \"text.txt\""},
        {"encrypted", 0, {},
         [](TBuilt& A) { A.B()[A.Central[0] + 8] |= 1; }, "EZipEncrypted: Entry is encrypted: \"text.txt\""},
        {"stored size beyond the archive", 0, {},
         [](TBuilt& A) { Put32(A.B(), A.Central[0] + CEN_USIZE, 0xFFFFFF00); }, ReadError},
        {"deflated size larger than the data", 1, {},
         [&](TBuilt& A) { Put32(A.B(), A.Central[1] + CEN_USIZE, static_cast<uint32_t>(Big.size() + 1)); },
         ReadError},
        {"deflated data longer than declared", 1, {},
         [&](TBuilt& A) { Put32(A.B(), A.Central[1] + CEN_USIZE, static_cast<uint32_t>(Big.size() - 1)); },
         "EZipFormatError: Entry data is longer than its size of 19999 bytes: \"big.bin\""},
        {"stored size past the compressed size, CRC of the neighbour's bytes", 0, {},
         [&](TBuilt& A) {  // a reader that went past the compressed size would pass this
             const size_t N = Text.size() + 8;
             Put32(A.B(), A.Central[0] + CEN_USIZE, static_cast<uint32_t>(N));
             Put32(A.B(), A.Central[0] + CEN_CRC, static_cast<uint32_t>(crc32(0, A.B().data() + A.Data(0), N)));
         },
         ReadError},
        {"stored data longer than declared", 0, {},
         [&](TBuilt& A) { Put32(A.B(), A.Central[0] + CEN_USIZE, static_cast<uint32_t>(Text.size() - 1)); },
         "EZipFormatError: Entry data is longer than its size of 11 bytes: \"text.txt\""},
        {"deflate data cut before its end", 1, {},
         [&](TBuilt& A) {  // the last byte left out: all bytes come, the end-of-stream block does not
             Put32(A.B(), A.Central[1] + 20, Get32(A.B(), A.Central[1] + 20) - 1);
         },
         "EZipFormatError: Compressed data does not end with the entry: \"big.bin\""},
        // The data is whole: a byte left over is no reason to lose the entry.
        {"deflate data followed by a byte inside its compressed size", 1, {},
         [&](TBuilt& A) { Put32(A.B(), A.Central[1] + 20, Get32(A.B(), A.Central[1] + 20) + 1); }, ""},
        {"stored CRC wrong", 0, {},
         [](TBuilt& A) { Put32(A.B(), A.Central[0] + CEN_CRC, Get32(A.B(), A.Central[0] + CEN_CRC) ^ 1); },
         "EZipChecksumError: CRC-32 mismatch in \"text.txt\""},
        {"damaged deflate data", 1, {},
         [](TBuilt& A) { A.B()[A.Data(1)] = 0x07; },  // final block of the reserved type 3
         "EZDecompressionError: Compressed data is damaged (zlib: data error, invalid block type)"},
    };
    // Each case with the registry's inflater (ISA-L's where the build has
    // it) and with zlib's, the reference: the same outcome from both.
    const auto Handler = TZipFile::GetCompressionHandler(zcDeflate);
    const TStreamConstructor Zlib = [](TStream& S, const TZipFile&, const TZipHeader&) {
        return std::unique_ptr<TStream>(std::make_unique<TZDecompressionStream>(S));
    };
    for (size_t Run = 0; Run < 2 * Cases.size(); ++Run) {
        const bool WithZlib = Run >= Cases.size();
        const TCase& C = Cases[Run % Cases.size()];
        SCOPED_TRACE(C.What);
        SCOPED_TRACE(WithZlib ? "zlib's inflate" : "the registry's inflate");
        TZipFile::RegisterCompressionHandler(zcDeflate, Handler.first, WithZlib ? Zlib : Handler.second);
        struct TRestore {
            std::pair<TStreamConstructor, TStreamConstructor> H;
            ~TRestore() { TZipFile::RegisterCompressionHandler(zcDeflate, H.first, H.second); }
        } Restore{Handler};
        TBuilt A;
        Build(A, {Spec("text.txt", Text), Spec("big.bin", Big, true)}, C.Comment);
        C.Patch(A);
        TZipFile Zip;
        Zip.Open(&A.S, zmRead);
        EXPECT_EQ(ErrorOf(Zip, C.Index), C.Expected);
        // A failed probe changes nothing, and the next read fails the same way.
        EXPECT_EQ(ErrorOf(Zip, C.Index), C.Expected);
        EXPECT_EQ(Zip.GetFileInfo(C.Index).LocalHeaderOffset, Get32(A.B(), A.Central[static_cast<size_t>(C.Index)] + CEN_OFFSET));
        // The other entry is untouched by the damage.
        const int Other = 1 - C.Index;
        TBytes Out;
        Zip.Read(Other, Out);
        EXPECT_EQ(Out, Other == 0 ? Text : Big);
    }
}

// Data that goes on past a size under 4 GiB is taken as wrapped (4 GiB and
// more) only where the compressed size could hold that much at the method's
// largest ratio; else it is simply longer than its size, found at the first
// byte past it rather than after decoding all there is. 16 MiB of zeros and
// 200 KB of noise deflate to about 220 KB, which can never decode to 4 GiB.
TEST(EntryReader, DataPastItsSizeIsTakenAsWrappedOnlyWhereItCouldBe) {
    TBytes Data(16 << 20, 0);
    const TBytes Noise = RandomBytes(200000, 5);
    Data.insert(Data.end(), Noise.begin(), Noise.end());
    const TBytes Packed = RawDeflate(Data);
    ASSERT_LT(MaxDecodedSize(zcDeflate, Packed.size()), WRAP);
    ASSERT_GT(Packed.size(), 2 * TMethodDecompressionStream::BufferSize);
    TEntrySpec E;
    E.Name = Bytes("listed.bin");
    E.Data = TBytes(1000, 0);
    E.Method = zcDeflate;
    E.Packed = Packed;
    TMemoryStream S;
    TDamagedArchiveBuilder B(S);
    B.Add(E);
    B.Finish();
    S.SetPosition(0);
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    const auto Entry = Zip.OpenEntry(0);
    TMemoryStream Out;
    try {
        Entry->CopyTo(Out, nullptr, false);
        ADD_FAILURE() << "read " << Out.GetSize() << " bytes";
    } catch (const EZipFormatError& Error) {
        EXPECT_STREQ(Error.what(), "Entry data is longer than its size of 1000 bytes: \"listed.bin\"");
    }
    // One buffer of the compressed data, not all of it.
    EXPECT_LE(Entry->Raw().Seek(0, TSeekOrigin::soCurrent), int64_t(TMethodDecompressionStream::BufferSize));
}

// Sizes come from the ZIP64 block where the 32-bit field is saturated; the
// 32-bit view stays saturated from 0xFFFFFFFF on.
TEST(EntryReader, Zip64SizesFromTheDirectory) {
    struct TCase {
        uint64_t Size;
        std::string Expected;
    } Cases[] = {{1, ""}, {5ull << 30, "EZipTruncated: Error reading zip file"}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Size);
        TBuilt A;
        Build(A, {Spec("huge.bin", Bytes("x"))});
        // Rebuild the directory with a saturated size and a ZIP64 block.
        TBytes Archive(A.B().begin(), A.B().begin() + static_cast<long>(A.Central[0]));
        TBytes Dir(A.B().begin() + static_cast<long>(A.Central[0]),
                   A.B().begin() + static_cast<long>(A.Central[0] + CENTRAL_HEADER_LEN + 8));
        Put32(Dir, CEN_USIZE, MAX_UINT32);
        Put16(Dir, 30, 12);  // extra field length
        uint8_t Extra[12];
        TWriteBuf(Extra).U16(ZIP64_EXTRA_ID).U16(8).U64(C.Size);
        Dir.insert(Dir.end(), Extra, Extra + 12);
        uint8_t End[END_RECORD_LEN];
        TWriteBuf(End).U32(SIGNATURE_ZIPENDOFHEADER).U16(0).U16(0).U16(1).U16(1)
            .U32(static_cast<uint32_t>(Dir.size())).U32(static_cast<uint32_t>(Archive.size())).U16(0);
        Archive.insert(Archive.end(), Dir.begin(), Dir.end());
        Archive.insert(Archive.end(), End, End + sizeof End);
        TMemoryStream S(Archive);
        TZipFile Zip;
        Zip.Open(&S, zmRead);
        const TZipHeader H = Zip.GetFileInfo(0);
        EXPECT_EQ(H.UncompressedSize64, C.Size);
        EXPECT_EQ(H.UncompressedSize, std::min<uint64_t>(C.Size, MAX_UINT32));
        EXPECT_EQ(ErrorOf(Zip, 0), C.Expected);
    }
}

// No two entries share bytes: directory entries pointing at one local entry,
// or a stored entry whose data runs over the next entry's header, would let
// a small archive expand without bound. The entry located second is refused,
// whichever order they are read in, naming both.
TEST(EntryReader, OverlappingEntriesAreRefused) {
    struct TCase {
        const char* What;
        std::function<void(TBuilt&)> Patch;
        std::vector<int> Order;  // indexes read, the last one refused
        std::string Expected;
    };
    const std::vector<TCase> Cases = {
        {"two directory entries, one local entry",
         [](TBuilt& A) {
             A.B()[A.Central[1] + CENTRAL_HEADER_LEN] = 'a';  // "b.txt" becomes "a.txt"
             Put32(A.B(), A.Central[1] + CEN_OFFSET, static_cast<uint32_t>(A.Entries[0].Offset));
         },
         {0, 1}, "EZipFormatError: Entries overlap: \"a.txt\" (entry 2) and \"a.txt\" (entry 1)"},
        {"stored data over the next header",
         [](TBuilt& A) {
             const auto Size = static_cast<uint32_t>(A.Data(1) + 5 - A.Data(0));
             Put32(A.B(), A.Central[0] + 20, Size);
             Put32(A.B(), A.Central[0] + CEN_USIZE, Size);
         },
         {1, 0}, "EZipFormatError: Entries overlap: \"a.txt\" (entry 1) and \"b.txt\" (entry 2)"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TBuilt A;
        Build(A, {Spec("a.txt", Bytes("alpha")), Spec("b.txt", Bytes("bravo"))});
        C.Patch(A);
        TZipFile Zip;
        Zip.Open(&A.S, zmRead);
        for (size_t I = 0; I + 1 < C.Order.size(); ++I) EXPECT_EQ(ErrorOf(Zip, C.Order[I]), "");
        EXPECT_EQ(ErrorOf(Zip, C.Order.back()), C.Expected);
        EXPECT_EQ(ErrorOf(Zip, C.Order.front()), "");  // reading an entry again is no overlap
    }
}

// Counts reads and the bytes they ask for.
class TReadLog : public TStream {
public:
    explicit TReadLog(TStream& Inner) : FInner(Inner) {}
    int64_t Read(void* B, int64_t N) override {
        ++Reads;
        Bytes += N;
        return FInner.Read(B, N);
    }
    int64_t Write(const void* B, int64_t N) override { return FInner.Write(B, N); }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FInner.Seek(Offset, Origin); }
    int64_t GetSize() override { return FInner.GetSize(); }
    int64_t ReadAt(void* B, int64_t N, int64_t At) override {
        ++Reads;
        Bytes += N;
        return FInner.ReadAt(B, N, At);
    }
    int64_t Reads = 0, Bytes = 0;

private:
    TStream& FInner;
};

// Entries whose local headers are gone cost one small read per candidate
// position, and a position found empty is not read again for another entry.
TEST(EntryReaderProbing, MissingHeadersCostBoundedReads) {
    TSparseStream S;
    TDamagedArchiveBuilder B(S);
    B.Add(Spec("a.txt", Bytes("alpha")));
    B.Add(Spec("b.txt", Bytes("bravo")));
    B.PadTo(64 * WRAP);  // 16 candidates for every stored position
    B.Finish();
    // Both local headers wiped, and both entries said to start at 0.
    const uint8_t Zero[4] = {};
    S.Seek(static_cast<int64_t>(B.Entries()[0].Offset), TSeekOrigin::soBeginning);
    S.WriteBuffer(Zero, 4);
    S.Seek(static_cast<int64_t>(B.Entries()[1].Offset), TSeekOrigin::soBeginning);
    S.WriteBuffer(Zero, 4);
    TZipFileProbe Zip;
    S.SetPosition(0);
    Zip.Open(&S, zmRead);
    Zip.FFiles[1].LocalHeaderOffset = 0;
    TReadLog Log(S);
    Zip.FStream = &Log;
    EXPECT_EQ(ErrorOf(Zip, 0), "EZipFormatError: Invalid Zip Local Header signature");
    const int64_t First = Log.Reads;
    EXPECT_LE(First, 64 + 1);
    EXPECT_LE(Log.Bytes, First * (LOCAL_HEADER_LEN + 5));  // never a buffer's worth per probe
    EXPECT_EQ(ErrorOf(Zip, 1), "EZipFormatError: Invalid Zip Local Header signature");
    EXPECT_EQ(Log.Reads, First);  // the same positions: nothing read again
    Zip.FStream = nullptr;
}

// --- probing past wrapped positions (sparse archives over 4 GiB) ---

TEST(EntryReaderProbing, WrappedHeaderIsFoundOnTheSecondProbeAndStored) {
    TSparseStream S;
    TDamagedArchiveBuilder B(S);
    B.Add(Spec("first.bin", Mixed(300, 4)));  // position 100 lies inside its data
    B.PadTo(WRAP + 100);
    const TBytes Late = Mixed(5000, 5);
    ASSERT_EQ(B.Add(Spec("late.bin", Late, true)), WRAP + 100);
    B.Finish();
    S.SetPosition(0);
    TSeekLog Log(S);
    TZipFile Zip;
    Zip.Open(&Log, zmRead);
    const int Late_ = Zip.IndexOf("late.bin");
    ASSERT_EQ(Zip.GetFileInfo(Late_).LocalHeaderOffset, 100u);

    Log.Seeks.clear();
    TBytes Out;
    Zip.Read(Late_, Out);
    EXPECT_EQ(Out, Late);
    EXPECT_EQ(Log.Probes(100), 2);
    EXPECT_EQ(Zip.GetFileInfo(Late_).LocalHeaderOffset, WRAP + 100);

    Log.Seeks.clear();
    Zip.Read(Late_, Out);
    EXPECT_EQ(Out, Late);
    EXPECT_EQ(Log.Probes(100), 1);
}

// Two local headers at positions equal modulo 2^32: the first signature met
// belongs to the other entry, whose data must not be returned.
TEST(EntryReaderProbing, HeadersEqualModuloFourGiBEachReadTheirOwnData) {
    TSparseStream S;
    TDamagedArchiveBuilder B(S);
    B.PadTo(1000);
    const TBytes DataA = Bytes("data of alpha"), DataB = Bytes("data of omega, longer");
    ASSERT_EQ(B.Add(Spec("alpha.txt", DataA)), 1000u);
    B.PadTo(WRAP + 1000, "fill");
    ASSERT_EQ(B.Add(Spec("omega.txt", DataB)), WRAP + 1000);  // same name length
    B.Finish();
    S.SetPosition(0);
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    const int IA = Zip.IndexOf("alpha.txt"), IB = Zip.IndexOf("omega.txt");
    EXPECT_EQ(Zip.GetFileInfo(IB).LocalHeaderOffset, 1000u);
    for (int Round = 0; Round < 2; ++Round) {
        TBytes Out;
        Zip.Read(IB, Out);
        EXPECT_EQ(Out, DataB);
        Zip.Read(IA, Out);
        EXPECT_EQ(Out, DataA);
    }
    EXPECT_EQ(Zip.GetFileInfo(IA).LocalHeaderOffset, 1000u);
    EXPECT_EQ(Zip.GetFileInfo(IB).LocalHeaderOffset, WRAP + 1000);
}

// --- extraction ---

TEST(EntryExtract, NamesAndFolders) {
    struct TCase {
        std::string Name;
        bool CreateSubdirs;
        bool PathExists;
        std::set<std::string> Expected;  // below the temporary folder; "out" is Path
        std::string Error;               // exception class, "" for none
    };
    const std::vector<TCase> Cases = {
        {"a/b/c.txt", true, false, {"out/", "out/a/", "out/a/b/", "out/a/b/c.txt"}, ""},
        {"a/b/c.txt", false, true, {"out/", "out/c.txt"}, ""},
        {"a/b/c.txt", false, false, {}, "EInOutError"},  // the folder cannot be opened
        {"a\\win\\d.txt", true, false, {"out/", "out/a/", "out/a/win/", "out/a/win/d.txt"}, ""},
        {"docs/", true, false, {"out/", "out/docs/"}, ""},
        {"docs/", false, true, {"out/"}, ""},
        {"../x", true, false, {}, "EZipException"},
        {"../x", false, true, {"out/", "out/x"}, ""},
        {"/x", true, false, {}, "EZipException"},
        {"/x", false, true, {"out/", "out/x"}, ""},
        {"a/../../x", true, false, {}, "EZipException"},
        {"a\\..\\..\\x", true, false, {}, "EZipException"},
        {"\\x", true, false, {}, "EZipException"},
        {"C:x", true, false, {}, "EZipException"},
        {"C:x", false, true, {"out/", "out/x"}, ""},
        {std::string("n\0l.txt", 7), true, false, {}, "EArgumentException"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name + (C.CreateSubdirs ? " with subdirs" : " without subdirs"));
        TBuilt A;
        Build(A, {Spec(C.Name, C.Name.back() == '/' ? TBytes() : Bytes("content"))});
        TTempDir T;
        const std::string Path = T.Path + "/out";
        if (C.PathExists) fs::create_directory(Path);
        TZipFile Zip;
        Zip.Open(&A.S, zmRead);
        const std::string Result = Outcome([&] { Zip.Extract(0, Path, C.CreateSubdirs); });
        EXPECT_EQ(Result.substr(0, Result.find(':')), C.Error) << Result;
        EXPECT_EQ(Tree(T.Path), C.Expected);
        for (const std::string& F : C.Expected)
            if (F.back() != '/') {
                EXPECT_EQ(FileBytes(T.Path + "/" + F), Bytes("content"));
            }
    }
}

TEST(EntryExtract, FileTimesSizesAndChecks) {
    TEntrySpec Dated = Spec("dated.txt", Bytes("dated"));
    TEntrySpec Undated = Spec("undated.txt", Bytes("undated"));
    Undated.DosTime = 0;
    TEntrySpec EmptyDesc = Spec("sub/empty.bin", {}, true, true);
    TBuilt A;
    Build(A, {Dated, Undated, EmptyDesc, Spec("big.bin", Mixed(300000, 8), true, true)});
    TTempDir T;
    const std::string Path = T.Path + "/new/out";  // does not exist yet
    const std::time_t Started = std::time(nullptr);
    TZipFile Zip;
    Zip.Open(&A.S, zmRead);
    Zip.ExtractAll(Path);
    EXPECT_EQ(Tree(T.Path), (std::set<std::string>{"new/", "new/out/", "new/out/dated.txt", "new/out/undated.txt",
                                                   "new/out/sub/", "new/out/sub/empty.bin", "new/out/big.bin"}));
    EXPECT_EQ(FileBytes(Path + "/big.bin"), Mixed(300000, 8));
    EXPECT_TRUE(FileBytes(Path + "/sub/empty.bin").empty());
    struct stat St {};
    ASSERT_EQ(::stat((Path + "/dated.txt").c_str(), &St), 0);
    EXPECT_EQ(St.st_mtime, platform::UnixFromLocalTime(WinFileDateToDateTime(Dated.DosTime)));
    ASSERT_EQ(::stat((Path + "/undated.txt").c_str(), &St), 0);
    EXPECT_GE(St.st_mtime, Started - 1);  // keeps the time of its creation

    // A damaged entry is extracted but reported, never taken as good.
    Put32(A.B(), A.Central[0] + CEN_CRC, 0);
    TZipFile Damaged;
    A.S.SetPosition(0);
    Damaged.Open(&A.S, zmRead);
    EXPECT_EQ(Outcome([&] { Damaged.Extract(0, Path); }), "EZipChecksumError: CRC-32 mismatch in \"dated.txt\"");
}

TEST(EntryExtract, ExtractZipFileAndEmptyArchives) {
    TTempDir T;
    TBuilt A;
    Build(A, {Spec("one/two.txt", Bytes("two"), true)});
    WriteFile(T.Path + "/a.zip", A.B());
    TZipFile::ExtractZipFile(T.Path + "/a.zip", T.Path + "/x");
    EXPECT_EQ(FileBytes(T.Path + "/x/one/two.txt"), Bytes("two"));

    TBuilt Empty;
    Build(Empty, {});
    TZipFile Zip;
    Zip.Open(&Empty.S, zmRead);
    Zip.ExtractAll(T.Path + "/none");
    EXPECT_FALSE(fs::exists(T.Path + "/none"));
}

// --- archives written by other tools ---

class EntryReaderInterop : public ::testing::Test {
protected:
    void SetUp() override {
        Src = T.Path + "/src";
        std::string Seq;
        for (int I = 0; I < 30000; ++I) Seq += std::to_string(I) + "\n";
        Files = {{"text.txt", Bytes(Seq)},
                 {"random.bin", Mixed(300000, 11)},
                 {"empty.txt", {}},
                 {"sub/dir/nested.txt", Bytes("nested")},
                 {"\xc3\xbcn\xc3\xaf" "code.txt", Bytes("non-ASCII name")}};
        for (const auto& [Name, Data] : Files) WriteFile(Src + "/" + Name, Data);
    }

    // Every file entry of Archive reads back byte for byte; folders hold nothing.
    void ExpectReadsBack(const std::string& Archive, const std::map<std::string, TBytes>& Expected) {
        TZipFile Zip;
        Zip.Open(Archive, zmRead);
        std::set<std::string> Seen;
        for (int I = 0; I < Zip.GetFileCount(); ++I) {
            const std::string Name = Zip.GetFileName(I);
            SCOPED_TRACE(Archive + ": " + Name);
            TBytes Out;
            Zip.Read(I, Out);
            if (!Name.empty() && Name.back() == '/') {
                EXPECT_TRUE(Out.empty());
                continue;
            }
            ASSERT_TRUE(Expected.count(Name));
            EXPECT_EQ(Out, Expected.at(Name));
            Seen.insert(Name);
        }
        EXPECT_EQ(Seen.size(), Expected.size());
    }

    // Archives Src with Python's zipfile: "METHOD OUT" ('-' for standard output).
    int Python(const std::string& Args) {
        const std::string Py = "import os,sys,zipfile\n"
                               "src, method, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
                               "f = sys.stdout.buffer if out == '-' else open(out, 'wb')\n"
                               "with zipfile.ZipFile(f, 'w', method) as z:\n"
                               "    for root, dirs, files in sorted(os.walk(src)):\n"
                               "        for n in sorted(files):\n"
                               "            p = os.path.join(root, n)\n"
                               "            z.write(p, os.path.relpath(p, src))\n";
        WriteFile(T.Path + "/make.py", Bytes(Py));
        return Shell("python3 '" + T.Path + "/make.py' '" + Src + "' " + Args);
    }

    TTempDir T;
    std::string Src;
    std::map<std::string, TBytes> Files;
};

TEST_F(EntryReaderInterop, InfoZipPythonAnd7Zip) {
    const std::string Dir = T.Path;
    ASSERT_EQ(Shell("cd '" + Src + "' && zip -qr -X '" + Dir + "/info.zip' ."), 0);
    // From standard input Info-ZIP writes a data descriptor (flag bit 3).
    ASSERT_EQ(Shell("cd '" + Src + "' && cat text.txt | zip -q '" + Dir + "/info.zip' -"), 0);
    // Info-ZIP stores the UTF-8 bytes of a non-ASCII name without flag bit
    // 11 but made by Unix, whose names are UTF-8: read as such (Python's
    // zipfile takes them for code page 437).
    auto InfoFiles = Files;
    InfoFiles["-"] = Files["text.txt"];
    ExpectReadsBack(Dir + "/info.zip", InfoFiles);

    // Python: deflated and stored entries, and (to a pipe, which cannot seek)
    // entries with data descriptors.
    ASSERT_EQ(Python("8 '" + Dir + "/py-deflated.zip'"), 0);
    ASSERT_EQ(Python("0 '" + Dir + "/py-stored.zip'"), 0);
    ASSERT_EQ(Python("8 - | cat > '" + Dir + "/py-pipe.zip'"), 0);
    for (const char* Name : {"py-deflated.zip", "py-stored.zip", "py-pipe.zip"}) ExpectReadsBack(Dir + "/" + Name, Files);

    ASSERT_EQ(Shell("cd '" + Src + "' && 7zz a -tzip -bd '" + Dir + "/7z-deflated.zip' . >/dev/null"), 0);
    ASSERT_EQ(Shell("cd '" + Src + "' && 7zz a -tzip -mx0 -bd '" + Dir + "/7z-stored.zip' . >/dev/null"), 0);
    for (const char* Name : {"7z-deflated.zip", "7z-stored.zip"}) ExpectReadsBack(Dir + "/" + Name, Files);
}

TEST_F(EntryReaderInterop, OrpfTestAndExtract) {
    const std::string Dir = T.Path;
    const std::string Orpf = ORPF_BINARY;
    ASSERT_EQ(Python("8 '" + Dir + "/good.zip'"), 0);
    std::string Out;
    EXPECT_EQ(Shell("'" + Orpf + "' test '" + Dir + "/good.zip'", &Out), 0) << Out;
    EXPECT_NE(Out.find("all intact"), std::string::npos) << Out;

    EXPECT_EQ(Shell("'" + Orpf + "' extract '" + Dir + "/good.zip' '" + Dir + "/out'", &Out), 0) << Out;
    for (const auto& [Name, Data] : Files) EXPECT_EQ(FileBytes(Dir + "/out/" + Name), Data) << Name;

    // One flipped byte inside random.bin's data.
    TBytes Bad = FileBytes(Dir + "/good.zip");
    TZipFile Zip;
    Zip.Open(Dir + "/good.zip", zmRead);
    const TZipHeader H = Zip.GetFileInfo(Zip.IndexOf("random.bin"));
    Zip.Close();
    const size_t L = H.LocalHeaderOffset;
    const size_t Data = L + LOCAL_HEADER_LEN + TReadBuf(&Bad[L + 26], 2).U16() + TReadBuf(&Bad[L + 28], 2).U16();
    Bad[Data + H.CompressedSize / 2] ^= 0x55;
    WriteFile(Dir + "/bad.zip", Bad);
    EXPECT_EQ(Shell("'" + Orpf + "' test '" + Dir + "/bad.zip'", &Out), 1) << Out;
    EXPECT_NE(Out.find("random.bin: "), std::string::npos) << Out;
    EXPECT_NE(Out.find("1 damaged"), std::string::npos) << Out;
    EXPECT_EQ(Out.find("text.txt"), std::string::npos) << Out;
}

// orpf list --long shows the probed position; "?" where no header is found.
// A real sparse file of more than 4 GiB: a few KB on disk.
TEST(EntryReaderCli, ListLongShowsTruePositions) {
    TTempDir T;
    const std::string Name = T.Path + "/wrapped.zip";
    uint64_t DirStart = 0;
    {
        platform::TFileStream F(Name, platform::TFileMode::fmCreateExclusive);
        TDamagedArchiveBuilder B(F);
        B.Add(Spec("first.bin", Mixed(300, 4)));
        B.PadTo(WRAP + 100);
        B.Add(Spec("late.txt", Bytes("late")));
        B.Add(Spec("lost.txt", Bytes("lost")));
        DirStart = B.Finish();
        // Point lost.txt's directory entry at a place that holds no header.
        int64_t At = static_cast<int64_t>(DirStart);
        for (size_t I = 0; I + 1 < B.Entries().size(); ++I)
            At += CENTRAL_HEADER_LEN + static_cast<int64_t>(B.Entries()[I].Spec.Name.size());
        F.Seek(At + CEN_OFFSET, TSeekOrigin::soBeginning);
        const uint8_t Nowhere[4] = {0x10, 0, 0, 0};
        F.WriteBuffer(Nowhere, 4);
        F.Flush();
    }
    std::string Out;
    ASSERT_EQ(Shell("'" ORPF_BINARY "' list --long '" + Name + "'", &Out), 0) << Out;
    EXPECT_NE(Out.find(" 4294967396  late.txt"), std::string::npos) << Out;
    EXPECT_NE(Out.find(" 16? lost.txt"), std::string::npos) << Out;
    EXPECT_NE(Out.find(" 0  first.bin"), std::string::npos) << Out;
}

namespace {

// Once armed, reads of Inner that touch [From, To) fail as a failing
// disk's do, with the system's code.
class TFailingStream : public TStream {
public:
    TFailingStream(TStream& Inner, int64_t From, int64_t To, int Errno)
        : FInner(Inner), FFrom(From), FTo(To), FErrno(Errno) {}
    int64_t Read(void* B, int64_t N) override {
        const int64_t At = FInner.Position();
        if (Armed && N > 0 && At < FTo && At + N > FFrom)
            throw platform::EReadError(std::string(platform::SReadError) + ": " + platform::SystemErrorMessage(FErrno),
                                       FErrno);
        return FInner.Read(B, N);
    }
    int64_t Write(const void* B, int64_t N) override { return FInner.Write(B, N); }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FInner.Seek(Offset, Origin); }
    int64_t GetSize() override { return FInner.GetSize(); }
    bool Armed = false;

private:
    TStream& FInner;
    const int64_t FFrom, FTo;
    const int FErrno;
};

// A decoder that the system refuses its memory.
class TNoMemoryDecoder : public TStream {
public:
    int64_t Read(void*, int64_t) override { throw EZipOutOfMemory("zlib: insufficient memory"); }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
};

}  // namespace

// Damage of the input is one family of exceptions, and only damage is in
// it: a read that the system failed, a decoder refused memory, a method or
// an encryption this library cannot read are not damage. Callers (salvage
// leaving an entry out, the advice of the front ends) decide by the type.
TEST(EntryReader, DamageIsATypeAndOnlyDamageIsInIt) {
    constexpr size_t CEN_FLAG = 8, CEN_CSIZE = 20;
    const TBytes Big = Mixed(20000, 7);
    const TBytes Text = Bytes("stored text of the second entry");
    struct TCase {
        const char* What;
        int Index;
        std::function<void(TBuilt&)> Patch;
        bool FailReads;       // reads of entry 0's data fail with EIO
        bool NoMemory;        // the deflate decoder is refused its memory
        const char* Class;    // the exception's class
        bool Damage;
    };
    const TCase Cases[] = {
        {"a read the system failed", 0, [](TBuilt&) {}, true, false, "EReadError", false},
        {"a decoder refused memory", 0, [](TBuilt&) {}, false, true, "EZipOutOfMemory", false},
        {"deflate data garbled", 0, [](TBuilt& A) { A.B()[A.Data(0)] = 0x07; }, false, false, "EZDecompressionError", true},
        {"CRC-32 differs", 1, [](TBuilt& A) { A.B()[A.Central[1] + CEN_CRC] ^= 1; }, false, false, "EZipChecksumError", true},
        {"stored data ends before its size", 1,
         [&](TBuilt& A) { Put32(A.B(), A.Central[1] + CEN_USIZE, static_cast<uint32_t>(Text.size() + 10)); }, false,
         false, "EZipTruncated", true},
        {"data runs past the end of the file", 1,
         [](TBuilt& A) { Put32(A.B(), A.Central[1] + CEN_CSIZE, 100000); }, false, false, "EZipTruncated", true},
        {"a method not supported", 1, [](TBuilt& A) { Put16(A.B(), A.Central[1] + CEN_METHOD, 6); }, false, false,
         "EZipUnsupportedMethod", false},
        {"encrypted", 1, [](TBuilt& A) { A.B()[A.Central[1] + CEN_FLAG] |= 1; }, false, false, "EZipEncrypted", false},
    };
    const auto Handler = TZipFile::GetCompressionHandler(zcDeflate);
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        if (C.NoMemory)
            TZipFile::RegisterCompressionHandler(zcDeflate, Handler.first, [](TStream&, const TZipFile&, const TZipHeader&) {
                return std::unique_ptr<TStream>(std::make_unique<TNoMemoryDecoder>());
            });
        struct TRestore {
            std::pair<TStreamConstructor, TStreamConstructor> H;
            ~TRestore() { TZipFile::RegisterCompressionHandler(zcDeflate, H.first, H.second); }
        } Restore{Handler};
        TBuilt A;
        Build(A, {Spec("big.bin", Big, true), Spec("text.txt", Text)});
        C.Patch(A);
        const auto From = static_cast<int64_t>(A.Data(0));
        TFailingStream Failing(A.S, C.FailReads ? From : 0, C.FailReads ? From + 100 : 0, EIO);
        TZipFile Zip;
        Zip.Open(&Failing, zmRead);
        Failing.Armed = true;
        TMemoryStream Sink;
        std::exception_ptr Error;
        try {
            Zip.ReadVerified(C.Index, Sink);
        } catch (...) {
            Error = std::current_exception();
        }
        ASSERT_TRUE(Error);
        const std::string Got = Outcome([&] { std::rethrow_exception(Error); });
        EXPECT_EQ(Got.substr(0, Got.find(':')), C.Class) << Got;
        EXPECT_EQ(IsDamage(Error), C.Damage) << Got;
        // A failed read keeps the system's code; damage has none.
        EXPECT_EQ(platform::ErrnoOf(Error), C.FailReads ? EIO : 0) << Got;
    }
}
