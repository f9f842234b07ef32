// The repair job: its order and states, what it keeps of each entry, how it
// fails, stops and cleans up.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <chrono>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "archive/compression.h"
#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/small_disk.h"
#include "tests/fixtures/test_support.h"
#include "tool/repair/runner.h"

using namespace brannic::zip;
using namespace testing_fixtures;

namespace {

class RepairJob : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        TempDir = Dir + "/tmp";
        platform::ForceDirectories(TempDir);
        TmpDir.emplace(TempDir);
    }
    void TearDown() override {
        RunProcess({"rm", "-rf", Dir});
        TmpDir.reset();
    }

    std::string Write(const std::vector<TEntrySpec>& Entries, const std::string& Name = "p.orpf") {
        const std::string Path = Dir + "/" + Name;
        platform::TFileStream F(Path, platform::TFileMode::fmCreateExclusive);
        TDamagedArchiveBuilder B(F);
        for (const auto& E : Entries) B.Add(E);
        B.Finish();
        return Path;
    }

    // Runs a job to its end and returns it.
    std::unique_ptr<orpf::TRunner> Run(const std::string& Path, orpf::TRepairSettings Settings = {}) {
        auto Job = std::make_unique<orpf::TRunner>(Path, Settings);
        Job->Start();
        Job->WaitFor();
        return Job;
    }

    size_t TempFilesLeft() {
        size_t N = 0;
        DIR* D = opendir(TempDir.c_str());
        while (dirent* E = readdir(D)) N += E->d_name[0] != '.';
        closedir(D);
        return N;
    }

    // Stops a running job: it ends soon, neither done nor failed, and
    // leaves no temporary file.
    void StopAndCheck(orpf::TRunner& Job) {
        const auto Asked = std::chrono::steady_clock::now();
        Job.Terminate();
        Job.WaitFor();
        EXPECT_LT(std::chrono::steady_clock::now() - Asked, std::chrono::seconds(10));
        EXPECT_FALSE(Job.isDone());
        EXPECT_FALSE(Job.Failure());
        EXPECT_EQ(TempFilesLeft(), 0u);
    }

    // The names in the test's folder, but for the temporary folder: outputs
    // being built would show here as ".REPAIR_...".
    std::set<std::string> FolderNames() {
        std::set<std::string> Names;
        DIR* D = opendir(Dir.c_str());
        while (dirent* E = readdir(D))
            if (std::string N = E->d_name; N != "." && N != ".." && N != "tmp") Names.insert(N);
        closedir(D);
        return Names;
    }

    std::string Dir, TempDir;
    std::optional<TTmpDirSetting> TmpDir;
};

TEntrySpec Spec(const std::string& Name, const TBytes& Data, bool Deflate = false) {
    TEntrySpec E;
    E.Name = Bytes(Name);
    E.Data = Data;
    E.Deflate = Deflate;
    E.Utf8Flag = true;
    return E;
}

struct TOutEntry {
    std::string Name;
    TBytes Data;
    TZipHeader Info;
};

std::vector<TOutEntry> ReadAll(const std::string& Path) {
    TZipFile Zip;
    Zip.Open(Path, zmRead);
    std::vector<TOutEntry> Out;
    for (int I = 0; I < Zip.GetFileCount(); ++I) {
        TOutEntry E{Zip.GetFileName(I), {}, Zip.GetFileInfo(I)};
        Zip.Read(I, E.Data);
        Out.push_back(std::move(E));
    }
    return Out;
}

}  // namespace

TEST(RepairPaths, OutputNameRules) {
    // The rule with '\\' and ':', the Windows build's own (which takes '/'
    // for '\\' as Windows does), and the Linux build's.
    struct Case {
        const char* In;
        const char* Windows;
        const char* OnWindows;
        const char* Linux;
    };
    const Case Cases[] = {
        {"C:\\data\\p.orpf", "C:\\data\\REPAIR_p.orpf", "C:\\data\\REPAIR_p.orpf", "REPAIR_C:\\data\\p.orpf"},
        {"p.orpf", "REPAIR_p.orpf", "REPAIR_p.orpf", "REPAIR_p.orpf"},
        {"D:p.orpf", "D:REPAIR_p.orpf", "D:REPAIR_p.orpf", "REPAIR_D:p.orpf"},
        {"C:/data/p.orpf", "C:REPAIR_/data/p.orpf", "C:/data/REPAIR_p.orpf", "C:/data/REPAIR_p.orpf"},
        {"/home/u/p.orpf", "REPAIR_/home/u/p.orpf", "/home/u/REPAIR_p.orpf", "/home/u/REPAIR_p.orpf"},
        {"C:\\a/b\\p.orpf", "C:\\a/b\\REPAIR_p.orpf", "C:\\a/b\\REPAIR_p.orpf", "C:\\a/REPAIR_b\\p.orpf"},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(orpf::getOutputZipFileWindows(C.In), C.Windows) << C.In;
#ifdef _WIN32
        EXPECT_EQ(orpf::getOutputZipFile(C.In), C.OnWindows) << C.In;
#else
        EXPECT_EQ(orpf::getOutputZipFile(C.In), C.Linux) << C.In;
#endif
    }
}

