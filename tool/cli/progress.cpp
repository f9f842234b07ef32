#include "tool/cli/progress.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/encoding.h"
#include "tool/repair/runner.h"

namespace orpf::cli {

namespace {

std::string Clock(double Seconds) {
    const auto S = static_cast<long>(Seconds + 0.5);
    char Buf[32];
    std::snprintf(Buf, sizeof Buf, "%ld:%02ld:%02ld", S / 3600, S / 60 % 60, S % 60);
    return Buf;
}

// The start of the UTF-8 character holding byte I.
size_t CharacterStart(const std::string& Text, size_t I) {
    while (I > 0 && I < Text.size() && (static_cast<uint8_t>(Text[I]) & 0xC0) == 0x80) --I;
    return I;
}

}  // namespace

std::string CutInTheMiddle(const std::string& Name, size_t Max) {
    if (Name.size() <= Max) return Name;
    constexpr size_t MinUseful = 8;  // "ab...yz" and a little more
    if (Max < MinUseful) return "";
    const size_t Keep = Max - 3;
    const size_t Head = CharacterStart(Name, (Keep + 1) / 2);
    // Both cuts fall on character starts: the head's moves back, the tail's on.
    size_t Tail = Name.size() - Keep / 2;
    while (Tail < Name.size() && (static_cast<uint8_t>(Name[Tail]) & 0xC0) == 0x80) ++Tail;
    return Name.substr(0, Head) + "..." + Name.substr(Tail);
}

std::string FitProgressLine(double Fraction, const std::string& Stats, const std::string& Name, size_t Columns) {
    // The last column is left free: some terminals wrap as soon as it is written.
    const size_t Width = Columns > 1 ? Columns - 1 : 0;
    if (Stats.size() >= Width) return Stats.substr(0, Width);
    const size_t Room = Width - Stats.size();
    // The bar is drawn on a wide terminal only, its width set by the
    // terminal's alone, so that it does not come and go as the figures and
    // names change length; the name takes the rest of the line.
    constexpr size_t BarFrame = 3;  // "[", "] "
    constexpr size_t NameFrame = 2;  // ": "
    constexpr size_t WideTerminal = 100;
    size_t Bar = Width >= WideTerminal ? std::min<size_t>(30, 10 + (Width - WideTerminal) / 4) : 0;
    if (Bar + BarFrame > Room) Bar = 0;
    const size_t NameRoom = Room - (Bar > 0 ? Bar + BarFrame : 0);
    std::string Line;
    if (Bar > 0) {
        const auto Filled = static_cast<size_t>(std::clamp(Fraction, 0.0, 1.0) * static_cast<double>(Bar));
        Line.assign(Bar + BarFrame, '.');
        Line.front() = '[';
        Line.replace(1, Filled, Filled, '#');
        Line.replace(Bar + 1, 2, "] ");
    }
    Line += Stats;
    if (NameRoom > NameFrame) {
        const std::string Shown = CutInTheMiddle(Name, NameRoom - NameFrame);
        if (!Shown.empty()) Line += ": " + Shown;
    }
    return Line;
}

std::string Megabytes(uint64_t Bytes) {
    char Buf[32];
    std::snprintf(Buf, sizeof Buf, "%.1f MB", static_cast<double>(Bytes) / 1e6);
    return Buf;
}

std::string RepairProgressLine(const TRunner& Job, double Elapsed, size_t Columns) {
    const uint64_t ScanTotal = Job.ScanTotal(), ScanDone = Job.ScanDone();
    if (ScanTotal > 0 && ScanDone < ScanTotal) {
        char Buf[256];
        std::snprintf(Buf, sizeof Buf, "scanning for entries: %s of %s, %d found", Megabytes(ScanDone).c_str(),
                      Megabytes(ScanTotal).c_str(), Job.getProgressMax());
        return FitProgressLine(static_cast<double>(ScanDone) / static_cast<double>(ScanTotal), Buf, "", Columns);
    }
    const uint64_t Done = Job.BytesDone(), Total = Job.BytesTotal();
    const int Max = Job.getProgressMax();
    // The number and the name of one entry, read together: the worker
    // threads run ahead of the entry the output is at.
    const TRunner::TShownEntry Shown = Job.ShownEntry();
    const double Rate = Elapsed > 0 ? static_cast<double>(Done) / Elapsed : 0;
    const double Fraction = Total ? static_cast<double>(Done) / static_cast<double>(Total) : 0;
    char Buf[256];
    std::snprintf(Buf, sizeof Buf, "entry %d of %d, %s of %s, %.1f MB/s, %s left", Max ? Shown.Index + 1 : 0, Max,
                  Megabytes(Done).c_str(), Megabytes(Total).c_str(), Rate / 1e6,
                  Rate > 0 ? Clock(static_cast<double>(Total > Done ? Total - Done : 0) / Rate).c_str() : "--:--:--");
    return FitProgressLine(Fraction, Buf, platform::EscapeForDisplay(Shown.Name), Columns);
}

}  // namespace orpf::cli
