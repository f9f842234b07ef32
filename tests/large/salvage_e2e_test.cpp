// End to end: `orpf repair --salvage` on damaged project files of more than
// 4 GiB on disk (sparse), written as a 32-bit writer does: an entry whose
// deflate data is corrupt, a file cut short with no directory left, and
// entries of 4 GiB or more whose sizes the writer stored modulo 2^32. The
// outputs are checked by Python's zipfile, 7-Zip, bsdtar and unzip.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_support.h"

using namespace brannic::zip;
using namespace testing_fixtures;

namespace {

// Prints "name<TAB>size<TAB>crc" per entry, in directory order, after
// checking every entry's CRC-32 (testzip).
const char* kPythonCheck = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad: sys.exit('bad entry ' + bad)
    for i in z.infolist(): print('%s\t%d\t%08x' % (i.filename, i.file_size, i.CRC))
)";

// Lines of text that differ from one another (they deflate to dynamic
// blocks, as real files do); Binary gives bytes that do not compress.
TBytes Content(const std::string& Seed, size_t Size, bool Binary = false) {
    TBytes B;
    B.reserve(Size);
    uint32_t X = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(Seed.data()), static_cast<uInt>(Seed.size())));
    while (B.size() < Size) {
        X = X * 1664525u + 1013904223u;
        if (Binary) {
            B.push_back(static_cast<uint8_t>(X >> 24));
            continue;
        }
        const std::string Line = Seed + " line " + std::to_string(B.size()) + " value " + std::to_string(X % 100000) + "\n";
        B.insert(B.end(), Line.begin(), Line.end());
    }
    B.resize(Size);
    return B;
}

TEntrySpec Entry(const std::string& Name, TBytes Data, bool Deflate, bool Descriptor = false) {
    TEntrySpec E;
    E.Name = Bytes(Name);
    E.Data = std::move(Data);
    E.Deflate = Deflate;
    E.DataDescriptor = Descriptor;
    return E;
}

std::string NameOf(const TBuiltEntry& E) { return std::string(E.Spec.Name.begin(), E.Spec.Name.end()); }

const std::string kCorrupt = "middle/corrupt.bin";
const std::string kLast = "late/last.bin";
const std::string kSample = "late/after.txt";  // extracted by bsdtar: its input lies past 4 GiB

// Small entries before, between and after two stored zero entries of about
// 2 GiB each (holes on disk), the last ones past 4 GiB; one byte in the
// middle of kCorrupt's deflate data is changed. With CutInLast the file
// ends half-way through kLast's data: no directory, no end record.
std::vector<TBuiltEntry> BuildDamaged(const std::string& Path, bool CutInLast) {
    platform::TFileStream F(Path, platform::TFileMode::fmCreateExclusive);
    TDamagedArchiveBuilder B(F);
    B.Add(Entry("docs/readme.txt", Content("readme", 3000), false));
    B.Add(Entry("docs/project.xml", Content("project", 60000), true));
    B.PadTo(2ull << 30, "pad/a");
    B.Add(Entry("middle/before.bin", Content("before", 40000), true));
    B.Add(Entry(kCorrupt, Content("corrupt", 200000), true));
    B.Add(Entry("middle/after.txt", Content("after", 5000), false));
    B.PadTo((4ull << 30) + (16 << 20), "pad/b");
    B.Add(Entry(kSample, Content("sample", 30000), true, true));
    B.Add(Entry("late/descriptor.bin", Content("descriptor", 70000), true, true));
    B.Add(Entry(kLast, Content("last", 65536, true), false));
    B.Finish();
    std::vector<TBuiltEntry> Entries = B.Entries();

    const auto Find = [&](const std::string& Name) -> const TBuiltEntry& {
        for (const auto& E : Entries)
            if (NameOf(E) == Name) return E;
        throw std::logic_error("no entry " + Name);
    };
    const auto DataAt = [&](const std::string& Name) { return Find(Name).Offset + 30 + Find(Name).Spec.Name.size(); };
    uint8_t Byte = 0;
    const auto PatchAt = static_cast<int64_t>(DataAt(kCorrupt) + Find(kCorrupt).CompressedSize / 2);
    F.Seek(PatchAt, platform::TSeekOrigin::soBeginning);
    F.ReadBuffer(&Byte, 1);
    Byte ^= 0x5A;
    F.Seek(PatchAt, platform::TSeekOrigin::soBeginning);
    F.WriteBuffer(&Byte, 1);
    if (CutInLast) F.SetSize(static_cast<int64_t>(DataAt(kLast) + Entries.back().CompressedSize / 2));
    return Entries;
}

std::string Listing(const std::vector<TBuiltEntry>& Entries) {
    std::string S;
    for (const auto& E : Entries) {
        char Line[512];
        std::snprintf(Line, sizeof Line, "%s\t%llu\t%08x\n", NameOf(E).c_str(),
                      static_cast<unsigned long long>(E.UncompressedSize), E.Crc);
        S += Line;
    }
    return S;
}

