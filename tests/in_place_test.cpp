// The in-place repair: the undo record, the fix stopped after every byte
// (and every step) of its writes, the undo stopped likewise, and the
// job's refusals on files, each of which must leave the file as it was.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <functional>
#include <memory>

#include "archive/crc32.h"
#include "archive/in_place.h"
#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/sparse_stream.h"
#include "tests/fixtures/test_support.h"
#include "tool/repair/in_place.h"

using namespace brannic::zip;
using namespace testing_fixtures;

namespace {

// A stream over Base that stops dead after Budget units of change: a byte
// written, or a size changed, is one unit. The write that runs over is cut
// where the budget ends, as a file-size limit or a power loss cuts it;
// from then on every change and every sync fails without effect (the
// process is gone), so what Base holds is what the disk would.
class TStoppingStream : public platform::TStream {
public:
    struct EStopped {};
    TStoppingStream(platform::TStream& Base, int64_t Budget) : FBase(Base), FBudget(Budget) {}

    int64_t Read(void* Buffer, int64_t Count) override { return FBase.Read(Buffer, Count); }
    int64_t ReadAt(void* Buffer, int64_t Count, int64_t At) override { return FBase.ReadAt(Buffer, Count, At); }
    int64_t Seek(int64_t Offset, platform::TSeekOrigin Origin) override { return FBase.Seek(Offset, Origin); }
    int64_t GetSize() override { return FBase.GetSize(); }
    int64_t Write(const void* Buffer, int64_t Count) override {
        Check();
        const int64_t N = std::min(Count, FBudget);
        FBase.Write(Buffer, N);
        FBudget -= N;
        if (N < Count) Stop();
        return Count;
    }
    void SetSize(int64_t NewSize) override {
        Check();
        if (FBudget < 1) Stop();
        --FBudget;
        FBase.SetSize(NewSize);
    }
    void Flush() override { Check(); }
    void Sync() override { Check(); }
    bool Stopped() const { return FStopped; }

private:
    void Check() const {
        if (FStopped) throw EStopped{};
    }
    [[noreturn]] void Stop() {
        FStopped = true;
        throw EStopped{};
    }
    platform::TStream& FBase;
    int64_t FBudget;
    bool FStopped = false;
};

TBytes Utf8(const std::string& S) { return TBytes(S.begin(), S.end()); }

// A small archive of a 32-bit writer: a comment, an entry comment, and
// "Ébauche.txt" whose central header says UTF-8 while its local header
// does not (its flag byte patched), which the fix must change and record.
struct TSmall {
    TBytes Bytes;
    int64_t FlagAt = 0;  // the local flag the fix patches
};

TSmall BuildSmall(platform::TStream& Out, uint64_t PadTo = 0) {
    TDamagedArchiveBuilder B(Out);
    TEntrySpec A;
    A.Name = Utf8("readme.txt");
    A.Data = Utf8("some text, some text, some text");
    A.Deflate = true;
    A.Comment = Utf8("entry comment");
    B.Add(A);
    if (PadTo) B.PadTo(PadTo);
    TEntrySpec U;
    U.Name = Utf8("\xC3\x89" "bauche.txt");
    U.Data = RandomBytes(300, 7);
    U.Utf8Flag = true;
    const uint64_t At = B.Add(U);
    B.Finish(Utf8("archive comment"));
    TSmall S;
    S.FlagAt = static_cast<int64_t>(At) + 6;
    uint8_t Flag[2];
    Out.ReadAt(Flag, 2, S.FlagAt);
    Flag[1] &= ~0x08;  // bit 11 off in the local header only
    Out.Seek(S.FlagAt, platform::TSeekOrigin::soBeginning);
    Out.Write(Flag, 2);
    return S;
}

// Every entry located, as the job does before planning.
std::vector<TEntryLocation> LocateAll(TZipFile& Zip) {
    std::vector<TEntryLocation> Where;
    for (int I = 0; I < Zip.GetFileCount(); ++I) Where.push_back(Zip.Locate(I));
    return Where;
}

// What a reader gets: names, comments and every entry's verified bytes.
std::string Listing(platform::TStream& File, bool ReadData = true) {
    File.Seek(0, platform::TSeekOrigin::soBeginning);
    TZipFile Zip;
    Zip.Open(&File, zmRead);
    std::string L = "[" + Zip.GetComment() + "]";
    for (int I = 0; I < Zip.GetFileCount(); ++I) {
        L += " " + Zip.GetFileName(I) + "/" + Zip.GetFileComment(I);
        if (!ReadData) continue;
        platform::TMemoryStream Data;
        Zip.ReadVerified(I, Data);
        L += ":" + std::to_string(Crc32(0, Data.Bytes().data(), Data.Bytes().size()));
    }
    return L;
}

TEST(UndoRecord, RoundTripAndEveryCorruptionRefused) {
    TUndoRecord R;
    R.OriginalSize = 5'000'000'123;
    R.FixedSize = 5'000'009'999;
    R.OriginalTailCrc = 0xDEADBEEF;
    R.Patches.push_back({4'400'000'006, {0x00, 0x00}, {0x00, 0x08}});
    R.Patches.push_back({12, {1, 2, 3}, {4, 5, 6}});
    const TBytes B = EncodeUndoRecord(R);
    const auto D = DecodeUndoRecord(B, R.OriginalSize);
    ASSERT_TRUE(D);
    EXPECT_EQ(D->FixedSize, R.FixedSize);
    EXPECT_EQ(D->OriginalTailCrc, R.OriginalTailCrc);
    ASSERT_EQ(D->Patches.size(), 2u);
    EXPECT_EQ(D->Patches[0].At, 4'400'000'006);
    EXPECT_EQ(D->Patches[1].Changed, (TBytes{4, 5, 6}));

    // Any one byte changed, the record cut, or found at another place is no record.
    EXPECT_FALSE(DecodeUndoRecord(B, R.OriginalSize + 1));
    EXPECT_FALSE(DecodeUndoRecord(TBytes(B.begin(), B.end() - 1), R.OriginalSize));
    for (size_t I = 0; I < B.size(); ++I) {
        TBytes C = B;
        C[I] ^= 0x40;
        EXPECT_FALSE(DecodeUndoRecord(C, R.OriginalSize)) << "byte " << I;
    }
}

// The fix of a small archive stopped after every unit of change it makes:
// each state is the original (for any reader: the old end record is found)
// or the fixed file, FindInPlaceFix says which, and the undo gives the
// original's bytes back. Then the undo of the fixed file stopped likewise,
// and undone again.
TEST(InPlaceFix, StoppedAfterEveryByteIsTheOriginalOrTheFixedFile) {
    platform::TMemoryStream Original;
    const TSmall S = BuildSmall(Original);
    const std::string Before = Listing(Original);

    TZipFile Zip;
    Original.Seek(0, platform::TSeekOrigin::soBeginning);
    Zip.Open(&Original, zmRead);
    const TInPlacePlan Plan = PlanInPlaceFix(Zip, LocateAll(Zip), Original.GetSize());
    ASSERT_EQ(Plan.Undo.Patches.size(), 1u);
    EXPECT_EQ(Plan.Undo.Patches[0].At, S.FlagAt);
    const int64_t Units = static_cast<int64_t>(Plan.Record.size() + 2 + 1 + Plan.EndRecords.size() +
                                               Plan.Directory.size() + 4);

    TBytes Fixed;
    int Interrupted = 0;
    for (int64_t Budget = 0; Budget <= Units; ++Budget) {
        platform::TMemoryStream File(Original.Bytes());
        TStoppingStream Stopping(File, Budget);
        try {
            ApplyInPlaceFix(Stopping, Plan);
        } catch (const TStoppingStream::EStopped&) {
        }
        ASSERT_EQ(Stopping.Stopped(), Budget < Units) << Budget;
        const TInPlaceFinding F = FindInPlaceFix(File);
        if (Budget == 0) {
            EXPECT_EQ(F.State, TInPlaceState::None);
            EXPECT_EQ(File.Bytes(), Original.Bytes());
            continue;
        }
        ASSERT_EQ(F.State, Budget == Units ? TInPlaceState::Fixed : TInPlaceState::Interrupted) << Budget;
        Interrupted += F.State == TInPlaceState::Interrupted;
        // Read as the original until the last step, and as the same
        // entries (comments kept) once fixed.
        EXPECT_EQ(Listing(File), Before) << Budget;
        if (Budget == Units) Fixed = File.Bytes();
        UndoInPlaceFix(File, F);
        ASSERT_EQ(File.Bytes(), Original.Bytes()) << Budget;
        EXPECT_EQ(FindInPlaceFix(File).State, TInPlaceState::None);
    }
    EXPECT_EQ(Interrupted, Units - 1);
    // The fixed file's local header says UTF-8 now; the original's did not.
    EXPECT_EQ(Fixed[static_cast<size_t>(S.FlagAt + 1)] & 0x08, 0x08);
    EXPECT_EQ(Original.Bytes()[static_cast<size_t>(S.FlagAt + 1)] & 0x08, 0);

    // The undo stopped at each unit (two patch bytes, the cut), then run again.
    for (int64_t Budget = 0; Budget <= 3; ++Budget) {
        platform::TMemoryStream File(Fixed);
        TStoppingStream Stopping(File, Budget);
        try {
            UndoInPlaceFix(Stopping, FindInPlaceFix(File));
        } catch (const TStoppingStream::EStopped&) {
        }
        const TInPlaceFinding F = FindInPlaceFix(File);
        if (Budget == 3) {
            EXPECT_EQ(F.State, TInPlaceState::None);
        } else {
            ASSERT_NE(F.State, TInPlaceState::None) << Budget;
            UndoInPlaceFix(File, F);
        }
        EXPECT_EQ(File.Bytes(), Original.Bytes()) << Budget;
    }
}

// The same past 4 GiB, where the directory and one local header lie beyond
// 2^32 and the new directory needs ZIP64 records: the fix stopped after
// every unit of the record, the patch and the step that grows the file,
// and at every 7th unit after it.
TEST(InPlaceFix, StoppedAnywherePast4GiBWithZip64Records) {
    auto Build = [](TSparseStream& S) { return BuildSmall(S, (uint64_t(1) << 32) + 4096); };
    TSparseStream Original;
    const TSmall S = Build(Original);
    const int64_t OldEnd = Original.GetSize();
    ASSERT_GT(OldEnd, int64_t(1) << 32);
    const std::string Before = Listing(Original, false);

    TZipFile Zip;
    Original.Seek(0, platform::TSeekOrigin::soBeginning);
    Zip.Open(&Original, zmRead);
    const TInPlacePlan Plan = PlanInPlaceFix(Zip, LocateAll(Zip), OldEnd);
    ASSERT_EQ(Plan.EndRecords.size(), size_t(ZIP64_END_RECORD_LEN + ZIP64_LOCATOR_LEN + END_RECORD_LEN + 15));
    const int64_t Units = static_cast<int64_t>(Plan.Record.size() + 2 + 1 + Plan.EndRecords.size() +
                                               Plan.Directory.size() + 4);
    auto Tail = [&](platform::TStream& F) {
        TBytes B(1 << 16);
        F.ReadAt(B.data(), static_cast<int64_t>(B.size()), OldEnd - static_cast<int64_t>(B.size()));
        uint8_t Flag[2];
        F.ReadAt(Flag, 2, S.FlagAt);
        B.push_back(Flag[0]);
        B.push_back(Flag[1]);
        return B;
    };
    const TBytes Expected = Tail(Original);
    const int64_t Dense = static_cast<int64_t>(Plan.Record.size()) + 4;
    for (int64_t Budget = 1; Budget <= Units; Budget += Budget < Dense ? 1 : 7) {
        TSparseStream File;
        Build(File);
        TStoppingStream Stopping(File, Budget);
        try {
            ApplyInPlaceFix(Stopping, Plan);
        } catch (const TStoppingStream::EStopped&) {
        }
        const TInPlaceFinding F = FindInPlaceFix(File);
        ASSERT_NE(F.State, TInPlaceState::None) << Budget;
        EXPECT_EQ(F.Record.OriginalSize, static_cast<uint64_t>(OldEnd));
        if (F.State == TInPlaceState::Fixed) {
            EXPECT_EQ(Listing(File, false), Before);
        }
        UndoInPlaceFix(File, F);
        ASSERT_EQ(File.GetSize(), OldEnd) << Budget;
        ASSERT_EQ(Tail(File), Expected) << Budget;
    }
    // The whole fix: ZIP64 positions that our reader and the record agree on.
    TSparseStream File;
    Build(File);
    ApplyInPlaceFix(File, Plan);
    EXPECT_EQ(FindInPlaceFix(File).State, TInPlaceState::Fixed);
    File.Seek(0, platform::TSeekOrigin::soBeginning);
    TZipFile Fixed;
    Fixed.Open(&File, zmRead);
    EXPECT_EQ(Fixed.StoredDirectoryOffset(), static_cast<uint64_t>(OldEnd) + Plan.Record.size());
    EXPECT_EQ(Fixed.GetFileInfo(Fixed.GetFileCount() - 1).LocalHeaderOffset, S.FlagAt - 6);
    // Its name is not ASCII and its header gets a ZIP64 block: an NTFS host,
    // so that unzip reads the local name as UTF-8 too; "readme.txt" keeps MS-DOS.
    EXPECT_EQ(Fixed.GetFileInfo(Fixed.GetFileCount() - 1).MadeByVersion >> 8, 10);
    EXPECT_EQ(Fixed.GetFileInfo(0).MadeByVersion >> 8, HOST_MSDOS);
}

// --- the job on files ---

struct TJobCase {
    const char* Name;
    // Makes the file in Dir, returns the path the job is given.
    std::function<std::string(const std::string& Dir)> Make;
    bool Undo;
    // The outcome's class ("EInPlaceRefused", ...), or "" for success.
    std::string ExpectedClass;
};

std::string ValidArchive(const std::string& Dir, TBytes Data = Utf8("hello hello hello")) {
    const std::string Path = Dir + "/valid.orpf";
    platform::TFileStream Out(Path, platform::TFileMode::fmCreateExclusive);
    TDamagedArchiveBuilder B(Out);
    TEntrySpec E;
    E.Name = Utf8("a.txt");
    E.Data = std::move(Data);
    E.Deflate = true;
    B.Add(E);
    E.Name = Utf8("b.txt");
    B.Add(E);
    B.Finish();
    return Path;
}

// More than 65535 entries: a 32-bit writer stores the count modulo 65536.
std::string WrappedCount(const std::string& Dir, int Count = 65540) {
    const std::string Path = Dir + "/many.orpf";
    platform::TFileStream Out(Path, platform::TFileMode::fmCreateExclusive);
    TDamagedArchiveBuilder B(Out);
    TEntrySpec E;
    E.Comment = Utf8("c");
    for (int I = 0; I < Count; ++I) {
        E.Name = Utf8("f" + std::to_string(I));
        E.Data = Utf8(std::to_string(I));
        B.Add(E);
    }
    B.Finish(Utf8("kept"));
    return Path;
}

// The size and CRC-32 of a file; of one over 64 MiB (a sparse file of
// 4 GiB), of its first and last 16 MiB, where the fix writes.
std::string Digest(const std::string& Path) {
    platform::TFileStream F(Path, platform::TFileMode::fmOpenReadShareDenyWrite);
    const int64_t Size = F.GetSize(), Piece = int64_t(16) << 20;
    TBytes B(1 << 20);
    uint32_t Crc = 0;
    for (int64_t At = 0; At < Size;) {
        if (Size > 4 * Piece && At == Piece) At = Size - Piece;
        const int64_t N = F.ReadAt(B.data(), static_cast<int64_t>(B.size()), At);
        if (N <= 0) break;
        Crc = Crc32(Crc, B.data(), static_cast<size_t>(N));
        At += N;
    }
    return std::to_string(Size) + ":" + std::to_string(Crc);
}

std::string Kind(const std::function<void()>& Fn) {
    const std::string O = Outcome(Fn);
    return O.substr(0, O.find(':'));
}

TEST(InPlaceJob, RefusalsLeaveTheFileAsItWas) {
    const std::vector<TJobCase> Cases = {
        {"damaged entry", [](const std::string& D) {
             const std::string P = ValidArchive(D, RandomBytes(4000, 3));
             FlipByte(P, 100);  // inside a.txt's deflated data
             return P;
         }, false, "EZipChecksumError|EZipFormatError"},
        {"names differ", [](const std::string& D) {
             const std::string P = ValidArchive(D);
             FlipByte(P, 30, 0x20);  // the local name "a.txt" becomes "A.txt"
             return P;
         }, false, "EZipFormatError"},
        {"cut short", [](const std::string& D) {
             const std::string P = ValidArchive(D);
             TBytes B = FileBytes(P);
             B.resize(B.size() / 2);
             const std::string Q = D + "/cut.orpf";
             WriteNewFile(Q, B);
             return Q;
         }, false, "EZipNoEndRecord"},
        {"bytes after the end record", [](const std::string& D) {
             const std::string P = WrappedCount(D, 65537);
             platform::TFileStream F(P, platform::TFileMode::fmOpenReadWriteExclusive);
             F.Seek(0, platform::TSeekOrigin::soEnd);
             F.Write("junk", 4);
             return P;
         }, false, "EInPlaceRefused"},
#ifndef _WIN32
        {"read-only", [](const std::string& D) {
             const std::string P = WrappedCount(D, 65537);
             ::chmod(P.c_str(), 0444);
             return P;
         }, false, "EInPlaceRefused"},
        {"a symbolic link", [](const std::string& D) {
             const std::string P = WrappedCount(D, 65537);
             const std::string L = D + "/link.orpf";
             EXPECT_EQ(::symlink(P.c_str(), L.c_str()), 0);
             return L;
         }, false, "EFOpenError"},
        {"a device", [](const std::string&) { return std::string("/dev/null"); }, false, "EFOpenError"},
#endif
        {"undo of a file not fixed in place", [](const std::string& D) { return WrappedCount(D, 65537); }, true,
         "EInPlaceRefused"},
        {"an entry of 4 GiB", [](const std::string& D) {
             const std::string P = D + "/big.orpf";
             platform::TFileStream Out(P, platform::TFileMode::fmCreateExclusive);
             TDamagedArchiveBuilder B(Out);
             TEntrySpec E;
             E.Name = Utf8("zeros.bin");
             E.ZeroSize = (uint64_t(1) << 32) + 10;
             B.Add(E);
             B.Finish();
             return P;
         }, false, "EInPlaceRefused"},
    };
    for (const TJobCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TTempDir Dir("in_place_refusals");
        const std::string Path = C.Make(Dir.Path);
        const bool Device = Path.rfind("/dev/", 0) == 0;
        const std::string Before = Device ? "" : Digest(Path);
        orpf::TInPlaceRepair Job(Path, 2);
        const std::string K = Kind([&] { C.Undo ? Job.Undo() : Job.Fix(); });
        EXPECT_NE(K, "");
        EXPECT_NE(C.ExpectedClass.find(K), std::string::npos) << K;
        if (!Device) {
            EXPECT_EQ(Digest(Path), Before);
        }
    }
}

#ifndef _WIN32
// Another program holding the file: our readers take a shared lock, which
// the job's exclusive one does not get.
TEST(InPlaceJob, RefusesAFileAnotherProgramHolds) {
    TTempDir Dir("in_place_held");
    const std::string Path = WrappedCount(Dir.Path, 65537);
    const TBytes Before = FileBytes(Path);
    platform::TFileStream Reader(Path, platform::TFileMode::fmOpenReadShareDenyWrite);
    orpf::TInPlaceRepair Job(Path, 1);
    EXPECT_EQ(Kind([&] { Job.Fix(); }), "EFOpenError");
    EXPECT_EQ(FileBytes(Path), Before);
}
#endif

// A count stored modulo 65536: fixed (ZIP64 end record with the true count,
// comments kept), found fixed, not fixed twice, undone to the same bytes;
// a valid archive is left alone.
TEST(InPlaceJob, FixesAWrappedCountAndUndoesIt) {
    TTempDir Dir("in_place_count");
    const std::string Path = WrappedCount(Dir.Path);
    const TBytes Before = FileBytes(Path);
    orpf::TInPlaceRepair Job(Path, 2);
    const orpf::TInPlaceReport R = Job.Fix();
    EXPECT_EQ(R.Outcome, orpf::TInPlaceOutcome::Fixed);
    EXPECT_EQ(R.Entries, 65540);
    EXPECT_EQ(FileBytes(Path).size(), Before.size() + R.BytesAdded);
    EXPECT_TRUE(std::equal(Before.begin(), Before.end(), FileBytes(Path).begin()));  // nothing before the old end changed
    {
        TZipFile Zip;
        Zip.Open(Path, zmRead);
        EXPECT_EQ(Zip.GetFileCount(), 65540);
        EXPECT_EQ(Zip.EndRecordEntries(), std::optional<uint64_t>(65540));
        EXPECT_EQ(Zip.GetComment(), "kept");
        EXPECT_EQ(Zip.GetFileComment(65539), "c");
    }
    EXPECT_EQ(orpf::TInPlaceRepair(Path, 1).Fix().Outcome, orpf::TInPlaceOutcome::AlreadyFixed);
    EXPECT_EQ(orpf::TInPlaceRepair(Path, 1).Undo().Outcome, orpf::TInPlaceOutcome::Undone);
    EXPECT_EQ(FileBytes(Path), Before);

    const std::string Valid = ValidArchive(Dir.Path);
    const TBytes ValidBytes = FileBytes(Valid);
    EXPECT_EQ(orpf::TInPlaceRepair(Valid, 1).Fix().Outcome, orpf::TInPlaceOutcome::NothingToRepair);
    EXPECT_EQ(FileBytes(Valid), ValidBytes);
}

// The command line: exit codes and what it says.
TEST(InPlaceCommandLine, ExitCodesAndMessages) {
    TTempDir Dir("in_place_cli");
    const std::string Path = WrappedCount(Dir.Path, 65537);
    const TBytes Before = FileBytes(Path);
    auto Run = [&](std::vector<std::string> Args) {
        Args.insert(Args.begin(), ORPF_BINARY);
        return RunProcess(Args);
    };
    TProcessResult R = Run({"repair", "--in-place", Path});
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_NE(R.Err.find("65537 entries verified"), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("To undo: orpf repair --undo"), std::string::npos) << R.Err;
    R = Run({"test", Path});
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_NE(R.Out.find("repaired in place"), std::string::npos) << R.Out;
    R = Run({"repair", "--in-place", Path});
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_NE(R.Err.find("nothing to repair"), std::string::npos) << R.Err;
    EXPECT_EQ(Run({"repair", "--in-place", "-o", Dir.Path + "/x", Path}).ExitCode, 2);
    R = Run({"repair", "--undo", Path});
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(FileBytes(Path), Before);
    R = Run({"repair", "--undo", Path});
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_NE(R.Err.find("was not repaired in place"), std::string::npos) << R.Err;

    const std::string Damaged = ValidArchive(Dir.Path, RandomBytes(4000, 3));
    FlipByte(Damaged, 100);
    R = Run({"repair", "--in-place", Damaged});
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_NE(R.Err.find("orpf repair --salvage"), std::string::npos) << R.Err;
}

}  // namespace
