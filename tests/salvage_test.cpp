// Salvage: a repair that leaves damaged entries out and goes on, finds the
// entries of a missing or damaged directory by their local headers, and
// copies the entries it cannot check (encrypted, methods it cannot read) as
// they are. Each damage is a byte patch over one good archive; what comes
// out is read back with the library and with Python's zipfile.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <tuple>

#include "archive/entry_scan.h"
#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/method_packers.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_support.h"
#include "tool/repair/runner.h"

using namespace brannic::zip;
using namespace testing_fixtures;

namespace {

// Words in a random order: deflates well, different for every seed.
TBytes Text(size_t N, unsigned Seed) {
    static const char* const Words[] = {"entry ", "archive ", "local ", "header ", "data ", "salvage ", "\n"};
    std::mt19937 Rng(Seed);
    std::string S;
    while (S.size() < N) S += Words[Rng() % 7];
    S.resize(N);
    return Bytes(S);
}

uint32_t Crc(const TBytes& B) { return static_cast<uint32_t>(crc32(0, B.data(), static_cast<uInt>(B.size()))); }

TEntrySpec Spec(const std::string& Name, const TBytes& Data, bool Deflate) {
    TEntrySpec E;
    E.Name = Bytes(Name);
    E.Data = Data;
    E.Deflate = Deflate;
    E.Utf8Flag = true;
    return E;
}

// An entry of the given method whose compressed bytes are Packed, as they are.
TEntrySpec Packed(const std::string& Name, const TBytes& Data, uint16_t Method, const TBytes& Packed,
                  uint16_t Flag = 0) {
    TEntrySpec E = Spec(Name, Data, false);
    E.Method = Method;
    E.Packed = Packed;
    E.MoreFlags = Flag;
    return E;
}

std::string NameOf(const TEntrySpec& E) { return std::string(E.Name.begin(), E.Name.end()); }

std::string LastLine(const std::string& Text) {
    const size_t End = Text.find_last_not_of('\n');
    if (End == std::string::npos) return "";
    const size_t Start = Text.rfind('\n', End);
    const size_t From = Start == std::string::npos ? 0 : Start + 1;
    return Text.substr(From, End + 1 - From);
}

// An archive in memory and where its parts lie.
struct TArchive {
    TBytes Bytes;
    std::vector<TBuiltEntry> Entries;
    size_t DirAt = 0;  // the directory's start; the end of the entries

    size_t HeaderAt(size_t I) const { return static_cast<size_t>(Entries[I].Offset); }
    size_t DataAt(size_t I) const { return HeaderAt(I) + 30 + Entries[I].Spec.Name.size(); }
    size_t DataSize(size_t I) const { return static_cast<size_t>(Entries[I].CompressedSize); }
    size_t CentralAt(size_t I) const {
        size_t At = DirAt;
        for (size_t J = 0; J < I; ++J) At += 46 + Entries[J].Spec.Name.size() + Entries[J].Spec.Comment.size();
        return At;
    }
    // The end record: 22 bytes, no comment.
    size_t EndRecordAt() const { return Bytes.size() - 22; }

    void Cut(size_t At) { Bytes.resize(At); }
    void Zero(size_t From, size_t To) { std::fill(Bytes.begin() + From, Bytes.begin() + To, 0); }
    void Garble(size_t From, size_t Count) {
        for (size_t I = From; I < From + Count; ++I) Bytes.at(I) ^= 0x5A;
    }
};

// With the directory and end record, or the entries alone (as if the file
// were cut where the directory starts).
TArchive Build(const std::vector<TEntrySpec>& Specs, bool WithDirectory = true) {
    platform::TMemoryStream M;
    TDamagedArchiveBuilder B(M);
    for (const TEntrySpec& S : Specs) B.Add(S);
    TArchive A;
    A.DirAt = static_cast<size_t>(WithDirectory ? B.Finish() : B.Position());
    A.Entries = B.Entries();
    A.Bytes = M.Bytes();
    return A;
}

struct TOutEntry {
    std::string Name;
    TBytes Data;  // verified by the library; the raw bytes for entries it cannot read
    TZipHeader Info;
};

std::vector<TOutEntry> ReadAll(const std::string& Path) {
    TZipFile Zip;
    Zip.Open(Path, zmRead);
    std::vector<TOutEntry> Out;
    for (int I = 0; I < Zip.GetFileCount(); ++I) {
        TOutEntry E{Zip.GetFileName(I), {}, Zip.GetFileInfo(I)};
        const bool Readable = !(E.Info.Flag & FLAG_ENCRYPTED) &&
                              TZipFile::HasCompressionHandler(static_cast<TZipCompression>(E.Info.CompressionMethod));
        if (Readable) {
            Zip.Read(I, E.Data);
        } else {
            platform::TMemoryStream Raw;
            Zip.ReadRaw(I, Raw);
            E.Data = Raw.Bytes();
        }
        Out.push_back(std::move(E));
    }
    return Out;
}

// What Python's zipfile makes of each archive, with its password (or ""):
// "ok" when testzip finds every entry intact, then each entry's name, size
// and the CRC-32 of the bytes it read. One run for all (Python is slow to
// start).
std::vector<std::string> PythonViews(const std::vector<std::pair<std::string, std::string>>& Archives) {
    std::vector<std::string> Argv = {"python3", "-c", R"(
import sys, zipfile, zlib
args = sys.argv[1:]
for path, password in zip(args[::2], args[1::2]):
    try:
        z = zipfile.ZipFile(path)
        if password:
            z.setpassword(password.encode())
        bad = z.testzip()
        print('ok' if bad is None else 'damaged ' + bad)
        for i in z.infolist():
            d = z.read(i)
            print(i.filename, len(d), zlib.crc32(d))
    except Exception as e:
        print('failed:', repr(e))
    print('\x00', end='')
)"};
    for (const auto& [Path, Password] : Archives) {
        Argv.push_back(Path);
        Argv.push_back(Password);
    }
    const auto R = RunProcess(Argv);
    std::vector<std::string> Views;
    std::istringstream S(R.Out);
    for (std::string View; std::getline(S, View, '\0');) Views.push_back(View);
    if (R.ExitCode != 0 || Views.size() != Archives.size()) return std::vector<std::string>(Archives.size(), R.Err);
    return Views;
}

std::string ExpectedView(const std::vector<std::pair<std::string, TBytes>>& Entries) {
    std::ostringstream S;
    S << "ok\n";
    for (const auto& [Name, Data] : Entries) S << Name << ' ' << Data.size() << ' ' << Crc(Data) << '\n';
    return S.str();
}

class Salvage : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = MakeTempDir(std::string("salvage-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        TempDir = Dir + "/tmp";
        platform::ForceDirectories(TempDir);
        TmpDir.emplace(TempDir);
    }
    void TearDown() override {
        RunProcess({"rm", "-rf", Dir});
        TmpDir.reset();
    }

    struct TRun {
        std::unique_ptr<orpf::TRunner> Job;
        std::vector<orpf::TEntryNote> Notes;
        std::string Failure() const { return Job->Failure() ? Job->Failure()->Message : ""; }
    };

    TRun Run(const std::string& Path, bool SalvageOn = true, int Threads = 1) {
        TRun R;
        orpf::TRepairSettings Settings;
        Settings.Salvage = SalvageOn;
        Settings.Threads = Threads;
        Settings.ReplaceOutput = true;
        Settings.OnEntryNote = [Notes = &R.Notes](const orpf::TEntryNote& N) { Notes->push_back(N); };
        R.Job = std::make_unique<orpf::TRunner>(Path, Settings);
        R.Job->Start();
        R.Job->WaitFor();
        return R;
    }

    std::string Output(const std::string& Path) const { return orpf::getOutputZipFile(Path); }

    std::string Dir, TempDir;
    std::optional<TTmpDirSetting> TmpDir;
};

// Deflated and stored entries, each large enough for a patch to land well
// inside the part it aims at.
std::vector<TEntrySpec> SixEntries() {
    return {Spec("notes.txt", Text(20000, 1), true),      Spec("photo.raw", RandomBytes(3000, 2), false),
            Spec("data/table.csv", Text(50000, 3), true), Spec("data/blob.bin", RandomBytes(5000, 4), false),
            Spec("log.txt", Text(30000, 5), true),        Spec("readme.md", Text(1000, 6), false)};
}

}  // namespace

// Each kind of damage over one good archive: the entries that can be read
// come out whole and in order; each damaged one is named with its number and
// a reason; a directory that cannot be read is completed from the local
// headers. The command line names each lost entry, ends with the count,
// and exits 0 only when nothing can have been lost: every entry whole, and
// all of them known by a whole directory or by the end record's count.
TEST_F(Salvage, EachDamageLosesOnlyTheDamagedEntries) {
    struct TLost {
        size_t Index;        // in the good archive; its number is Index + 1
        const char* Reason;  // part of the note
    };
    struct TCase {
        const char* What;
        std::function<void(TArchive&)> Damage;
        std::vector<size_t> Recovered;  // indexes in the good archive, in the output's order
        std::vector<TLost> Lost;
        bool DirectoryGone;  // entries found by their local headers
        const char* Summary;  // the last line of the command line
        int Exit;
        // The bytes no entry accounts for, which the last line adds; none
        // when null.
        std::function<size_t(const TArchive&)> Unaccounted = nullptr;
    };
    const TCase Cases[] = {
        {"deflate data garbled",
         [](TArchive& A) { A.Garble(A.DataAt(2) + A.DataSize(2) / 2, 64); },
         {0, 1, 3, 4, 5}, {{2, "data error"}}, false, "Recovered 5 of 6 entries; 1 lost", 3},
        {"stored data changed: CRC-32 mismatch",
         [](TArchive& A) { A.Garble(A.DataAt(3) + 100, 1); },
         {0, 1, 2, 4, 5}, {{3, "CRC-32"}}, false, "Recovered 5 of 6 entries; 1 lost", 3},
        {"local header zeroed",
         [](TArchive& A) { A.Zero(A.HeaderAt(1), A.HeaderAt(1) + 30); },
         {0, 2, 3, 4, 5}, {{1, "Local Header"}}, false, "Recovered 5 of 6 entries; 1 lost", 3},
        {"cut inside an entry's data",
         [](TArchive& A) { A.Cut(A.DataAt(4) + A.DataSize(4) / 2); },
         {0, 1, 2, 3}, {{4, "cut off"}}, true, "Recovered 4 of the 5 entries found; 1 lost", 3},
        // No end record, but what is left of the directory starts where the
        // entries found end and names them: nothing can be missing.
        {"cut inside the directory",
         [](TArchive& A) { A.Cut(A.CentralAt(3) + 10); },
         {0, 1, 2, 3, 4, 5}, {}, true, "Recovered 6 of the 6 entries found; 0 lost", 0},
        {"cut just before the end record",
         [](TArchive& A) { A.Cut(A.EndRecordAt()); },
         {0, 1, 2, 3, 4, 5}, {}, true, "Recovered 6 of the 6 entries found; 0 lost", 0},
        {"directory zeroed, end record kept",
         [](TArchive& A) { A.Zero(A.DirAt, A.EndRecordAt()); },
         {0, 1, 2, 3, 4, 5}, {}, true, "Recovered 6 of the 6 entries the end record names; 0 lost", 0},
        {"middle central header damaged",
         [](TArchive& A) { A.Zero(A.CentralAt(3), A.CentralAt(3) + 4); },
         {0, 1, 2, 3, 4, 5}, {}, true, "Recovered 6 of the 6 entries the end record names; 0 lost", 0},
        {"directory zeroed and deflate data garbled",
         [](TArchive& A) {
             A.Zero(A.DirAt, A.EndRecordAt());
             A.Garble(A.DataAt(2) + A.DataSize(2) / 2, 64);
         },
         {0, 1, 3, 4, 5}, {{2, "data error"}}, true, "Recovered 5 of the 6 entries the end record names; 1 lost", 3},
        // Nothing tells of the entry then; the search for the next header
        // passes over its data.
        {"directory zeroed and a local header zeroed",
         [](TArchive& A) {
             A.Zero(A.DirAt, A.EndRecordAt());
             A.Zero(A.HeaderAt(1), A.HeaderAt(1) + 30);
         },
         {0, 2, 3, 4, 5}, {}, true, "Recovered 5 of the 6 entries the end record names; 0 lost; 1 not found", 3,
         [](const TArchive& A) { return A.HeaderAt(2) - A.HeaderAt(1); }},
    };
    const std::vector<TEntrySpec> Good = SixEntries();
    std::vector<std::pair<std::string, std::string>> Outputs;  // for Python, with no password
    std::vector<std::string> Views;                            // what Python must see in each
    for (const TCase& C : Cases) {
        TArchive A = Build(Good);
        C.Damage(A);
        const std::string In = Dir + "/p" + std::to_string(Outputs.size()) + ".orpf";
        WriteNewFile(In, A.Bytes);
        std::vector<std::pair<std::string, TBytes>> Expected;
        for (const size_t I : C.Recovered) Expected.emplace_back(NameOf(Good[I]), Good[I].Data);

        for (const int Threads : {1, 2}) {
            SCOPED_TRACE(C.What + std::string(", threads ") + std::to_string(Threads));
            const TRun R = Run(In, true, Threads);
            ASSERT_TRUE(R.Job->isDone()) << R.Failure();
            EXPECT_EQ(R.Job->EntriesFound(), static_cast<int>(C.Recovered.size() + C.Lost.size()));
            EXPECT_EQ(R.Job->EntriesLost(), static_cast<int>(C.Lost.size()));
            EXPECT_EQ(R.Job->EntriesUnverified(), 0);
            EXPECT_EQ(R.Job->DirectoryProblem().empty(), !C.DirectoryGone) << R.Job->DirectoryProblem();
            ASSERT_EQ(R.Notes.size(), C.Lost.size());
            for (size_t I = 0; I < C.Lost.size(); ++I) {
                const orpf::TEntryNote& N = R.Notes[I];
                EXPECT_EQ(N.Number, static_cast<int>(C.Lost[I].Index + 1));
                EXPECT_EQ(N.Name, NameOf(Good[C.Lost[I].Index]));
                EXPECT_TRUE(N.Lost);
                EXPECT_NE(N.Reason.find(C.Lost[I].Reason), std::string::npos) << N.Reason;
            }
            uint64_t Written = 0;  // what "Repaired N entries, X MB" counts: the lost ones not
            for (const auto& E : Expected) Written += E.second.size();
            EXPECT_EQ(R.Job->BytesWritten(), Written);
            const auto Out = ReadAll(Output(In));
            ASSERT_EQ(Out.size(), Expected.size());
            for (size_t I = 0; I < Out.size(); ++I) {
                EXPECT_EQ(Out[I].Name, Expected[I].first);
                EXPECT_TRUE(Out[I].Data == Expected[I].second) << Out[I].Name;
            }
        }
        SCOPED_TRACE(C.What);
        Outputs.emplace_back(Output(In), "");
        Views.push_back(ExpectedView(Expected));

        const auto R = RunProcess({ORPF_BINARY, "repair", "--salvage", "--force", In});
        EXPECT_EQ(R.ExitCode, C.Exit) << R.Err;
        EXPECT_EQ(R.Out, Output(In) + "\n");
        for (const TLost& L : C.Lost) {
            const std::string Line =
                "entry " + std::to_string(L.Index + 1) + " \"" + NameOf(Good[L.Index]) + "\": ";
            EXPECT_NE(R.Err.find(Line), std::string::npos) << R.Err;
        }
        const std::string Last = C.Summary +
                                 (C.Unaccounted ? "; " + std::to_string(C.Unaccounted(A)) + " bytes not accounted for" : "") +
                                 "\n";
        ASSERT_GE(R.Err.size(), Last.size()) << R.Err;
        EXPECT_EQ(R.Err.substr(R.Err.size() - Last.size()), Last) << R.Err;
        EXPECT_EQ(R.Err.find("could not be read") != std::string::npos, C.DirectoryGone) << R.Err;
    }
    if (!HaveProgram("python3")) return;
    const auto Seen = PythonViews(Outputs);
    for (size_t I = 0; I < Outputs.size(); ++I) EXPECT_EQ(Seen[I], Views[I]) << Cases[I].What;
}

