// The atomic output: what it refuses to write over, and the file's way from
// its temporary name beside the final one to that name, or to ".partial".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/atomic_output.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tests/fixtures/test_support.h"

using namespace platform;
using testing_fixtures::FolderNames;
using testing_fixtures::Slurp;
using testing_fixtures::TTempDir;
using testing_fixtures::WriteText;

namespace {

void Link(const std::string& Target, const std::string& Name) { ASSERT_EQ(symlink(Target.c_str(), Name.c_str()), 0); }

}  // namespace

// In the order checked: the input itself (by any name) before all, as even
// --force may not replace it; a folder, a device or FIFO and a name the
// system cannot hold, whatever Replace says; then an existing name
// (a broken link too) without Replace.
TEST(AtomicOutput, CheckRefusesWhatMayNotBeReplaced) {
    struct TCase {
        const char* What;
        std::function<void(const std::string& Dir)> Before;
        std::string Name;  // in the folder
        bool Replace;
        TOutputRefusal Expected;
    };
    const auto File = [](const std::string& D) { WriteText(D + "/out", "earlier"); };
    const auto Fifo = [](const std::string& D) { ASSERT_EQ(mkfifo((D + "/out").c_str(), 0644), 0); };
    const TCase Cases[] = {
        {"nothing there", nullptr, "out", false, TOutputRefusal::None},
        {"a file, no replace", File, "out", false, TOutputRefusal::Exists},
        {"a file, replace", File, "out", true, TOutputRefusal::None},
        {"a link to another file, replace", [](const std::string& D) {
             WriteText(D + "/other", "other");
             Link("other", D + "/out");
         }, "out", true, TOutputRefusal::None},
        {"a broken link, no replace", [](const std::string& D) { Link("gone", D + "/out"); }, "out", false,
         TOutputRefusal::Exists},
        {"the input's own name, replace", nullptr, "in", true, TOutputRefusal::IsInput},
        {"a symbolic link to the input, no replace", [](const std::string& D) { Link("in", D + "/out"); }, "out",
         false, TOutputRefusal::IsInput},
        {"a hard link to the input, replace",
         [](const std::string& D) { ASSERT_EQ(link((D + "/in").c_str(), (D + "/out").c_str()), 0); }, "out", true,
         TOutputRefusal::IsInput},
        {"a folder, replace", [](const std::string& D) { ASSERT_EQ(mkdir((D + "/out").c_str(), 0755), 0); }, "out",
         true, TOutputRefusal::Folder},
        {"a FIFO, replace", Fifo, "out", true, TOutputRefusal::NotRegular},
        {"a FIFO, no replace", Fifo, "out", false, TOutputRefusal::NotRegular},
        {"a name one byte too long", nullptr, std::string(MaxFileNameLength() + 1, 'x'), true,
         TOutputRefusal::NameTooLong},
        {"a name of the longest length", nullptr, std::string(MaxFileNameLength(), 'x'), false, TOutputRefusal::None},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TTempDir Dir("atomic-check");
        WriteText(Dir.Path + "/in", "input");
        if (C.Before) C.Before(Dir.Path);
        EXPECT_EQ(TAtomicOutput::Check(Dir.Path + "/" + C.Name, {C.Replace, Dir.Path + "/in"}), C.Expected);
    }
}

