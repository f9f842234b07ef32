// The archive library's smoke test for a build without its platform layer
// (Windows, run under Wine by scripts/build-windows.sh), all in memory:
// - an archive written by the library with a stored and a deflated entry,
//   and one entry of each other method the build reads (bzip2, LZMA, xz,
//   Zstandard), compressed here by those libraries themselves, read back
//   byte for byte with the CRC-32 that zlib gives;
// - an archive of 4.5 GiB as a 32-bit writer leaves it (every position
//   stored modulo 2^32) in a sparse stream: the entries past 4 GiB found at
//   their true 64-bit positions and read back;
// - damaged data refused.
// One line per check, then "N passed, N failed"; exit status 1 on a failure.
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/zip_file.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/sparse_stream.h"
#include "tests/windows/smoke_checks.h"

using namespace brannic::zip;
using platform::TBytes;
using platform::TMemoryStream;

namespace {

using smoke::Check;
using smoke::Failed;
using smoke::Passed;
using smoke::Part;

// Text with random stretches, so that every method has work to do.
TBytes Mixed(size_t Size, unsigned Seed) {
    std::mt19937 Rng(Seed);
    TBytes Out(Size);
    for (size_t I = 0; I < Size; ++I)
        Out[I] = (I / 3000) % 3 == 2 ? static_cast<uint8_t>(Rng()) : static_cast<uint8_t>("orpf entry \n"[(I * 5 + I / 97) % 12]);
    return Out;
}

uint32_t ZlibCrc(const TBytes& Data) {
    return static_cast<uint32_t>(crc32(0, Data.data(), static_cast<uInt>(Data.size())));
}

void Require(bool Ok, const char* What) {
    if (!Ok) throw std::runtime_error(std::string(What) + " failed");
}

// The methods' compressed forms as ZIP entries hold them.
TBytes Bzip2(const TBytes& Data) {
    auto Len = static_cast<unsigned>(Data.size() + Data.size() / 100 + 600);
    TBytes Out(Len);
    Require(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(Out.data()), &Len,
                                     const_cast<char*>(reinterpret_cast<const char*>(Data.data())),
                                     static_cast<unsigned>(Data.size()), 1, 0, 0) == BZ_OK,
            "bzip2");
    Out.resize(Len);
    return Out;
}