// A file cut inside a local header lost that entry, which is named with
// what is left of its name; a file with no directory and no local header,
// or whose every entry is lost, holds nothing to recover, and its empty
// output would pass for a repair: it fails, and nothing is written.
TEST_F(Salvage, CutHeadersAreLostAndNothingFoundFails) {
    const std::vector<TEntrySpec> Good = SixEntries();
    {
        TArchive A = Build(Good);
        A.Cut(A.HeaderAt(4) + 32);  // "lo" of "log.txt"
        const std::string In = Dir + "/cut-header.orpf";
        WriteNewFile(In, A.Bytes);
        const TRun R = Run(In);
        ASSERT_TRUE(R.Job->isDone()) << R.Failure();
        EXPECT_EQ(R.Job->EntriesFound(), 5);
        ASSERT_EQ(R.Notes.size(), 1u);
        EXPECT_EQ(R.Notes[0].Number, 5);
        EXPECT_EQ(R.Notes[0].Name, "lo");
        EXPECT_TRUE(R.Notes[0].Lost);
        EXPECT_NE(R.Notes[0].Reason.find("cut off by the end of the file"), std::string::npos) << R.Notes[0].Reason;
        EXPECT_EQ(ReadAll(Output(In)).size(), 4u);
    }
    // Every header lost, or every entry of a whole directory damaged: an
    // empty output would pass for a repair.
    TArchive OneHeaderCut = Build(Good);
    OneHeaderCut.Cut(OneHeaderCut.HeaderAt(0) + 33);
    TArchive OnlyEntryDamaged = Build({Spec("only.txt", Text(20000, 1), true)});
    OnlyEntryDamaged.Garble(OnlyEntryDamaged.DataAt(0) + OnlyEntryDamaged.DataSize(0) / 2, 64);
    const struct {
        const char* What;
        TBytes Content;
        const char* Failure;
    } Nothing[] = {{"empty file", {}, "No ZIP entries were found"},
                   {"random bytes", RandomBytes(100000, 7), "No ZIP entries were found"},
                   {"text", Bytes("not an archive\n"), "No ZIP entries were found"},
                   {"the only header cut off", OneHeaderCut.Bytes, "No entry of \""},
                   {"the only entry damaged", OnlyEntryDamaged.Bytes, "No entry of \""}};
    for (const auto& C : Nothing) {
        SCOPED_TRACE(C.What);
        const std::string In = Dir + "/nothing.orpf";
        std::remove(In.c_str());
        WriteNewFile(In, C.Content);
        const TRun R = Run(In);
        EXPECT_FALSE(R.Job->isDone());
        EXPECT_NE(R.Failure().find(C.Failure), std::string::npos) << R.Failure();
        EXPECT_FALSE(platform::FileExists(Output(In)));
        EXPECT_FALSE(platform::FileExists(Output(In) + ".partial"));
        const auto P = RunProcess({ORPF_BINARY, "repair", "--salvage", In});
        EXPECT_EQ(P.ExitCode, 1) << P.Err;
        EXPECT_FALSE(platform::FileExists(Output(In)));
    }
}

// Without --salvage a damaged entry, or one of a method the library cannot
// read, fails the repair; the message points to --salvage, which then
// writes the output.
TEST_F(Salvage, WithoutSalvageDamageFailsAndTheMessageNamesSalvage) {
    struct TCase {
        const char* What;
        std::vector<TEntrySpec> Entries;
        std::function<void(TArchive&)> Damage;
        int SalvageExit;
        const char* SalvageSays;
    };
    const TCase Cases[] = {
        {"deflate data garbled", SixEntries(),
         [](TArchive& A) { A.Garble(A.DataAt(2) + A.DataSize(2) / 2, 64); }, 3,
         "Recovered 5 of 6 entries; 1 lost\n"},
        {"an entry of method 6 (implode)",
         {Spec("a.txt", Text(3000, 1), true), Packed("implode.bin", RandomBytes(700, 2), 6, RandomBytes(500, 3)),
          Spec("b.txt", Text(100, 4), false)},
         [](TArchive&) {}, 0, "entry 2 \"implode.bin\": copied, not verified ("},
        // Zstandard data whose window (2 GiB) is beyond what this library
        // grants a decoder: a limit, not damage.
        {"a Zstandard entry with a 2 GiB window",
         {Spec("a.txt", Text(3000, 1), true),
          Packed("big.zst", {}, 93, TBytes{0x28, 0xB5, 0x2F, 0xFD, 0x00, 0xA8, 0x01, 0x00, 0x00}),
          Spec("b.txt", Text(100, 4), false)},
         [](TArchive&) {}, 0, "entry 2 \"big.zst\": copied, not verified (zstd: "},
        // Every extraction would refuse it, or drop its data.
        {"a folder entry holding data",
         {Spec("a.txt", Text(3000, 1), true), Spec("docs/", Text(300, 5), false), Spec("b.txt", Text(100, 4), false)},
         [](TArchive&) {}, 3, "entry 2 \"docs/\": Folder entry holds data (300 bytes)"},
    };
    // One thread does the work itself; two hand it to workers.
    for (const char* Threads : {"-j1", "-j2"}) {
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What + std::string(" ") + Threads);
        TArchive A = Build(C.Entries);
        C.Damage(A);
        const std::string In = Dir + "/p.orpf";
        WriteNewFile(In, A.Bytes);
        const auto Plain = RunProcess({ORPF_BINARY, "repair", Threads, In});
        EXPECT_EQ(Plain.ExitCode, 1) << Plain.Err;
        EXPECT_NE(Plain.Err.find("--salvage"), std::string::npos) << Plain.Err;
        EXPECT_FALSE(platform::FileExists(Output(In)));

        const auto Salvaged = RunProcess({ORPF_BINARY, "repair", "--salvage", Threads, In});
        EXPECT_EQ(Salvaged.ExitCode, C.SalvageExit) << Salvaged.Err;
        EXPECT_NE(Salvaged.Err.find(C.SalvageSays), std::string::npos) << Salvaged.Err;
        EXPECT_TRUE(platform::FileExists(Output(In)));
        RunProcess({"rm", "-f", Output(In), Output(In) + ".partial"});
    }
    }
}

// A ZIP stored as an entry holds local headers of its own: when the outer
// directory is gone, the scan goes on after the entry's data and never
// takes the inner entries for the archive's, wherever the stored ZIP lies
// and whether or not its size stands in its header.
TEST_F(Salvage, AZipStoredInAnEntryStaysOneEntry) {
    const TBytes Inner =
        Build({Spec("inner/a.txt", Text(3000, 7), true), Spec("inner/b.bin", RandomBytes(2000, 8), false)}).Bytes;
    struct TDamage {
        const char* What;
        std::function<void(TArchive&)> Apply;
    };
    const TDamage Damages[] = {
        {"cut inside the directory", [](TArchive& A) { A.Cut(A.CentralAt(1) + 10); }},
        {"cut just before the end record", [](TArchive& A) { A.Cut(A.EndRecordAt()); }},
        {"directory zeroed", [](TArchive& A) { A.Zero(A.DirAt, A.EndRecordAt()); }},
    };
    for (const bool Last : {false, true}) {
    for (const bool Descriptor : {false, true}) {
    for (const TDamage& D : Damages) {
        SCOPED_TRACE(std::string(Last ? "last" : "middle") + (Descriptor ? ", data descriptor, " : ", ") + D.What);
        TEntrySpec Nested = Spec("inner.zip", Inner, false);
        Nested.DataDescriptor = Descriptor;
        std::vector<TEntrySpec> Specs = {Spec("first.txt", Text(4000, 9), true), Nested};
        if (!Last) Specs.push_back(Spec("after.txt", Text(500, 10), false));
        TArchive A = Build(Specs);
        D.Apply(A);
        const std::string In = Dir + "/nested.orpf";
        WriteNewFile(In, A.Bytes);
        const TRun R = Run(In);
        ASSERT_TRUE(R.Job->isDone()) << R.Failure();
        EXPECT_FALSE(R.Job->DirectoryProblem().empty());
        EXPECT_EQ(R.Job->EntriesLost(), 0);
        EXPECT_TRUE(R.Notes.empty()) << R.Notes.front().Name << ": " << R.Notes.front().Reason;
        const auto Out = ReadAll(Output(In));
        ASSERT_EQ(Out.size(), Specs.size());
        for (size_t I = 0; I < Specs.size(); ++I) {
            EXPECT_EQ(Out[I].Name, NameOf(Specs[I]));
            EXPECT_TRUE(Out[I].Data == Specs[I].Data) << Out[I].Name;
        }
    }
    }
    }
}

// The same file cut just before its directory, the stored ZIP last: list,
// test and a plain repair refuse the inner ZIP's directory (exit 1) and name
// the salvage, which recovers both outer entries.
TEST_F(Salvage, ADirectoryInsideAnEntryIsRefusedOutsideTheSalvage) {
    const TBytes Inner =
        Build({Spec("inner/a.txt", Text(3000, 7), true), Spec("inner/b.bin", RandomBytes(2000, 8), false)}).Bytes;
    TArchive A = Build({Spec("first.txt", Text(4000, 9), true), Spec("inner.zip", Inner, false)});
    A.Cut(A.DirAt);
    const std::string In = Dir + "/cut.orpf";
    WriteNewFile(In, A.Bytes);
    for (const char* Command : {"list", "test", "repair"}) {
        SCOPED_TRACE(Command);
        const auto R = RunProcess({ORPF_BINARY, Command, In});
        EXPECT_EQ(R.ExitCode, 1) << R.Err;
        EXPECT_EQ(R.Out.find("inner/a.txt"), std::string::npos) << R.Out;
        EXPECT_NE(R.Err.find("orpf repair --salvage"), std::string::npos) << R.Err;
    }
    EXPECT_FALSE(platform::FileExists(Output(In)));
    const TRun R = Run(In);
    ASSERT_TRUE(R.Job->isDone()) << R.Failure();
    EXPECT_EQ(R.Job->EntriesLost(), 0);
    const auto Out = ReadAll(Output(In));
    ASSERT_EQ(Out.size(), 2u);
    EXPECT_EQ(Out[1].Name, "inner.zip");
    EXPECT_TRUE(Out[1].Data == Inner);
}

namespace {

// Counts the bytes read from it, positionally or not.
class TCountingStream : public platform::TMemoryStream {
public:
    using platform::TMemoryStream::TMemoryStream;
    int64_t Read(void* Buffer, int64_t Count) override { return Counted(platform::TMemoryStream::Read(Buffer, Count)); }
    int64_t ReadAt(void* Buffer, int64_t Count, int64_t At) override {
        return Counted(platform::TMemoryStream::ReadAt(Buffer, Count, At));
    }
    int64_t BytesRead = 0;

private:
    int64_t Counted(int64_t N) {
        BytesRead += std::max<int64_t>(N, 0);
        return N;
    }
};

TBytes LocalHeader(uint16_t Flag, uint16_t Method, uint32_t Crc, uint32_t Size, const std::string& Name, uint16_t ExtraLen) {
    TBytes H(LOCAL_HEADER_LEN);
    TWriteBuf(H).U32(SIGNATURE_LOCALHEADER).U16(20).U16(Flag).U16(Method).U32(0x5A8F6C21).U32(Crc).U32(Size)
        .U32(Size).U16(static_cast<uint16_t>(Name.size())).U16(ExtraLen);
    H.insert(H.end(), Name.begin(), Name.end());
    return H;
}

}  // namespace