// The file is built beside its name, which holds what it held until the
// end: Commit renames it into place (over a file or a link only with
// Replace, and never through the link), KeepPartial under the first free
// ".partial" name, and otherwise it is deleted. Nothing else is left in the
// folder.
TEST(AtomicOutput, BuildsBesideThenRenamesKeepsOrDeletes) {
    enum TEnd { Commit, KeepPartial, Abandon };
    struct TCase {
        const char* What;
        std::set<std::string> Before;  // files in the folder (a "link" is a symbolic link to "victim")
        bool Replace;
        std::function<void(const std::string& Dir)> Meanwhile;  // while the file is built
        TEnd End;
        bool Result;         // of Commit
        std::string Kept;    // by KeepPartial
        std::string AtName;  // "out" afterwards: its contents, "link" when still the link, "" when absent
        std::set<std::string> After;
    };
    const TCase Cases[] = {
        {"a new name", {}, false, nullptr, Commit, true, "", "new", {"out"}},
        {"over an earlier file", {"out"}, true, nullptr, Commit, true, "", "new", {"out"}},
        {"over a link, not through it", {"link", "victim"}, true, nullptr, Commit, true, "", "new", {"out", "victim"}},
        {"a file appears meanwhile, no replace", {}, false,
         [](const std::string& D) { WriteText(D + "/out", "appeared"); }, Commit, false, "", "appeared", {"out"}},
        {"a failure leaves nothing", {}, false, nullptr, Abandon, false, "", "", {}},
        {"a failure leaves the earlier file", {"out"}, true, nullptr, Abandon, false, "", "earlier", {"out"}},
        {"kept as .partial", {"out"}, false, nullptr, KeepPartial, false, "out.partial", "earlier",
         {"out", "out.partial"}},
        {"kept under the next free number", {"out.partial", "out.2.partial"}, false, nullptr, KeepPartial, false,
         "out.3.partial", "", {"out.partial", "out.2.partial", "out.3.partial"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TTempDir Dir("atomic-output");
        const std::string Name = Dir.Path + "/out";
        for (const std::string& F : C.Before) {
            if (F == "link")
                Link("victim", Name);
            else
                WriteText(Dir.Path + "/" + F, F == "victim" ? "victim" : "earlier");
        }
        const auto AtName = [&] {
            struct stat St {};
            if (lstat(Name.c_str(), &St) != 0) return std::string();
            return S_ISLNK(St.st_mode) ? std::string("link") : Slurp(Name);
        };
        const std::string Earlier = AtName();
        std::string Kept, Note;
        {
            const std::set<std::string> BeforeNames = FolderNames(Dir.Path);
            TAtomicOutput Output(Name, C.Replace);
            // Unnamed where the file system can (so nothing of it can be
            // left), else under a hidden name beside the final one.
            if (Output.BuildingName().empty())
                EXPECT_EQ(FolderNames(Dir.Path), BeforeNames);
            else
                ASSERT_EQ(ExtractFilePath(Output.BuildingName()), ExtractFilePath(Name));
            Output.Open()->WriteBuffer("new", 3);
            EXPECT_EQ(AtName(), Earlier);  // never half a file under the final name
            if (C.Meanwhile) C.Meanwhile(Dir.Path);
            if (C.End == Commit) {
                EXPECT_EQ(Output.Commit(), C.Result);
                EXPECT_EQ(Output.Building(), !C.Result);
            }
            if (C.End == KeepPartial) {
                Kept = Output.KeepPartial(Note);
                EXPECT_FALSE(Output.Building());
            }
        }
        EXPECT_EQ(AtName(), C.AtName);
        EXPECT_EQ(FolderNames(Dir.Path), C.After);
        if (C.End == KeepPartial) {
            EXPECT_EQ(Kept, Dir.Path + "/" + C.Kept);
            EXPECT_EQ(Note, "");
            EXPECT_EQ(Slurp(Kept), "new");
            for (const std::string& F : C.Before) EXPECT_EQ(Slurp(Dir.Path + "/" + F), "earlier") << F;
        }
        if (C.Before.count("victim")) {
            EXPECT_EQ(Slurp(Dir.Path + "/victim"), "victim");
        }
    }
}

namespace {

// True when the file system holding Dir makes unnamed files.
bool MakesUnnamedFiles(const std::string& Dir) {
    const int Fd = open(Dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (Fd < 0) return false;
    close(Fd);
    return true;
}

}  // namespace

// Where it can, the file has no name until it is complete: the folder
// shows nothing of it, streams opened on it meanwhile all reach the one
// file, and a Commit without Replace gives it its name only when that is
// free.
TEST(AtomicOutput, AnUnnamedFileTakesItsNameOnlyWhenComplete) {
    TTempDir Dir("atomic-unnamed");
    if (!MakesUnnamedFiles(Dir.Path)) GTEST_SKIP() << "the test folder's file system makes no unnamed files";
    const std::string Name = Dir.Path + "/out";
    {
        TAtomicOutput Output(Name, false);
        EXPECT_TRUE(Output.BuildingName().empty());
        Output.Open()->WriteBuffer("whole", 5);
        EXPECT_EQ(FolderNames(Dir.Path), (std::set<std::string>{}));
        char Back[5] = {};
        Output.Open()->ReadBuffer(Back, 5);
        EXPECT_EQ(std::string(Back, 5), "whole");
        WriteText(Name, "appeared");
        EXPECT_FALSE(Output.Commit());
        EXPECT_EQ(Slurp(Name), "appeared");
        ASSERT_EQ(unlink(Name.c_str()), 0);
        EXPECT_TRUE(Output.Commit());
    }
    EXPECT_EQ(FolderNames(Dir.Path), (std::set<std::string>{"out"}));
    EXPECT_EQ(Slurp(Name), "whole");
}

// A hidden file of the output's form (".out." and six letters or digits)
// that no process holds is what a killed output left: the next output of
// that name removes it and names it. Held by a live process, of another
// form, no regular file (a link, a folder): it stays.
TEST(AtomicOutput, RemovesWhatKilledOutputsOfTheSameNameLeft) {
    TTempDir Dir("atomic-leftovers");
    struct TCase {
        std::string Name;
        enum { File, Held, Link, Folder } Kind;
        bool Removed;
    };
    const TCase Cases[] = {
        {".out.abc123", TCase::File, true},    {".out.ZZZZZZ", TCase::File, true},
        {".out.Held01", TCase::Held, false},   {".out.abc12", TCase::File, false},
        {".out.abc1234", TCase::File, false},  {".out.abc-12", TCase::File, false},
        {".other.abc123", TCase::File, false}, {"out.abc123", TCase::File, false},
        {".out.Link01", TCase::Link, false},   {".out.Fold01", TCase::Folder, false},
    };
    std::vector<int> Holds;
    std::set<std::string> Stays;
    std::vector<std::string> Removed;
    WriteText(Dir.Path + "/target", "target");
    Stays.insert("target");
    for (const TCase& C : Cases) {
        const std::string Path = Dir.Path + "/" + C.Name;
        if (C.Kind == TCase::Link) Link("target", Path);
        if (C.Kind == TCase::Folder) {
            ASSERT_EQ(mkdir(Path.c_str(), 0755), 0);
        }
        if (C.Kind == TCase::File || C.Kind == TCase::Held) WriteText(Path, "left");
        if (C.Kind == TCase::Held) {
            const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(Fd, 0);
            ASSERT_EQ(flock(Fd, LOCK_EX), 0);
            Holds.push_back(Fd);
        }
        if (C.Removed)
            Removed.push_back(Path);
        else
            Stays.insert(C.Name);
    }
    {
        TAtomicOutput Output(Dir.Path + "/out", false);
        std::vector<std::string> Leftovers = Output.Leftovers();
        std::sort(Leftovers.begin(), Leftovers.end());
        std::sort(Removed.begin(), Removed.end());
        EXPECT_EQ(Leftovers, Removed);
        // Its own file is held, whatever its kind: a second output of the
        // name leaves it alone.
        TAtomicOutput Second(Dir.Path + "/out", false);
        EXPECT_TRUE(Second.Leftovers().empty());
        EXPECT_TRUE(Output.Building());
    }
    for (const int Fd : Holds) close(Fd);
    EXPECT_EQ(FolderNames(Dir.Path), Stays);
}
