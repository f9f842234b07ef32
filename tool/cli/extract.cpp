#include <cstdio>
#include <exception>
#include <string>

#include "archive/compression.h"
#include "archive/zip_file.h"
#include "platform/console.h"
#include "platform/destination.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/signal_cleanup.h"
#include "tool/cli/commands.h"

namespace orpf::cli {

using namespace brannic::zip;

namespace {

struct TExtractArgs {
    std::string FileName;
    std::string Directory;
    bool Overwrite;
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

int Extract(const void* Arg) {
    const auto& Args = *static_cast<const TExtractArgs*>(Arg);
    // Ctrl-C, SIGTERM or a closed terminal leave no half-made file behind.
    platform::RemoveFilesOnSignal();
    TZipFile Zip;
    Zip.Open(Args.FileName, zmRead);
    Zip.SetReplaceOnExtract(Args.Overwrite);
    // Opened at the first entry and kept: every entry lands in that folder.
    platform::TDestinationFolder Destination(Args.Directory);
    const int Count = Zip.GetFileCount();
    int LeftOut = 0;
    for (int I = 0; I < Count; ++I) {
        try {
            Zip.Extract(I, Destination, true);
        } catch (const std::exception& E) {
            const bool GoOn = TheEntrysFault(E);
            ReportError(Args.FileName + ", entry " + std::to_string(I + 1) + " of " + std::to_string(Count) + " \"" +
                        platform::AbbreviatePath(Zip.GetFileName(I)) + "\": " + E.what() + ". " + Advice(E));
            if (GoOn) {
                ++LeftOut;
                continue;
            }
            return ReportError("stopped at entry " + std::to_string(I + 1) + " of " + std::to_string(Count) + "; " +
                               CountOf(I - LeftOut) + (I - LeftOut == 1 ? " was" : " were") + " extracted to \"" +
                               Args.Directory + "\" before it" +
                               (LeftOut > 0 ? ", " + std::to_string(LeftOut) + " left out (named above)" : "") + ".");
        }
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

int RunExtract(const std::string& FileName, const std::string& Directory, bool Overwrite) {
    const TExtractArgs Args{FileName, Directory, Overwrite};
    return Guarded(FileName, Extract, &Args);
}

}  // namespace orpf::cli