// Files made to make the scan slow: whatever their candidates claim, the
// bytes read from a file of S bytes stay within a small multiple of S and
// the scan's constant, and what a decoder gives within its own budget.
TEST(SalvageScan, WorkOnCandidatesThatAreNoEntriesIsBounded) {
    struct TCase {
        const char* What;
        std::function<TBytes()> Make;
    };
    const TCase Cases[] = {
        // Stored headers back to back, each claiming all but one byte of the
        // rest: no record follows, so each would checksum the rest.
        {"stored headers claiming the rest", [] {
             const size_t Count = (1 << 20) / 31, Total = Count * 31;
             TBytes B;
             for (size_t I = 0; I < Count; ++I) {
                 const size_t Rest = Total - (I * 31 + 31);
                 const TBytes H = LocalHeader(0, 0, 0x12345678, static_cast<uint32_t>(Rest > 0 ? Rest - 1 : 0), "a", 0);
                 B.insert(B.end(), H.begin(), H.end());
             }
             return B;
         }},
        // Headers whose extra fields all reach one deflate stream of 256 MiB
        // of zeros, each with a data descriptor that never comes.
        {"headers sharing one deflate stream", [] {
             const size_t Count = 400, Start = Count * 31;
             TBytes B;
             for (size_t I = 0; I < Count; ++I) {
                 const TBytes H = LocalHeader(8, 8, 0, 0, "b", static_cast<uint16_t>(Start - I * 31 - 31));
                 B.insert(B.end(), H.begin(), H.end());
             }
             const TBytes Stream = DeflatedZeros(uint64_t(256) << 20);
             B.insert(B.end(), Stream.begin(), Stream.end());
             return B;
         }},
        // "PK\3\4" and four 0xFF bytes: names of 1027 and extra fields of
        // 65535 bytes, behind fixed fields no writer makes.
        {"PK 3 4 FF FF FF FF", [] {
             TBytes B;
             for (int I = 0; I < (1 << 17); ++I)
                 for (const uint8_t C : {0x50, 0x4B, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}) B.push_back(C);
             return B;
         }},
        // Plausible fixed fields, a 65535-byte name that a control byte ends.
        {"long names ended by a control byte", [] {
             TBytes Unit = LocalHeader(0, 0, 0, 0, "", 0);
             TWriteBuf(Unit, 26).U16(0xFFFF);
             Unit.insert(Unit.end(), 33, 'n');
             Unit.push_back(1);
             Unit.resize(64, 'n');
             TBytes B;
             for (int I = 0; I < (1 << 16); ++I) B.insert(B.end(), Unit.begin(), Unit.end());
             return B;
         }},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TCountingStream In(C.Make());
        const auto Size = static_cast<int64_t>(In.GetSize());
        TZipFile Zip;
        Zip.OpenForSalvage(&In);
        ASSERT_FALSE(Zip.DirectoryProblem().empty());
        TEntryScanner Scanner(Zip, Zip.StartFileData(), Zip.ScanLimit());
        const int64_t Budget = Scanner.LostBudget(), OutputBudget = Scanner.LostOutputBudget();
        In.BytesRead = 0;
        int Recovered = 0;
        for (TScannedEntry E; Scanner.Next(E);) Recovered += E.Damage.empty();
        EXPECT_EQ(Recovered, 0);
        EXPECT_GE(Scanner.LostBudget(), 0);
        EXPECT_GE(Scanner.LostOutputBudget(), 0);
        // The budget, the descriptor searches' own (two passes and 64 MiB)
        // and one pass of the signature search.
        EXPECT_LE(In.BytesRead, Budget + 3 * Size + (int64_t(64) << 20));
        EXPECT_LE(Budget, 4 * Size + (int64_t(64) << 20));
        EXPECT_LE(OutputBudget, 16 * Size + (int64_t(1) << 30));
    }
}

// The work on a candidate that turns out to be an entry is not lost: a
// file of entries found only by the scan, each checksummed in full (their
// sizes lead to no record), leaves the budget as it was.
TEST(SalvageScan, RecoveredEntriesCostNothingOfTheBudget) {
    std::vector<TEntrySpec> Specs;
    for (int I = 0; I < 6; ++I) Specs.push_back(Spec("e" + std::to_string(I), RandomBytes(300000, I), false));
    Specs.push_back(Spec("d", Text(200000, 9), true));
    Specs.back().DataDescriptor = true;
    TArchive A = Build(Specs, false);
    // Junk after the last entry: no record follows it, so it is decoded.
    A.Bytes.push_back('x');
    TCountingStream In(A.Bytes);
    TZipFile Zip;
    Zip.OpenForSalvage(&In);
    TEntryScanner Scanner(Zip, Zip.StartFileData(), Zip.ScanLimit());
    const int64_t Budget = Scanner.LostBudget(), OutputBudget = Scanner.LostOutputBudget();
    int Recovered = 0;
    for (TScannedEntry E; Scanner.Next(E);) Recovered += E.Damage.empty();
    EXPECT_EQ(Recovered, 7);
    EXPECT_EQ(Scanner.LostBudget(), Budget);
    EXPECT_EQ(Scanner.LostOutputBudget(), OutputBudget);
}

namespace {

std::string HostileFixture(const std::string& Name) { return ORPF_SOURCE_DIR "/tests/fixtures/hostile/" + Name; }

size_t Count(const std::string& Text, const std::string& What) {
    size_t N = 0;
    for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + What.size())) ++N;
    return N;
}

}  // namespace

// The hostile files of tests/fixtures/hostile whose streams decode slowly
// or without end: the work of every decoder the scan runs, counted as it
// happens (bzip2's blocks before they are inverted), stays within the
// budgets it starts with and one step past them. bz_shared_2000's 2000
// headers all lead to one bzip2 stream of 1.2 GB: the budget stops its one
// decode, and the 1999 other headers do not pay again.
TEST(SalvageScan, DecoderWorkOnHostileStreamsIsBounded) {
    struct TCase {
        const char* File;
        int Candidates;
    };
    const TCase Cases[] = {
        {"bz_shared_2000.zip", 2000}, {"bz_keep_20.zip", 20},      {"hostile_m12_1mb.zip", 5349},
        {"hostile_m93_1mb.zip", 161}, {"hostile_m14_1mb.zip", 35},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.File);
        TCountingStream In(FileBytes(HostileFixture(C.File)));
        const auto Size = static_cast<int64_t>(In.GetSize());
        TZipFile Zip;
        Zip.OpenForSalvage(&In);
        TEntryScanner Scanner(Zip, Zip.StartFileData(), Zip.ScanLimit());
        const int64_t Budget = Scanner.LostBudget(), OutputBudget = Scanner.LostOutputBudget();
        EXPECT_EQ(Budget, 4 * Size + (int64_t(64) << 20));
        EXPECT_EQ(OutputBudget, 16 * Size + (int64_t(256) << 20));
        int Candidates = 0, Stopped = 0;
        int64_t AfterFirst = -1;
        for (TScannedEntry E; Scanner.Next(E);) {
            ++Candidates;
            EXPECT_FALSE(E.Damage.empty());
            Stopped += E.Damage.find("(search limit reached)") != std::string::npos;
            if (AfterFirst < 0) AfterFirst = Scanner.DecoderWork();
        }
        EXPECT_EQ(Candidates, C.Candidates);
        EXPECT_GT(Stopped, 0);
        // One step past the budgets: a bzip2 block, a buffer of input and
        // one read's output.
        EXPECT_LE(Scanner.DecoderWork(), Budget + OutputBudget + 900000 + 65536 + (1 << 20));
        EXPECT_GE(Scanner.LostBudget(), -(900000 + 65536));
        if (std::string(C.File) == "bz_shared_2000.zip") {
            EXPECT_EQ(Stopped, 2000);
            EXPECT_GE(AfterFirst, OutputBudget);
            EXPECT_EQ(Scanner.DecoderWork(), AfterFirst);
        }
    }
}

// The same files through the command line, with and without
// --keep-damaged: every candidate is lost but the few that the budget of
// keeping damaged entries lets through (the same entries for every thread
// count), each kept one is named with the limit that cut it short, the
// others with the limit that left nothing of them, and what is kept reads
// back whole within 16 times the file's size and 64 MiB.
TEST_F(Salvage, HostileStreamsAreKeptWithinTheirBudget) {
    struct TCase {
        const char* File;
        int Candidates;
        int Kept;            // with --keep-damaged
        int NothingKept;     // lost for the budget of --keep-damaged
    };
    const TCase Cases[] = {
        {"bz_shared_2000.zip", 2000, 1, 0}, {"bz_keep_20.zip", 20, 4, 16},
        {"hostile_m12_1mb.zip", 5349, 5, 5344}, {"hostile_m93_1mb.zip", 161, 5, 156},
        {"hostile_m14_1mb.zip", 35, 5, 30},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.File);
        const std::string In = Dir + "/h.orpf", Out = Dir + "/out.orpf";
        const TBytes Input = FileBytes(HostileFixture(C.File));
        WriteNewFile(In, Input);
        RunProcess({"rm", "-f", Out});
        const auto Plain = RunProcess({ORPF_BINARY, "repair", "--salvage", "--force", "-o", Out, In});
        EXPECT_EQ(Plain.ExitCode, 1) << LastLine(Plain.Err);
        EXPECT_EQ(Count("\n" + Plain.Err, "\nentry "), static_cast<size_t>(C.Candidates)) << LastLine(Plain.Err);
        EXPECT_EQ(Count(Plain.Err, ": kept damaged"), 0u);
        EXPECT_GT(Count(Plain.Err, "(search limit reached)"), 0u);
        EXPECT_FALSE(platform::FileExists(Out));

        const auto Keep = RunProcess({ORPF_BINARY, "repair", "--salvage", "--keep-damaged", "--force", "-o", Out, In});
        EXPECT_EQ(Keep.ExitCode, 3) << LastLine(Keep.Err);
        EXPECT_EQ(Count("\n" + Keep.Err, "\nentry "), static_cast<size_t>(C.Candidates)) << LastLine(Keep.Err);
        EXPECT_EQ(Count(Keep.Err, ": kept damaged"), static_cast<size_t>(C.Kept));
        EXPECT_EQ(Count(Keep.Err, "; not kept past them: the work limit of --keep-damaged was reached"),
                  static_cast<size_t>(C.Kept));
        EXPECT_EQ(Count(Keep.Err, "; nothing kept: the work limit of --keep-damaged was reached"),
                  static_cast<size_t>(C.NothingKept));
        const auto Kept = ReadAll(Out);
        ASSERT_EQ(Kept.size(), static_cast<size_t>(C.Kept));
        uint64_t Bytes = 0;
        for (const TOutEntry& E : Kept) Bytes += E.Data.size();
        EXPECT_GT(Bytes, 0u);
        EXPECT_LE(Bytes, 16 * Input.size() + (uint64_t(64) << 20));
    }

    // What the budget lets through depends on the entries' order alone.
    const std::string In = Dir + "/k.orpf";
    WriteNewFile(In, FileBytes(HostileFixture("bz_keep_20.zip")));
    std::optional<TBytes> First;
    for (const int Threads : {1, 3}) {
        SCOPED_TRACE(Threads);
        orpf::TRepairSettings Settings;
        Settings.Salvage = Settings.KeepDamaged = Settings.ReplaceOutput = true;
        Settings.Threads = Threads;
        Settings.EntryTime = platform::TDateTime{2024, 5, 6, 7, 8, 10, 0};
        orpf::TRunner Job(In, Settings);
        Job.Start();
        Job.WaitFor();
        ASSERT_TRUE(Job.isDone()) << (Job.Failure() ? Job.Failure()->Message : "");
        EXPECT_EQ(Job.EntriesKeptDamaged(), 4);
        const TBytes Whole = FileBytes(Output(In));
        if (First) {
            EXPECT_TRUE(Whole == *First) << "the output differs with the thread count";
        }
        First = Whole;
    }
}

namespace {

// A zstd frame of Data whose header asks for a window of 640 MiB (no content
// size: the decoder allocates the whole window). The data reaches back far
// less, so a larger window decodes it all the same.
TBytes ZstdWithLargeWindow(const TBytes& Data) {
    ZSTD_CCtx* C = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(C, ZSTD_c_contentSizeFlag, 0);
    TBytes Out(ZSTD_compressBound(Data.size()));
    const size_t N = ZSTD_compress2(C, Out.data(), Out.size(), Data.data(), Data.size());
    ZSTD_freeCCtx(C);
    EXPECT_FALSE(ZSTD_isError(N));
    Out.resize(N);
    EXPECT_EQ(Out[4] & 0x20, 0);  // no single segment: a window descriptor follows
    Out[5] = (29 - 10) << 3 | 2;  // 2^29 and 2/8 of it
    return Out;
}

// Runs orpf under a limit of its address space (KiB).
TProcessResult RunLimited(long Kib, const std::vector<std::string>& Args) {
    std::vector<std::string> Argv = {"sh", "-c", "ulimit -v " + std::to_string(Kib) + " && exec \"$@\"", "sh", ORPF_BINARY};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    return RunProcess(Argv);
}

}  // namespace

