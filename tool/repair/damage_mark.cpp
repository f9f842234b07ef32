/*
 * Writes and reads the one-line text that marks a damaged entry in its comment. Writing joins the
 * numbers, puts the prefix before them and appends the line to the comment. Reading takes the last
 * line and walks it with one position that the small parsers move on, so both sides must agree on
 * every word and space.
 */
#include "tool/repair/damage_mark.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace orpf {

namespace {

constexpr size_t kMaxComment = 65535;

// Reads a decimal number at Text[At...]; none when there is none or it
// does not fit in 64 bits.
std::optional<uint64_t> Number(const std::string& Text, size_t& At) {
    const size_t From = At;
    uint64_t V = 0;
    while (At < Text.size() && Text[At] >= '0' && Text[At] <= '9') {
        const auto Digit = static_cast<uint64_t>(Text[At] - '0');
        // Tested before multiplying, so V cannot wrap: 1844674407370955161 still takes the digit
        // 5, which gives UINT64_MAX, but not 6.
        if (V > (UINT64_MAX - Digit) / 10) return std::nullopt;
        V = V * 10 + Digit;
        ++At;
    }
    if (At == From) return std::nullopt;
    return V;
}

bool Take(const std::string& Text, size_t& At, const char* Word) {
    const size_t N = std::strlen(Word);
    if (Text.compare(At, N, Word) != 0) return false;
    At += N;
    return true;
}

}  // namespace

std::string KeptDamagedDetails(const TKeptDamagedMark& Mark) {
    char Crc[16] = "?";
    if (Mark.Crc32) std::snprintf(Crc, sizeof Crc, "%08" PRIx32, *Mark.Crc32);
    return std::to_string(Mark.BytesRead) + " of " + (Mark.Size ? std::to_string(*Mark.Size) : std::string("?")) +
           " bytes could be read; declared CRC-32 " + Crc;
}

std::string KeptDamagedLine(const TKeptDamagedMark& Mark) { return kKeptDamagedPrefix + KeptDamagedDetails(Mark); }

std::string WithKeptDamagedMark(const std::string& Comment, const TKeptDamagedMark& Mark) {
    const std::string Line = KeptDamagedLine(Mark);
    if (Comment.empty()) return Line;
    std::string Kept = Comment;
    const size_t Room = kMaxComment - Line.size() - 1;
    if (Kept.size() > Room) {
        // Not inside a character: back to the start of the one cut.
        size_t Cut = Room;
        while (Cut > 0 && (static_cast<unsigned char>(Kept[Cut]) & 0xC0) == 0x80) --Cut;
        // The byte at Cut is the first one dropped: when a three-byte character starts at Room -
        // 1, Cut steps back once and the character goes whole.
        Kept.resize(Cut);
    }
    return Kept + "\n" + Line;
}

std::optional<TKeptDamagedMark> FindKeptDamagedMark(const std::string& Comment) {
    const size_t LineAt = Comment.rfind('\n');
    const std::string Line = LineAt == std::string::npos ? Comment : Comment.substr(LineAt + 1);
    size_t At = 0;
    if (!Take(Line, At, kKeptDamagedPrefix)) return std::nullopt;
    TKeptDamagedMark Mark;
    const auto Read = Number(Line, At);
    if (!Read || !Take(Line, At, " of ")) return Mark;
    Mark.BytesRead = *Read;
    // A size too large for 64 bits leaves At inside its digits, so the next words do not match and
    // the CRC-32 stays unknown too.
    if (!Take(Line, At, "?")) Mark.Size = Number(Line, At);
    if (!Take(Line, At, " bytes could be read; declared CRC-32 ")) return Mark;
    // A "?" is one character, not eight, and leaves the CRC-32 unknown.
    if (Line.size() - At == 8) {
        uint32_t Crc = 0;
        for (size_t I = At; I < Line.size(); ++I) {
            const char C = Line[I];
            const int Digit = C >= '0' && C <= '9' ? C - '0' : C >= 'a' && C <= 'f' ? C - 'a' + 10 : -1;
            if (Digit < 0) return Mark;
            Crc = Crc << 4 | static_cast<uint32_t>(Digit);
        }
        Mark.Crc32 = Crc;
    }
    return Mark;
}

}  // namespace orpf
