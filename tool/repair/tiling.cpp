#include "tool/repair/tiling.h"

#include <algorithm>

#include "archive/entry_scan.h"
#include "archive/zip_file.h"

namespace orpf {

using namespace brannic::zip;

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

namespace {

// Where a located entry's bytes end: after its data and, for an entry with
// flag bit 3, after the data descriptor there that gives its CRC-32 and
// sizes (with or without its signature, with 32- or 64-bit sizes).
int64_t EntryEnd(TStream& Input, const TEntryLocation& W, int64_t Limit) {
    const int64_t DataEnd = W.DataAt + static_cast<int64_t>(W.CompressedSize);
    if (!(W.Flag & FLAG_DATA_DESCRIPTOR)) return DataEnd;
    const int64_t End = MatchingDescriptorEnd(Input, W, DataEnd, Limit);
    return End >= 0 ? End : DataEnd;
}

// The end of the data that a candidate the scan could not recover claims
// by its header's size, when that lies within Limit; 0 when nothing tells.
int64_t ClaimedEnd(const TEntryLocation& W, int64_t Limit) {
    if ((W.Flag & FLAG_DATA_DESCRIPTOR) || W.CompressedSize == 0 || W.DataAt >= Limit ||
        W.CompressedSize > static_cast<uint64_t>(Limit - W.DataAt))
        return 0;
    return W.DataAt + static_cast<int64_t>(W.CompressedSize);
}

// A directory record (or an end record) starts at At.
bool DirectoryRecordAt(TStream& Input, int64_t At) {
    uint8_t S[4];
    if (Input.ReadAt(S, 4, At) != 4) return false;
    const uint32_t Signature = TReadBuf(S, 4).U32();
    return Signature == SIGNATURE_CENTRALHEADER || Signature == SIGNATURE_ZIP64ENDOFHEADER ||
           Signature == SIGNATURE_ZIP64ENDLOCATOR || Signature == SIGNATURE_ZIPENDOFHEADER;
}

}  // namespace

TSalvageTiling::TSalvageTiling(const TZipFile& Input) : FInput(Input) {}

void TSalvageTiling::Listed(int Index, const TEntryLocation& W) {
    FTiling.Add(Index, W.HeaderAt, EntryEnd(*FInput.Stream(), W, FInput.ScanLimit()));
    FNames[W.HeaderAt] = W.LocalHeader.FileName;
}

void TSalvageTiling::Scanned(int Index, const TScannedEntry& Found) {
    const bool Delimited = Found.Damage.empty();
    if (Delimited) {
        FTiling.Add(Index, Found.Where.HeaderAt, Found.End);
        FNames[Found.Where.HeaderAt] = Found.Where.LocalHeader.FileName;
    }
    FTiling.Found(Index, Found.Where.Name, Found.Where.HeaderAt, Delimited, ClaimedEnd(Found.Where, FInput.ScanLimit()));
}

TTiling TSalvageTiling::Result() const {
    TStream& Input = *FInput.Stream();
    const int64_t Start = FInput.StartFileData();
    int64_t End = FInput.DirectoryStartBySize();
    const bool DirectoryPlaced = End >= Start;
    bool DirectoryFollows = false;
    if (!DirectoryPlaced) {
        End = FInput.ScanLimit();
        const int64_t Last = FTiling.LastEnd(Start);
        if (Last < End && DirectoryRecordAt(Input, Last)) {
            End = Last;
            DirectoryFollows = true;
        }
    }
    TTiling T = FTiling.Result(Start, End, DirectoryPlaced);
    if (DirectoryFollows && T.Whole() && !FInput.EndRecordEntries()) CheckDirectoryTail(End, T);
    return T;
}

// The entries found tile the file up to DirectoryAt, where a directory
// record stands. What follows must be the directory's records alone, up to
// the end of the file (any other byte may belong to an entry that nothing
// names), and each whole central header must give the name of an entry
// found at its local header: a directory that names an entry that was not
// found, or names one twice, is not this archive's. Its positions count
// from the archive's start; a 32-bit one may be wrapped past 4 GiB.
void TSalvageTiling::CheckDirectoryTail(int64_t DirectoryAt, TTiling& T) const {
    const int64_t Start = FInput.StartFileData();
    std::vector<int64_t> Named;
    const auto Check = [&](const TZipHeader& Central, bool OffsetIs64) {
        if (Central.LocalHeaderOffset >= static_cast<uint64_t>(DirectoryAt - Start)) return false;
        for (uint64_t At = Central.LocalHeaderOffset; At < static_cast<uint64_t>(DirectoryAt - Start); At += WRAP) {
            const auto It = FNames.find(Start + static_cast<int64_t>(At));
            if (It != FNames.end() && It->second == Central.FileName) {
                Named.push_back(It->first);
                return true;
            }
            if (OffsetIs64 || Central.LocalHeaderOffset >= MAX_UINT32) break;
        }
        return false;
    };
    const TDirectoryTail Tail =
        ReadDirectoryTail(*FInput.Stream(), DirectoryAt, FInput.Stream()->GetSize(), Check);
    if (!Tail.Accounted || Tail.Headers == 0) return;
    std::sort(Named.begin(), Named.end());
    if (std::adjacent_find(Named.begin(), Named.end()) != Named.end()) return;
    T.DirectoryAt = DirectoryAt;
    T.DirectoryHeaders = Tail.Headers;
}

}  // namespace orpf