// Decoders that need large windows share one budget (1 GiB by default): with
// three threads, three entries of 640 MiB windows are decoded one after
// another, within a limit of the address space that three at once would
// pass. Without the room for even one, the repair fails naming the memory,
// with or without --salvage: running out of memory is no damage, and an
// intact entry is never dropped for it.
TEST_F(Salvage, DecoderMemoryIsOneBudgetAndRunningOutIsNoDamage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
    std::vector<TEntrySpec> Specs;
    for (int I = 0; I < 3; ++I) {
        const TBytes Data = Text(300000, 30 + I);
        Specs.push_back(Packed("window" + std::to_string(I) + ".txt", Data, 93, ZstdWithLargeWindow(Data)));
    }
    const TArchive A = Build(Specs);
    const std::string In = Dir + "/windows.orpf";
    WriteNewFile(In, A.Bytes);

    // About 0.35 GB of address space for the program and its threads, and
    // one window: enough for one decoder at a time, not for two.
    const long Room = 1400000;
    for (const bool Salvage : {false, true}) {
        SCOPED_TRACE(Salvage ? "--salvage" : "plain");
        std::vector<std::string> Args = {"repair", "--force", "-j", "3", In};
        if (Salvage) Args.insert(Args.begin() + 1, "--salvage");
        const auto Fits = RunLimited(Room, Args);
        EXPECT_EQ(Fits.ExitCode, 0) << Fits.Err;
        ASSERT_TRUE(platform::FileExists(Output(In)));
        EXPECT_EQ(ReadAll(Output(In)).size(), 3u);
        platform::DeleteFile(Output(In));

        Args[Args.size() - 2] = "1";  // -j 1
        const auto Short = RunLimited(400000, Args);
        EXPECT_EQ(Short.ExitCode, 1) << Short.Err;
        EXPECT_NE(Short.Err.find("entry 1 of 3 \"window0.txt\": not enough memory to decode it (zstd: "),
                  std::string::npos) << Short.Err;
        EXPECT_NE(Short.Err.find("close other programs or use -j 1"), std::string::npos) << Short.Err;
        EXPECT_EQ(Short.Err.find("lost"), std::string::npos) << Short.Err;
        // Nothing points at the input: it is not at fault.
        EXPECT_EQ(Short.Err.find("orpf test"), std::string::npos) << Short.Err;
        EXPECT_FALSE(platform::FileExists(Output(In)));
    }
    // orpf test cannot judge an entry it has no memory to decode: it stops
    // naming the memory, and calls no entry damaged.
    const auto Tested = RunLimited(400000, {"test", In});
    EXPECT_EQ(Tested.ExitCode, 1) << Tested.Out << Tested.Err;
    EXPECT_NE(Tested.Err.find("not enough memory to decode it (zstd: "), std::string::npos) << Tested.Err;
    EXPECT_EQ(Tested.Out.find("damaged"), std::string::npos) << Tested.Out;
}

namespace {

enum class TDescriptorForm { Signed32, Bare32, Signed64, Bare64, Bare64NoZip64Block };

// An entry's bytes as AppendEntry writes them: method 0, 8 or any other
// (then Packed stands as its compressed bytes).
struct TRawEntry {
    std::string Name;
    TBytes Data;
    uint16_t Method = 0;
    TBytes Packed;
    TBytes Compressed() const { return Method == 8 ? RawDeflate(Data) : Method == 0 ? Data : Packed; }
};

// Appends a local header that leaves the CRC-32 and sizes to a data
// descriptor (flag bit 3), the data, and the descriptor in the given form;
// or, without a form, a header that gives them. A descriptor of 64-bit
// sizes goes with a ZIP64 block in the header, as writers make it, but for
// the form that leaves it out.
void AppendEntry(TBytes& Out, const TRawEntry& E, std::optional<TDescriptorForm> Form) {
    const TBytes Stored = E.Compressed();
    const uint32_t C = Crc(E.Data);
    const bool Wide = Form && (*Form == TDescriptorForm::Signed64 || *Form == TDescriptorForm::Bare64 ||
                               *Form == TDescriptorForm::Bare64NoZip64Block);
    const bool Block = Wide && *Form != TDescriptorForm::Bare64NoZip64Block;
    Put32(Out, 0x04034B50);
    Put16(Out, Block ? 45 : 20);
    Put16(Out, Form ? 0x0808 : 0x0800);
    Put16(Out, E.Method);
    Put32(Out, 0x5A8F6C21);
    Put32(Out, Form ? 0 : C);
    Put32(Out, Block ? 0xFFFFFFFF : Form ? 0 : static_cast<uint32_t>(Stored.size()));
    Put32(Out, Block ? 0xFFFFFFFF : Form ? 0 : static_cast<uint32_t>(E.Data.size()));
    Put16(Out, static_cast<uint32_t>(E.Name.size()));
    Put16(Out, Block ? 20 : 0);
    Out.insert(Out.end(), E.Name.begin(), E.Name.end());
    if (Block) {
        Put16(Out, 1);
        Put16(Out, 16);
        for (int I = 0; I < 4; ++I) Put32(Out, 0);  // the sizes are in the descriptor
    }
    Out.insert(Out.end(), Stored.begin(), Stored.end());
    if (!Form) return;
    if (*Form == TDescriptorForm::Signed32 || *Form == TDescriptorForm::Signed64) Put32(Out, 0x08074B50);
    Put32(Out, C);
    for (const uint64_t Size : {uint64_t(Stored.size()), uint64_t(E.Data.size())}) {
        Put32(Out, static_cast<uint32_t>(Size));
        if (Wide) Put32(Out, static_cast<uint32_t>(Size >> 32));
    }
}

}  // namespace

// Entries whose sizes and CRC-32 follow their data, with the directory gone:
// deflated data ends where its deflate stream ends; stored data, and data of
// a method the library cannot read, where a descriptor matches the bytes
// before it (not at the signatures inside the data); the descriptor may lack
// its signature and hold 32- or 64-bit sizes, which it must give as they
// are; the entry after it is found, also when the descriptor ends the file.
TEST_F(Salvage, DataDescriptorsWithTheDirectoryGone) {
    const struct {
        const char* What;
        TDescriptorForm Form;
    } Forms[] = {{"signature, 32-bit", TDescriptorForm::Signed32},
                 {"no signature, 32-bit", TDescriptorForm::Bare32},
                 {"signature, 64-bit", TDescriptorForm::Signed64},
                 {"no signature, 64-bit", TDescriptorForm::Bare64},
                 {"no signature, 64-bit, no ZIP64 block", TDescriptorForm::Bare64NoZip64Block}};
    // Data that holds a descriptor signature and a local header signature
    // of its own, followed by bytes that are no descriptor.
    TBytes Tricky = Text(3000, 11);
    for (const char* Part : {"PK\x07\x08", "PK\x03\x04"}) {
        Tricky.insert(Tricky.end(), Part, Part + 4);
        const TBytes Noise = RandomBytes(24, 12);
        Tricky.insert(Tricky.end(), Noise.begin(), Noise.end());
    }
    const TBytes Tail = Text(2000, 13);
    Tricky.insert(Tricky.end(), Tail.begin(), Tail.end());

    for (const uint16_t Method : {8, 0, 98}) {
    for (const auto& F : Forms) {
        SCOPED_TRACE("method " + std::to_string(Method) + ", " + F.What);
        // Of method 98, the bytes copied are Tricky and the entry's size is
        // another than theirs.
        const std::vector<TRawEntry> Entries = {{"before.txt", Text(5000, 14), 8, {}},
                                                {"dd1.bin", Method == 98 ? Text(9000, 15) : Tricky, Method, Tricky},
                                                {"middle.txt", Text(700, 16), 0, {}},
                                                {"dd2.bin", RandomBytes(4000, 17), Method, RandomBytes(3000, 18)}};
        TBytes Archive;
        for (size_t I = 0; I < Entries.size(); ++I)
            AppendEntry(Archive, Entries[I], I % 2 ? std::optional(F.Form) : std::nullopt);  // dd2 ends the file
        const std::string In = Dir + "/dd.orpf";
        WriteNewFile(In, Archive);
        const TRun R = Run(In);
        ASSERT_TRUE(R.Job->isDone()) << R.Failure();
        EXPECT_FALSE(R.Job->DirectoryProblem().empty());
        EXPECT_EQ(R.Job->EntriesFound(), 4);
        EXPECT_EQ(R.Job->EntriesLost(), 0);
        EXPECT_EQ(R.Notes.size(), Method == 98 ? 2u : 0u);
        for (const orpf::TEntryNote& N : R.Notes) EXPECT_FALSE(N.Lost) << N.Name << ": " << N.Reason;
        const auto Out = ReadAll(Output(In));
        ASSERT_EQ(Out.size(), Entries.size());
        for (size_t I = 0; I < Out.size(); ++I) {
            EXPECT_EQ(Out[I].Name, Entries[I].Name);
            const bool Raw = Entries[I].Method == 98;
            EXPECT_TRUE(Out[I].Data == (Raw ? Entries[I].Packed : Entries[I].Data)) << Out[I].Name;
            EXPECT_EQ(Out[I].Info.UncompressedSize64, Entries[I].Data.size()) << Out[I].Name;
            EXPECT_EQ(Out[I].Info.CRC32, Crc(Entries[I].Data)) << Out[I].Name;
        }
    }
    }
}

// bzip2, LZMA, xz and Zstandard entries with the directory gone, their
// sizes in the header or in a descriptor after the data (whose end only
// decoding tells). LZMA without its end marker has no end to find behind a
// descriptor: that entry alone is lost, the ones after it are not.
TEST_F(Salvage, OtherMethodsWithTheDirectoryGone) {
    struct TCase {
        const char* What;
        uint16_t Method;
        uint16_t Flag;
        std::function<TBytes(const TBytes&)> Pack;
        bool Descriptor;
        const char* Lost;  // part of the reason, or null
    };
    const auto Lzma1 = [](const TBytes& D) { return Lzma(D, true); };
    const auto Lzma0 = [](const TBytes& D) { return Lzma(D, false); };
    const TCase Cases[] = {
        {"bzip2", 12, 0, Bzip2, false, nullptr},
        {"bzip2, descriptor", 12, 0, Bzip2, true, nullptr},
        {"LZMA", 14, 2, Lzma1, false, nullptr},
        {"LZMA, descriptor", 14, 2, Lzma1, true, nullptr},
        {"LZMA without end marker", 14, 0, Lzma0, false, nullptr},
        {"LZMA without end marker, descriptor", 14, 0, Lzma0, true, "end marker"},
        {"xz", 95, 0, Xz, false, nullptr},
        {"xz, descriptor", 95, 0, Xz, true, nullptr},
        {"Zstandard", 93, 0, Zstd, false, nullptr},
        {"Zstandard, descriptor", 93, 0, Zstd, true, nullptr},
        // A window beyond the decoder's bound: no damage, but without the
        // sizes its end cannot be found, and the scan goes on past it.
        {"Zstandard with a 2 GiB window, descriptor", 93, 0,
         [](const TBytes&) { return TBytes{0x28, 0xB5, 0x2F, 0xFD, 0x00, 0xA8, 0x01, 0x00, 0x00}; }, true, "zstd: "},
    };
    TBytes Data = Text(150000, 17);
    const TBytes Noise = RandomBytes(20000, 18);
    Data.insert(Data.begin() + 60000, Noise.begin(), Noise.end());
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TEntrySpec M = Packed("method.bin", Data, C.Method, C.Pack(Data), C.Flag);
        M.DataDescriptor = C.Descriptor;
        const std::vector<TEntrySpec> Specs = {Spec("before.txt", Text(3000, 19), true), M,
                                               Spec("after.txt", Text(900, 20), false)};
        const std::string In = Dir + "/methods.orpf";
        WriteNewFile(In, Build(Specs, false).Bytes);
        const TRun R = Run(In);
        ASSERT_TRUE(R.Job->isDone()) << R.Failure();
        EXPECT_FALSE(R.Job->DirectoryProblem().empty());
        EXPECT_EQ(R.Job->EntriesFound(), 3);
        std::vector<TEntrySpec> Expected = Specs;
        if (C.Lost) {
            ASSERT_EQ(R.Notes.size(), 1u);
            EXPECT_EQ(R.Notes[0].Number, 2);
            EXPECT_EQ(R.Notes[0].Name, "method.bin");
            EXPECT_TRUE(R.Notes[0].Lost);
            EXPECT_NE(R.Notes[0].Reason.find(C.Lost), std::string::npos) << R.Notes[0].Reason;
            Expected.erase(Expected.begin() + 1);
        } else {
            EXPECT_TRUE(R.Notes.empty()) << R.Notes.front().Reason;
        }
        const auto Out = ReadAll(Output(In));
        ASSERT_EQ(Out.size(), Expected.size());
        for (size_t I = 0; I < Out.size(); ++I) {
            EXPECT_EQ(Out[I].Name, NameOf(Expected[I]));
            EXPECT_TRUE(Out[I].Data == Expected[I].Data) << Out[I].Name;
        }
    }
}

