// Names and Unix modes as Linux tools see them: archives written by orpf
// create and orpf repair list the same names in Info-ZIP unzip, Python's
// zipfile and 7-Zip, extract with unzip to the right names, modes and times;
// archives of Info-ZIP zip (UTF-8 names without flag bit 11) and archives
// whose names come from Unicode Path fields list, extract and repair with
// their true names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/encoding.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_support.h"

using namespace testing_fixtures;

namespace {

const std::string German = "Pr\xc3\xbc" "fung.txt";
const std::string Japanese = "\xe6\x97\xa5\xe6\x9c\xac/\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.txt";
const std::string Emoji = "emoji \xf0\x9f\x98\x80.txt";
const std::string Script = "bin/run.sh";

std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> Out;
    std::istringstream In(Text);
    for (std::string L; std::getline(In, L);)
        if (!L.empty()) Out.push_back(L);
    std::sort(Out.begin(), Out.end());
    return Out;
}

// The names three readers give for Archive, sorted; they must agree.
void ExpectSameNames(const std::string& Archive, const std::vector<std::string>& Expected) {
    SCOPED_TRACE(Archive);
    const auto Unzip = RunProcess({"unzip", "-Z1", Archive});
    ASSERT_EQ(Unzip.ExitCode, 0) << Unzip.Err;
    EXPECT_EQ(Lines(Unzip.Out), Expected);
    const auto Python = RunProcess(
        {"python3", "-c", "import sys,zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)", Archive});
    ASSERT_EQ(Python.ExitCode, 0) << Python.Err;
    EXPECT_EQ(Lines(Python.Out), Expected);
    const auto SevenZip = RunProcess({"7zz", "l", "-ba", "-slt", Archive});
    ASSERT_EQ(SevenZip.ExitCode, 0) << SevenZip.Err;
    std::vector<std::string> Paths;
    for (const std::string& L : Lines(SevenZip.Out))
        if (L.rfind("Path = ", 0) == 0) Paths.push_back(L.substr(7));
    std::sort(Paths.begin(), Paths.end());
    EXPECT_EQ(Paths, Expected);
}

unsigned ModeOf(const std::string& Path) {
    struct stat St {};
    EXPECT_EQ(::stat(Path.c_str(), &St), 0) << Path;
    return St.st_mode & 07777;
}

time_t TimeOf(const std::string& Path) {
    struct stat St {};
    EXPECT_EQ(::stat(Path.c_str(), &St), 0) << Path;
    return St.st_mtime;
}

class NamesInterop : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* P : {"unzip", "python3", "7zz", "zip"})
            if (!HaveProgram(P)) GTEST_SKIP() << P << " missing";
        Dir = MakeTempDir("names-interop");
        Src = Dir + "/src";
        for (const std::string& N : {German, Japanese, Emoji, Script}) {
            const std::string Path = Src + "/" + N;
            ASSERT_EQ(RunProcess({"mkdir", "-p", Path.substr(0, Path.rfind('/'))}).ExitCode, 0);
            WriteText(Path, "contents of " + N);
        }
        ASSERT_EQ(::chmod((Src + "/" + Script).c_str(), 0755), 0);
        ASSERT_EQ(::chmod((Src + "/" + German).c_str(), 0640), 0);
        // Times an even number of seconds in the past: DOS times have 2 s steps.
        ASSERT_EQ(RunProcess({"touch", "-d", "2024-03-05 10:20:30", Src + "/" + Script}).ExitCode, 0);
        const mode_t Mask = ::umask(0);
        ::umask(Mask);
        Umask = Mask;
    }

    // Extracts Archive with unzip and checks names, bytes, the modes and the
    // script's time.
    void ExpectUnzipExtracts(const std::string& Archive, const std::string& Into, bool Times) {
        SCOPED_TRACE(Archive);
        const auto R = RunProcess({"unzip", "-q", Archive, "-d", Into});
        ASSERT_EQ(R.ExitCode, 0) << R.Out << R.Err;
        for (const std::string& N : {German, Japanese, Emoji, Script})
            EXPECT_EQ(Slurp(Into + "/" + N), "contents of " + N) << N;
        EXPECT_EQ(ModeOf(Into + "/" + Script), 0755u & ~Umask);
        EXPECT_EQ(ModeOf(Into + "/" + German), 0640u & ~Umask);
        if (Times) {
            EXPECT_EQ(TimeOf(Into + "/" + Script), TimeOf(Src + "/" + Script));
        }
    }

    std::string Dir, Src;
    unsigned Umask = 022;
};

const std::vector<std::string> AllNames = [] {
    std::vector<std::string> N = {German, Japanese, Emoji, Script};
    std::sort(N.begin(), N.end());
    return N;
}();