// Every entry keeps its name, bytes and order; everything comes out
// deflated with UTF-8 names; the input is untouched; no temporary file stays.
TEST_F(RepairJob, CopiesEveryEntryFaithfully) {
    TEntrySpec Descriptor = Spec("dd.bin", RandomBytes(70000, 1), true);
    Descriptor.DataDescriptor = true;  // its local header says size 0
    TEntrySpec StoredDescriptor = Spec("dd-stored.txt", Bytes("stored with a descriptor"));
    StoredDescriptor.DataDescriptor = true;
    TEntrySpec Cp437 = Spec("", Bytes("ascii data"));
    Cp437.Name = {'n', 0x94, 't', 'e', '.', 't', 'x', 't'};
    Cp437.Utf8Flag = false;
    const std::vector<TEntrySpec> In = {
        Spec("stored.txt", Bytes("plain stored text")),
        Spec("empty.txt", {}),
        Spec("folder/", {}),
        Spec("Doc.txt", Bytes("first doc")),
        Spec("DOC.TXT", Bytes("second doc, other data")),  // equal under ASCII folding
        Descriptor,
        StoredDescriptor,
        Cp437,
        Spec("deflated.bin", TBytes(200000, 'z'), true),
    };
    const std::string Path = Write(In);
    const TBytes Before = FileBytes(Path);

    auto Job = Run(Path);
    ASSERT_FALSE(Job->Failure()) << Job->Failure()->Message;
    EXPECT_TRUE(Job->isDone());
    EXPECT_EQ(Job->getProgressMax(), static_cast<int>(In.size()));
    EXPECT_EQ(Job->getProgressValue(), static_cast<int>(In.size()) - 1);
    EXPECT_EQ(TempFilesLeft(), 0u);
    EXPECT_TRUE(FileBytes(Path) == Before);  // the input is only read

    const auto Out = ReadAll(orpf::getOutputZipFile(Path));
    ASSERT_EQ(Out.size(), In.size());
    const std::vector<std::string> Names = {"stored.txt", "empty.txt", "folder/", "Doc.txt", "DOC.TXT",
                                            "dd.bin", "dd-stored.txt", "n\xC3\xB6te.txt", "deflated.bin"};
    for (size_t I = 0; I < In.size(); ++I) {
        SCOPED_TRACE(Names[I]);
        EXPECT_EQ(Out[I].Name, Names[I]);
        EXPECT_EQ(Out[I].Data, In[I].Data);
        EXPECT_EQ(Out[I].Info.CompressionMethod, zcDeflate);
        EXPECT_EQ(Out[I].Info.Flag & FLAG_UTF8, FLAG_UTF8);
        EXPECT_EQ(Out[I].Info.Flag & FLAG_DATA_DESCRIPTOR, 0);
        // The settings' default, which the window takes: each entry keeps its date.
        EXPECT_EQ(Out[I].Info.ModifiedDateTime, In[I].DosTime);
    }
}

TEST_F(RepairJob, EmptyArchive) {
    auto Job = Run(Write({}));
    EXPECT_TRUE(Job->isDone());
    EXPECT_EQ(Job->getProgressMax(), 0);
    EXPECT_EQ(Job->getProgressValue(), 0);
    EXPECT_TRUE(ReadAll(Dir + "/REPAIR_p.orpf").empty());
}

TEST_F(RepairJob, StatesBeforeStart) {
    orpf::TRunner Job(Write({Spec("a", Bytes("a"))}));
    EXPECT_EQ(Job.getProgressMax(), 100);
    EXPECT_EQ(Job.getProgressValue(), 0);
    EXPECT_FALSE(Job.isDone());
    EXPECT_FALSE(platform::FileExists(Dir + "/REPAIR_p.orpf"));  // created suspended: nothing ran
}

// A damaged entry fails the job with its name; the entries before it are
// kept, with a valid directory, as the partial output; no output is made.
TEST_F(RepairJob, FailuresNameTheEntryAndKeepWhatCameBefore) {
    enum TDamage { FlipDataByte, Lengthen, LoseLocalHeader };
    struct Case {
        const char* Name;
        TDamage Damage;
        const char* Message;
    };
    const Case Cases[] = {
        {"flipped byte", FlipDataByte, "CRC-32"},
        // More bytes claimed than the deflate data holds.
        {"data ends early", Lengthen, "Stream read error: the data of \"bad.bin\" ends after 5000 of its"},
        {"no local header", LoseLocalHeader, "Invalid Zip Local Header signature"},
    };
    for (const int Threads : {1, 2})
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name + std::string(" threads ") + std::to_string(Threads));
        TBytes Data = RandomBytes(5000, 3);
        std::vector<TEntrySpec> In = {Spec("good1", Bytes("one")), Spec("good2", Bytes("two")),
                                      Spec("bad.bin", Data, C.Damage == Lengthen), Spec("after", Bytes("never"))};
        const std::string Path = Write(In);
        {
            // Patch the archive: a data byte, or the directory's size.
            platform::TFileStream F(Path, platform::TFileMode::fmOpenReadWriteExclusive);
            TZipFile Zip;
            Zip.Open(&F, zmRead);
            const TZipHeader H = Zip.GetFileInfo(2);
            Zip.Close();
            int64_t At;
            uint8_t Byte;
            if (C.Damage == LoseLocalHeader) {
                const uint32_t Nothing = 0;
                F.SetPosition(static_cast<int64_t>(H.LocalHeaderOffset));
                F.WriteBuffer(&Nothing, 4);
            } else if (C.Damage == Lengthen) {
                // Central header of entry 2: after the two earlier ones.
                At = Zip.EndFileData() + (46 + 5) * 2 + 24;
                const uint32_t Bigger = H.UncompressedSize + 1000;
                F.SetPosition(At);
                F.WriteBuffer(&Bigger, 4);
            } else {
                At = static_cast<int64_t>(H.LocalHeaderOffset) + 30 + 7 + 5;
                F.SetPosition(At);
                F.ReadBuffer(&Byte, 1);
                Byte ^= 0xFF;
                F.SetPosition(At);
                F.WriteBuffer(&Byte, 1);
            }
        }
        orpf::TRepairSettings Settings;
        Settings.Threads = Threads;
        auto Job = Run(Path, Settings);
        EXPECT_FALSE(Job->isDone());
        ASSERT_TRUE(Job->Failure());
        EXPECT_EQ(Job->Failure()->Index, 2);
        EXPECT_EQ(Job->Failure()->EntryName, "bad.bin");
        EXPECT_NE(Job->Failure()->Message.find(C.Message), std::string::npos) << Job->Failure()->Message;
        EXPECT_TRUE(Job->Failure()->InputDamaged) << Job->Failure()->ClassName;
        // What the crash reporter shows: the input, the entry, the partial output.
        EXPECT_EQ(orpf::FailureContext(*Job->Failure()),
                  "repair of \"" + Path + "\", entry 3 of 4 \"bad.bin\"; the 2 entries copied are in \"" + Dir +
                      "/REPAIR_p.orpf.partial\"");
        EXPECT_EQ(Job->PartialFileName(), Dir + "/REPAIR_p.orpf.partial");
        EXPECT_EQ(Job->PartialEntries(), 2);
        const auto Out = ReadAll(Dir + "/REPAIR_p.orpf.partial");
        ASSERT_EQ(Out.size(), 2u);
        EXPECT_EQ(Out[1].Data, Bytes("two"));
        EXPECT_EQ(TempFilesLeft(), 0u);
        EXPECT_EQ(FolderNames(), (std::set<std::string>{"p.orpf", "REPAIR_p.orpf.partial"}));
        platform::DeleteFile(Dir + "/REPAIR_p.orpf.partial");
    }
}