// Python's zipfile writing to a stream it cannot seek puts every entry's
// sizes in a descriptor: stored, deflated, bzip2 and LZMA entries are all
// found again when that archive loses its directory.
TEST_F(Salvage, PythonDescriptorEntriesWithTheDirectoryGone) {
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
    const std::string Whole = Dir + "/python.zip";
    const auto Py = RunProcess({"python3", "-c", R"(
import random, sys, zipfile
class Unseekable:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
rng = random.Random(5)
words = [b'entry ', b'archive ', b'local ', b'header ', b'\n']
with open(sys.argv[1], 'wb') as f:
    with zipfile.ZipFile(Unseekable(f), 'w') as z:
        for name, method in [('stored.txt', zipfile.ZIP_STORED), ('deflated.txt', zipfile.ZIP_DEFLATED),
                             ('bzip2.txt', zipfile.ZIP_BZIP2), ('lzma.txt', zipfile.ZIP_LZMA)]:
            data = b''.join(rng.choice(words) for _ in range(8000)) + rng.randbytes(3000)
            z.writestr(zipfile.ZipInfo(name), data, compress_type=method)
)", Whole});
    ASSERT_EQ(Py.ExitCode, 0) << Py.Err;
    std::vector<TOutEntry> Original;
    int64_t DirAt = 0;
    {
        Original = ReadAll(Whole);
        TZipFile Zip;
        Zip.Open(Whole, zmRead);
        DirAt = Zip.EndFileData();
        for (int I = 0; I < Zip.GetFileCount(); ++I) EXPECT_TRUE(Zip.GetFileInfo(I).Flag & FLAG_DATA_DESCRIPTOR);
    }
    ASSERT_EQ(Original.size(), 4u);
    TBytes B = FileBytes(Whole);
    B.resize(static_cast<size_t>(DirAt));
    const std::string In = Dir + "/cut.zip";
    WriteNewFile(In, B);
    const TRun R = Run(In);
    ASSERT_TRUE(R.Job->isDone()) << R.Failure();
    EXPECT_TRUE(R.Notes.empty()) << R.Notes.front().Name << ": " << R.Notes.front().Reason;
    const auto Out = ReadAll(Output(In));
    ASSERT_EQ(Out.size(), Original.size());
    std::vector<std::pair<std::string, TBytes>> Expected;
    for (size_t I = 0; I < Out.size(); ++I) {
        EXPECT_EQ(Out[I].Name, Original[I].Name);
        EXPECT_TRUE(Out[I].Data == Original[I].Data) << Out[I].Name;
        Expected.emplace_back(Original[I].Name, Original[I].Data);
    }
    EXPECT_EQ(PythonViews({{Output(In), ""}}).front(), ExpectedView(Expected));
}

// Entries of methods the library cannot read: under salvage their bytes,
// method, CRC-32 and sizes are copied as they are and noted as not
// verified, not lost, with the directory whole or gone.
TEST_F(Salvage, UnknownMethodsAreCopiedAsTheyAre) {
    struct TCase {
        const char* What;
        bool Descriptor;
        std::function<void(TArchive&)> Damage;
        bool DirectoryGone;
    };
    const TCase Cases[] = {
        {"directory whole", false, [](TArchive&) {}, false},
        {"directory zeroed", false, [](TArchive& A) { A.Zero(A.DirAt, A.EndRecordAt()); }, true},
        {"descriptors, directory zeroed", true, [](TArchive& A) { A.Zero(A.DirAt, A.EndRecordAt()); }, true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        std::vector<TEntrySpec> Specs = {Spec("a.txt", Text(4000, 21), true),
                                         Packed("implode.bin", Text(9000, 22), 6, RandomBytes(3000, 23)),
                                         Packed("ppmd.bin", Text(7000, 24), 98, RandomBytes(2500, 25)),
                                         Spec("b.txt", Text(800, 26), false)};
        for (TEntrySpec& S : Specs) S.DataDescriptor = C.Descriptor;
        TArchive A = Build(Specs);
        C.Damage(A);
        const std::string In = Dir + "/methods.orpf";
        WriteNewFile(In, A.Bytes);
        const TRun R = Run(In);
        ASSERT_TRUE(R.Job->isDone()) << R.Failure();
        EXPECT_EQ(R.Job->DirectoryProblem().empty(), !C.DirectoryGone);
        EXPECT_EQ(R.Job->EntriesLost(), 0);
        EXPECT_EQ(R.Job->EntriesUnverified(), 2);
        ASSERT_EQ(R.Notes.size(), 2u);
        for (size_t I = 0; I < 2; ++I) {
            EXPECT_EQ(R.Notes[I].Number, static_cast<int>(I + 2));
            EXPECT_EQ(R.Notes[I].Name, NameOf(Specs[I + 1]));
            EXPECT_FALSE(R.Notes[I].Lost);
            EXPECT_EQ(R.Notes[I].Reason.rfind("copied, not verified (", 0), 0u) << R.Notes[I].Reason;
        }
        const auto Out = ReadAll(Output(In));
        ASSERT_EQ(Out.size(), Specs.size());
        for (size_t I = 0; I < Out.size(); ++I) {
            SCOPED_TRACE(NameOf(Specs[I]));
            EXPECT_EQ(Out[I].Name, NameOf(Specs[I]));
            const bool Raw = Specs[I].Method >= 0;
            EXPECT_TRUE(Out[I].Data == (Raw ? Specs[I].Packed : Specs[I].Data));
            if (!Raw) continue;
            EXPECT_EQ(Out[I].Info.CompressionMethod, Specs[I].Method);
            EXPECT_EQ(Out[I].Info.CRC32, Crc(Specs[I].Data));
            EXPECT_EQ(Out[I].Info.UncompressedSize64, Specs[I].Data.size());
            EXPECT_EQ(Out[I].Info.CompressedSize64, Specs[I].Packed.size());
        }
    }
}

// Names that are no UTF-8 (code page 437 without flag bit 11, or bytes
// under the flag that are no UTF-8) come out as UTF-8 under the flag, from
// the directory and from the local headers a salvage finds: Python's
// zipfile, which decodes flagged names strictly, opens the output and reads
// the names this library reads. Entries copied as they are (encrypted, a
// method this library cannot read) get their names right too and keep
// their encryption, data descriptor and time.
TEST_F(Salvage, NamesComeOutAsUtf8) {
    auto Named = [](TEntrySpec E, const std::string& Raw, bool Utf8Flag, uint8_t Host = 0) {
        E.Name = Bytes(Raw);
        E.Utf8Flag = Utf8Flag;
        E.Host = Host;
        return E;
    };
    TEntrySpec Unicode = Named(Spec("", Text(900, 33), true), "_berblick.txt", false);
    const std::string UnicodeText = "\xC3\x9C" "berblick.txt";
    Put16(Unicode.Extra, UNICODE_PATH_ID);
    Put16(Unicode.Extra, static_cast<uint32_t>(5 + UnicodeText.size()));
    Unicode.Extra.push_back(1);
    Put32(Unicode.Extra, Crc(Unicode.Name));
    Unicode.Extra.insert(Unicode.Extra.end(), UnicodeText.begin(), UnicodeText.end());
    TEntrySpec Encrypted = Named(Packed("", Text(700, 34), zcDeflate, RandomBytes(500, 35), FLAG_ENCRYPTED),
                                 "secret_\x84.txt", false);
    Encrypted.DataDescriptor = true;
    const std::vector<TEntrySpec> Specs = {
        Named(Spec("", Text(3000, 30), true), "notes_\x84\x94\x81.txt", false),
        Named(Spec("", Text(400, 31), false), "caf\xC3.txt", true),
        Named(Packed("", Text(600, 32), 98, RandomBytes(300, 36)), "\xFF\xFE.txt", true),
        Unicode,
        Named(Spec("", Text(200, 37), false), "Pr\xC3\xBC" "fung.txt", false, 3),
        Encrypted,
    };
    const std::vector<std::string> Names = {"notes_\xC3\xA4\xC3\xB6\xC3\xBC.txt",
                                            "caf\xE2\x94\x9C.txt",
                                            "\xC2\xA0\xE2\x96\xA0.txt",
                                            UnicodeText,
                                            "Pr\xC3\xBC" "fung.txt",
                                            "secret_\xC3\xA4.txt"};
    std::vector<std::string> Outputs;
    for (const bool DirectoryGone : {false, true}) {
        SCOPED_TRACE(DirectoryGone ? "directory zeroed" : "directory whole");
        TArchive A = Build(Specs);
        if (DirectoryGone) A.Zero(A.DirAt, A.EndRecordAt());
        const std::string In = Dir + "/names" + std::to_string(Outputs.size()) + ".orpf";
        WriteNewFile(In, A.Bytes);
        const TRun R = Run(In);
        ASSERT_TRUE(R.Job->isDone()) << R.Failure();
        EXPECT_EQ(R.Job->DirectoryProblem().empty(), !DirectoryGone);
        EXPECT_EQ(R.Job->EntriesLost(), 0);
        const auto Out = ReadAll(Output(In));
        ASSERT_EQ(Out.size(), Specs.size());
        for (size_t I = 0; I < Out.size(); ++I) {
            SCOPED_TRACE(Names[I]);
            EXPECT_EQ(Out[I].Name, Names[I]);
            EXPECT_EQ(std::string(Out[I].Info.FileName.begin(), Out[I].Info.FileName.end()), Names[I]);
            EXPECT_TRUE(Out[I].Info.Flag & FLAG_UTF8);
            EXPECT_TRUE(Out[I].Data == (Specs[I].Method == 98 || I == 5 ? Specs[I].Packed : Specs[I].Data));
        }
        const uint16_t Kept = FLAG_ENCRYPTED | FLAG_DATA_DESCRIPTOR;
        EXPECT_EQ(Out[5].Info.Flag & Kept, Kept);
        EXPECT_EQ(Out[5].Info.ModifiedDateTime, Encrypted.DosTime);
        Outputs.push_back(Output(In));
    }
    std::string Expected;
    for (const std::string& N : Names) Expected += N + "\n";
    if (HaveProgram("python3")) {
        const auto P = RunProcess({"python3", "-c",
                                   "import sys,zipfile\n"
                                   "for p in sys.argv[1:]:\n"
                                   "    for n in zipfile.ZipFile(p).namelist(): print(n)\n",
                                   Outputs[0], Outputs[1]});
        EXPECT_EQ(P.ExitCode, 0) << P.Err;
        EXPECT_EQ(P.Out, Expected + Expected);
    }
    if (HaveProgram("unzip")) {
        for (const std::string& Out : Outputs) {
            const auto U = RunProcess({"unzip", "-Z1", Out});
            EXPECT_EQ(U.ExitCode, 0) << U.Err;
            EXPECT_EQ(U.Out, Expected);
        }
    }
}

// Encrypted entries cannot be checked without the password: they are copied
// as they are, by a plain repair and by a salvage (also one that finds them
// by their local headers), and still decrypt to the original bytes with
// Info-ZIP's unzip and with Python. Info-ZIP's zip sets flag bit 3 on the
// entries it encrypts (from stdin also a ZIP64 header and a descriptor of
// 64-bit sizes); 7-Zip does not. With bit 3 the password check byte is the
// high byte of the time, not of the CRC-32: the copy depends on the output
// keeping bit 3 (and so a data descriptor).
TEST_F(Salvage, EncryptedEntriesAreCopiedAndStillDecrypt) {
    if (!HaveProgram("zip") || !HaveProgram("unzip")) GTEST_SKIP() << "zip or unzip missing";
    const TBytes Secret = Text(6000, 27);
    const TBytes Plain = Text(1500, 28);
    WriteNewFile(Dir + "/secret.txt", Secret);
    WriteNewFile(Dir + "/plain.txt", Plain);
    struct TWriter {
        const char* What;
        const char* Program;
        std::string Command;  // run in Dir by sh; writes enc.zip
        std::string Name;     // of the encrypted entry
    };
    const TWriter Writers[] = {
        // The three Info-ZIP rows set bit 3: they depend on the output
        // keeping it for raw copies, with a data descriptor after the data.
        {"zip, deflated, from a file", "zip", "zip -q -P pw enc.zip secret.txt", "secret.txt"},
        {"zip, stored, from a file", "zip", "zip -q -0 -P pw enc.zip secret.txt", "secret.txt"},
        {"zip, from stdin", "zip", "cat secret.txt | zip -q -P pw enc.zip -", "-"},
        {"7-Zip, deflated", "7zz", "7zz a -tzip -ppw -mem=ZipCrypto enc.zip secret.txt >/dev/null", "secret.txt"},
    };
    enum TMode { PlainRepair, SalvageRepair, SalvageDirectoryGone };
    std::vector<std::pair<std::string, std::string>> Outputs;  // for Python, with the password
    std::vector<std::string> Views, Traces;
    for (const TWriter& W : Writers) {
        if (!HaveProgram(W.Program)) continue;
        RunProcess({"rm", "-f", Dir + "/enc.zip"});
        const auto Made = RunProcess({"sh", "-c", "cd \"$0\" && " + W.Command + " && zip -q enc.zip plain.txt", Dir});
        ASSERT_EQ(Made.ExitCode, 0) << W.What << ": " << Made.Err;
        for (const TMode Mode : {PlainRepair, SalvageRepair, SalvageDirectoryGone}) {
            const std::string What = W.What + std::string(Mode == PlainRepair     ? ", repair"
                                                          : Mode == SalvageRepair ? ", salvage"
                                                                                  : ", salvage, directory zeroed");
            SCOPED_TRACE(What);
            TBytes B = FileBytes(Dir + "/enc.zip");
            if (Mode == SalvageDirectoryGone) {
                TZipFile Zip;
                Zip.Open(Dir + "/enc.zip", zmRead);
                std::fill(B.begin() + Zip.EndFileData(), B.end() - 22, 0);
            }
            const std::string In = Dir + "/in" + std::to_string(Outputs.size()) + ".zip";
            WriteNewFile(In, B);
            const TRun R = Run(In, Mode != PlainRepair);
            ASSERT_TRUE(R.Job->isDone()) << R.Failure();
            EXPECT_EQ(R.Job->EntriesLost(), 0);
            EXPECT_EQ(R.Job->EntriesUnverified(), 1);
            ASSERT_EQ(R.Notes.size(), 1u);
            EXPECT_EQ(R.Notes[0].Number, 1);
            EXPECT_EQ(R.Notes[0].Name, W.Name);
            EXPECT_FALSE(R.Notes[0].Lost);
            EXPECT_NE(R.Notes[0].Reason.find("encrypted"), std::string::npos) << R.Notes[0].Reason;

            const std::string Out = Output(In);
            const auto Entries = ReadAll(Out);
            ASSERT_EQ(Entries.size(), 2u);
            EXPECT_TRUE(Entries[0].Info.Flag & FLAG_ENCRYPTED);
            EXPECT_EQ(Entries[0].Info.UncompressedSize64, Secret.size());
            EXPECT_TRUE(Entries[1].Data == Plain);
            const auto Unzip = RunProcess({"unzip", "-p", "-P", "pw", Out, W.Name});
            EXPECT_EQ(Unzip.ExitCode, 0) << Unzip.Err;
            EXPECT_TRUE(Bytes(Unzip.Out) == Secret) << "unzip gave " << Unzip.Out.size() << " bytes";
            Outputs.emplace_back(Out, "pw");
            Views.push_back(ExpectedView({{W.Name, Secret}, {"plain.txt", Plain}}));
            Traces.push_back(What);
        }
    }
    if (!HaveProgram("python3")) return;
    const auto Seen = PythonViews(Outputs);
    for (size_t I = 0; I < Outputs.size(); ++I) EXPECT_EQ(Seen[I], Views[I]) << Traces[I];
}

// Where the directory is not whole, the summary says what cannot be known
// and the exit is 0 only when the end record's count shows that nothing is
// missing: a file cut short may have held entries after its end, and an
// entry whose header is gone leaves a trace in the count alone.
TEST_F(Salvage, TheSummarySaysWhatCannotBeKnown) {
    std::vector<TEntrySpec> Specs;
    for (int I = 0; I < 22; ++I)
        Specs.push_back(Spec("part" + std::to_string(I) + ".txt", Text(600 + 37 * static_cast<size_t>(I), 40 + I), I % 2 == 0));
    struct TCase {
        const char* What;
        std::function<void(TArchive&)> Damage;
        int Found, Lost;
        bool EndRecord;       // the summary gives the end record's count
        const char* Summary;  // the last line
        int Exit;
        std::function<size_t(const TArchive&)> Unaccounted = nullptr;  // bytes the last line adds
    };
    const TCase Cases[] = {
        {"whole", [](TArchive&) {}, 22, 0, true, "Recovered 22 of 22 entries; 0 lost", 0},
        {"cut inside entry 10's data", [](TArchive& A) { A.Cut(A.DataAt(9) + 100); }, 10, 1, false,
         "Recovered 9 of the 10 entries found; 1 lost", 3},
        {"cut between entries 10 and 11", [](TArchive& A) { A.Cut(A.HeaderAt(10)); }, 10, 0, false,
         "Recovered 10 of the 10 entries found; 0 lost", 3},
        {"directory zeroed", [](TArchive& A) { A.Zero(A.DirAt, A.EndRecordAt()); }, 22, 0, true,
         "Recovered 22 of the 22 entries the end record names; 0 lost", 0},
        // What is left of a directory cut short shows where the entries end:
        // every byte before it is theirs, and its headers name them.
        {"cut inside the directory", [](TArchive& A) { A.Cut(A.CentralAt(5) + 20); }, 22, 0, false,
         "Recovered 22 of the 22 entries found; 0 lost", 0},
        {"cut between two central headers", [](TArchive& A) { A.Cut(A.CentralAt(12)); }, 22, 0, false,
         "Recovered 22 of the 22 entries found; 0 lost", 0},
        {"cut inside the end record", [](TArchive& A) { A.Cut(A.EndRecordAt() + 10); }, 22, 0, false,
         "Recovered 22 of the 22 entries found; 0 lost", 0},
        // Nothing of it that can be checked: no whole central header.
        {"cut inside the first central header", [](TArchive& A) { A.Cut(A.DirAt + 30); }, 22, 0, false,
         "Recovered 22 of the 22 entries found; 0 lost", 3},
        // Headers that do not name the entries found, or bytes among them
        // that are no record, show nothing.
        {"cut inside the directory, a central header's offset moved",
         [](TArchive& A) {
             A.Bytes.at(A.CentralAt(2) + 42) += 1;
             A.Cut(A.CentralAt(5) + 20);
         },
         22, 0, false, "Recovered 22 of the 22 entries found; 0 lost", 3},
        {"cut inside the directory, a central header's name changed",
         [](TArchive& A) {
             A.Garble(A.CentralAt(3) + 46, 1);
             A.Cut(A.CentralAt(5) + 20);
         },
         22, 0, false, "Recovered 22 of the 22 entries found; 0 lost", 3},
        {"cut inside the directory, an entry named twice",
         [](TArchive& A) {
             // part1.txt's header made a copy of part0.txt's (names of one length).
             std::copy(A.Bytes.begin() + static_cast<std::ptrdiff_t>(A.CentralAt(0)),
                       A.Bytes.begin() + static_cast<std::ptrdiff_t>(A.CentralAt(1)),
                       A.Bytes.begin() + static_cast<std::ptrdiff_t>(A.CentralAt(1)));
             A.Cut(A.CentralAt(5) + 20);
         },
         22, 0, false, "Recovered 22 of the 22 entries found; 0 lost", 3},
        {"cut inside the directory, a byte between central headers changed",
         [](TArchive& A) {
             A.Garble(A.CentralAt(4), 1);
             A.Cut(A.CentralAt(5) + 20);
         },
         22, 0, false, "Recovered 22 of the 22 entries found; 0 lost", 3},
        // An entry placed after what is left of the directory: found, and its
        // bytes are no part of the directory.
        {"an entry after the directory's headers",
         [](TArchive& A) {
             A.Cut(A.CentralAt(5));
             const TArchive Hidden = Build({Spec("hidden.txt", Text(700, 99), true)}, false);
             A.Bytes.insert(A.Bytes.end(), Hidden.Bytes.begin(), Hidden.Bytes.end());
         },
         23, 0, false, "Recovered 23 of the 23 entries found; 0 lost", 3,
         [](const TArchive& A) { return A.CentralAt(5) - A.DirAt; }},
        {"directory and 3 local headers zeroed",
         [](TArchive& A) {
             A.Zero(A.DirAt, A.EndRecordAt());
             for (const size_t I : {4, 11, 20}) A.Zero(A.HeaderAt(I), A.HeaderAt(I) + 30);
         },
         19, 0, true, "Recovered 19 of the 22 entries the end record names; 0 lost; 3 not found", 3,
         [](const TArchive& A) {
             size_t N = 0;
             for (const size_t I : {4, 11, 20}) N += A.HeaderAt(I + 1) - A.HeaderAt(I);
             return N;
         }},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TArchive A = Build(Specs);
        C.Damage(A);
        const std::string In = Dir + "/p.orpf";
        WriteNewFile(In, A.Bytes);
        const TRun R = Run(In, true, 2);
        ASSERT_TRUE(R.Job->isDone()) << R.Failure();
        const orpf::TSalvageReport Report = R.Job->SalvageReport();
        EXPECT_EQ(Report.Found, C.Found);
        EXPECT_EQ(Report.Lost, C.Lost);
        EXPECT_EQ(Report.Complete(), C.Exit == 0);
        EXPECT_EQ(Report.EndRecordEntries.has_value(), C.EndRecord);

        const auto P = RunProcess({ORPF_BINARY, "repair", "--salvage", "--force", In});
        EXPECT_EQ(P.ExitCode, C.Exit) << P.Err;
        EXPECT_EQ(LastLine(P.Err), C.Summary + (C.Unaccounted ? "; " + std::to_string(C.Unaccounted(A)) +
                                                                     " bytes not accounted for"
                                                               : std::string()))
            << P.Err;
        // A cut file: where it ends, and that what lay beyond cannot be
        // named; or, where what is left of its directory shows it, that
        // none is missing.
        const std::string Ends = "at byte " + std::to_string(A.Bytes.size()) + "; entries stored after that point cannot be named";
        EXPECT_EQ(P.Err.find(Ends) != std::string::npos, !C.EndRecord && C.Exit != 0) << P.Err;
        const std::string Shown = "the file ends at byte " + std::to_string(A.Bytes.size()) +
                                  ", inside its directory, which starts at byte " + std::to_string(A.DirAt) +
                                  " where the entries found end";
        EXPECT_EQ(P.Err.find(Shown) != std::string::npos, !C.EndRecord && C.Exit == 0) << P.Err;
        EXPECT_EQ(P.Err.find("none is missing") != std::string::npos, !C.EndRecord && C.Exit == 0) << P.Err;
    }
}

namespace {

std::string GapLine(size_t From, size_t To) {  // bytes [From, To)
    return "Bytes " + std::to_string(From) + " to " + std::to_string(To - 1) + " (" + std::to_string(To - From) +
           " bytes) are not accounted for by any entry.";
}

// The lines of Text, without their newlines.
std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> Out;
    std::istringstream S(Text);
    for (std::string Line; std::getline(S, Line);) Out.push_back(Line);
    return Out;
}

}  // namespace

// A count that matches the end record's proves nothing: a ZIP stored in an
// entry whose own local header is damaged gives the scan its inner entries
// instead, as many as were lost. A salvage without a whole directory exits
// 0 only when the extents of the entries found (header, name, extra field,
// data, data descriptor) tile the file up to its directory; else the summary
// names each stretch that no entry accounts for, and the entries found
// inside the data of one that could not be recovered.
TEST_F(Salvage, EntriesMustAccountForEveryByteBeforeTheDirectory) {
    struct TCase {
        const char* What;
        TBytes Input;
        std::vector<std::string> Names;  // the output's entries
        std::vector<std::string> Said;   // lines of the summary, in this order
        std::string Last;
        int Exit;
    };
    std::vector<TCase> Cases;
    const std::string Hostile = std::string(ORPF_SOURCE_DIR) + "/tests/fixtures/hostile/";
    // A.txt 0-434, B.zip's local header 435-469 (its signature damaged),
    // B's data: inner/X.txt 470-840 and the inner directory 841-919, C.txt
    // 920-1354, the directory 1355-1507 (zeroed), the end record (3 entries).
    Cases.push_back({"zipinzip.zip", FileBytes(Hostile + "zipinzip.zip"), {"A.txt", "inner/X.txt", "C.txt"},
                     {GapLine(435, 470), GapLine(841, 920)},
                     "Recovered 3 of the 3 entries the end record names; 0 lost; 114 bytes not accounted for", 3});
    // A.txt, B.zip (header damaged; inner/X.txt 470-840, inner/Y.txt
    // 841-1211, the inner directory 1212-1347), C.txt 1348-1782, D.txt
    // 1783-2217 (header damaged), the directory (zeroed), the end record (4).
    Cases.push_back({"zipinzip2.zip", FileBytes(Hostile + "zipinzip2.zip"),
                     {"A.txt", "inner/X.txt", "inner/Y.txt", "C.txt"},
                     {GapLine(435, 470), GapLine(1212, 1348), GapLine(1783, 2218)},
                     "Recovered 4 of the 4 entries the end record names; 0 lost; 606 bytes not accounted for", 3});
    {
        // The same made here: the stored ZIP holds one entry, so that the
        // count matches.
        const TArchive Inner = Build({Spec("inner/a.txt", Text(3000, 7), true)});
        TArchive A = Build({Spec("first.txt", Text(4000, 9), true), Spec("inner.zip", Inner.Bytes, false),
                            Spec("after.txt", Text(500, 10), false)});
        A.Zero(A.DirAt, A.EndRecordAt());
        A.Garble(A.HeaderAt(1), 1);
        const size_t InnerDir = A.DataAt(1) + Inner.DirAt;
        Cases.push_back({"a stored ZIP's header damaged, directory zeroed", A.Bytes,
                         {"first.txt", "inner/a.txt", "after.txt"},
                         {GapLine(A.HeaderAt(1), A.DataAt(1)), GapLine(InnerDir, A.HeaderAt(2))},
                         "Recovered 3 of the 3 entries the end record names; 0 lost; " +
                             std::to_string(A.DataAt(1) - A.HeaderAt(1) + A.HeaderAt(2) - InnerDir) +
                             " bytes not accounted for",
                         3});
    }
    {
        // The same with the file cut inside its directory: the header left
        // names the first entry, but the bytes of the stored ZIP's header
        // and directory are no entry's, and nothing is shown. (The entry
        // after it is larger than the 64 KiB where an end record is sought,
        // so that the stored ZIP's is not taken for the archive's.)
        const TArchive Inner = Build({Spec("inner/a.txt", Text(3000, 7), true)});
        TArchive A = Build({Spec("first.txt", Text(4000, 9), true), Spec("inner.zip", Inner.Bytes, false),
                            Spec("after.bin", RandomBytes(70000, 10), false)});
        A.Garble(A.HeaderAt(1), 1);
        A.Cut(A.CentralAt(1) + 10);
        const size_t InnerDir = A.DataAt(1) + Inner.DirAt;
        Cases.push_back({"a stored ZIP's header damaged, cut inside the directory", A.Bytes,
                         {"first.txt", "inner/a.txt", "after.bin"},
                         {GapLine(A.HeaderAt(1), A.DataAt(1)), GapLine(InnerDir, A.HeaderAt(2))},
                         "Recovered 3 of the 3 entries found; 0 lost; " +
                             std::to_string(A.DataAt(1) - A.HeaderAt(1) + A.HeaderAt(2) - InnerDir) +
                             " bytes not accounted for",
                         3});
    }
    {
        // The same with a small entry after it: the stored ZIP's own end
        // record lies in the last 64 KiB and is taken for the archive's,
        // its directory placing the archive's start at the stored ZIP's
        // data. Its one entry is whole, but the bytes before it are no
        // entry's: nothing is shown.
        const TArchive Inner = Build({Spec("inner/a.txt", Text(3000, 7), true)});
        TArchive A = Build({Spec("first.txt", Text(4000, 9), true), Spec("inner.zip", Inner.Bytes, false),
                            Spec("after.txt", Text(500, 10), false)});
        A.Garble(A.HeaderAt(1), 1);
        A.Cut(A.CentralAt(1) + 10);
        Cases.push_back({"a stored ZIP's end record taken for the archive's", A.Bytes, {"inner/a.txt"},
                         {"The directory places the archive's start at byte " + std::to_string(A.DataAt(1)) +
                          " of \"" + Dir + "/p.orpf\": the " + std::to_string(A.DataAt(1)) +
                          " bytes before it are not accounted for by any entry found, and may hold entries of an archive around it "
                          "(this one stored in it)."},
                         "Recovered 1 of 1 entry; 0 lost", 3});
    }
    {
        // The stored ZIP last, its CRC-32 changed: no record follows its
        // data, which is checked, and the scan goes on inside it.
        const TArchive Inner =
            Build({Spec("inner/a.txt", Text(3000, 7), true), Spec("inner/b.bin", RandomBytes(2000, 8), false)});
        TArchive A = Build({Spec("first.txt", Text(4000, 9), true), Spec("inner.zip", Inner.Bytes, false)});
        A.Zero(A.DirAt, A.EndRecordAt());
        A.Garble(A.HeaderAt(1) + 14, 1);
        const size_t InnerDir = A.DataAt(1) + Inner.DirAt;
        Cases.push_back({"a stored ZIP's CRC-32 changed, directory zeroed", A.Bytes,
                         {"first.txt", "inner/a.txt", "inner/b.bin"},
                         {GapLine(InnerDir, A.DirAt),
                          "Entry 3 \"inner/a.txt\" lies inside the data of entry 2 \"inner.zip\", which was not recovered.",
                          "Entry 4 \"inner/b.bin\" lies inside the data of entry 2 \"inner.zip\", which was not recovered."},
                         "Recovered 3 of the 4 entries found; 1 lost; " + std::to_string(A.DirAt - InnerDir) +
                             " bytes not accounted for",
                         3});
    }
    // Data descriptors belong to their entries, whether the directory gave
    // them (the entries before the damaged central header) or the scan.
    std::vector<TEntrySpec> Described = SixEntries();
    for (TEntrySpec& E : Described) E.DataDescriptor = true;
    std::vector<std::string> SixNames;
    for (const TEntrySpec& E : Described) SixNames.push_back(NameOf(E));
    for (const bool Zeroed : {false, true}) {
        TArchive A = Build(Described);
        if (Zeroed)
            A.Zero(A.DirAt, A.EndRecordAt());
        else
            A.Zero(A.CentralAt(3), A.CentralAt(3) + 4);
        Cases.push_back({Zeroed ? "data descriptors, directory zeroed" : "data descriptors, a central header damaged",
                         A.Bytes, SixNames, {}, "Recovered 6 of the 6 entries the end record names; 0 lost", 0});
    }

    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        const std::string In = Dir + "/p.orpf";
        WriteNewFile(In, C.Input);
        const TRun R = Run(In, true, 2);
        ASSERT_TRUE(R.Job->isDone()) << R.Failure();
        const orpf::TSalvageReport Report = R.Job->SalvageReport();
        EXPECT_EQ(Report.Complete(), C.Exit == 0);
        EXPECT_EQ(Report.Tiling.GapCount, std::count_if(C.Said.begin(), C.Said.end(), [](const std::string& L) {
                      return L.rfind("Bytes ", 0) == 0;
                  }));
        std::vector<std::string> Names;
        for (const TOutEntry& E : ReadAll(Output(In))) Names.push_back(E.Name);
        EXPECT_EQ(Names, C.Names);

        const auto P = RunProcess({ORPF_BINARY, "repair", "--salvage", "--force", In});
        EXPECT_EQ(P.ExitCode, C.Exit) << P.Err;
        EXPECT_EQ(LastLine(P.Err), C.Last) << P.Err;
        const std::vector<std::string> Err = Lines(P.Err);
        auto From = Err.begin();
        for (const std::string& Line : C.Said) {
            From = std::find(From, Err.end(), Line);
            EXPECT_NE(From, Err.end()) << Line << "\n" << P.Err;
        }
        EXPECT_EQ(P.Err.find("not accounted for") != std::string::npos, C.Exit != 0 && !C.Said.empty()) << P.Err;
    }
}

