/*
 * Yields the entries the directory lists, then, if the directory failed, those a scan finds. Both
 * phases number entries from one counter and feed one tiling of the file's bytes. Report reads
 * both, so it covers only what Next has returned so far.
 */
#include "tool/repair/salvage_walk.h"

namespace orpf {

using namespace brannic::zip;

TSalvageWalk::TSalvageWalk(TZipFile& Zip) : FZip(Zip), FListed(Zip.GetFileCount()), FTiling(Zip) {}

bool TSalvageWalk::Next(TWalkedEntry& Entry) {
    Entry = TWalkedEntry{};
    if (FNext < FListed) {
        const int I = FNext++;
        Entry.Index = I;
        Entry.Name = FZip.GetFileName(I);
        Entry.Info = FZip.GetFileInfo(I);
        try {
            Entry.Where = FZip.Locate(I);
            // When Locate throws, no extent is added, so that entry's bytes can show up as a gap.
            if (FZip.DirectoryFailure()) FTiling.Listed(I, Entry.Where);
        } catch (const EZipDamage& E) {
            Entry.Damage = E.what();
        }
        return true;
    }
    // Only a directory that could not be used leaves entries to be found.
    if (!FZip.DirectoryFailure()) return false;
    if (!FScanner) FScanner = std::make_unique<TEntryScanner>(FZip, FZip.StartFileData(), FZip.ScanLimit());
    TScannedEntry Found;
    if (!FScanner->Next(Found)) return false;
    if (FNext == INT32_MAX) throw EZipFormatError("Too many entries");
    // Numbering continues after the listed entries: with 3 listed, the first one found gets index
    // 3.
    const int I = FNext++;
    // Must run before Found.Where is moved from below.
    FTiling.Scanned(I, Found);
    // Its local header stands in for the directory header it lacks.
    Entry.Index = I;
    Entry.Name = Found.Where.Name;
    Entry.Info = Found.Where.LocalHeader;
    // With flag bit 3 the local header may hold zeros here, so the scan's values replace them.
    Entry.Info.CRC32 = Found.Where.CRC32;
    Entry.Info.SetSizes(Found.Where.UncompressedSize, Found.Where.CompressedSize);
    Entry.Where = std::move(Found.Where);
    Entry.Where.Index = I;
    Entry.Damage = Found.Damage;
    return true;
}

TSalvageReport TSalvageWalk::Report(const std::string& FileName, int Lost, int Unverified) const {
    TSalvageReport R;
    R.FileName = FileName;
    R.Found = FNext;
    R.Lost = Lost;
    R.Unverified = Unverified;
    R.DirectoryProblem = FZip.DirectoryProblem();
    R.EndRecordEntries = FZip.EndRecordEntries();
    R.Prepended = FZip.Prepended();
    R.FileSize = static_cast<uint64_t>(FZip.Stream()->GetSize());
    if (FZip.DirectoryFailure()) R.Tiling = FTiling.Result();
    return R;
}

}  // namespace orpf
