// The mark that an entry kept damaged by a salvage carries in its entry
// comment, so that the output never passes for a whole archive: its last
// line reads
//   orpf: kept damaged: READ of SIZE bytes could be read; declared CRC-32 XXXXXXXX
// READ the bytes kept, SIZE the size the input declared ("?" when it did
// not tell), XXXXXXXX the CRC-32 it declared in lowercase hex ("?" when it
// did not tell). A comment the entry had comes before it, on lines of its
// own. The words and their order stay as they are: scripts and the listing
// and test commands recognise the line by its first words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orpf {

inline constexpr const char* kKeptDamagedPrefix = "orpf: kept damaged: ";

struct TKeptDamagedMark {
    uint64_t BytesRead = 0;
    std::optional<uint64_t> Size;   // the size the input declared
    std::optional<uint32_t> Crc32;  // the CRC-32 the input declared
};

// The mark's line, without a newline.
std::string KeptDamagedLine(const TKeptDamagedMark& Mark);
// Comment (UTF-8) with the mark's line after it, the whole within the
// 65535 bytes an entry comment holds: a longer comment is cut at a
// character's boundary to make room.
std::string WithKeptDamagedMark(const std::string& Comment, const TKeptDamagedMark& Mark);
// The mark of an entry comment whose last line is one; none otherwise. A
// line with the mark's first words whose numbers cannot be read still
// marks the entry (its fields are then 0 and unknown).
std::optional<TKeptDamagedMark> FindKeptDamagedMark(const std::string& Comment);
// "1200 of 5000 bytes could be read; declared CRC-32 1a2b3c4d": the
// mark's line after its first words, for listings.
std::string KeptDamagedDetails(const TKeptDamagedMark& Mark);

}  // namespace orpf