// The tiling itself, over made-up extents: gaps, overlaps (with another
// entry, or with the directory where the end record puts it), candidates
// that run up to the next entry, the first few of many gaps, and entries
// found inside a candidate's claimed data.
TEST(SalvageTiling, GapsOverlapsAndCandidates) {
    struct TExtent {
        int64_t From, To;  // To -1: a candidate that was not delimited
    };
    struct TCase {
        const char* What;
        std::vector<TExtent> Extents;  // entry I + 1
        int64_t End;
        bool Directory;
        std::vector<std::pair<int64_t, int64_t>> Gaps;
        uint64_t GapCount, GapBytes;
        std::vector<std::tuple<int64_t, int64_t, int, int>> Overlaps;
    };
    const TCase Cases[] = {
        {"tiled", {{0, 10}, {10, 20}}, 20, true, {}, 0, 0, {}},
        {"nothing found", {}, 20, false, {{0, 20}}, 1, 20, {}},
        {"prepended bytes, a gap, a tail", {{5, 10}, {12, 20}}, 30, true, {{0, 5}, {10, 12}, {20, 30}}, 3, 17, {}},
        {"in any order", {{10, 20}, {0, 10}}, 20, true, {}, 0, 0, {}},
        {"two entries share bytes", {{0, 12}, {10, 20}}, 20, true, {}, 0, 0, {{10, 12, 1, 2}}},
        {"an entry runs into the directory", {{0, 10}, {10, 25}}, 20, true, {}, 0, 0, {{20, 25, 2, 0}}},
        {"two entries lie past where the directory starts", {{0, 10}, {10, 22}, {22, 25}}, 20, true, {}, 0, 0,
         {{20, 22, 2, 0}, {22, 25, 3, 0}}},
        {"a candidate runs to the next entry", {{0, 10}, {10, -1}, {15, 20}}, 20, true, {}, 0, 0, {}},
        {"a candidate last runs to the end", {{0, 10}, {10, -1}}, 20, true, {}, 0, 0, {}},
        {"seven gaps, five shown",
         {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}, {13, 14}},
         14, true, {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}}, 7, 7, {}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        orpf::TByteTiling T;
        for (size_t I = 0; I < C.Extents.size(); ++I) {
            const int Index = static_cast<int>(I);
            if (C.Extents[I].To < 0)
                T.Found(Index, "c", C.Extents[I].From, false, 0);
            else
                T.Add(Index, C.Extents[I].From, C.Extents[I].To);
        }
        const orpf::TTiling R = T.Result(0, C.End, C.Directory);
        std::vector<std::pair<int64_t, int64_t>> Gaps;
        for (const orpf::TByteStretch& G : R.Gaps) Gaps.emplace_back(G.From, G.To);
        EXPECT_EQ(Gaps, C.Gaps);
        EXPECT_EQ(R.GapCount, C.GapCount);
        EXPECT_EQ(R.GapBytes, C.GapBytes);
        std::vector<std::tuple<int64_t, int64_t, int, int>> Overlaps;
        for (const orpf::TOverlap& O : R.Overlaps) Overlaps.emplace_back(O.Bytes.From, O.Bytes.To, O.First, O.Second);
        EXPECT_EQ(Overlaps, C.Overlaps);
        EXPECT_EQ(R.Whole(), C.GapCount == 0 && C.Overlaps.empty());
    }
    // Entries found inside the claimed data of a candidate that was not
    // delimited, and none after it.
    orpf::TByteTiling T;
    T.Add(0, 0, 100);
    T.Found(1, "B.zip", 100, false, 400);
    T.Found(2, "inner/X.txt", 135, true, 0);
    T.Add(2, 135, 300);
    T.Found(3, "C.txt", 400, true, 0);
    T.Add(3, 400, 500);
    const orpf::TTiling R = T.Result(0, 500, true);
    ASSERT_EQ(R.NestedCount, 1u);
    EXPECT_EQ(R.Nested[0].Number, 3);
    EXPECT_EQ(R.Nested[0].Name, "inner/X.txt");
    EXPECT_EQ(R.Nested[0].OuterNumber, 2);
    EXPECT_EQ(R.Nested[0].OuterName, "B.zip");
    // B.zip runs up to inner/X.txt; the inner directory is no entry's.
    ASSERT_EQ(R.GapCount, 1u);
    EXPECT_EQ(R.Gaps[0].From, 300);
    EXPECT_EQ(R.Gaps[0].To, 400);
}

