/*
 * Checks single names against the rules of Windows and keeps a tree of the paths made so far to
 * find those that would land on one another. WindowsNameFault gives the first fault and
 * DescribeWindowsNameFault searches the same name again to put it in words. In TCaseClashes, Add
 * grows the tree while Clash and IsFolder only walk it, so a path is to be checked before it is
 * added. All three go through EachName, which steps along a path and its key together.
 */
#include "platform/windows_names.h"

#include <cstdio>

#include "platform/encoding.h"

namespace platform {

namespace {

// The DOS device names, which the system finds in a name's base (before
// its first '.', trailing spaces dropped) in any folder. COM0, LPT0 and the
// superscript digits are on Microsoft's list of names to avoid too.
bool IsDeviceName(std::string_view Name) {
    // Without a dot this is npos, and substr then takes the whole name. "nul .txt" gives "NUL "
    // and, with the space dropped, "NUL".
    const size_t Dot = Name.find('.');
    std::string Base = AsciiUpper(Name.substr(0, Dot));
    while (!Base.empty() && Base.back() == ' ') Base.pop_back();
    if (Base == "CON" || Base == "PRN" || Base == "AUX" || Base == "NUL" || Base == "CONIN$" || Base == "CONOUT$")
        return true;
    if (Base.size() < 4 || (Base.compare(0, 3, "COM") != 0 && Base.compare(0, 3, "LPT") != 0)) return false;
    // The whole rest is compared, so "COM10" is no device. The superscript digits take two bytes
    // each in UTF-8, and AsciiUpper leaves them alone.
    const std::string_view Digit = std::string_view(Base).substr(3);
    return (Digit.size() == 1 && Digit[0] >= '0' && Digit[0] <= '9') || Digit == "\xC2\xB9" || Digit == "\xC2\xB2" ||
           Digit == "\xC2\xB3";
}

}  // namespace

TWindowsNameFault WindowsNameFault(std::string_view Name) {
    if (Name.empty() || Name == ".") return TWindowsNameFault::None;
    // Tested on the whole name before any character, so bad bytes win over every other fault.
    if (!IsValidUtf8(TBytes(Name.begin(), Name.end()))) return TWindowsNameFault::NotUtf8;
    for (const char C : Name) {
        // Where char is signed, the bytes of non-ASCII letters are negative and would pass for
        // control characters.
        const auto U = static_cast<unsigned char>(C);
        if (U < 0x20) return TWindowsNameFault::Control;
        if (C == '<' || C == '>' || C == '"' || C == '|' || C == '?' || C == '*') return TWindowsNameFault::Reserved;
        if (C == ':') return TWindowsNameFault::Colon;
        if (C == '\\') return TWindowsNameFault::Backslash;
    }
    // ".." is no name to make; the caller refuses it on its own.
    if (Name != ".." && (Name.back() == '.' || Name.back() == ' ')) return TWindowsNameFault::TrailingDotOrSpace;
    // Comes after the trailing check, so "nul." is reported for its dot and "nul.txt" as a device.
    if (IsDeviceName(Name)) return TWindowsNameFault::Device;
    return TWindowsNameFault::None;
}

std::string DescribeWindowsNameFault(std::string_view Name, TWindowsNameFault Fault) {
    // Gives '\0' when nothing matches. A NUL in the name gives the same value, which the control
    // case rightly prints as 0x00.
    auto FirstOf = [&](auto Pred) {
        for (const char C : Name)
            if (Pred(static_cast<unsigned char>(C))) return C;
        return '\0';
    };
    switch (Fault) {
        case TWindowsNameFault::None: return "";
        case TWindowsNameFault::NotUtf8: return "bytes that are no UTF-8, which no Windows name can spell";
        case TWindowsNameFault::Control: {
            char Buf[64];
            std::snprintf(Buf, sizeof Buf, "control character 0x%02x", static_cast<unsigned>(static_cast<unsigned char>(
                                                                             FirstOf([](unsigned char U) { return U < 0x20; }))));
            return Buf;
        }
        case TWindowsNameFault::Reserved:
            return std::string("character '") + FirstOf([](unsigned char U) {
                       return U == '<' || U == '>' || U == '"' || U == '|' || U == '?' || U == '*';
                   }) + "', which Windows does not allow in a name";
        case TWindowsNameFault::Colon: return "':', which names an alternate data stream on Windows";
        case TWindowsNameFault::Backslash: return "'\\', a folder separator on Windows";
        case TWindowsNameFault::TrailingDotOrSpace: return "a trailing dot or space, which Windows drops";
        case TWindowsNameFault::Device: return "a device name on Windows";
    }
    return "";
}

// Bytes outside a to z stay as they are, so UTF-8 remains valid and each '/' keeps its place, as a
// key for TCaseClashes needs.
std::string AsciiUpper(std::string_view Text) {
    std::string Out(Text);
    for (char& C : Out)
        if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
    return Out;
}

namespace {

// Calls Visit(PathName, KeyName, Last) for each name of Path and the name
// of Key in the same place, while both have one.
template <class F>
void EachName(std::string_view Path, std::string_view Key, F Visit) {
    size_t P = 0, K = 0;
    while (P < Path.size() && K < Key.size()) {
        size_t PStop = Path.find('/', P), KStop = Key.find('/', K);
        if (PStop == std::string_view::npos) PStop = Path.size();
        if (KStop == std::string_view::npos) KStop = Key.size();
        // The end of either string makes this the last name. A path ending in '/' would have no
        // last name and an empty name would be visited like any other, so paths should come in the
        // form NormalRelative gives.
        const bool Last = PStop == Path.size() || KStop == Key.size();
        if (!Visit(Path.substr(P, PStop - P), Key.substr(K, KStop - K), Last)) return;
        P = PStop + 1;
        K = KStop + 1;
    }
}

}  // namespace

// Node 0 is the destination itself, the root of the tree. As names are numbered from 1, Child can
// return 0 for "not there".
TCaseClashes::TCaseClashes() : FMade{TMade{0, "", true}} {}

size_t TCaseClashes::Child(size_t Parent, std::string_view NameKey) const {
    // Neither the number nor a name holds a '/', so node 1 with "2a" and node 12 with "a" get
    // different keys.
    const auto It = FChildren.find(std::to_string(Parent) + '/' + std::string(NameKey));
    return It == FChildren.end() ? 0 : It->second;
}

std::string TCaseClashes::PathOf(size_t Node) const {
    std::string Out;
    // Climbs from the node to the root and puts each name in front: "c", then "b/c", then "a/b/c".
    for (; Node != 0; Node = FMade[Node].Parent) Out = Out.empty() ? FMade[Node].Name : FMade[Node].Name + '/' + Out;
    return Out;
}

// Follows the key down the tree and compares spellings on the way. After "Docs/a" was made as a
// file, "docs/a" with the same key returns "Docs/a", while "docs/b" finds no child and returns "".
std::string TCaseClashes::Clash(const std::string& Path, const std::string& Key, bool Folder) const {
    size_t Node = 0;
    bool Differs = false;
    std::string Earlier;
    EachName(Path, Key, [&](std::string_view Name, std::string_view NameKey, bool Last) {
        const size_t Next = Child(Node, NameKey);
        if (Next == 0) return false;
        const TMade& Made = FMade[Next];
        // Stays set for the names below: a file spelled the same still clashes when a folder above
        // it is spelled otherwise.
        Differs = Differs || Made.Name != Name;
        // A file made where this path needs a folder: a clash when spelled
        // otherwise (spelled the same, the destination refuses it).
        if (!Last && !Made.Folder) {
            if (Differs) Earlier = PathOf(Next);
            return false;
        }
        // Two folders are let through even when their spellings differ; a file on either side
        // makes it a clash.
        if (Last && Differs && !(Folder && Made.Folder)) Earlier = PathOf(Next);
        Node = Next;
        return true;
    });
    return Earlier;
}

void TCaseClashes::Add(const std::string& Path, const std::string& Key, bool Folder) {
    size_t Node = 0;
    EachName(Path, Key, [&](std::string_view Name, std::string_view NameKey, bool Last) {
        std::string ChildKey = std::to_string(Node) + '/' + std::string(NameKey);
        // The size of FMade is the index the new name gets from the push_back below, so the map
        // and the vector must grow together. A key already there keeps its node, with its first
        // spelling and kind.
        const auto [It, New] = FChildren.try_emplace(std::move(ChildKey), FMade.size());
        // A name with more path after it is a folder whatever the caller passed; Folder speaks
        // only for the last one.
        if (New) FMade.push_back(TMade{Node, std::string(Name), Last ? Folder : true});
        Node = It->second;
        return true;
    });
}

bool TCaseClashes::IsFolder(const std::string& Key) const {
    size_t Node = 0;
    // An empty key is not found, though the root it would stand for is a folder.
    bool Found = !Key.empty();
    EachName(Key, Key, [&](std::string_view, std::string_view NameKey, bool) {
        Node = Child(Node, NameKey);
        // Stops at the first name that was never made; going on from node 0 would look up the rest
        // below the root.
        Found = Node != 0;
        return Found;
    });
    return Found && FMade[Node].Folder;
}

std::string NormalRelative(const std::string& Relative) {
    std::string Out;
    // Start ends one past the size, so an empty text takes one harmless turn with an empty name. A
    // ".." is kept like any other name.
    for (size_t Start = 0; Start <= Relative.size();) {
        size_t Stop = Relative.find('/', Start);
        if (Stop == std::string::npos) Stop = Relative.size();
        const std::string_view Name(Relative.data() + Start, Stop - Start);
        if (!Name.empty() && Name != ".") {
            if (!Out.empty()) Out += '/';
            Out += Name;
        }
        Start = Stop + 1;
    }
    return Out;
}

}  // namespace platform
