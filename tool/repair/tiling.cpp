#include "tool/repair/tiling.h"

#include <algorithm>

namespace orpf {

void TByteTiling::Add(int Index, int64_t From, int64_t To) {
    if (Index < 0 || From < 0 || To < From) return;
    const auto I = static_cast<size_t>(Index);
    if (FExtents.size() <= I) FExtents.resize(I + 1);
    FExtents[I] = {From, To};
}

void TByteTiling::Found(int Index, const std::string& Name, int64_t HeaderAt, bool Delimited, int64_t ClaimedTo) {
    // Entries of a ZIP stored in an entry that the scan could not delimit:
    // it goes on 4 bytes after that entry's header and finds them.
    if (FOuter >= 0 && HeaderAt > FOuterFrom && HeaderAt < FOuterTo) {
        if (FNested.size() < TTiling::Shown) FNested.push_back({Index + 1, Name, FOuter + 1, FOuterName});
        ++FNestedCount;
    }
    if (Delimited || Index < 0 || HeaderAt < 0) return;
    const auto I = static_cast<size_t>(Index);
    if (FExtents.size() <= I) FExtents.resize(I + 1);
    FExtents[I] = {HeaderAt, -1};
    if (ClaimedTo > HeaderAt && (FOuter < 0 || ClaimedTo > FOuterTo)) {
        FOuter = Index;
        FOuterName = Name;
        FOuterFrom = HeaderAt;
        FOuterTo = ClaimedTo;
    }
}

int64_t TByteTiling::LastEnd(int64_t Start) const {
    int64_t End = Start;
    for (const TExtent& E : FExtents)
        if (E.From >= 0 && E.To >= 0) End = std::max(End, E.To);
    return End;
}

TTiling TByteTiling::Result(int64_t Start, int64_t End, bool DirectoryAtEnd) const {
    struct TItem {
        int64_t From, To;
        int Number;
    };
    std::vector<TItem> Items;
    for (size_t I = 0; I < FExtents.size(); ++I)
        if (FExtents[I].From >= 0) Items.push_back({FExtents[I].From, FExtents[I].To, static_cast<int>(I) + 1});
    std::sort(Items.begin(), Items.end(), [](const TItem& A, const TItem& B) {
        return A.From != B.From ? A.From < B.From : A.To < B.To;
    });
    // An undelimited candidate runs up to the next entry, or to End.
    for (size_t I = 0; I < Items.size(); ++I) {
        if (Items[I].To >= 0) continue;
        size_t Next = I + 1;
        while (Next < Items.size() && Items[Next].From == Items[I].From) ++Next;
        Items[I].To = std::max(Items[I].From, Next < Items.size() ? Items[Next].From : End);
    }

    TTiling T;
    const auto Gap = [&](int64_t From, int64_t To) {
        if (T.Gaps.size() < TTiling::Shown) T.Gaps.push_back({From, To});
        ++T.GapCount;
        T.GapBytes += static_cast<uint64_t>(To - From);
    };
    const auto Overlap = [&](int64_t From, int64_t To, int First, int Second) {
        if (T.Overlaps.size() < TTiling::Shown) T.Overlaps.push_back({{From, To}, First, Second});
        ++T.OverlapCount;
    };
    // Covered: [Start, Reached), the last byte by entry Last.
    int64_t Reached = Start;
    int Last = 0;
    for (const TItem& E : Items) {
        if (E.From > Reached) {
            if (Reached < End) Gap(Reached, std::min(E.From, End));
        } else if (E.From < Reached && E.To > E.From) {
            Overlap(E.From, std::min(Reached, E.To), Last, E.Number);
        }
        // Bytes of an entry that lie where the end record puts the directory.
        if (DirectoryAtEnd && E.To > End && E.To > E.From) Overlap(std::max(E.From, End), E.To, E.Number, 0);
        if (E.To > Reached) {
            Reached = E.To;
            Last = E.Number;
        }
    }
    if (Reached < End) Gap(Reached, End);
    T.Nested = FNested;
    T.NestedCount = FNestedCount;
    return T;
}

}  // namespace orpf