// What the summary makes of the tiling: the first five stretches, then how
// many more and their bytes; a single byte; bytes that an entry and the
// directory both claim; the sum on the last line. Complete only without
// gaps or overlaps, whatever the count.
TEST(SalvageTiling, SummaryNamesTheFirstStretchesThenHowManyMore) {
    orpf::TByteTiling T;
    // Entries of 2 bytes every 3 bytes from byte 1: seven gaps of 1 byte,
    // the last entry running 4 bytes into the directory at byte 20.
    for (int I = 0; I < 7; ++I) T.Add(I, 1 + 3 * I, I < 6 ? 3 + 3 * I : 24);
    orpf::TSalvageReport R;
    R.FileName = "p.orpf";
    R.Found = 7;
    R.DirectoryProblem = "Invalid Zip Central Header signature";
    R.EndRecordEntries = 7;
    R.Tiling = T.Result(0, 20, true);
    EXPECT_FALSE(R.Complete());
    const std::vector<std::string> Expected = {
        "The directory of \"p.orpf\" could not be read (Invalid Zip Central Header signature); its entries were "
        "found by their local headers.",
        "Byte 0 (1 byte) is not accounted for by any entry.",
        "Byte 3 (1 byte) is not accounted for by any entry.",
        "Byte 6 (1 byte) is not accounted for by any entry.",
        "Byte 9 (1 byte) is not accounted for by any entry.",
        "Byte 12 (1 byte) is not accounted for by any entry.",
        "And 2 more stretches (2 bytes) not accounted for by any entry.",
        "Bytes 20 to 23 (4 bytes) of entry 7 lie where the end record puts the directory.",
        "Recovered 7 of the 7 entries the end record names; 0 lost; 7 bytes not accounted for"};
    EXPECT_EQ(R.SummaryLines(), Expected);
    // The same entries tiling the bytes: complete, and the summary as before.
    orpf::TByteTiling Whole;
    for (int I = 0; I < 7; ++I) Whole.Add(I, 3 * I, 3 * I + 3);
    R.Tiling = Whole.Result(0, 21, true);
    EXPECT_TRUE(R.Complete());
    EXPECT_EQ(R.SummaryLines().back(), "Recovered 7 of the 7 entries the end record names; 0 lost");
    EXPECT_EQ(R.SummaryLines().size(), 2u);
}

namespace {

// What zlib itself gives of a damaged raw deflate stream before its error,
// a byte at a time.
TBytes InflatedBeforeError(const TBytes& Packed) {
    z_stream Z{};
    inflateInit2(&Z, -15);
    Z.next_in = const_cast<Bytef*>(Packed.data());
    Z.avail_in = static_cast<uInt>(Packed.size());
    TBytes Out;
    for (;;) {
        uint8_t Byte;
        Z.next_out = &Byte;
        Z.avail_out = 1;
        const int Status = inflate(&Z, Z_NO_FLUSH);
        if (Z.avail_out == 0) Out.push_back(Byte);
        if (Status != Z_OK) break;
    }
    inflateEnd(&Z);
    return Out;
}

}  // namespace

