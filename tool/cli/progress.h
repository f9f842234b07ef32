// The repair's progress line: one line that fits the terminal, redrawn in
// place, so it must never wrap (a wrapped line is redrawn as a new one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orpf {
class TRunner;
}

namespace orpf::cli {

// "12.3 MB": bytes in millions, one decimal.
std::string Megabytes(uint64_t Bytes);

// Name cut in the middle ("head...tail") to at most Max bytes, on UTF-8
// character boundaries; empty when Max leaves no room for a useful piece.
std::string CutInTheMiddle(const std::string& Name, size_t Max);

// "[####......] STATS: NAME" in fewer than Columns bytes: a bar on a wide
// terminal only, the name (already escaped for display) cut in the middle
// to the room left or left out, and the statistics cut only when they
// alone do not fit. A byte is never
// narrower than the column a character takes, so the line never wraps.
std::string FitProgressLine(double Fraction, const std::string& Stats, const std::string& Name, size_t Columns);

// The line for Job, Elapsed seconds after its start: the scan's position
// while it scans, then "entry i of n", bytes, pace and time left, and the
// name of that same entry i.
std::string RepairProgressLine(const TRunner& Job, double Elapsed, size_t Columns);

}  // namespace orpf::cli
