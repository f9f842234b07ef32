// Archives written by Info-ZIP zip and Python's zipfile list correctly.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "archive/zip_file.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_support.h"

using namespace brannic::zip;
using namespace testing_fixtures;

namespace {

std::vector<std::string> Names(const std::string& Path) {
    TZipFile Zip;
    Zip.Open(Path, zmRead);
    std::vector<std::string> Out;
    for (int I = 0; I < Zip.GetFileCount(); ++I) Out.push_back(Zip.GetFileName(I));
    return Out;
}

}  // namespace

TEST(InteropList, PythonZipfileNamesAndComment) {
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
    const std::string Dir = MakeTempDir("pylist");
    const std::string Zip = Dir + "/py.zip";
    // zipfile sets bit 11 only on non-ASCII names: one archive mixes both.
    const auto R = RunProcess({"python3", "-c", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('plain.txt', 'a' * 100)
    z.writestr('r\u00e9sum\u00e9/\u65e5\u672c.txt', 'b')
    z.writestr('empty/', '')
    z.comment = b'python comment'
)", Zip});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(Names(Zip), (std::vector<std::string>{"plain.txt", "r\xC3\xA9sum\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt", "empty/"}));
    TZipFile Z;
    Z.Open(Zip, zmRead);
    EXPECT_EQ(Z.GetComment(), "python comment");
    EXPECT_EQ(Z.GetFileInfo(0).UncompressedSize, 100u);
}

TEST(InteropList, InfoZipTree) {
    if (!HaveProgram("zip")) GTEST_SKIP() << "zip missing";
    const std::string Dir = MakeTempDir("infozip");
    RunProcess({"mkdir", "-p", Dir + "/src/sub"});
    std::ofstream(Dir + "/src/a.txt") << "alpha";
    std::ofstream(Dir + "/src/sub/b.txt") << std::string(5000, 'b');
    const auto R = RunProcess({"sh", "-c", "cd \"$0\"/src && zip -q -r ../t.zip a.txt sub", Dir});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(Names(Dir + "/t.zip"), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"}));
}

namespace {

// The lines of Text.
std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> Out;
    std::istringstream In(Text);
    for (std::string Line; std::getline(In, Line);) Out.push_back(Line);
    return Out;
}

// The names a peer lists, or nullopt with Why set when it is not there.
std::optional<std::vector<std::string>> PeerNames(const std::string& Peer, const std::string& Path, std::string& Why) {
    if (!HaveProgram(Peer)) {
        Why = Peer + " missing: its listing is not compared";
        return std::nullopt;
    }
    if (Peer == "unzip") {
        const auto R = RunProcess({"unzip", "-Z1", Path});
        return Lines(R.Out);
    }
    // 7-Zip's technical listing: "Path = " before each entry, the first
    // one being the archive's own.
    const auto R = RunProcess({Peer, "l", "-slt", Path});
    std::vector<std::string> Out;
    bool Entries = false;
    for (const std::string& Line : Lines(R.Out)) {
        if (Line == "----------") Entries = true;
        if (Entries && Line.rfind("Path = ", 0) == 0) Out.push_back(Line.substr(7));
    }
    return Out;
}

}  // namespace

// Archives that peers read, made with Python's zipfile: a second archive
// carried in the comment (the end record whose comment reaches the file's
// end is the archive's, as 7-Zip takes it), and an archive behind a
// 1000-byte stub whose positions count from the archive's own start (as
// unzip reads it). orpf lists what the peer lists, says where the archive
// starts, shows each entry's true position, and repairs it into an archive
// of its own (the stub is left behind).
TEST(InteropList, ArchivesInACommentAndBehindAStubReadAsPeersDo) {
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
    const std::string Dir = MakeTempDir("peers");
    const auto Made = RunProcess({"python3", "-c", R"(
import io, sys, zipfile
def archive(names, comment=b''):
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w') as z:
        for n in names: z.writestr(n, n + '\n')
        z.comment = comment
    return b.getvalue()
inner = archive(['inner.txt'])
d = sys.argv[1]
open(d + '/comment_exact.zip', 'wb').write(archive(['outer1.txt', 'outer2.txt'], inner))
open(d + '/comment_text.zip', 'wb').write(archive(['outer1.txt', 'outer2.txt'], inner + b' and text after it'))
# A stub that holds a local header's signature, as unzipsfx's code does.
stub = b'MZ' + b'PK\x03\x04' + bytes(range(256)) * 3
stub += b'\0' * (1000 - len(stub))
open(d + '/stub.zip', 'wb').write(stub + archive(['a.txt', 'b/c.txt']))
)", Dir});
    ASSERT_EQ(Made.ExitCode, 0) << Made.Err;
    struct TCase {
        const char* File;
        const char* Peer;
        std::vector<std::string> Expected;
        int64_t Prepended;
    };
    const TCase Cases[] = {
        {"comment_exact.zip", "7zz", {"outer1.txt", "outer2.txt"}, 0},
        {"comment_text.zip", "7zz", {"outer1.txt", "outer2.txt"}, 0},
        {"stub.zip", "unzip", {"a.txt", "b/c.txt"}, 1000},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.File);
        const std::string Path = Dir + "/" + C.File;
        TZipFile Zip;
        Zip.Open(Path, zmRead);
        EXPECT_EQ(Zip.Prepended(), C.Prepended);
        std::vector<std::string> Got;
        for (int I = 0; I < Zip.GetFileCount(); ++I) {
            Got.push_back(Zip.GetFileName(I));
            TBytes Data;
            Zip.Read(I, Data);
            EXPECT_EQ(Data, Bytes(Got.back() + "\n"));
        }
        EXPECT_EQ(Got, C.Expected);
        std::string Why;
        if (const auto Peer = PeerNames(C.Peer, Path, Why))
            EXPECT_EQ(*Peer, C.Expected) << C.Peer;
        else
            std::cout << "[  NOTE    ] " << Why << std::endl;
    }

    // The listing says where the archive starts; positions are the file's.
    const std::string Stub = Dir + "/stub.zip";
    const auto Long = RunProcess({ORPF_BINARY, "list", "--long", Stub});
    EXPECT_EQ(Long.ExitCode, 0) << Long.Err;
    EXPECT_EQ(Lines(Long.Out).at(0), "The archive starts at byte 1000 of the file (1000 bytes prepended)");
    const auto Json = RunProcess({ORPF_BINARY, "list", "--json", Stub});
    EXPECT_EQ(Json.ExitCode, 0) << Json.Err;
    EXPECT_NE(Json.Out.find("\"name\":\"a.txt\",\"method\":0,"), std::string::npos) << Json.Out;
    EXPECT_NE(Json.Out.find("\"offset\":1000,\"offset_found\":true"), std::string::npos) << Json.Out;
    EXPECT_NE(Json.Err.find("The archive starts at byte 1000 of the file (1000 bytes prepended)"), std::string::npos)
        << Json.Err;

    // The repair writes the entries into an archive of their own, which
    // Python's zipfile reads whole, its first entry at 0.
    const std::string Out = Dir + "/repaired.zip";
    const auto Repair = RunProcess({ORPF_BINARY, "repair", "-o", Out, Stub});
    ASSERT_EQ(Repair.ExitCode, 0) << Repair.Err;
    const auto Check = RunProcess({"python3", "-c", R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(z.namelist(), z.infolist()[0].header_offset)
)", Out});
    EXPECT_EQ(Check.ExitCode, 0) << Check.Err;
    EXPECT_EQ(Check.Out, "['a.txt', 'b/c.txt'] 0\n");
}
