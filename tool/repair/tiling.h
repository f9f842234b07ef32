// Which bytes of a salvaged file its entries account for. A count that
// matches the end record's proves nothing: a ZIP stored in an entry whose
// own local header is damaged gives the scan its inner entries instead, as
// many as were lost. Where the directory cannot be used, the extents of the
// entries found (local header, name, extra field, compressed data, data
// descriptor) must therefore tile the file from its start to its directory,
// with no gap and no overlap; a stretch no entry accounts for may hold one
// that nothing names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/records.h"

namespace brannic::zip {
class TZipFile;
struct TEntryLocation;
struct TScannedEntry;
}

namespace orpf {

// Bytes [From, To) of the input.
struct TByteStretch {
    int64_t From = 0;
    int64_t To = 0;
    uint64_t Size() const { return static_cast<uint64_t>(To - From); }
};

// Bytes that two entries claim (Second is 0 when the second claimant is the
// directory, where the end record puts it). Entry numbers are 1-based, in
// the input's order.
struct TOverlap {
    TByteStretch Bytes;
    int First = 0;
    int Second = 0;
};

// An entry found inside the bytes that a candidate the scan could not
// recover claims for its data.
struct TNested {
    int Number = 0;
    std::string Name;
    int OuterNumber = 0;
    std::string OuterName;
};

// What the tiling found: each list holds the first few, in the file's order;
// the counts are of all of them.
struct TTiling {
    static constexpr size_t Shown = 5;
    std::vector<TByteStretch> Gaps;
    uint64_t GapCount = 0;
    uint64_t GapBytes = 0;
    std::vector<TOverlap> Overlaps;
    uint64_t OverlapCount = 0;
    std::vector<TNested> Nested;
    uint64_t NestedCount = 0;
    // A file cut inside its directory, with no end record left: where the
    // directory starts (the end of the entries found, a central header
    // there) and how many whole central headers are left, each naming an
    // entry found, at its local header. Set only when the records from
    // there fill the rest of the file (the last one cut by its end): no
    // byte of the file is then unaccounted for. 0 headers: not shown.
    int64_t DirectoryAt = -1;
    uint64_t DirectoryHeaders = 0;

    bool Whole() const { return GapCount == 0 && OverlapCount == 0; }
    // The entries found are all the archive has: every byte before the
    // directory is theirs and what is left of the directory names them.
    bool DirectoryShowsAll() const { return Whole() && DirectoryHeaders > 0; }
};

// Collects the extents of a salvage's entries as they are located or found
// (16 bytes an entry), and the candidates around others.
class TByteTiling {
public:
    // Entry Index (0-based) lies in [From, To): its data and data
    // descriptor were delimited, by the directory or by the scan.
    void Add(int Index, int64_t From, int64_t To);
    // The scan found candidate Index at HeaderAt, in rising order. One it
    // could not delimit accounts for the bytes up to the next entry (it is
    // named as lost, and the scan found no other header in them); when its
    // header claims data up to ClaimedTo (beyond HeaderAt; 0 when unknown),
    // the entries found before that lie inside its data.
    void Found(int Index, const std::string& Name, int64_t HeaderAt, bool Delimited, int64_t ClaimedTo);
    // The end of the last extent added with its end; Start when none was.
    int64_t LastEnd(int64_t Start) const;
    // The gaps and overlaps of the extents over [Start, End), where End is
    // the directory's start (DirectoryAtEnd: extents past it overlap the
    // directory) or where the scan stopped.
    TTiling Result(int64_t Start, int64_t End, bool DirectoryAtEnd) const;

private:
    struct TExtent {
        int64_t From = -1;
        int64_t To = -1;  // -1: up to the next entry
    };
    std::vector<TExtent> FExtents;  // by entry index; From -1: none
    // The unrecovered candidate whose claimed data reaches farthest.
    int FOuter = -1;
    std::string FOuterName;
    int64_t FOuterFrom = 0, FOuterTo = 0;
    std::vector<TNested> FNested;
    uint64_t FNestedCount = 0;
};

// The tiling of a salvage over its input, as the directory locates entries
// and the scan finds them: their extents, and the local headers' names by
// position, which what is left of a directory cut short must name.
class TSalvageTiling {
public:
    explicit TSalvageTiling(const brannic::zip::TZipFile& Input);
    // An entry the directory gave, located.
    void Listed(int Index, const brannic::zip::TEntryLocation& W);
    // A candidate the scan found (recovered or not), in the file's order.
    void Scanned(int Index, const brannic::zip::TScannedEntry& Found);
    // The extents tile the bytes from the start of the archive's data
    // (prepended bytes count as unaccounted) to the directory, placed by
    // the end record's size. Without an end record to place it, the
    // directory (or what is left of it) starts where a directory record
    // follows the last entry; else the tiling goes to where the scan
    // stopped.
    TTiling Result() const;

private:
    // Whether the records from DirectoryAt to the end of the file are what
    // is left of a directory that names only entries found; sets T's
    // DirectoryAt and DirectoryHeaders when they are.
    void CheckDirectoryTail(int64_t DirectoryAt, TTiling& T) const;

    const brannic::zip::TZipFile& FInput;
    TByteTiling FTiling;
    // The raw name of each entry delimited, by its local header's position.
    std::map<int64_t, brannic::zip::TBytes> FNames;
};

}  // namespace orpf
