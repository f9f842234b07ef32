// Names that Windows cannot hold, or would take for something else. An
// entry name is any string the archive's writer liked; on Windows "nul.txt"
// opens the null device, "a." and "a " lose their last character, "a:b"
// writes a stream of "a", and "README" lands on "readme". These checks are
// plain text rules, kept free of system calls so that they are tested on
// every system; extraction on Windows applies them to every name.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

// Why Windows would not keep one name (no '/' in it) as it is spelled.
enum class TWindowsNameFault {
    None,
    NotUtf8,            // no UTF-8: no UTF-16 name spells it
    Control,            // a character below 0x20 (NUL included)
    Reserved,           // one of < > " | ? *
    Colon,              // ':' names an alternate data stream
    Backslash,          // '\' separates folders there
    TrailingDotOrSpace, // dropped by the system: "a." is "a"
    Device,             // CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also COM¹...),
                        // CONIN$, CONOUT$, in any case, with any extension
};

// The first fault of Name, None when Windows keeps it as spelled. "" and
// "." are None: the caller skips them, as a path walk does.
TWindowsNameFault WindowsNameFault(std::string_view Name);
// The fault in words, naming the character at fault, for a message.
std::string DescribeWindowsNameFault(std::string_view Name, TWindowsNameFault Fault);

// Uppercases ASCII letters only: what the tests and a fallback use; Windows
// itself folds the whole of Unicode (the caller passes its own key).
std::string AsciiUpper(std::string_view Text);

// The names made during one extraction, to refuse one that would land on
// another: on Windows one that differs only in case (that system compares
// names without regard to case), on every system a file where an earlier
// entry made a folder. A path is its names with '/' between them (empty
// and "." names left out); its key is the same path case-folded by the
// caller (on POSIX the path itself), with '/' in the same places. The names
// are kept as a tree, each name once below its folder's, so the memory is
// linear in the names made however deep they lie, and each call walks its
// path once.
class TCaseClashes {
public:
    TCaseClashes();
    // The earlier spelling Path would land on: a path made with the same
    // key but spelled otherwise. A file clashes with anything; a folder
    // only with a file (two spellings of one folder are one folder there,
    // and what goes into them both is kept). "" when none.
    std::string Clash(const std::string& Path, const std::string& Key, bool Folder) const;
    // Notes Path as made, and the folders that lead to it (a first
    // spelling, and what it was made as, stay the ones kept).
    void Add(const std::string& Path, const std::string& Key, bool Folder);
    // Whether a path of key Key was made as a folder, or led to one made.
    bool IsFolder(const std::string& Key) const;

private:
    struct TMade {
        size_t Parent;  // index in FMade; 0 is the destination itself
        std::string Name;
        bool Folder;
    };
    // The node Key's name NameKey leads to below Parent, or 0.
    size_t Child(size_t Parent, std::string_view NameKey) const;
    std::string PathOf(size_t Node) const;
    std::vector<TMade> FMade;
    // "<parent's index>/<name's key>" to the name's index in FMade.
    std::unordered_map<std::string, size_t> FChildren;
};

// Relative without its empty and "." names ("a//./b/" is "a/b").
std::string NormalRelative(const std::string& Relative);

}  // namespace platform
