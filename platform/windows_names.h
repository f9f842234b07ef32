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

// The names made during one extraction, to refuse one that Windows would
// take for another: it compares names without regard to case. A path is
// its names with '/' between them (empty and "." names left out); its key
// is the same path case-folded by the caller. One entry per path made, so
// the memory is bounded by the work done.
class TCaseClashes {
public:
    // The earlier spelling Path would land on: a path made with the same
    // key but spelled otherwise. A file clashes with anything; a folder
    // only with a file (two spellings of one folder are one folder there,
    // and what goes into them both is kept). "" when none.
    std::string Clash(const std::string& Path, const std::string& Key, bool Folder) const;
    // Notes Path as made (a first spelling stays the one kept).
    void Add(const std::string& Path, const std::string& Key, bool Folder);

private:
    struct TMade {
        std::string Path;
        bool Folder;
    };
    std::unordered_map<std::string, TMade> FMade;
};

// Relative without its empty and "." names ("a//./b/" is "a/b").
std::string NormalRelative(const std::string& Relative);

}  // namespace platform