std::string LastLine(const std::string& Text) {
    const size_t End = Text.find_last_not_of('\n');
    if (End == std::string::npos) return "";
    const size_t Start = Text.rfind('\n', End);
    return Text.substr(Start == std::string::npos ? 0 : Start + 1, End + 1 - (Start == std::string::npos ? 0 : Start + 1));
}

// The peers' verdict on an output that must hold exactly Expected: names,
// order, sizes and CRC-32s from Python (which reads every entry), every
// entry tested by 7-Zip and unzip, the names from bsdtar, and one entry
// extracted by bsdtar. Returns the peers that are missing.
std::string CheckWithPeers(const std::string& Output, const std::vector<TBuiltEntry>& Expected,
                           const std::string& Sample = "", const TBytes& SampleData = {}) {
    std::string Missing;
    if (HaveProgram("python3")) {
        const auto Py = RunProcess({"python3", "-c", kPythonCheck, Output});
        EXPECT_EQ(Py.ExitCode, 0) << Py.Err;
        EXPECT_EQ(Py.Out, Listing(Expected));
    } else {
        Missing += " python3";
    }
    if (HaveProgram("7zz")) {
        const auto Seven = RunProcess({"7zz", "t", Output});
        EXPECT_EQ(Seven.ExitCode, 0) << Seven.Out << Seven.Err;
        EXPECT_NE(Seven.Out.find("Everything is Ok"), std::string::npos) << Seven.Out;
    } else {
        Missing += " 7zz";
    }
    if (HaveProgram("bsdtar")) {
        const auto Tar = RunProcess({"bsdtar", "-tf", Output});
        EXPECT_EQ(Tar.ExitCode, 0) << Tar.Err;
        std::string Names;
        for (const auto& E : Expected) Names += NameOf(E) + "\n";
        EXPECT_EQ(Tar.Out, Names);
        if (!Sample.empty()) {
            const std::string Into = MakeTempDir("salvage-x");
            const auto X = RunProcess({"bsdtar", "-xf", Output, "-C", Into, Sample});
            EXPECT_EQ(X.ExitCode, 0) << X.Err;
            const std::string Got = Slurp(Into + "/" + Sample);
            EXPECT_EQ(Got, std::string(SampleData.begin(), SampleData.end()));
            RunProcess({"rm", "-rf", Into});
        }
    } else {
        Missing += " bsdtar";
    }
    if (HaveProgram("unzip")) {
        const auto Unzip = RunProcess({"unzip", "-tq", Output});
        EXPECT_EQ(Unzip.ExitCode, 0) << Unzip.Out << Unzip.Err;
    } else {
        Missing += " unzip";
    }
    return Missing;
}

}  // namespace

// A damaged entry in the middle of an archive of more than 4 GiB, with its
// directory and without (the file cut in the last entry's data): the
// damaged entries are named and left out, every other one is recovered,
// and the output passes every peer.
TEST(LargeSalvage, RecoversEveryIntactEntryAroundDamage) {
    struct TCase {
        const char* What;
        bool Cut;
        std::vector<std::string> Lost;  // in the order of the file
    };
    const std::vector<TCase> Cases = {
        {"directory intact", false, {kCorrupt}},
        {"cut in the last entry", true, {kCorrupt, kLast}},
    };
    std::string Missing;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        const std::string Dir = MakeTempDir("salvage");
        const std::string Path = Dir + "/project.orpf";
        const std::vector<TBuiltEntry> Built = BuildDamaged(Path, C.Cut);
        ASSERT_GT(Built[Built.size() - 3].Offset, 0xFFFFFFFFull);  // the late entries lie past 4 GiB

        const auto R = RunProcess({ORPF_BINARY, "repair", "--salvage", Path});
        EXPECT_EQ(R.ExitCode, 3) << R.Err;
        EXPECT_EQ(R.Out, Dir + "/REPAIR_project.orpf\n");
        // Each lost entry is named with its number in the file, no other.
        std::vector<TBuiltEntry> Kept;
        std::string Named;
        for (size_t I = 0; I < Built.size(); ++I) {
            if (std::find(C.Lost.begin(), C.Lost.end(), NameOf(Built[I])) == C.Lost.end())
                Kept.push_back(Built[I]);
            else
                Named += "entry " + std::to_string(I + 1) + " \"" + NameOf(Built[I]) + "\"\n";
        }
        std::string NamedInErr;
        for (size_t At = 0; At < R.Err.size(); At = R.Err.find('\n', At) + 1) {
            const std::string Line = R.Err.substr(At, R.Err.find('\n', At) - At);
            if (Line.rfind("entry ", 0) == 0) NamedInErr += Line.substr(0, Line.find("\": ") + 1) + "\n";
            if (R.Err.find('\n', At) == std::string::npos) break;
        }
        EXPECT_EQ(NamedInErr, Named) << R.Err;
        // A cut file: the entries found are all that is known.
        EXPECT_EQ(LastLine(R.Err), "Recovered " + std::to_string(Kept.size()) + " of " + (C.Cut ? "the " : "") +
                                       std::to_string(Built.size()) + " entries" + (C.Cut ? " found" : "") + "; " +
                                       std::to_string(C.Lost.size()) + " lost")
            << R.Err;
        EXPECT_EQ(R.Err.find("found by their local headers") != std::string::npos, C.Cut) << R.Err;

        const TBytes SampleData = Content("sample", 30000);
        Missing = CheckWithPeers(Dir + "/REPAIR_project.orpf", Kept, kSample, SampleData);
        RunProcess({"rm", "-rf", Dir});
    }
    if (!Missing.empty()) GTEST_SKIP() << "not checked by these missing peers:" << Missing;
}