// orpf create, then orpf repair of what it made, then orpf extract of the
// repair: names agree in every reader, modes and times survive.
TEST_F(NamesInterop, CreateRepairExtractKeepNamesAndModes) {
    const std::string Created = Dir + "/made.zip";
    const auto C = RunProcess({ORPF_BINARY, "create", Created, Src});
    ASSERT_EQ(C.ExitCode, 0) << C.Err;
    ExpectSameNames(Created, AllNames);
    ExpectUnzipExtracts(Created, Dir + "/unzipped-made", true);

    const auto R = RunProcess({ORPF_BINARY, "repair", Created});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    const std::string Repaired = Dir + "/REPAIR_made.zip";
    ExpectSameNames(Repaired, AllNames);
    // The repair's entries keep their times (--now gives them the repair's).
    ExpectUnzipExtracts(Repaired, Dir + "/unzipped-repaired", true);
    const auto P = RunProcess({ORPF_BINARY, "repair", "--now", "-o", Dir + "/now.zip", Created});
    ASSERT_EQ(P.ExitCode, 0) << P.Err;
    ExpectUnzipExtracts(Dir + "/now.zip", Dir + "/unzipped-now", false);

    const auto X = RunProcess({ORPF_BINARY, "extract", Repaired, Dir + "/extracted"});
    ASSERT_EQ(X.ExitCode, 0) << X.Err;
    EXPECT_EQ(ModeOf(Dir + "/extracted/" + Script), 0755u & ~Umask);
    EXPECT_EQ(ModeOf(Dir + "/extracted/" + German), 0640u & ~Umask);
    for (const std::string& N : AllNames) EXPECT_EQ(Slurp(Dir + "/extracted/" + N), "contents of " + N);
}

// Archives whose names other tools got right and this library used to read
// as code page 437: Info-ZIP's (UTF-8 without flag bit 11, made by Unix) and
// one whose true names come only from Unicode Path fields (made by MS-DOS,
// an ASCII stand-in as the raw name).
TEST_F(NamesInterop, InfoZipAndUnicodePathNamesAreRead) {
    const std::string InfoZip = Dir + "/info.zip";
    ASSERT_EQ(RunProcess({"sh", "-c", "cd '" + Src + "' && LC_ALL=C.UTF-8 zip -qr '" + InfoZip + "' ."}).ExitCode, 0);
    const std::string Unicode = Dir + "/unicode.zip";
    const char* Py =
        "import struct,sys,zipfile,zlib\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    for true_name in sys.argv[2:]:\n"
        "        raw = ''.join(c if ord(c) < 128 else '_' for c in true_name)\n"
        "        u = true_name.encode()\n"
        "        i = zipfile.ZipInfo(raw, (2024, 3, 5, 10, 20, 30))\n"
        "        i.create_system = 0\n"
        "        i.extra = struct.pack('<HHBI', 0x7075, 5 + len(u), 1, zlib.crc32(raw.encode())) + u\n"
        "        z.writestr(i, 'contents of ' + true_name)\n";
    ASSERT_EQ(RunProcess({"python3", "-c", Py, Unicode, German, Japanese, Emoji, Script}).ExitCode, 0);

    for (const std::string& Archive : {InfoZip, Unicode}) {
        SCOPED_TRACE(Archive);
        const auto L = RunProcess({ORPF_BINARY, "list", Archive});
        ASSERT_EQ(L.ExitCode, 0) << L.Err;
        std::vector<std::string> Listed;
        for (const std::string& N : Lines(L.Out))
            if (N.back() != '/') Listed.push_back(N);  // zip -r adds folder entries
        EXPECT_EQ(Listed, AllNames);

        const std::string Out = Archive + ".x";
        ASSERT_EQ(RunProcess({ORPF_BINARY, "extract", Archive, Out}).ExitCode, 0);
        for (const std::string& N : AllNames) EXPECT_EQ(Slurp(Out + "/" + N), "contents of " + N) << N;

        const std::string Repaired = Archive + ".repaired";
        const auto R = RunProcess({ORPF_BINARY, "repair", "-o", Repaired, Archive});
        ASSERT_EQ(R.ExitCode, 0) << R.Err;
        const auto U = RunProcess({"unzip", "-Z1", Repaired});
        std::vector<std::string> Names;
        for (const std::string& N : Lines(U.Out))
            if (N.back() != '/') Names.push_back(N);
        EXPECT_EQ(Names, AllNames);
    }
    // Info-ZIP recorded the script's mode: the repair keeps it.
    const auto R = RunProcess({"unzip", "-q", InfoZip + ".repaired", "-d", Dir + "/info-repaired"});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(ModeOf(Dir + "/info-repaired/" + Script), 0755u & ~Umask);
}

}  // namespace