// A decoder the system refuses memory (zlib's Z_MEM_ERROR) fails the job
// naming the memory, with or without salvage: running out of memory is no
// damage, so the intact entry is neither left out nor kept damaged, and
// nothing points at the input.
TEST_F(RepairJob, ADecoderRefusedMemoryIsNoDamage) {
    class TNoMemoryDecoder : public platform::TStream {
    public:
        int64_t Read(void*, int64_t) override { throw EZipOutOfMemory("zlib: insufficient memory"); }
        int64_t Write(const void*, int64_t) override { return 0; }
        int64_t Seek(int64_t, platform::TSeekOrigin) override { return 0; }
    };
    const auto Handler = TZipFile::GetCompressionHandler(zcDeflate);
    TZipFile::RegisterCompressionHandler(zcDeflate, Handler.first, [](platform::TStream&, const TZipFile&, const TZipHeader&) {
        return std::unique_ptr<platform::TStream>(std::make_unique<TNoMemoryDecoder>());
    });
    struct TRestore {
        std::pair<TStreamConstructor, TStreamConstructor> H;
        ~TRestore() { TZipFile::RegisterCompressionHandler(zcDeflate, H.first, H.second); }
    } Restore{Handler};
    const std::string Path =
        Write({Spec("good", Bytes("one")), Spec("intact.txt", RandomBytes(5000, 4), true), Spec("after", Bytes("two"))});
    const struct {
        bool Salvage, KeepDamaged;
        int Threads;
    } Cases[] = {{false, false, 1}, {true, false, 1}, {true, false, 2}, {true, true, 1}, {true, true, 2}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::string(C.Salvage ? "salvage" : "plain") + (C.KeepDamaged ? " keep-damaged" : "") +
                     " threads " + std::to_string(C.Threads));
        orpf::TRepairSettings Settings;
        Settings.Salvage = C.Salvage;
        Settings.KeepDamaged = C.KeepDamaged;
        Settings.Threads = C.Threads;
        int Notes = 0;
        Settings.OnEntryNote = [&](const orpf::TEntryNote&) { ++Notes; };
        auto Job = Run(Path, Settings);
        EXPECT_FALSE(Job->isDone());
        ASSERT_TRUE(Job->Failure());
        EXPECT_EQ(Job->Failure()->EntryName, "intact.txt");
        EXPECT_NE(Job->Failure()->Message.find("not enough memory to decode it (zlib: insufficient memory)"),
                  std::string::npos)
            << Job->Failure()->Message;
        EXPECT_FALSE(Job->Failure()->InputDamaged);
        EXPECT_EQ(Job->EntriesLost(), 0);
        EXPECT_EQ(Job->EntriesKeptDamaged(), 0);
        EXPECT_EQ(Notes, 0);
        platform::DeleteFile(Dir + "/REPAIR_p.orpf.partial");
    }
}

TEST_F(RepairJob, FullDiskOnTheOutput) {
#ifdef _WIN32
    GTEST_SKIP() << "a file size limit (setrlimit, SIGXFSZ) stands for a full disk: POSIX";
#else
    std::vector<TEntrySpec> In;
    for (int I = 0; I < 6; ++I) In.push_back(Spec("r" + std::to_string(I), RandomBytes(100000, I)));
    const std::string Path = Write(In);
    // Files of this process cannot grow past 350 kB from here on: the output
    // runs out of room at its fourth entry, the temporary file never does.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit Old{};
    getrlimit(RLIMIT_FSIZE, &Old);
    rlimit Small = Old;
    Small.rlim_cur = 350000;
    setrlimit(RLIMIT_FSIZE, &Small);
    auto Job = Run(Path);
    setrlimit(RLIMIT_FSIZE, &Old);
    EXPECT_FALSE(Job->isDone());
    ASSERT_TRUE(Job->Failure());
    EXPECT_EQ(Job->Failure()->Index, 3) << Job->Failure()->Message;
    EXPECT_EQ(TempFilesLeft(), 0u);
    // The directory took the place of the entry that did not fit.
    EXPECT_EQ(Job->PartialEntries(), 3) << Job->PartialNote();
    EXPECT_EQ(ReadAll(Job->PartialFileName()).size(), 3u);
    EXPECT_EQ(FolderNames(), (std::set<std::string>{"p.orpf", "REPAIR_p.orpf.partial"}));
#endif
}

