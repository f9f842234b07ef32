// Repairing an archive in place: a corrected directory appended after the
// file's old end, behind an undo record that gives the original back.
//
// Layout of a file fixed in place:
//
//   [the original bytes, unchanged but for recorded patches]
//   [undo record]          starts exactly at the original's end
//   [central directory]    every entry's true position (ZIP64 where needed)
//   [ZIP64 end record, locator]  where a value needs them
//   [end record, archive comment]
//
// Readers take the directory where the end records say and skip the bytes
// before it (the old directory, the old end record, the undo record), as
// they skip any gap between entries and directory.
//
// Undo record (little-endian; the record's CRC-32 covers every byte before
// the footer):
//
//   0   8  magic "ORPFundo"
//   8   2  version, 1
//  10   2  flags, 0
//  12   4  length of the whole record, footer included
//  16   8  original size: where the record starts
//  24   8  size of the fixed file: where the end record's comment ends
//  32   4  CRC-32 of the original's last min(65557, size) bytes
//  36   4  patch count N
//  40      N patches: 8 position, 2 length L, L original bytes, L new bytes
//   .   4  CRC-32 of the record so far
//   .   4  length of the whole record again
//   .   4  footer magic "UNDO"
//
// Order of the fix, each step on the disk before the next: the undo record
// (growing the file); the patches; the file's size grown to the fixed size
// at once; the records after the directory, with the end record's
// signature held back; the directory; last the end record's signature,
// which makes the new directory count. A stop at any point leaves the
// original followed by bytes that FindInPlaceFix recognises; undoing
// restores the patches and cuts the file at the original's end.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "archive/zip_file.h"

namespace brannic::zip {

// One run of bytes before the original's end that the fix changes.
struct TInPlacePatch {
    int64_t At = 0;
    TBytes Original;
    TBytes Changed;  // as long as Original
};

struct TUndoRecord {
    uint64_t OriginalSize = 0;
    uint64_t FixedSize = 0;
    uint32_t OriginalTailCrc = 0;
    std::vector<TInPlacePatch> Patches;
};

inline constexpr char UNDO_RECORD_MAGIC[8] = {'O', 'R', 'P', 'F', 'u', 'n', 'd', 'o'};
inline constexpr char UNDO_FOOTER_MAGIC[4] = {'U', 'N', 'D', 'O'};
inline constexpr int UNDO_HEADER_LEN = 40;  // + patches + footer
inline constexpr int UNDO_FOOTER_LEN = 4 + 4 + 4;
// Bounds: a record of at most 1 MiB, patches of at most 64 bytes each, and
// a new directory with its end records of at most 64 MiB (a directory of
// about 800,000 entries). The search for an interrupted fix reads no more
// than their sum from the end of a file.
inline constexpr int64_t MAX_UNDO_RECORD_LEN = int64_t(1) << 20;
inline constexpr size_t MAX_PATCH_LEN = 64;
inline constexpr int64_t MAX_IN_PLACE_DIRECTORY_LEN = int64_t(64) << 20;
// The end record's signature while the fix is unfinished: no reader takes it.
inline constexpr uint32_t SIGNATURE_PENDING_END = 0x00054B50;  // 50 4B 05 00

// Whether an end record's comment ends exactly at End (the end record
// searched for in the 65557 bytes before it).
bool EndRecordEndsAt(TStream& File, int64_t End);

TBytes EncodeUndoRecord(const TUndoRecord& R);
// The record in Bytes, which must be exactly one record that starts at
// position At of its file; none when it is not (magic, length, CRC-32, or
// an original size other than At).
std::optional<TUndoRecord> DecodeUndoRecord(const TBytes& Bytes, uint64_t At);

enum class TInPlaceState {
    None,         // no fix in place: the file is as some writer left it
    Interrupted,  // a fix was stopped before its last step; undoing gives the original
    Fixed,        // fixed in place; undoing gives the original
};

struct TInPlaceFinding {
    TInPlaceState State = TInPlaceState::None;
    // For Interrupted: WholeRecord false when the stop came while the undo
    // record itself was written (no patch made yet): Record then holds the
    // original size alone.
    TUndoRecord Record;
    bool WholeRecord = false;
};

// What File is: reads its end records, and where they do not lead to an
// undo record, at most MAX_IN_PLACE_DIRECTORY_LEN + MAX_UNDO_RECORD_LEN +
// 64 KiB from its end.
TInPlaceFinding FindInPlaceFix(TStream& File);

struct TInPlacePlan {
    TUndoRecord Undo;
    TBytes Record;      // Undo, encoded
    TBytes Directory;   // the central headers
    TBytes EndRecords;  // ZIP64 end record and locator where needed, end record, comment
    int64_t EndRecordAt = 0;  // the end record's position in the fixed file
};

// The fix of Zip, open for reading on a stream of OriginalSize bytes whose
// entries Where (every one, in directory order) were located: the
// directory of their true positions and, where a central header says the
// name is UTF-8 and its local header does not, the local header's flag
// given bit 11 (readers compare the two names). Raises EZipException when
// the new directory would be larger than MAX_IN_PLACE_DIRECTORY_LEN or
// the record larger than MAX_UNDO_RECORD_LEN.
TInPlacePlan PlanInPlaceFix(TZipFile& Zip, const std::vector<TEntryLocation>& Where, int64_t OriginalSize);

// Carries Plan out on File (of Plan.Undo.OriginalSize bytes), in the order
// above, syncing after each step. On a failure it puts the original back
// where it can (patches restored, then the file cut) and raises.
void ApplyInPlaceFix(TStream& File, const TInPlacePlan& Plan);

// Gives the original back from what Found says (State Interrupted or
// Fixed): each patch's original bytes, synced, then the file cut to the
// original size, synced. Repeating it after a stop anywhere finishes the
// work. Raises EZipException, the file unchanged, when a patched place or
// the original's tail holds other bytes than the record says (the file
// was changed since).
void UndoInPlaceFix(TStream& File, const TInPlaceFinding& Found);

}  // namespace brannic::zip