// Entries of 4 GiB or more from a 32-bit writer, their sizes stored modulo
// 2^32: 4.5 GiB stored (its compressed size wrapped too) and 5 GiB deflated
// (only its uncompressed size wrapped: the deflate stream is a few MB). The
// repair finds their true sizes with the directory and, with the directory
// cut off, by the scan; the output gives them as ZIP64 sizes. Python reads
// every byte of the first output against the CRC-32s (9.5 GiB: the slow
// part); the second must be the same bytes but for the entry times.
TEST(LargeSalvage, EntriesOfFourGiBOrMoreWithWrappedSizes) {
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing: the output's data cannot be checked";
    struct TCase {
        const char* What;
        bool DropDirectory;
        std::vector<std::string> Args;
        // Central headers left whole when the file is cut inside its
        // directory: the third one gives the position of an entry past 4 GiB.
        int HeadersLeft = 0;
    };
    const std::vector<TCase> Cases = {
        {"with the directory", false, {"repair"}},
        {"directory cut off", true, {"repair", "--salvage"}},
        {"cut inside the directory", true, {"repair", "--salvage"}, 3},
    };
    const uint64_t StoredSize = 4608ull << 20, DeflatedSize = 5120ull << 20;
    std::string First;  // the first case's output
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        const std::string Dir = MakeTempDir(C.DropDirectory ? "wrapped-nodir" : "wrapped-dir");
        const std::string Path = Dir + "/big.orpf";
        std::vector<TBuiltEntry> Built;
        int64_t DirAt = 0;
        {
            platform::TFileStream F(Path, platform::TFileMode::fmCreateExclusive);
            TDamagedArchiveBuilder B(F);
            B.Add(Entry("head.txt", Content("head", 1000), true));
            TEntrySpec Stored;
            Stored.Name = Bytes("stored.bin");
            Stored.ZeroSize = StoredSize;
            B.Add(Stored);
            B.Add(Entry("middle.txt", Content("middle", 2000), false));
            TEntrySpec Deflated = Stored;
            Deflated.Name = Bytes("deflated.bin");
            Deflated.ZeroSize = DeflatedSize;
            Deflated.Deflate = true;
            B.Add(Deflated);
            B.Add(Entry("tail.txt", Content("tail", 3000), true));
            DirAt = static_cast<int64_t>(B.Finish());
            Built = B.Entries();
        }
        if (C.DropDirectory) {
            platform::TFileStream F(Path, platform::TFileMode::fmOpenReadWriteExclusive);
            int64_t CutAt = DirAt;
            if (C.HeadersLeft > 0) {
                // Into the central header after the ones left.
                TBytes Tail(static_cast<size_t>(F.GetSize() - CutAt));
                ASSERT_EQ(F.ReadAt(Tail.data(), static_cast<int64_t>(Tail.size()), CutAt), static_cast<int64_t>(Tail.size()));
                const uint8_t Signature[] = {0x50, 0x4B, 0x01, 0x02};
                auto At = Tail.begin();
                for (int I = 0; I <= C.HeadersLeft; ++I)
                    At = std::search(I == 0 ? At : At + 1, Tail.end(), Signature, Signature + 4);
                ASSERT_NE(At, Tail.end());
                CutAt += (At - Tail.begin()) + 10;
            }
            F.SetSize(CutAt);
        }
        // Only the uncompressed size of the deflated entry wrapped.
        ASSERT_LT(Built[3].CompressedSize, 64ull << 20);

        std::vector<std::string> Argv = {ORPF_BINARY};
        Argv.insert(Argv.end(), C.Args.begin(), C.Args.end());
        Argv.push_back(Path);
        const auto R = RunProcess(Argv);
        // Without an end record nothing shows that no entry followed the
        // last one, unless what is left of the directory does.
        ASSERT_EQ(R.ExitCode, C.DropDirectory && C.HeadersLeft == 0 ? 3 : 0) << R.Err;
        EXPECT_EQ(R.Err.find("none is missing") != std::string::npos, C.HeadersLeft > 0) << R.Err;
        // The sizes read to the data's end, not the ones stored modulo 4 GiB.
        uint64_t Total = 0;
        for (const auto& E : Built) Total += E.UncompressedSize;
        char Repaired[64];
        std::snprintf(Repaired, sizeof Repaired, "Repaired 5 entries, %.1f MB in ", static_cast<double>(Total) / 1e6);
        EXPECT_NE(R.Err.find(Repaired), std::string::npos) << R.Err;
        if (C.DropDirectory) {
            EXPECT_EQ(LastLine(R.Err), "Recovered 5 of the 5 entries found; 0 lost") << R.Err;
        }
        std::remove(Path.c_str());
        const std::string Output = Dir + "/REPAIR_big.orpf";
        {
            TZipFile Zip;
            Zip.Open(Output, zmRead);
            ASSERT_EQ(Zip.GetFileCount(), 5);
            for (const int I : {1, 3}) {
                const TZipHeader H = Zip.GetFileInfo(I);
                EXPECT_EQ(H.UncompressedSize64, Built[static_cast<size_t>(I)].UncompressedSize) << I;
                EXPECT_EQ(H.UncompressedSize, 0xFFFFFFFFu) << I;  // the size is in the ZIP64 block
                EXPECT_EQ(H.CRC32, Built[static_cast<size_t>(I)].Crc) << I;
            }
        }
        if (First.empty()) {
            const auto Py = RunProcess({"python3", "-c", kPythonCheck, Output});
            EXPECT_EQ(Py.ExitCode, 0) << Py.Err;
            EXPECT_EQ(Py.Out, Listing(Built));
            First = Output;
        } else {
            const auto Same = RunProcess({"python3", ORPF_SOURCE_DIR "/bench/same_archive.py", First, Output});
            EXPECT_EQ(Same.ExitCode, 0) << Same.Out << Same.Err;
        }
    }
}