// An entry of 4 MiB or more is deflated in pieces on every thread. A fault
// while its pieces are out is still the entry's: damage of its data (which
// a salvage leaves out), and a full disk under the pieces' output (which
// fails even a salvage: the output, not the input, is at fault).
// A large entry fails with its pieces in flight: a plain repair fails on
// it, a salvage leaves it out, and with KeepDamaged keeps the bytes decoded
// before the error, deflated in pieces anew. KeepDamaged alone changes
// nothing, and a full disk is never damage.
TEST_F(RepairJob, LargeEntryFailsWithItsPiecesInFlight) {
    TBytes Letters = RandomBytes(6 << 20, 7);
    for (auto& B : Letters) B = static_cast<uint8_t>('a' + B % 16);  // deflates to about 60 %
    const std::vector<TEntrySpec> In = {Spec("one", Bytes("1")), Spec("two", RandomBytes(70000, 8), true),
                                        Spec("large.txt", Letters, true), Spec("after", Bytes("3"))};
    const struct {
        bool Salvage, Keep;
    } Modes[] = {{false, false}, {true, false}, {true, true}, {false, true}};
    for (const bool Damage : {true, false})
    for (const auto [Salvage, Keep] : Modes)
    for (const int Threads : {1, 2}) {
        SCOPED_TRACE(std::string(Damage ? "damaged data" : "full disk") + (Salvage ? ", salvage" : "") +
                     (Keep ? ", keep damaged" : "") + ", threads " + std::to_string(Threads));
        const std::string Path = Write(In);
        std::optional<TSmallDisk> Disk;
        if (Damage) {
            // A byte in the middle of the large entry's compressed data.
            TZipFile Zip;
            Zip.Open(Path, zmRead);
            const TEntryLocation W = Zip.Locate(2);
            Zip.Close();
            FlipByte(Path, W.DataAt + static_cast<int64_t>(W.CompressedSize / 2), 0x55);
        } else {
            // The entry at the head of the output order goes into the output
            // as its pieces are deflated: the output's disk has 1 MiB of room.
            Disk.emplace("pieces");
            if (!Disk->Mounted()) GTEST_SKIP() << Disk->Reason();
        }
        orpf::TRepairSettings Settings;
        if (Disk) Settings.OutputFileName = Disk->Path() + "/REPAIR_p.orpf";
        Settings.Threads = Threads;
        Settings.Salvage = Salvage;
        Settings.KeepDamaged = Keep;
        std::vector<orpf::TEntryNote> Notes;
        Settings.OnEntryNote = [&](const orpf::TEntryNote& N) { Notes.push_back(N); };
        auto Job = Run(Path, Settings);
        if (Damage && Salvage && Keep) {
            ASSERT_TRUE(Job->isDone()) << Job->Failure()->Message;
            ASSERT_EQ(Notes.size(), 1u);
            EXPECT_EQ(Notes[0].Number, 3);
            EXPECT_TRUE(Notes[0].KeptDamaged);
            EXPECT_EQ(Job->EntriesKeptDamaged(), 1);
            // Read back against the CRC-32 of the bytes kept: the first half
            // of the entry came before the damage and is as it was.
            const auto Out = ReadAll(Dir + "/REPAIR_p.orpf");
            ASSERT_EQ(Out.size(), 4u);
            EXPECT_EQ(Out[2].Name, "large.txt");
            const size_t Half = Letters.size() / 2 - (64 << 10);
            ASSERT_GT(Out[2].Data.size(), Half);
            EXPECT_FALSE(Out[2].Data == Letters);
            EXPECT_TRUE(std::equal(Letters.begin(), Letters.begin() + static_cast<std::ptrdiff_t>(Half), Out[2].Data.begin()));
            EXPECT_EQ(Out[3].Data, Bytes("3"));
            platform::DeleteFile(Dir + "/REPAIR_p.orpf");
        } else if (Damage && Salvage) {
            ASSERT_TRUE(Job->isDone()) << Job->Failure()->Message;
            ASSERT_EQ(Notes.size(), 1u);
            EXPECT_EQ(Notes[0].Number, 3);
            EXPECT_TRUE(Notes[0].Lost);
            const auto Out = ReadAll(Dir + "/REPAIR_p.orpf");
            ASSERT_EQ(Out.size(), 3u);
            EXPECT_EQ(Out[1].Data, In[1].Data);
            EXPECT_EQ(Out[2].Name, "after");
            platform::DeleteFile(Dir + "/REPAIR_p.orpf");
        } else {
            EXPECT_FALSE(Job->isDone());
            ASSERT_TRUE(Job->Failure());
            EXPECT_EQ(Job->Failure()->Index, 2) << Job->Failure()->Message;
            EXPECT_EQ(Job->Failure()->EntryName, "large.txt");
            EXPECT_EQ(Job->Failure()->InputDamaged, Damage) << Job->Failure()->Message;
            if (!Damage) {
                EXPECT_NE(Job->Failure()->Message.find("No space left on device"), std::string::npos)
                    << Job->Failure()->Message;
            }
            // The entries before it, the part of it written cut off again.
            const std::string Partial = (Disk ? Disk->Path() : Dir) + "/REPAIR_p.orpf.partial";
            EXPECT_EQ(Job->PartialEntries(), 2) << Job->PartialNote();
            const auto Out = ReadAll(Partial);
            ASSERT_EQ(Out.size(), 2u);
            EXPECT_EQ(Out[1].Data, In[1].Data);
            struct stat St {};
            ASSERT_EQ(stat(Partial.c_str(), &St), 0);
            EXPECT_LT(St.st_size, 100000);
            platform::DeleteFile(Partial);
        }
        if (Disk) {
            EXPECT_EQ(RunProcess({"ls", "-A", Disk->Path()}).Out, "");
        }
        Disk.reset();
        EXPECT_EQ(TempFilesLeft(), 0u);
        EXPECT_EQ(FolderNames(), (std::set<std::string>{"p.orpf"}));
        platform::DeleteFile(Path);
    }
}

