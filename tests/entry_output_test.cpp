// Where the repair keeps deflated entries that wait for their turn: memory
// within the budgets, the thread's temporary file beyond, every byte read
// back as written, and all of it given back when the entries go.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <optional>
#include <set>
#include <string>

#include "platform/files.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_support.h"
#include "tool/repair/entry_output.h"

using orpf::TEntryOutput;
using orpf::TOutputBudget;
using orpf::TSpillLog;
using platform::TBytes;

namespace {

TBytes Sequence(size_t N, uint8_t First) {
    TBytes B(N);
    std::iota(B.begin(), B.end(), First);
    return B;
}

// Writes Data in pieces of Piece bytes, as a deflater does.
void WriteInPieces(TEntryOutput& Out, const TBytes& Data, size_t Piece) {
    for (size_t At = 0; At < Data.size(); At += Piece)
        Out.WriteBuffer(Data.data() + At, static_cast<int64_t>(std::min(Piece, Data.size() - At)));
    Out.Finish();
}

TBytes ReadBack(TEntryOutput& Out) {
    TBytes B(static_cast<size_t>(Out.GetSize()));
    Out.SetPosition(0);
    Out.ReadBuffer(B.data(), Out.GetSize());
    EXPECT_EQ(Out.Read(B.data(), 1), 0);  // nothing past the end
    return B;
}

// Whether the file system under Path gives blocks back on request.
bool CanPunchHoles(const std::string& Path) {
    const std::string Probe = Path + ".probe";
    const int Fd = open(Probe.c_str(), O_CREAT | O_RDWR, 0600);
    const bool Ok = Fd >= 0 && ftruncate(Fd, 8192) == 0 &&
                    fallocate(Fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
    if (Fd >= 0) close(Fd);
    unlink(Probe.c_str());
    return Ok;
}

// "/proc/self/fd/N" for the first file this process holds open in Dir,
// with or without a name there; empty when none.
std::string OpenFileIn(const std::string& Dir) {
    char Real[PATH_MAX];
    if (!realpath(Dir.c_str(), Real)) return {};
    const std::string Folder = std::string(Real) + "/";
    DIR* D = opendir("/proc/self/fd");
    std::string Found;
    while (const dirent* E = D ? readdir(D) : nullptr) {
        const std::string Link = std::string("/proc/self/fd/") + E->d_name;
        char Target[PATH_MAX];
        const ssize_t N = readlink(Link.c_str(), Target, sizeof Target - 1);
        if (N > 0 && std::string(Target, static_cast<size_t>(N)).rfind(Folder, 0) == 0) {
            Found = Link;
            break;
        }
    }
    if (D) closedir(D);
    return Found;
}

class EntryOutput : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = testing_fixtures::MakeTempDir("entry_output");
        TmpDir.emplace(Dir);
    }
    void TearDown() override {
        testing_fixtures::RunProcess({"rm", "-rf", Dir});
        TmpDir.reset();
    }
    std::string Dir;
    std::optional<testing_fixtures::TTmpDirSetting> TmpDir;
};

}  // namespace

TEST_F(EntryOutput, MemoryWithinBudgetsFileBeyond) {
    TOutputBudget Budget(100);
    TSpillLog Log;
    const TBytes A = Sequence(60, 1), B = Sequence(60, 2), C = Sequence(500, 3);
    {
        TEntryOutput OutA(Budget, Log, 80), OutB(Budget, Log, 80), OutC(Budget, Log, 80);
        WriteInPieces(OutA, A, 7);
        WriteInPieces(OutB, B, 7);    // the shared budget is spent: to the file
        WriteInPieces(OutC, C, 33);   // past its own limit: to the file
        EXPECT_FALSE(OutA.Spilled());
        EXPECT_TRUE(OutB.Spilled());
        EXPECT_TRUE(OutC.Spilled());
        EXPECT_EQ(ReadBack(OutC), C);
        EXPECT_EQ(ReadBack(OutA), A);
        EXPECT_EQ(ReadBack(OutB), B);
        EXPECT_FALSE(Budget.TakeMemory(41));
    }
    // All given back: the memory, and the file starts over.
    EXPECT_TRUE(Budget.TakeMemory(100));
    EXPECT_EQ(Log.BeginRegion(), 0);
    Log.ReleaseRegion(0, 0);
}

// The thread's temporary file has no name in the temporary folder, from
// the moment it is made: a killed repair leaves nothing there.
TEST_F(EntryOutput, TheSpillFileHasNoName) {
    TOutputBudget Budget(0);
    TSpillLog Log;
    TEntryOutput Out(Budget, Log, 0);
    WriteInPieces(Out, Sequence(1000, 7), 100);
    ASSERT_TRUE(Out.Spilled());
    EXPECT_FALSE(OpenFileIn(Dir).empty());
    EXPECT_EQ(testing_fixtures::FolderNames(Dir), (std::set<std::string>{}));
    EXPECT_EQ(ReadBack(Out), Sequence(1000, 7));
}

// Released regions give their disk blocks back while later ones still wait,
// and a region released early does not disturb one written after it.
TEST_F(EntryOutput, ReleasedRegionsFreeTheirBlocks) {
    TOutputBudget Budget(0);
    TSpillLog Log;
    const TBytes First = Sequence(8 << 20, 5), Second = Sequence(3 << 20, 9);
    auto Out1 = std::make_unique<TEntryOutput>(Budget, Log, 0);
    WriteInPieces(*Out1, First, 65536);
    TEntryOutput Out2(Budget, Log, 0);
    WriteInPieces(Out2, Second, 65536);
    // The log's file has no name in Dir: it is reached through this
    // process's descriptor of it.
    const std::string Name = OpenFileIn(Dir);
    ASSERT_FALSE(Name.empty());
    struct stat St {};
    ASSERT_EQ(stat(Name.c_str(), &St), 0) << Name << ": " << strerror(errno);
    const int64_t Before = int64_t(St.st_blocks) * 512;
    if (!CanPunchHoles(Dir + "/probe")) GTEST_SKIP() << "the file system keeps released blocks";
    Out1.reset();
    ASSERT_EQ(stat(Name.c_str(), &St), 0);
    EXPECT_LE(int64_t(St.st_blocks) * 512, Before - (7 << 20));
    EXPECT_EQ(ReadBack(Out2), Second);
}