// --keep-damaged keeps a damaged entry with what can be read of it: stored,
// all of its bytes; deflated, the bytes decoded before the error; under the
// CRC-32 of the bytes written, named as kept damaged with how many bytes of
// how many. A folder entry holding data, which extraction refuses, is lost
// without the flag and kept as a file with it. The output is the same for
// every thread count.
TEST_F(Salvage, KeepDamagedKeepsWhatCanBeRead) {
    struct TCase {
        const char* What;
        std::vector<TEntrySpec> Specs;
        std::function<void(TArchive&)> Damage;
        size_t Index;  // the damaged entry
        std::string KeptName;
        // The bytes kept, from the damaged archive's bytes.
        std::function<TBytes(const TArchive&)> Kept;
        const char* Counted;  // "N of M bytes"
    };
    const std::vector<TEntrySpec> Six = SixEntries();
    const auto Garbled = [](size_t I, size_t At) {
        return [=](TArchive& A) { A.Garble(A.DataAt(I) + At, 1); };
    };
    const auto StoredBytes = [](size_t I) {
        return [=](const TArchive& A) {
            const size_t End = std::min(A.DataAt(I) + A.DataSize(I), A.Bytes.size());
            return TBytes(A.Bytes.begin() + static_cast<std::ptrdiff_t>(A.DataAt(I)),
                          A.Bytes.begin() + static_cast<std::ptrdiff_t>(End));
        };
    };
    const auto Inflated = [](size_t I) {
        return [=](const TArchive& A) {
            const size_t End = std::min(A.DataAt(I) + A.DataSize(I), A.Bytes.size());
            return InflatedBeforeError(TBytes(A.Bytes.begin() + static_cast<std::ptrdiff_t>(A.DataAt(I)),
                                              A.Bytes.begin() + static_cast<std::ptrdiff_t>(End)));
        };
    };
    TEntrySpec Folder = Spec("docs/", Text(700, 51), true);
    // A comment the entry had stays, before the mark.
    std::vector<TEntrySpec> Commented = Six;
    Commented[3].Comment = Bytes("from the camera");
    const TCase Cases[] = {
        {"stored data changed", Commented, Garbled(3, 100), 3, "data/blob.bin", StoredBytes(3), " of 5000 bytes"},
        {"deflate data garbled", Six, [](TArchive& A) { A.Garble(A.DataAt(2) + A.DataSize(2) / 2, 64); }, 2, "data/table.csv", Inflated(2), " of 50000 bytes"},
        {"stored data cut by the end of the file, directory gone", Six,
         [](TArchive& A) { A.Cut(A.DataAt(3) + 1234); }, 3, "data/blob.bin", StoredBytes(3), " of 5000 bytes"},
        {"deflate data cut by the end of the file, directory gone", Six,
         [](TArchive& A) { A.Cut(A.DataAt(4) + A.DataSize(4) / 2); }, 4, "log.txt", Inflated(4), " of 30000 bytes"},
        {"a folder entry holding data", {Spec("a.txt", Text(900, 50), true), Folder, Spec("b.txt", Text(80, 52), false)},
         [](TArchive&) {}, 1, "docs", [&](const TArchive&) { return Folder.Data; }, " of 700 bytes"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TArchive A = Build(C.Specs);
        C.Damage(A);
        const std::string In = Dir + "/p.orpf";
        WriteNewFile(In, A.Bytes);
        const TBytes Kept = C.Kept(A);
        ASSERT_GT(Kept.size(), 0u);

        // Without the flag the entry is lost.
        const TRun Plain = Run(In);
        ASSERT_TRUE(Plain.Job->isDone()) << Plain.Failure();
        ASSERT_EQ(Plain.Job->EntriesLost(), 1);
        EXPECT_EQ(Plain.Notes.at(0).Number, static_cast<int>(C.Index + 1));

        std::optional<TBytes> First;
        for (const int Threads : {1, 3}) {
            SCOPED_TRACE(Threads);
            orpf::TRepairSettings Settings;
            Settings.Salvage = Settings.KeepDamaged = Settings.ReplaceOutput = true;
            Settings.Threads = Threads;
            Settings.EntryTime = platform::TDateTime{2024, 5, 6, 7, 8, 10, 0};
            std::vector<orpf::TEntryNote> Notes;
            Settings.OnEntryNote = [&](const orpf::TEntryNote& N) { Notes.push_back(N); };
            orpf::TRunner Job(In, Settings);
            Job.Start();
            Job.WaitFor();
            ASSERT_TRUE(Job.isDone()) << (Job.Failure() ? Job.Failure()->Message : "");
            EXPECT_EQ(Job.EntriesLost(), 0);
            EXPECT_EQ(Job.EntriesKeptDamaged(), 1);
            EXPECT_FALSE(Job.SalvageReport().Complete());
            ASSERT_EQ(Notes.size(), 1u);
            EXPECT_EQ(Notes[0].Number, static_cast<int>(C.Index + 1));
            EXPECT_TRUE(Notes[0].KeptDamaged);
            EXPECT_FALSE(Notes[0].Lost);
            EXPECT_NE(Notes[0].Reason.find("kept damaged"), std::string::npos) << Notes[0].Reason;
            EXPECT_NE(Notes[0].Reason.find(std::to_string(Kept.size()) + C.Counted), std::string::npos) << Notes[0].Reason;
            // Read back through the library, which checks each CRC-32.
            const auto Out = ReadAll(Output(In));
            ASSERT_EQ(Out.size(), C.Specs.size() - (A.Bytes.size() < A.DirAt ? C.Specs.size() - C.Index - 1 : 0));
            for (size_t I = 0; I < Out.size(); ++I) {
                SCOPED_TRACE(Out[I].Name);
                EXPECT_EQ(Out[I].Name, I == C.Index ? C.KeptName : NameOf(C.Specs[I]));
                EXPECT_TRUE(Out[I].Data == (I == C.Index ? Kept : C.Specs[I].Data));
            }
            const TBytes Whole = FileBytes(Output(In));
            if (First) {
                EXPECT_TRUE(Whole == *First) << "the output differs with the thread count";
            }
            First = Whole;
        }
        const auto P = RunProcess({ORPF_BINARY, "repair", "--salvage", "--keep-damaged", "--force", In});
        EXPECT_EQ(P.ExitCode, 3) << P.Err;
        EXPECT_NE(P.Err.find("entry " + std::to_string(C.Index + 1) + " \"" + NameOf(C.Specs[C.Index]) + "\": kept damaged"),
                  std::string::npos) << P.Err;
        EXPECT_NE(P.Err.find("; 1 kept damaged"), std::string::npos) << P.Err;

        // The kept entry says so in its comment, with what the input
        // declared, and every reader sees it as it is: test, the listings,
        // and the peers, for which the entry is whole.
        const TEntrySpec& Damaged = C.Specs[C.Index];
        char Declared[16];
        std::snprintf(Declared, sizeof Declared, "%08x", Crc(Damaged.Data));
        const std::string Details = std::to_string(Kept.size()) + " of " + std::to_string(Damaged.Data.size()) +
                                    " bytes could be read; declared CRC-32 " + Declared;
        const std::string Prior(Damaged.Comment.begin(), Damaged.Comment.end());
        {
            TZipFile Zip;
            Zip.Open(Output(In), zmRead);
            EXPECT_EQ(Zip.GetFileComment(static_cast<int>(C.Index)),
                      (Prior.empty() ? "" : Prior + "\n") + "orpf: kept damaged: " + Details);
            for (int I = 0; I < Zip.GetFileCount(); ++I) {
                if (I != static_cast<int>(C.Index)) {
                    EXPECT_EQ(Zip.GetFileComment(I), "") << I;
                }
            }
        }
        const auto Test = RunProcess({ORPF_BINARY, "test", Output(In)});
        EXPECT_EQ(Test.ExitCode, 4) << Test.Out << Test.Err;
        EXPECT_NE(Test.Out.find(C.KeptName + ": kept damaged by a salvage: " + Details + "\n"), std::string::npos) << Test.Out;
        EXPECT_NE(LastLine(Test.Out).find(", 1 kept damaged by a salvage"), std::string::npos) << Test.Out;
        EXPECT_EQ(Test.Out.find("all intact"), std::string::npos) << Test.Out;
        const auto Long = RunProcess({ORPF_BINARY, "list", "--long", Output(In)});
        EXPECT_EQ(Long.ExitCode, 0) << Long.Err;
        EXPECT_NE(Long.Out.find(C.KeptName + (Prior.empty() ? "" : "  [" + Prior + "]") +
                                "  (kept damaged by a salvage: " + Details + ")\n"),
                  std::string::npos) << Long.Out;
        EXPECT_NE(Long.Out.find(" kept damaged by a salvage\n"), std::string::npos) << Long.Out;
        const auto Json = RunProcess({ORPF_BINARY, "list", "--json", Output(In)});
        EXPECT_NE(Json.Out.find("\"kept_damaged\":true,\"kept_bytes\":" + std::to_string(Kept.size()) +
                                ",\"declared_size\":" + std::to_string(Damaged.Data.size()) +
                                ",\"declared_crc32\":\"" + Declared + "\"}"),
                  std::string::npos) << Json.Out;
        EXPECT_EQ(Count(Json.Out, "\"kept_damaged\":false"), ReadAll(Output(In)).size() - 1) << Json.Out;
        // The peers that are there (none under Wine) read the mark as a comment.
        if (HaveProgram("unzip")) {
            EXPECT_EQ(RunProcess({"unzip", "-tqq", Output(In)}).ExitCode, 0);
        }
        if (HaveProgram("7zz")) {
            EXPECT_EQ(RunProcess({"7zz", "t", Output(In)}).ExitCode, 0);
        }
        if (HaveProgram("python3")) {
            EXPECT_EQ(PythonViews({{Output(In), ""}}).at(0).rfind("ok\n", 0), 0u);
        }
    }
    // The flag needs --salvage: alone it is a usage error, and nothing is written.
    const std::string In = Dir + "/p.orpf";
    RunProcess({"rm", "-f", Output(In)});
    const auto Alone = RunProcess({ORPF_BINARY, "repair", "--keep-damaged", In});
    EXPECT_EQ(Alone.ExitCode, 2) << Alone.Err;
    EXPECT_NE(Alone.Err.find("--salvage"), std::string::npos) << Alone.Err;
    EXPECT_FALSE(platform::FileExists(Output(In)));
}

// test and extract with --salvage find the entries of an archive whose
// directory cannot be read as a salvage repair does, and say what it says:
// exit 0 only where nothing can be missing, 3 where the entries found are
// whole but cannot show it, 1 for damage (extract leaves the entry out).
// Without --salvage they, and list, fail and name the command that finds
// them. Extraction keeps its checks: a name that leaves the folder is
// refused.
TEST_F(Salvage, TestAndExtractFindTheEntriesOfAnUnreadableDirectory) {
    struct TCase {
        const char* What;
        std::vector<TEntrySpec> Specs;
        std::function<void(TArchive&)> Damage;
        std::vector<size_t> Extracted;  // the entries whose files are made
        int Exit;                       // of extract --salvage and test --salvage
        const char* Summary;            // test's last line
        int TestExit = -1;              // of test --salvage, when it differs
    };
    const std::vector<TEntrySpec> Six = SixEntries();
    std::vector<TEntrySpec> Escaping = Six;
    Escaping[1].Name = Bytes("../escaped.raw");
    const std::vector<size_t> All = {0, 1, 2, 3, 4, 5};
    const TCase Cases[] = {
        {"directory zeroed", Six, [](TArchive& A) { A.Zero(A.DirAt, A.EndRecordAt()); }, All, 0,
         "6 entries found, all intact"},
        {"cut inside the directory", Six, [](TArchive& A) { A.Cut(A.CentralAt(2) + 10); }, All, 0,
         "6 entries found, all intact"},
        {"cut between entries 4 and 5", Six, [](TArchive& A) { A.Cut(A.HeaderAt(4)); }, {0, 1, 2, 3}, 3,
         "4 entries found, all intact"},
        {"cut inside entry 5's data", Six, [](TArchive& A) { A.Cut(A.DataAt(4) + 100); }, {0, 1, 2, 3}, 1,
         "5 entries found, 1 damaged"},
        {"entry 3's data garbled, directory zeroed", Six,
         [](TArchive& A) {
             A.Garble(A.DataAt(2) + 500, 8);
             A.Zero(A.DirAt, A.EndRecordAt());
         },
         {0, 1, 3, 4, 5}, 1, "6 entries found, 1 damaged"},
        {"a name that leaves the folder, cut inside the directory", Escaping,
         [](TArchive& A) { A.Cut(A.CentralAt(1)); }, {0, 2, 3, 4, 5}, 1, "6 entries found, all intact", 0},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TArchive A = Build(C.Specs);
        C.Damage(A);
        const std::string In = Dir + "/p.orpf";
        WriteNewFile(In, A.Bytes);

        for (const char* Command : {"test", "list", "extract"}) {
            SCOPED_TRACE(Command);
            std::vector<std::string> Args = {ORPF_BINARY, Command, In};
            if (std::string(Command) == "extract") Args.push_back(Dir + "/plain");
            const auto P = RunProcess(Args);
            EXPECT_EQ(P.ExitCode, 1) << P.Err;
            const std::string Suggested = std::string(Command) == "list" ? "test" : Command;
            EXPECT_NE(P.Err.find("Try: orpf " + Suggested + " --salvage " + In + "\n"), std::string::npos) << P.Err;
        }

        const auto T = RunProcess({ORPF_BINARY, "test", "--salvage", In});
        EXPECT_EQ(T.ExitCode, C.TestExit >= 0 ? C.TestExit : C.Exit) << T.Out << T.Err;
        EXPECT_EQ(LastLine(T.Out), C.Summary) << T.Out;
        EXPECT_NE(T.Out.find("its entries were found by their local headers"), std::string::npos) << T.Out;

        const std::string Into = Dir + "/out";
        RunProcess({"rm", "-rf", Into, Dir + "/escaped.raw"});
        const auto X = RunProcess({ORPF_BINARY, "extract", "--salvage", In, Into});
        EXPECT_EQ(X.ExitCode, C.Exit) << X.Out << X.Err;
        std::vector<std::string> Made;
        for (size_t I = 0; I < C.Specs.size(); ++I) {
            const std::string Path = Into + "/" + NameOf(C.Specs[I]);
            if (!platform::FileExists(Path)) continue;
            Made.push_back(NameOf(C.Specs[I]));
            EXPECT_TRUE(FileBytes(Path) == C.Specs[I].Data) << Path;
        }
        std::vector<std::string> Expected;
        for (const size_t I : C.Extracted) Expected.push_back(NameOf(C.Specs[I]));
        EXPECT_EQ(Made, Expected);
        EXPECT_FALSE(platform::FileExists(Dir + "/escaped.raw"));
    }

    // The command suggested can be pasted into a shell as it is.
    {
        TArchive A = Build(Six);
        A.Cut(A.DirAt);
        const std::string Spaced = Dir + "/it's a project.orpf";
        WriteNewFile(Spaced, A.Bytes);
        const auto P = RunProcess({ORPF_BINARY, "test", Spaced});
#ifdef _WIN32
        // cmd.exe's quotes, in which an apostrophe is a letter.
        const std::string Quoted = "\"" + Dir + "/it's a project.orpf\"";
#else
        const std::string Quoted = "'" + Dir + "/it'\"'\"'s a project.orpf'";
#endif
        EXPECT_NE(P.Err.find("Try: orpf test --salvage " + Quoted + "\n"), std::string::npos) << P.Err;
    }

    // A whole archive: --salvage changes nothing.
    const std::string In = Dir + "/whole.orpf";
    WriteNewFile(In, Build(Six).Bytes);
    const auto T = RunProcess({ORPF_BINARY, "test", "--salvage", In});
    EXPECT_EQ(T.ExitCode, 0) << T.Err;
    EXPECT_EQ(T.Out, RunProcess({ORPF_BINARY, "test", In}).Out);
}