// The entry at the head of the output order goes into the output as its
// pieces are deflated, not copied there once complete: when its bytes are
// verified, the file being built holds them already (on one thread, where
// the entry is the head from its start; with two, when it becomes the head
// depends on the job's thread, which may come late on a loaded machine). A
// stop then cuts them off again, and the output kept holds the entries
// before it, whole.
TEST_F(RepairJob, HeadEntryIsWrittenAsItIsMade) {
    const std::vector<TEntrySpec> In = {Spec("one", Bytes("1")), Spec("large.bin", RandomBytes(6 << 20, 11)),
                                        Spec("after", Bytes("3"))};
    const std::string Path = Write(In);
#ifdef _WIN32
    // Built under a hidden name in the folder.
    const auto BuildingSize = [&] {
        struct stat St {};
        off_t Largest = 0;
        for (const std::string& N : FolderNames())
            if (N != "p.orpf" && stat((Dir + "/" + N).c_str(), &St) == 0) Largest = std::max(Largest, St.st_size);
        return Largest;
    };
#else
    // Built with no name in the folder: found among the files this process
    // holds open there.
    char Real[PATH_MAX];
    ASSERT_NE(realpath(Dir.c_str(), Real), nullptr);
    const auto BuildingSize = [&] {
        off_t Largest = 0;
        for (const long long Size : testing_fixtures::FilesOpenIn(getpid(), Real, std::string(Real) + "/p.orpf"))
            Largest = std::max(Largest, off_t(Size));
        return Largest;
    };
#endif
    for (const bool Stop : {false, true})
    for (const int Threads : {1, 2}) {
        SCOPED_TRACE(std::string(Stop ? "stopped" : "whole") + ", threads " + std::to_string(Threads));
        orpf::TRunner* Running = nullptr;
        off_t Built = 0;
        orpf::TRepairSettings Settings;
        Settings.Threads = Threads;
        Settings.OnEntryVerified = [&](int Index) {
            if (Index != 1) return;
            // The entry before it is in the output (bounded wait): what a
            // stop keeps is then known.
            for (int I = 0; I < 2000 && Running->BytesWritten() < 1; ++I)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            Built = BuildingSize();
            if (Stop) Running->Terminate();
        };
        orpf::TRunner Job(Path, Settings);
        Running = &Job;
        Job.Start();
        Job.WaitFor();
        if (Threads == 1) {
            EXPECT_GT(Built, off_t(6 << 20)) << "random bytes do not deflate";
        }
        if (!Stop) {
            ASSERT_TRUE(Job.isDone()) << Job.Failure()->Message;
            const auto Out = ReadAll(Dir + "/REPAIR_p.orpf");
            ASSERT_EQ(Out.size(), 3u);
            EXPECT_EQ(Out[1].Data, In[1].Data);
            platform::DeleteFile(Dir + "/REPAIR_p.orpf");
        } else {
            EXPECT_FALSE(Job.isDone());
            EXPECT_FALSE(Job.Failure());
            EXPECT_EQ(Job.PartialEntries(), 1) << Job.PartialNote();
            const std::string Partial = Dir + "/REPAIR_p.orpf.partial";
            ASSERT_EQ(ReadAll(Partial).size(), 1u);
            struct stat St {};
            ASSERT_EQ(stat(Partial.c_str(), &St), 0);
            EXPECT_LT(St.st_size, 1000);
            platform::DeleteFile(Partial);
        }
        EXPECT_EQ(TempFilesLeft(), 0u);
        EXPECT_EQ(FolderNames(), (std::set<std::string>{"p.orpf"}));
    }
}

TEST_F(RepairJob, RefusesAnOutputThatIsTheInput) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX hard and symbolic links to the input; the file identity on Windows is the platform's Windows tests'";
#else
    const std::string Path = Write({Spec("keep", Bytes("precious"))});
    const std::string Link = Dir + "/REPAIR_p.orpf";
    ASSERT_EQ(link(Path.c_str(), Link.c_str()), 0);  // a hard link
    orpf::TRepairSettings Replace;
    Replace.ReplaceOutput = true;  // refused all the same
    auto Job = Run(Path, Replace);
    EXPECT_FALSE(Job->isDone());
    ASSERT_TRUE(Job->Failure());
    EXPECT_NE(Job->Failure()->Message.find("input file"), std::string::npos);
    ASSERT_EQ(ReadAll(Path).size(), 1u);
    EXPECT_EQ(ReadAll(Path)[0].Data, Bytes("precious"));
    unlink(Link.c_str());
    ASSERT_EQ(symlink(Path.c_str(), Link.c_str()), 0);  // a symbolic link
    Job = Run(Path, Replace);
    EXPECT_FALSE(Job->isDone());
    EXPECT_EQ(ReadAll(Path)[0].Data, Bytes("precious"));
    EXPECT_EQ(FolderNames(), (std::set<std::string>{"p.orpf", "REPAIR_p.orpf"}));
#endif
}

