#include "platform/windows_names.h"

#include <cstdio>

#include "platform/encoding.h"

namespace platform {

namespace {

// The DOS device names, which the system finds in a name's base (before
// its first '.', trailing spaces dropped) in any folder. COM0, LPT0 and the
// superscript digits are on Microsoft's list of names to avoid too.
bool IsDeviceName(std::string_view Name) {
    const size_t Dot = Name.find('.');
    std::string Base = AsciiUpper(Name.substr(0, Dot));
    while (!Base.empty() && Base.back() == ' ') Base.pop_back();
    if (Base == "CON" || Base == "PRN" || Base == "AUX" || Base == "NUL" || Base == "CONIN$" || Base == "CONOUT$")
        return true;
    if (Base.size() < 4 || (Base.compare(0, 3, "COM") != 0 && Base.compare(0, 3, "LPT") != 0)) return false;
    const std::string_view Digit = std::string_view(Base).substr(3);
    return (Digit.size() == 1 && Digit[0] >= '0' && Digit[0] <= '9') || Digit == "\xC2\xB9" || Digit == "\xC2\xB2" ||
           Digit == "\xC2\xB3";
}

}  // namespace

TWindowsNameFault WindowsNameFault(std::string_view Name) {
    if (Name.empty() || Name == ".") return TWindowsNameFault::None;
    if (!IsValidUtf8(TBytes(Name.begin(), Name.end()))) return TWindowsNameFault::NotUtf8;
    for (const char C : Name) {
        const auto U = static_cast<unsigned char>(C);
        if (U < 0x20) return TWindowsNameFault::Control;
        if (C == '<' || C == '>' || C == '"' || C == '|' || C == '?' || C == '*') return TWindowsNameFault::Reserved;
        if (C == ':') return TWindowsNameFault::Colon;
        if (C == '\\') return TWindowsNameFault::Backslash;
    }
    // ".." is no name to make; the caller refuses it on its own.
    if (Name != ".." && (Name.back() == '.' || Name.back() == ' ')) return TWindowsNameFault::TrailingDotOrSpace;
    if (IsDeviceName(Name)) return TWindowsNameFault::Device;
    return TWindowsNameFault::None;
}

std::string DescribeWindowsNameFault(std::string_view Name, TWindowsNameFault Fault) {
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

std::string AsciiUpper(std::string_view Text) {
    std::string Out(Text);
    for (char& C : Out)
        if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
    return Out;
}

std::string TCaseClashes::Clash(const std::string& Path, const std::string& Key, bool Folder) const {
    const auto It = FMade.find(Key);
    if (It == FMade.end() || It->second.Path == Path) return "";
    if (Folder && It->second.Folder) return "";
    return It->second.Path;
}

void TCaseClashes::Add(const std::string& Path, const std::string& Key, bool Folder) {
    FMade.try_emplace(Key, TMade{Path, Folder});
}

std::string NormalRelative(const std::string& Relative) {
    std::string Out;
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
