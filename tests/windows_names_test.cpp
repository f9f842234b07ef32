// The names extraction refuses on Windows, checked on every system: the
// rules are text rules.
#include <gtest/gtest.h>

#include "platform/windows_names.h"

using namespace platform;

namespace {

struct TNameCase {
    const char* Name;
    TWindowsNameFault Fault;
};

}  // namespace

TEST(PlatformWindowsNames, FaultOfEachName) {
    using F = TWindowsNameFault;
    const TNameCase Cases[] = {
        {"readme.txt", F::None},
        {"a b", F::None},
        {".hidden", F::None},
        {"..", F::None},  // no name to make; refused as leaving the folder elsewhere
        {"Stra\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC.txt", F::None},
        {"CONSOLE", F::None},  // a device name only as the whole base
        {"nullable.txt", F::None},
        {"COM10", F::None},
        {"LPT", F::None},
        {"xCON", F::None},
        {" nul", F::None},  // a leading space is kept, and makes another name
        {"a\x7f", F::None},  // DEL is allowed in names
        {"a\x01" "b", F::Control},
        {"\xff.txt", F::NotUtf8},
        {"caf\xC3", F::NotUtf8},       // cut inside a character
        {"\xED\xA0\x80x", F::NotUtf8},  // a surrogate
        {"\xff\x01", F::NotUtf8},  // the encoding is checked first
        {"tab\there", F::Control},
        {"new\nline", F::Control},
        {"a<b", F::Reserved},
        {"a>b", F::Reserved},
        {"say \"hi\"", F::Reserved},
        {"a|b", F::Reserved},
        {"what?", F::Reserved},
        {"*.txt", F::Reserved},
        {"file.txt:stream", F::Colon},
        {"C:", F::Colon},
        {"a\\b", F::Backslash},
        {"name.", F::TrailingDotOrSpace},
        {"name ", F::TrailingDotOrSpace},
        {"...", F::TrailingDotOrSpace},
        {"CON", F::Device},
        {"con", F::Device},
        {"Prn", F::Device},
        {"aux.h", F::Device},
        {"nul.txt", F::Device},
        {"NUL.tar.gz", F::Device},
        {"nul .txt", F::Device},  // spaces before the extension are dropped
        {"COM1", F::Device},
        {"com9.log", F::Device},
        {"COM0", F::Device},
        {"lpt1", F::Device},
        {"LPT9.txt", F::Device},
        {"COM\xC2\xB9", F::Device},  // COM¹
        {"lpt\xC2\xB3.x", F::Device},  // LPT³
        {"conin$", F::Device},
        {"CONOUT$.txt", F::Device},
    };
    for (const TNameCase& C : Cases)
        EXPECT_EQ(WindowsNameFault(C.Name), C.Fault) << "\"" << C.Name << "\"";
    // A NUL inside the name, which c_str above cannot carry.
    EXPECT_EQ(WindowsNameFault(std::string_view("a\0b", 3)), F::Control);
}

TEST(PlatformWindowsNames, DescriptionNamesTheCharacter) {
    EXPECT_EQ(DescribeWindowsNameFault("a\x1b" "b", TWindowsNameFault::Control), "control character 0x1b");
    EXPECT_EQ(DescribeWindowsNameFault("x?y*", TWindowsNameFault::Reserved),
              "character '?', which Windows does not allow in a name");
    EXPECT_EQ(DescribeWindowsNameFault("ok", TWindowsNameFault::None), "");
}

TEST(PlatformWindowsNames, CaseClashesOfFilesAndFolders) {
    TCaseClashes Made;
    auto Key = [](const std::string& Path) { return AsciiUpper(NormalRelative(Path)); };
    auto Note = [&](const std::string& Path, bool Folder) { Made.Add(NormalRelative(Path), Key(Path), Folder); };
    auto ClashOf = [&](const std::string& Path, bool Folder) { return Made.Clash(NormalRelative(Path), Key(Path), Folder); };
    Note("Docs/", true);
    Note("Docs/README", false);
    Note("./Docs//b.txt", false);
    struct TCase {
        const char* Path;
        bool Folder;
        const char* Clash;
    } Cases[] = {
        {"Docs/README", false, ""},          // the same spelling: the destination decides (exists, --overwrite)
        {"Docs/readme", false, "Docs/README"},
        {"docs/README", false, "Docs/README"},  // lands on the same file through the folder
        {"DOCS/B.TXT", false, "Docs/b.txt"},
        {"docs/", true, ""},                 // one folder under two spellings: merged, nothing lost
        {"docs", false, "Docs"},             // a file over a folder made
        {"Docs/readme/", true, "Docs/README"},  // a folder over a file made
        {"docs/c.txt", false, ""},           // new file in the merged folder
        {"Other", false, ""},
    };
    for (const TCase& C : Cases) EXPECT_EQ(ClashOf(C.Path, C.Folder), C.Clash) << C.Path;
    // The first spelling stays the one compared with.
    Note("docs/readme", false);
    EXPECT_EQ(ClashOf("DOCS/README", false), "Docs/README");
    // A file's folders are made for it, and noted with it: "case/x", then a
    // file "CASE" lands on the folder; a file spelled as that folder is no
    // clash of case but a folder where a file goes (IsFolder).
    Note("case/x", false);
    EXPECT_EQ(ClashOf("CASE", false), "case");
    EXPECT_EQ(ClashOf("Case/X/y", false), "case/x");  // a folder where a file was made
    EXPECT_EQ(ClashOf("case", false), "");
    EXPECT_TRUE(Made.IsFolder(Key("case")));
    EXPECT_TRUE(Made.IsFolder(Key("./Docs/")));
    EXPECT_FALSE(Made.IsFolder(Key("case/x")));
    EXPECT_FALSE(Made.IsFolder(Key("other")));
    EXPECT_FALSE(Made.IsFolder(Key("")));
}

// The names are kept below their folder's: a path as deep as an entry may
// go is noted level by level and given back whole.
TEST(PlatformWindowsNames, CaseClashesOfDeepPaths) {
    TCaseClashes Made;
    std::string Path;
    for (int I = 0; I < 256; ++I) {
        Path += (I ? "/" : "") + std::string("level") + std::to_string(I);
        Made.Add(Path + "/f", AsciiUpper(Path + "/f"), false);
    }
    EXPECT_TRUE(Made.IsFolder(AsciiUpper(Path)));
    EXPECT_EQ(Made.Clash(Path + "/F", AsciiUpper(Path + "/F"), false), Path + "/f");
    EXPECT_EQ(Made.Clash(Path, AsciiUpper(Path), false), "");
}

TEST(PlatformWindowsNames, NormalRelativeDropsEmptyAndDotNames) {
    EXPECT_EQ(NormalRelative("a//./b/"), "a/b");
    EXPECT_EQ(NormalRelative("./"), "");
    EXPECT_EQ(NormalRelative(""), "");
    EXPECT_EQ(NormalRelative(".hidden/x"), ".hidden/x");
    EXPECT_EQ(AsciiUpper("a\xC3\xA4z"), "A\xC3\xA4Z");  // only ASCII letters
}