// The output is built under a name of its own and takes its final name only
// when complete: a link there is replaced, never followed; an earlier output
// stays until then; without leave to replace, nothing is touched at all.
TEST_F(RepairJob, OutputTakesItsNameOnlyWhenComplete) {
#ifdef _WIN32
    GTEST_SKIP() << "a POSIX symbolic link at the output's name";
#else
    TEntrySpec Bad = Spec("bad.bin", RandomBytes(3000, 5));
    struct TCase {
        const char* What;
        bool Damaged;
        bool Link;  // a link to Victim at the output's name, else an earlier output there
        bool Replace;
        bool Done;
        const char* Partial;  // kept beside, or null
    } const Cases[] = {
        {"link at the output", false, true, true, true, nullptr},
        {"earlier output, damaged entry", true, false, true, false, "REPAIR_b.orpf.partial"},
        {"earlier output, no leave to replace", false, false, false, false, nullptr},
    };
    const std::string Victim = Dir + "/victim";
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        const std::string Input = Write({Spec("one", Bytes("1")), Spec("two", Bytes("22")), Bad}, "b.orpf");
        if (C.Damaged) {
            // A byte of bad.bin's data: after its 30-byte local header and 7-byte name.
            int64_t At;
            {
                TZipFile Zip;
                Zip.Open(Input, zmRead);
                At = static_cast<int64_t>(Zip.GetFileInfo(2).LocalHeaderOffset) + 30 + 7 + 9;
            }
            platform::TFileStream F(Input, platform::TFileMode::fmOpenReadWriteExclusive);
            const uint8_t Flip = 0xFF;
            F.SetPosition(At);
            F.WriteBuffer(&Flip, 1);
        }
        const std::string Output = Dir + "/REPAIR_b.orpf";
        WriteText(Victim, "precious");
        if (C.Link)
            ASSERT_EQ(symlink(Victim.c_str(), Output.c_str()), 0);
        else
            WriteText(Output, "earlier output");
        orpf::TRepairSettings Settings;
        Settings.ReplaceOutput = C.Replace;
        auto Job = Run(Input, Settings);

        EXPECT_EQ(Job->isDone(), C.Done) << (Job->Failure() ? Job->Failure()->Message : "");
        EXPECT_EQ(Slurp(Victim), "precious");
        std::set<std::string> Expected = {"b.orpf", "victim", "REPAIR_b.orpf"};
        if (C.Partial) Expected.insert(C.Partial);
        EXPECT_EQ(FolderNames(), Expected);
        struct stat St {};
        ASSERT_EQ(lstat(Output.c_str(), &St), 0);
        if (C.Done) {
            EXPECT_TRUE(S_ISREG(St.st_mode));
            EXPECT_EQ(ReadAll(Output).size(), 3u);
        } else {
            EXPECT_EQ(Slurp(Output), "earlier output");
        }
        if (C.Partial) {
            EXPECT_EQ(ReadAll(Dir + "/" + C.Partial).size(), 2u);
        }
        if (!C.Replace) {
            ASSERT_TRUE(Job->Failure());
            EXPECT_EQ(Job->Failure()->ClassName, "EOutputExists");
        }
        RunProcess({"sh", "-c", "rm -f \"$0\"/*", Dir});
    }
#endif
}

// Files another program holds. An earlier output that program has open
// cannot be replaced on Windows: refused before any work, in words that say
// so, with no partial file; on Linux the name is replaced all the same. An
// input another program writes is not read, on either system.
TEST_F(RepairJob, FilesHeldByAnotherProgram) {
    const std::string Input = Write({Spec("one", Bytes("1")), Spec("two", Bytes("22"))}, "h.orpf");
    const std::string Output = Dir + "/REPAIR_h.orpf";
    orpf::TRepairSettings Settings;
    Settings.ReplaceOutput = true;
    {
        WriteText(Output, "earlier output");
        platform::TFileStream Holder(Output, platform::TFileMode::fmOpenReadShareDenyWrite);
        auto Job = Run(Input, Settings);
#ifdef _WIN32
        EXPECT_FALSE(Job->isDone());
        ASSERT_TRUE(Job->Failure());
        EXPECT_EQ(Job->Failure()->ClassName, "EOutputHeld");
        EXPECT_NE(Job->Failure()->Message.find("is open in another program"), std::string::npos)
            << Job->Failure()->Message;
        EXPECT_EQ(Slurp(Output), "earlier output");
#else
        EXPECT_TRUE(Job->isDone()) << (Job->Failure() ? Job->Failure()->Message : "");
#endif
        EXPECT_EQ(FolderNames(), (std::set<std::string>{"h.orpf", "REPAIR_h.orpf"}));
    }
    {
        platform::TFileStream Writer(Input, platform::TFileMode::fmOpenReadWriteExclusive);
        auto Job = Run(Input, Settings);
        EXPECT_FALSE(Job->isDone());
        ASSERT_TRUE(Job->Failure());
        EXPECT_NE(Job->Failure()->Message.find("another program is writing it"), std::string::npos)
            << Job->Failure()->Message;
    }
}

