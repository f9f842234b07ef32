// The entries of an archive opened for salvage (TZipFile::OpenForSalvage),
// one at a time, for the commands that read them without writing a new
// archive (test and extract): those its directory gives, located, then
// those the scan finds by their local headers between and after them, the
// same scan and tiling a salvage repair uses; then what a salvage can say
// of the whole.
#pragma once

#include <memory>
#include <string>

#include "archive/entry_scan.h"
#include "archive/zip_file.h"
#include "tool/repair/runner.h"
#include "tool/repair/tiling.h"

namespace orpf {

struct TWalkedEntry {
    int Index = 0;  // 0-based, in the input's order (directory, then scan)
    std::string Name;
    // Its directory header; for an entry found by the scan, its local
    // header with the true sizes and CRC-32.
    brannic::zip::TZipHeader Info;
    brannic::zip::TEntryLocation Where;  // its data; meaningful when Damage is empty
    // Why its data cannot be read: its local header is nowhere to be
    // found, or the scan could not delimit its data. Empty otherwise.
    std::string Damage;
};

class TSalvageWalk {
public:
    // Zip stays the caller's and must outlive the walk.
    explicit TSalvageWalk(brannic::zip::TZipFile& Zip);
    // The next entry; false after the last one.
    bool Next(TWalkedEntry& Entry);
    // What a salvage would say once every entry was walked: Lost entries
    // damaged, Unverified not checked.
    TSalvageReport Report(const std::string& FileName, int Lost, int Unverified) const;

private:
    brannic::zip::TZipFile& FZip;
    const int FListed;
    int FNext = 0;
    std::unique_ptr<brannic::zip::TEntryScanner> FScanner;  // once the listed entries are done
    TSalvageTiling FTiling;
};

}  // namespace orpf
