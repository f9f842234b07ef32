#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "archive/compression.h"
#include "archive/zip_file.h"
#include "platform/console.h"
#include "platform/destination.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/signal_cleanup.h"
#include "tool/cli/commands.h"
#include "tool/repair/salvage_walk.h"

namespace orpf::cli {

using namespace brannic::zip;

namespace {

struct TExtractArgs {
    std::string FileName;
    std::string Directory;
    bool Overwrite;
    bool Salvage;
};

// A name (or path) of the entry longer than the system holds.
bool TooLong(const std::exception& E) {
    const auto* System = dynamic_cast<const platform::Exception*>(&E);
    return System && System->Kind() == platform::TErrorKind::NameTooLong;
}

// What the user can do about a failed entry.
std::string Advice(const std::exception& E) {
    if (dynamic_cast<const platform::EFileExists*>(&E))
        return "The file was left as it is: run again with --overwrite to replace existing files.";
    if (dynamic_cast<const platform::EFolderOfEarlierEntry*>(&E)) return "No file was made for it.";
    if (TooLong(E)) return "The name is too long for this system; no file was made for it.";
    const auto* Created = dynamic_cast<const platform::EFCreateError*>(&E);
    if (Created && Created->Kind() == platform::TErrorKind::IsFolder)
        return "A folder has that name: rename it, or extract into a new folder.";
    if (dynamic_cast<const platform::ELinkInPath*>(&E))
        return "Links in the destination are never followed: remove the link or extract into a new folder.";
    // Damage of the archive (the entry's data or records, or bytes missing),
    // or a read of it that failed.
    if (dynamic_cast<const EZipDamage*>(&E) || dynamic_cast<const platform::EReadError*>(&E))
        return "No file was left for it; orpf test lists every damaged entry.";
    if ((dynamic_cast<const EZipException*>(&E) && !dynamic_cast<const EZipOutOfMemory*>(&E)) ||
        dynamic_cast<const platform::EArgumentException*>(&E))
        return "No file was made for it.";
    return "No file was left for it; check the destination's free space and permissions.";
}

// True when E is about the entry itself (its data or records are damaged,
// its method or encryption cannot be read, its name is refused or too long
// for the system, a folder made for an earlier entry has its name): the
// entry is left out and the extraction goes on. Anything else is about the
// destination or the system (a full disk, a folder that cannot be written,
// a link in the path, an existing file without --overwrite, no memory) and
// would meet the next entry too: it stops the extraction.
bool TheEntrysFault(const std::exception& E) {
    if (dynamic_cast<const EZipOutOfMemory*>(&E)) return false;
    return dynamic_cast<const EZipException*>(&E) || dynamic_cast<const platform::EReadError*>(&E) ||
           dynamic_cast<const platform::EArgumentException*>(&E) ||
           dynamic_cast<const platform::EFolderOfEarlierEntry*>(&E) || TooLong(E);
}

std::string CountOf(int N) { return std::to_string(N) + (N == 1 ? " entry" : " entries"); }

// Extracts one entry (number I, 0-based, of Count; Count 0 while they are
// still being found); false when it was left out. A failure of the
// destination is reported and raised as EStopped.
class EStopped : public std::exception {};

bool ExtractOne(const TExtractArgs& Args, int I, int Count, const std::string& Name, int LeftOut,
                const std::function<void()>& Body) {
    try {
        Body();
        return true;
    } catch (const std::exception& E) {
        const bool GoOn = TheEntrysFault(E);
        const std::string Of = Count > 0 ? " of " + std::to_string(Count) : "";
        ReportError(Args.FileName + ", entry " + std::to_string(I + 1) + Of + " \"" + platform::AbbreviatePath(Name) +
                    "\": " + E.what() + ". " + Advice(E));
        if (GoOn) return false;
        ReportError("stopped at entry " + std::to_string(I + 1) + Of + "; " + CountOf(I - LeftOut) +
                    (I - LeftOut == 1 ? " was" : " were") + " extracted to \"" + Args.Directory + "\" before it" +
                    (LeftOut > 0 ? ", " + std::to_string(LeftOut) + " left out (named above)" : "") + ".");
        throw EStopped();
    }
}

// The entries its directory lacks, found by their local headers as a
// salvage finds them; the salvage's summary tells what cannot be known.
// Every check of the ordinary extraction applies to them.
int ExtractSalvaged(const TExtractArgs& Args) {
    TZipFile Zip;
    Zip.OpenForSalvage(Args.FileName);
    Zip.SetReplaceOnExtract(Args.Overwrite);
    // Entries are read with a handle of their own; the scan keeps the other.
    platform::TFileStream Reader(Args.FileName, platform::TFileMode::fmOpenReadShareDenyWrite);
    platform::TDestinationFolder Destination(Args.Directory);
    TSalvageWalk Walk(Zip);
    TWalkedEntry E;
    int Found = 0, LeftOut = 0;
    try {
        while (Walk.Next(E)) {
            ++Found;
            const bool Done = ExtractOne(Args, E.Index, 0, E.Name, LeftOut, [&] {
                if (!E.Damage.empty()) throw EZipFormatError(E.Damage);
                Zip.Extract(E.Where, E.Info, Reader, Destination, true);
            });
            if (!Done) ++LeftOut;
        }
    } catch (const EStopped&) {
        return 1;
    }
    if (Found == 0 && Zip.DirectoryFailure())
        return ReportError("No ZIP entries were found in \"" + Args.FileName + "\": no directory (" +
                           Zip.DirectoryProblem() + ") and no local header");
    const TSalvageReport Report = Walk.Report(Args.FileName, LeftOut, 0);
    if (!Report.DirectoryProblem.empty())
        for (const std::string& Line : Report.SummaryLines())
            platform::PrintErr("%s\n", platform::EscapeForDisplay(Line).c_str());
    platform::PrintOut("%d of %d %s found extracted to %s\n", Found - LeftOut, Found, Found == 1 ? "entry" : "entries",
                       platform::EscapeForDisplay(Args.Directory).c_str());
    std::fflush(stdout);
    if (LeftOut > 0)
        return ReportError(CountOf(LeftOut) + " of " + std::to_string(Found) + (LeftOut == 1 ? " was" : " were") +
                           " left out (named above); no file was made for " + (LeftOut == 1 ? "it." : "them."));
    return Report.Complete() ? 0 : kExitIncomplete;
}

int Extract(const void* Arg) {
    const auto& Args = *static_cast<const TExtractArgs*>(Arg);
    // Ctrl-C, SIGTERM or a closed terminal leave no half-made file behind.
    platform::RemoveFilesOnSignal();
    TZipFile Zip;
    if (!OpenOrSuggestSalvage(Zip, Args.FileName, "extract", Args.Salvage)) return ExtractSalvaged(Args);
    Zip.SetReplaceOnExtract(Args.Overwrite);
    // Opened at the first entry and kept: every entry lands in that folder.
    platform::TDestinationFolder Destination(Args.Directory);
    const int Count = Zip.GetFileCount();
    int LeftOut = 0;
    try {
        for (int I = 0; I < Count; ++I)
            if (!ExtractOne(Args, I, Count, Zip.GetFileName(I), LeftOut, [&] { Zip.Extract(I, Destination, true); }))
                ++LeftOut;
    } catch (const EStopped&) {
        return 1;
    }
    if (LeftOut > 0) {
        platform::PrintOut("%d of %d entries extracted to %s\n", Count - LeftOut, Count,
                    platform::EscapeForDisplay(Args.Directory).c_str());
        std::fflush(stdout);
        return ReportError(CountOf(LeftOut) + " of " + std::to_string(Count) + (LeftOut == 1 ? " was" : " were") +
                           " left out (named above); no file was made for " + (LeftOut == 1 ? "it." : "them."));
    }
    platform::PrintOut("%d %s extracted to %s\n", Count, Count == 1 ? "entry" : "entries",
                platform::EscapeForDisplay(Args.Directory).c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int RunExtract(const std::string& FileName, const std::string& Directory, bool Overwrite, bool Salvage) {
    const TExtractArgs Args{FileName, Directory, Overwrite, Salvage};
    return Guarded(FileName, Extract, &Args);
}

}  // namespace orpf::cli