// The LZMA SDK's version (9.20), the properties' size (5), the properties,
// then raw LZMA1 closed by its end marker (flag bit 1).
TBytes Lzma(const TBytes& Data) {
    lzma_options_lzma Options;
    Require(!lzma_lzma_preset(&Options, 1), "LZMA preset");
    lzma_filter Filters[2] = {{LZMA_FILTER_LZMA1, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
    TBytes Out = {9, 20, 5, 0, 0, 0, 0, 0, 0};
    Require(lzma_properties_encode(&Filters[0], Out.data() + 4) == LZMA_OK, "LZMA properties");
    Out.resize(Out.size() + lzma_stream_buffer_bound(Data.size()));
    size_t Pos = 9;
    Require(lzma_raw_buffer_encode(Filters, nullptr, Data.data(), Data.size(), Out.data(), &Pos, Out.size()) ==
                LZMA_OK,
            "LZMA");
    Out.resize(Pos);
    return Out;
}

TBytes Xz(const TBytes& Data) {
    TBytes Out(lzma_stream_buffer_bound(Data.size()));
    size_t Pos = 0;
    Require(lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, Data.data(), Data.size(), Out.data(), &Pos,
                                    Out.size()) == LZMA_OK,
            "xz");
    Out.resize(Pos);
    return Out;
}

TBytes Zstd(const TBytes& Data) {
    TBytes Out(ZSTD_compressBound(Data.size()));
    const size_t N = ZSTD_compress(Out.data(), Out.size(), Data.data(), Data.size(), 3);
    Require(!ZSTD_isError(N), "zstd");
    Out.resize(N);
    return Out;
}

struct TEntry {
    std::string Name;
    uint16_t Method;
    TBytes Data;
};

struct TPackedMethod {
    const char* Name;
    TZipCompression Method;
    uint16_t Flag;
    TBytes (*Pack)(const TBytes&);
};

const TPackedMethod PackedMethods[] = {
    {"bzip2", zcBZIP2, 0, Bzip2},
    {"LZMA", static_cast<TZipCompression>(14), 2, Lzma},
    {"Zstandard", static_cast<TZipCompression>(93), 0, Zstd},
    {"xz", static_cast<TZipCompression>(95), 0, Xz},
};

// The entry's bytes through the verifying reader, and the check of what it
// gave against what was written.
void CheckReadBack(TZipFile& Zip, int Index, const TEntry& Expected, const std::string& Where) {
    const std::string What = Where + " " + Expected.Name;
    const TZipHeader H = Zip.GetFileInfo(Index);
    TMemoryStream Out;
    Zip.ReadVerified(Index, Out);
    Check(Zip.GetFileName(Index) == Expected.Name && H.CompressionMethod == Expected.Method &&
              H.CRC32 == ZlibCrc(Expected.Data) && Out.Bytes() == Expected.Data,
          What + " (method " + std::to_string(Expected.Method) + ", " + std::to_string(Expected.Data.size()) +
              " bytes) reads back",
          "name " + Zip.GetFileName(Index) + ", method " + std::to_string(H.CompressionMethod) + ", CRC " +
              std::to_string(H.CRC32) + " against " + std::to_string(ZlibCrc(Expected.Data)) + ", " +
              std::to_string(Out.Bytes().size()) + " bytes read");
}

// The library writes the archive; returns its bytes and what it holds.
TBytes WriteArchive(std::vector<TEntry>& Entries) {
    Entries = {{"stored.txt", zcStored, Mixed(70000, 1)}, {"deflated.bin", zcDeflate, Mixed(1 << 20, 2)}};
    TMemoryStream S;
    TZipFile Zip;
    Zip.Open(&S, zmWrite);
    for (const TEntry& E : Entries) Zip.Add(E.Data, E.Name, static_cast<TZipCompression>(E.Method));
    for (const TPackedMethod& M : PackedMethods) {
        if (!TZipFile::HasCompressionHandler(M.Method)) {
            std::printf("skip %s: no reader registered\n", M.Name);
            continue;
        }
        TEntry E{std::string("packed.") + M.Name, M.Method, Mixed(300000, M.Method)};
        const TBytes Packed = M.Pack(E.Data);
        TZipHeader H;
        H.FileName.assign(E.Name.begin(), E.Name.end());
        H.CompressionMethod = M.Method;
        H.Flag = M.Flag;
        H.CRC32 = ZlibCrc(E.Data);
        H.SetSizes(E.Data.size(), Packed.size());
        TMemoryStream Source(Packed);
        Zip.AddRaw(Source, H);
        Entries.push_back(std::move(E));
    }
    Zip.Close();
    return S.Bytes();
}

void WrittenArchive() {
    std::vector<TEntry> Entries;
    const TBytes Bytes = WriteArchive(Entries);
    TMemoryStream S(Bytes);
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    Check(Zip.GetFileCount() == static_cast<int>(Entries.size()), "written archive holds its " +
                                                                       std::to_string(Entries.size()) + " entries");
    for (int I = 0; I < Zip.GetFileCount() && I < static_cast<int>(Entries.size()); ++I)
        Part("written archive, entry " + std::to_string(I),
             [&] { CheckReadBack(Zip, I, Entries[static_cast<size_t>(I)], "written archive:"); });

    // One byte changed in an entry's data: the reader must refuse it. A
    // stored entry's damage shows only in its CRC-32.
    for (const int Index : {0, 1}) {
        TBytes Damaged = Bytes;
        TMemoryStream Probe(Bytes);
        TZipFile Original;
        Original.Open(&Probe, zmRead);
        const TEntryLocation Where = Original.Locate(Index);
        Damaged[static_cast<size_t>(Where.DataAt + static_cast<int64_t>(Where.CompressedSize / 2))] ^= 0x10;
        TMemoryStream D(Damaged);
        TZipFile Zip2;
        Zip2.Open(&D, zmRead);
        std::string Error = "nothing";
        bool ChecksumError = false;
        try {
            TMemoryStream Out;
            Zip2.ReadVerified(Index, Out);
        } catch (const EZipChecksumError& E) {
            ChecksumError = true;
            Error = std::string(E.ClassName()) + ": " + E.what();
        } catch (const platform::Exception& E) {
            Error = std::string(E.ClassName()) + ": " + E.what();
        }
        Check(Index == 0 ? ChecksumError : Error != "nothing",
              "a changed byte in " + Entries[static_cast<size_t>(Index)].Name + " is refused (" + Error + ")",
              Error + " raised");
    }
}

// What a 32-bit writer leaves of an archive past 4 GiB: the entries' true
// positions are above 2^32, the directory holds them modulo 2^32.
void WrappedArchive() {
    testing_fixtures::TSparseStream S;
    testing_fixtures::TDamagedArchiveBuilder B(S);
    B.PadTo((uint64_t(9) << 29) + 12345);  // 4.5 GiB and an odd rest
    const size_t First = B.Entries().size();
    std::vector<TEntry> Entries = {{"past4g.stored", zcStored, Mixed(50000, 3)},
                                   {"past4g.deflated", zcDeflate, Mixed(400000, 4)}};
    for (const TEntry& E : Entries) {
        testing_fixtures::TEntrySpec Spec;
        Spec.Name.assign(E.Name.begin(), E.Name.end());
        Spec.Data = E.Data;
        Spec.Deflate = E.Method == zcDeflate;
        B.Add(Spec);
    }
    B.Finish();
    S.SetPosition(0);  // an archive opened from a stream starts at its position
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    Check(Zip.GetFileCount() == static_cast<int>(B.Entries().size()),
          "32-bit writer's archive of " + std::to_string(S.GetSize()) + " bytes opens with its " +
              std::to_string(B.Entries().size()) + " entries");
    for (size_t I = 0; I < Entries.size(); ++I) {
        const int Index = static_cast<int>(First + I);
        Part("wrapped archive, " + Entries[I].Name, [&] {
            CheckReadBack(Zip, Index, Entries[I], "32-bit writer's archive:");
            const uint64_t Offset = Zip.GetFileInfo(Index).LocalHeaderOffset;
            Check(Offset == B.Entries()[First + I].Offset,
                  Entries[I].Name + " found at its true position " + std::to_string(Offset) + " (stored as " +
                      std::to_string(Offset & 0xFFFFFFFF) + ")",
                  "found at " + std::to_string(Offset) + ", written at " +
                      std::to_string(B.Entries()[First + I].Offset));
        });
    }
}

}  // namespace

int main() {
    TZipFile::ClassInitialize();
    std::printf("archive smoke: %d-bit pointers, long of %d bits\n", static_cast<int>(sizeof(void*) * 8),
                static_cast<int>(sizeof(long) * 8));
    Part("written archive", WrittenArchive);
    Part("32-bit writer's archive", WrappedArchive);
    std::printf("archive smoke: %d passed, %d failed\n", Passed, Failed);
    return Failed == 0 ? 0 : 1;
}