// Stopping: between entries and inside a long copy the job stops, keeps the
// entries copied so far as the partial output (never over an earlier one),
// leaves an earlier output as it was, deletes its temporary file and does
// not report done.
TEST_F(RepairJob, StopsMidWay) {
    TEntrySpec Huge;
    Huge.Name = Bytes("huge.bin");
    Huge.ZeroSize = 3ull << 30;  // sparse on disk, long to copy
    const std::string Path = Write({Spec("first", Bytes("1")), Huge, Spec("last", Bytes("3"))});
    WriteText(Dir + "/REPAIR_p.orpf", "earlier output");
    WriteText(Dir + "/REPAIR_p.orpf.partial", "earlier partial");
    orpf::TRepairSettings Settings;
    Settings.ReplaceOutput = true;
    orpf::TRunner Job(Path, Settings);
    Job.Start();
    while (Job.getProgressValue() < 1 && !Job.Finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    StopAndCheck(Job);
    EXPECT_EQ(Slurp(Dir + "/REPAIR_p.orpf"), "earlier output");
    EXPECT_EQ(Slurp(Dir + "/REPAIR_p.orpf.partial"), "earlier partial");
    EXPECT_EQ(Job.PartialFileName(), Dir + "/REPAIR_p.orpf.2.partial");
    const auto Out = ReadAll(Dir + "/REPAIR_p.orpf.2.partial");
    ASSERT_EQ(Out.size(), 1u);
    EXPECT_EQ(Out[0].Name, "first");
    EXPECT_EQ(FolderNames(),
              (std::set<std::string>{"p.orpf", "REPAIR_p.orpf", "REPAIR_p.orpf.partial", "REPAIR_p.orpf.2.partial"}));
}

// Threads change nothing in the output: with the entry time set, every
// thread count writes the bytes of the library's own Add of each verified
// entry, or for an entry of 4 MiB or more, its pieces of 1 MiB deflated
// one after another. So do the threads that start when the system refuses
// the others (with none, the job's thread does the work).
TEST_F(RepairJob, OutputIsTheSameForEveryThreadCount) {
    TEntrySpec Descriptor = Spec("dd.bin", RandomBytes(300000, 9), true);
    Descriptor.DataDescriptor = true;
    std::vector<TEntrySpec> In = {Spec("a.txt", Bytes("alpha")), Spec("empty", {}), Descriptor,
                                  Spec("big.bin", RandomBytes(9 << 20, 4)),  // kept in the temporary file
                                  Spec("text.txt", TBytes(6 << 20, 'x'), true), Spec("Z/", {})};
    for (int I = 0; I < 40; ++I) In.push_back(Spec("small" + std::to_string(I), RandomBytes(1000 + I * 50, I)));
    const std::string Path = Write(In);
    const platform::TDateTime Time = platform::EncodeDateTime(2026, 12, 15, 12, 0, 0, 0);
    {
        TZipFile Source, Expected;
        Source.Open(Path, zmRead);
        Expected.Open(Dir + "/expected.zip", zmWrite);
        for (int I = 0; I < Source.GetFileCount(); ++I) {
            platform::TMemoryStream Data;
            Source.Read(I, Data.Bytes());
            TZipHeader H;
            H.Flag = FLAG_UTF8;
            H.CompressionMethod = zcDeflate;
            H.ModifiedDateTime = DateTimeToWinFileDate(Time);
            H.FileName = Bytes(Source.GetFileName(I));
            // Made by this system: on Unix with the usual modes (the input
            // has none), on Windows with the MS-DOS folder bit alone.
            const bool Folder = Source.GetFileName(I).back() == '/';
            H.MadeByVersion = HOST_THIS << 8;
            H.ExternalAttributes = HOST_THIS == HOST_UNIX ? UnixExternalAttributes(Folder ? 0755 : 0644, Folder)
                                   : Folder               ? DOS_DIRECTORY_ATTRIBUTE
                                                          : 0;
            const TBytes& B = Data.Bytes();
            if (B.size() < (4u << 20)) {
                Expected.Add(Data, H);
                continue;
            }
            TDeflatePieceCoder Coder;
            platform::TMemoryStream Packed;
            const size_t Piece = 1 << 20;
            for (size_t At = 0; At < B.size(); At += Piece) {
                const size_t Before = std::min<size_t>(At, TDeflatePieceCoder::DictionarySize);
                Coder.Deflate(B.data() + At - Before, Before, B.data() + At, std::min(Piece, B.size() - At),
                              At + Piece >= B.size(), Packed.Bytes());
            }
            H.CRC32 = static_cast<uint32_t>(crc32(0, B.data(), static_cast<uInt>(B.size())));
            H.SetSizes(B.size(), Packed.Bytes().size());
            Expected.AddRaw(Packed, H);
        }
    }
    const TBytes Reference = FileBytes(Dir + "/expected.zip");
    struct TCase {
        int Threads;
        int RefusedFrom;  // the system refuses thread RefusedFrom and later ones; -1: none
        int Running;      // half of those that started, after a refusal
    } const Cases[] = {{1, -1, 0}, {2, -1, 2}, {3, -1, 3}, {4, 0, 0}, {4, 1, 1}, {5, 4, 2}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::to_string(C.Threads) + " threads, refused from " + std::to_string(C.RefusedFrom));
        orpf::TRepairSettings Settings;
        Settings.Threads = C.Threads;
        Settings.Preserve = false;
        Settings.EntryTime = Time;
        Settings.ReplaceOutput = true;
        Settings.BeforeThreadStart = [&](int Index) {
            if (C.RefusedFrom >= 0 && Index >= C.RefusedFrom)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        };
        auto Job = Run(Path, Settings);
        ASSERT_TRUE(Job->isDone()) << (Job->Failure() ? Job->Failure()->Message : "");
        EXPECT_EQ(Job->CompressionThreads(), C.Running);
        EXPECT_TRUE(FileBytes(Dir + "/REPAIR_p.orpf") == Reference);
        EXPECT_EQ(TempFilesLeft(), 0u);
    }
}

// --keep-compressed: every entry keeps its method, CRC and compressed bytes
// (after one verifying inflate); names become UTF-8.
TEST_F(RepairJob, KeepCompressedCopiesDataAsItIs) {
    TEntrySpec Cp437 = Spec("", Bytes("stored"));
    Cp437.Name = {'n', 0x94, 't', 'e'};
    Cp437.Utf8Flag = false;
    TEntrySpec Descriptor = Spec("dd.bin", RandomBytes(50000, 2), true);
    Descriptor.DataDescriptor = true;
    const std::vector<TEntrySpec> In = {Cp437, Descriptor, Spec("deflated.txt", TBytes(100000, 'q'), true)};
    const std::string Path = Write(In);
    for (const int Threads : {1, 2}) {
        orpf::TRepairSettings Settings;
        Settings.KeepCompressed = true;
        Settings.Threads = Threads;
        Settings.ReplaceOutput = true;
        auto Job = Run(Path, Settings);
        ASSERT_TRUE(Job->isDone());
        const auto Out = ReadAll(Dir + "/REPAIR_p.orpf");
        TZipFile Original;
        Original.Open(Path, zmRead);
        ASSERT_EQ(Out.size(), In.size());
        for (size_t I = 0; I < In.size(); ++I) {
            const TZipHeader O = Original.GetFileInfo(static_cast<int>(I));
            EXPECT_EQ(Out[I].Data, In[I].Data);
            EXPECT_EQ(Out[I].Info.CompressionMethod, O.CompressionMethod);
            EXPECT_EQ(Out[I].Info.CompressedSize, O.CompressedSize);
            EXPECT_EQ(Out[I].Info.CRC32, O.CRC32);
            EXPECT_EQ(Out[I].Info.Flag, FLAG_UTF8);
        }
        EXPECT_EQ(Out[0].Name, "n\xC3\xB6te");
    }
}

