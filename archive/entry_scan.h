// Finding entries by their local headers, front to back, for archives whose
// directory is missing, cut off or unreadable. The file is read once: the
// scan jumps over the data of an entry whose end it can tell from its
// header, and decodes only the data whose end is written nowhere (entries
// with a data descriptor, or whose stored sizes do not lead to a record).
// Positions stored in the file are never used: past 4 GiB they may be
// wrapped.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>

#include "archive/zip_file.h"

namespace brannic::zip {

// Where the data descriptor at At ends when it gives W's CRC-32 and sizes
// (with or without its signature, with 32- or 64-bit sizes, the local
// header's ZIP64 field deciding which is tried first); -1 when none there
// does. Reads no further than Limit.
int64_t MatchingDescriptorEnd(TStream& Archive, const TEntryLocation& W, int64_t At, int64_t Limit);

// What is left of a directory that the end of the file cut short: the
// records from its start up to the end, walked one after the other.
struct TDirectoryTail {
    // The central headers that are whole, each passed to the walk's check.
    uint64_t Headers = 0;
    // Every byte from the start to the end belongs to a record: central
    // headers, then the records that end an archive (a digital signature,
    // the ZIP64 end record and its locator, the end record); each is whole
    // or the last one, cut by the end. False when anything else lies there,
    // or when the check refused a header.
    bool Accounted = false;
};

// Walks the records of a directory from At up to Limit (see
// TDirectoryTail). Each whole central header goes to Check, with its
// ZIP64 block applied to its sizes and offset (OffsetIs64: the block gave
// the offset); Check returning false ends the walk. Reads each record once;
// the number of records is bounded by the bytes walked.
TDirectoryTail ReadDirectoryTail(TStream& Archive, int64_t At, int64_t Limit,
                                 const std::function<bool(const TZipHeader& Central, bool OffsetIs64)>& Check);

struct TScannedEntry {
    // Where the entry's data lies and what it must give; Index is -1. The
    // sizes and CRC-32 are the true ones: from a data descriptor when one
    // follows the data, corrected when a 32-bit writer wrapped them.
    TEntryLocation Where;
    // Why the entry cannot be recovered; empty when its data was delimited
    // (it is still verified when it is read).
    std::string Damage;
    // Where the entry's bytes end: after its data and data descriptor; 0
    // when Damage is set.
    int64_t End = 0;
};

class TEntryScanner {
public:
    // Scans Zip's stream from From up to Limit, jumping over the entries
    // Zip has located already (LocatedEndAt). Progress gets the position
    // reached; returning false stops the scan with EZipAborted.
    TEntryScanner(const TZipFile& Zip, int64_t From, int64_t Limit, TProgressCallback Progress = nullptr);

    // The next candidate entry, recovered or not; false at the end.
    bool Next(TScannedEntry& Entry);
    int64_t Position() const { return FPos; }

    // Local headers whose fields and name make no sense are not entries
    // (a signature inside data, or a damaged header).
    static bool PlausibleHeader(const TZipHeader& H);
    static bool PlausibleFixed(const TZipHeader& H);

    // What is left of the budgets for work on candidates that are not
    // recovered: bytes read, checksummed or decoded from the file (with a
    // decoder's own work, TDecoderWork), and bytes a decoder gave. Both
    // start at a small multiple of the range's size and a constant (64 MiB,
    // 256 MiB: a few seconds of decoding at most); a decoder's last step may
    // take them below zero.
    int64_t LostBudget() const { return FLostBudget; }
    int64_t LostOutputBudget() const { return FLostOutputBudget; }
    // The work of every decoder the scan ran, on entries or not: compressed
    // bytes taken, a method's own work (bzip2's blocks) and bytes given.
    int64_t DecoderWork() const { return FDecoderWork; }

private:
    struct TDecoded {
        bool Ended = false;
        int64_t Compressed = 0;
        uint64_t Count = 0;
        uint32_t Crc = 0;
        std::string Error;  // empty when the stream came to its end
    };
    TDecoded Decode(const TEntryLocation& W);
    bool Spend(int64_t Read, int64_t Decoded);
    void Charge(int64_t Read, int64_t Decoded);
    bool NameIsClean(int64_t At, int64_t Count);

    // Parses the header at At; false when none plausible is there.
    bool ReadHeader(int64_t At, TScannedEntry& Entry);
    bool CutOffHeader(int64_t At, TZipHeader& Header, TScannedEntry& Entry);
    // Sets the entry's true extent and sizes; returns where the scan goes on
    // (after its data and descriptor), or sets Damage.
    int64_t Delimit(TScannedEntry& Entry);
    int64_t DecodeToEnd(TScannedEntry& Entry);
    int64_t FindDescriptor(TScannedEntry& Entry, bool CheckCrc);
    // The first of the signatures at or after From, or Limit.
    int64_t FindSignature(int64_t From, std::initializer_list<uint32_t> Signatures);
    void Report(int64_t At);

    const TZipFile& FZip;
    TStream& FArchive;
    const int64_t FLimit;
    int64_t FPos;
    TProgressCallback FProgress;
    TBytes FBuffer;
    int64_t FBufferAt = -1;  // stream position of FBuffer[0]; -1: empty
    int64_t FDescriptorBudget;  // bytes that searches for data descriptors may still pass over
    int64_t FLostBudget;
    int64_t FLostOutputBudget;
    int64_t FSpent = 0, FSpentOutput = 0;  // by the candidate at hand
    int64_t FDecoderWork = 0;
    // Bytes [FCleanFrom, FCleanTo) hold no control character; FCleanEnds:
    // the byte at FCleanTo is one.
    int64_t FCleanFrom = 0, FCleanTo = 0;
    bool FCleanEnds = false;
    std::map<std::pair<int64_t, uint16_t>, TDecoded> FDecoded;
};

}  // namespace brannic::zip
