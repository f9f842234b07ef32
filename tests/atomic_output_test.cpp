// The atomic output: what it refuses to write over, and the file's way from
// its temporary name beside the final one to that name, or to ".partial".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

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
            TAtomicOutput Output(Name, C.Replace);
            ASSERT_EQ(ExtractFilePath(Output.BuildingName()), ExtractFilePath(Name));
            Output.Open()->WriteBuffer("new", 3);
            EXPECT_EQ(AtName(), Earlier);  // never half a file under the final name
            if (C.Meanwhile) C.Meanwhile(Dir.Path);
            if (C.End == Commit) {
                EXPECT_EQ(Output.Commit(), C.Result);
                EXPECT_EQ(Output.BuildingName().empty(), C.Result);
            }
            if (C.End == KeepPartial) {
                Kept = Output.KeepPartial(Note);
                EXPECT_TRUE(Output.BuildingName().empty());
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