// 4 KiB overwritten in the middle of a stored entry of 2.4 GB: with
// --keep-damaged the entry is kept whole, the 4 KiB as they now are, under
// the CRC-32 of the bytes kept, named as kept damaged; every peer reads the
// output without a checksum error.
TEST(LargeSalvage, KeepDamagedKeepsALargeStoredEntryWhole) {
    const std::string Dir = MakeTempDir("keep-damaged");
    const std::string Path = Dir + "/project.orpf";
    const uint64_t Size = 2400000000ull, PatchAt = 1200000000ull;
    const TBytes Patch(4096, 0xAB);
    std::vector<TBuiltEntry> Built;
    {
        platform::TFileStream F(Path, platform::TFileMode::fmCreateExclusive);
        TDamagedArchiveBuilder B(F);
        B.Add(Entry("head.txt", Content("head", 1000), true));
        TEntrySpec Big;
        Big.Name = Bytes("big.bin");
        Big.ZeroSize = Size;
        B.Add(Big);
        B.Add(Entry("tail.txt", Content("tail", 2000), false));
        B.Finish();
        Built = B.Entries();
        F.Seek(static_cast<int64_t>(Built[1].Offset + 30 + Big.Name.size() + PatchAt), platform::TSeekOrigin::soBeginning);
        F.WriteBuffer(Patch.data(), static_cast<int64_t>(Patch.size()));
    }
    const uint64_t After = Size - PatchAt - Patch.size();
    std::vector<TBuiltEntry> Expected = Built;
    Expected[1].Crc = static_cast<uint32_t>(crc32_combine(
        crc32_combine(ZeroCrc(PatchAt), crc32(0, Patch.data(), static_cast<uInt>(Patch.size())), static_cast<z_off_t>(Patch.size())),
        ZeroCrc(After), static_cast<z_off_t>(After)));

    const auto R = RunProcess({ORPF_BINARY, "repair", "--salvage", "--keep-damaged", Path});
    EXPECT_EQ(R.ExitCode, 3) << R.Err;
    EXPECT_NE(R.Err.find("entry 2 \"big.bin\": kept damaged, 2400000000 of 2400000000 bytes (CRC-32"), std::string::npos)
        << R.Err;
    EXPECT_EQ(LastLine(R.Err), "Recovered 2 of 3 entries; 0 lost; 1 kept damaged") << R.Err;
    const std::string Missing = CheckWithPeers(Dir + "/REPAIR_project.orpf", Expected);
    RunProcess({"rm", "-rf", Dir});
    if (!Missing.empty()) GTEST_SKIP() << "not checked by these missing peers:" << Missing;
}