// Kept bytes are copied from the input once more after the worker verified
// them: a change in between must not land in the output unchecked.
TEST_F(RepairJob, KeepCompressedChecksTheBytesItCopied) {
#ifdef _WIN32
    GTEST_SKIP() << "another program writes the open input: Windows's share modes refuse that writer";
#else
    const std::string Path = Write({Spec("a.bin", RandomBytes(20000, 5), true), Spec("b.txt", Bytes("bravo"))});
    int64_t DataAt;
    {
        TZipFile Zip;
        Zip.Open(Path, zmRead);
        DataAt = static_cast<int64_t>(Zip.GetFileInfo(0).LocalHeaderOffset) + 30 + 5;
    }
    for (const int Threads : {1, 2}) {
        SCOPED_TRACE(Threads);
        orpf::TRepairSettings Settings;
        Settings.KeepCompressed = true;
        Settings.Threads = Threads;
        int Changes = 0;
        // Another program changes a byte of the input, without any lock.
        auto Flip = [&] {
            const int Fd = ::open(Path.c_str(), O_RDWR);
            ASSERT_GE(Fd, 0);
            uint8_t Byte;
            ASSERT_EQ(::pread(Fd, &Byte, 1, DataAt + 100), 1);
            Byte ^= 0x5A;
            ASSERT_EQ(::pwrite(Fd, &Byte, 1, DataAt + 100), 1);
            ::close(Fd);
            ++Changes;
        };
        Settings.OnEntryVerified = [&](int Index) {
            if (Index == 0 && Changes == 0) Flip();
        };
        auto Job = Run(Path, Settings);
        ASSERT_EQ(Changes, 1);
        EXPECT_FALSE(Job->isDone());
        ASSERT_TRUE(Job->Failure());
        EXPECT_EQ(Job->Failure()->EntryName, "a.bin");
        EXPECT_NE(Job->Failure()->Message.find("differs from the data verified"), std::string::npos)
            << Job->Failure()->Message;
        Flip();  // back as it was, for the next round
    }
#endif
}

// Two thousand directory entries that all point at one stored entry of
// 1 MiB would make a 2 GB output of a 1 MB archive: the second one is refused.
TEST_F(RepairJob, EntriesSharingTheirDataAreRefused) {
    const std::string Path = Write({Spec("same.bin", RandomBytes(1 << 20, 6))});
    TBytes B;
    {
        platform::TFileStream F(Path, platform::TFileMode::fmOpenReadShareDenyWrite);
        B.resize(static_cast<size_t>(F.GetSize()));
        F.ReadBuffer(B.data(), static_cast<int64_t>(B.size()));
    }
    const size_t Central = B.size() - 22 - (46 + 8);
    const TBytes Header(B.begin() + static_cast<long>(Central), B.end() - 22);
    TBytes End(B.end() - 22, B.end());
    B.resize(Central);
    for (int I = 0; I < 2000; ++I) B.insert(B.end(), Header.begin(), Header.end());
    const uint32_t DirSize = static_cast<uint32_t>(Header.size() * 2000);
    End[8] = End[10] = static_cast<uint8_t>(2000 & 0xFF);
    End[9] = End[11] = static_cast<uint8_t>(2000 >> 8);
    for (int I = 0; I < 4; ++I) End[12 + I] = static_cast<uint8_t>(DirSize >> (8 * I));
    B.insert(B.end(), End.begin(), End.end());
    {
        platform::TFileStream F(Path, platform::TFileMode::fmCreateExclusive);
        F.WriteBuffer(B.data(), static_cast<int64_t>(B.size()));
    }
    for (const int Threads : {1, 2}) {
        SCOPED_TRACE(Threads);
        orpf::TRepairSettings Settings;
        Settings.Threads = Threads;
        auto Job = Run(Path, Settings);
        EXPECT_FALSE(Job->isDone());
        ASSERT_TRUE(Job->Failure());
        EXPECT_EQ(Job->Failure()->Index, 1);
        EXPECT_NE(Job->Failure()->Message.find("Entries overlap"), std::string::npos) << Job->Failure()->Message;
        EXPECT_EQ(ReadAll(Job->PartialFileName()).size(), 1u);
        platform::DeleteFile(Job->PartialFileName());
    }
}

// The huge entry goes in pieces: a stop while they are out, on the job's
// own thread or on the workers.
TEST_F(RepairJob, PipelinedStopsMidWay) {
    TEntrySpec Huge;
    Huge.Name = Bytes("huge.bin");
    Huge.ZeroSize = 3ull << 30;
    const std::string Path = Write({Spec("first", Bytes("1")), Huge, Spec("last", Bytes("3"))});
    for (const int Threads : {1, 2}) {
        SCOPED_TRACE(Threads);
        orpf::TRepairSettings Settings;
        Settings.Threads = Threads;
        orpf::TRunner Job(Path, Settings);
        Job.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // inside the huge entry
        StopAndCheck(Job);
        EXPECT_FALSE(platform::PathExists(Dir + "/REPAIR_p.orpf"));
        // Only "first" can have been appended before the stop.
        if (Job.PartialEntries() > 0) {
            EXPECT_EQ(ReadAll(Job.PartialFileName()).size(), 1u);
        }
        EXPECT_EQ(platform::PathExists(Dir + "/REPAIR_p.orpf.partial"), Job.PartialEntries() > 0);
        if (Job.PartialEntries() > 0) platform::DeleteFile(Job.PartialFileName());
    }
}
