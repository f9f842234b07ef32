#include "platform/encoding.h"

#include "platform/files.h"

#include <unordered_map>

namespace platform {
namespace {

// Unicode code points of bytes 0x80-0xFF; bytes below 0x80 are ASCII.
static constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void AppendUtf8(std::string& Out, char32_t C) {
    if (C < 0x80) {
        Out += static_cast<char>(C);
    } else if (C < 0x800) {
        Out += static_cast<char>(0xC0 | (C >> 6));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
        Out += static_cast<char>(0xE0 | (C >> 12));
        Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    } else {
        Out += static_cast<char>(0xF0 | (C >> 18));
        Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
        Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    }
}

// Decodes one UTF-8 sequence at Text[I]; returns its code point and advances
// I, or U+FFFD for a malformed byte (advancing by one).
char32_t NextCodePoint(const std::string& Text, size_t& I) {
    const auto B0 = static_cast<unsigned char>(Text[I]);
    int Len = B0 < 0x80 ? 1 : (B0 >> 5) == 6 ? 2 : (B0 >> 4) == 14 ? 3 : (B0 >> 3) == 30 ? 4 : 0;
    if (Len == 0 || I + Len > Text.size()) {
        ++I;
        return 0xFFFD;
    }
    char32_t C = Len == 1 ? B0 : Len == 2 ? (B0 & 0x1F) : Len == 3 ? (B0 & 0x0F) : (B0 & 0x07);
    for (int K = 1; K < Len; ++K) {
        const auto B = static_cast<unsigned char>(Text[I + K]);
        if ((B & 0xC0) != 0x80) {
            ++I;
            return 0xFFFD;
        }
        C = (C << 6) | (B & 0x3F);
    }
    I += Len;
    return C;
}

// Length of the valid UTF-8 sequence at Text[I], or 0 when there is none:
// no overlong forms, no surrogates, nothing past U+10FFFF.
size_t ValidSequenceLength(const std::string& Text, size_t I) {
    auto At = [&](size_t K) { return I + K < Text.size() ? static_cast<unsigned char>(Text[I + K]) : 0; };
    auto Tail = [&](size_t K) { return (At(K) & 0xC0) == 0x80; };
    const unsigned B0 = At(0), B1 = At(1);
    if (B0 < 0x80) return 1;
    if (B0 >= 0xC2 && B0 <= 0xDF) return Tail(1) ? 2 : 0;
    if (B0 >= 0xE0 && B0 <= 0xEF) {
        const bool Second = B0 == 0xE0 ? B1 >= 0xA0 && B1 <= 0xBF : B0 == 0xED ? B1 >= 0x80 && B1 <= 0x9F : Tail(1);
        return Second && Tail(2) ? 3 : 0;
    }
    if (B0 >= 0xF0 && B0 <= 0xF4) {
        const bool Second = B0 == 0xF0 ? B1 >= 0x90 && B1 <= 0xBF : B0 == 0xF4 ? B1 >= 0x80 && B1 <= 0x8F : Tail(1);
        return Second && Tail(2) && Tail(3) ? 4 : 0;
    }
    return 0;
}

}  // namespace

namespace {

// On Windows a backslash separates the folders of every path shown, and a
// user reads and copies paths as Windows spells them: there it stays as it
// is, and a control character's escape is the only backslash we add.
// Elsewhere it is doubled, so that no name can fake an escape.
constexpr bool BackslashIsEscaped = PathDelim != '\\';

}  // namespace

std::string EscapeForDisplay(const std::string& Text) {
    std::string Out;
    Out.reserve(Text.size());
    auto Escape = [&](const char* Prefix, unsigned char V) {
        static constexpr char Hex[] = "0123456789abcdef";
        Out += Prefix;
        Out += Hex[V >> 4];
        Out += Hex[V & 15];
    };
    for (size_t I = 0; I < Text.size();) {
        const auto B = static_cast<unsigned char>(Text[I]);
        const size_t Len = ValidSequenceLength(Text, I);
        if (Len == 0 || B < 0x20 || B == 0x7F || (B == '\\' && BackslashIsEscaped)) {
            if (Len == 0) Escape("\\x", B);
            else if (B == '\n') Out += "\\n";
            else if (B == '\r') Out += "\\r";
            else if (B == '\t') Out += "\\t";
            else if (B == '\\') Out += "\\\\";
            else Escape("\\x", B);
            ++I;
        } else if (B == 0xC2 && static_cast<unsigned char>(Text[I + 1]) < 0xA0) {
            Escape("\\u00", static_cast<unsigned char>(Text[I + 1]));  // U+0080-U+009F: C1 controls, CSI among them
            I += 2;
        } else {
            Out.append(Text, I, Len);
            I += Len;
        }
    }
    return Out;
}

std::string Utf8BytesToString(const TBytes& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }

TBytes StringToUtf8Bytes(const std::string& Text) { return TBytes(Text.begin(), Text.end()); }

bool IsValidUtf8(const TBytes& Bytes) {
    const size_t N = Bytes.size();
    for (size_t I = 0; I < N;) {
        const uint8_t B = Bytes[I];
        if (B < 0x80) {
            ++I;
            continue;
        }
        size_t Len;
        char32_t C, Min;
        if ((B & 0xE0) == 0xC0) {
            Len = 2, C = B & 0x1F, Min = 0x80;
        } else if ((B & 0xF0) == 0xE0) {
            Len = 3, C = B & 0x0F, Min = 0x800;
        } else if ((B & 0xF8) == 0xF0) {
            Len = 4, C = B & 0x07, Min = 0x10000;
        } else {
            return false;
        }
        if (N - I < Len) return false;
        for (size_t K = 1; K < Len; ++K) {
            if ((Bytes[I + K] & 0xC0) != 0x80) return false;
            C = (C << 6) | (Bytes[I + K] & 0x3F);
        }
        if (C < Min || C > 0x10FFFF || (C >= 0xD800 && C <= 0xDFFF)) return false;
        I += Len;
    }
    return true;
}

std::string Cp437BytesToString(const TBytes& Bytes) {
    std::string Out;
    Out.reserve(Bytes.size());
    for (uint8_t B : Bytes) AppendUtf8(Out, B < 0x80 ? char32_t(B) : char32_t(kCp437High[B - 0x80]));
    return Out;
}

TBytes StringToCp437Bytes(const std::string& Text) {
    static const std::unordered_map<char32_t, uint8_t> Reverse = [] {
        std::unordered_map<char32_t, uint8_t> M;
        for (int B = 0x80; B < 0x100; ++B) M.emplace(kCp437High[B - 0x80], static_cast<uint8_t>(B));
        return M;
    }();
    TBytes Out;
    Out.reserve(Text.size());
    for (size_t I = 0; I < Text.size();) {
        const char32_t C = NextCodePoint(Text, I);
        if (C < 0x80) {
            Out.push_back(static_cast<uint8_t>(C));
        } else {
            const auto It = Reverse.find(C);
            Out.push_back(It == Reverse.end() ? '?' : It->second);
        }
    }
    return Out;
}

}  // namespace platform
