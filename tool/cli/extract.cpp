#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>

#include "archive/zip_file.h"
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

// What the user can do about a failed entry.
std::string Advice(const std::exception& E) {
    if (dynamic_cast<const platform::EFileExists*>(&E))
        return "The file was left as it is: run again with --overwrite to replace existing files.";
    if (dynamic_cast<const platform::EFCreateError*>(&E) &&
        std::string(E.what()).find(platform::SystemErrorMessage(EISDIR)) != std::string::npos)
        return "A folder has that name: rename it, or extract into a new folder.";
    if (dynamic_cast<const platform::ELinkInPath*>(&E))
        return "Links in the destination are never followed: remove the link or extract into a new folder.";
    // Damage of the archive: the entry's data or records, or bytes missing.
    if (dynamic_cast<const EZipFormatError*>(&E) || dynamic_cast<const EZipChecksumError*>(&E) ||
        dynamic_cast<const platform::EReadError*>(&E))
        return "No file was left for it; orpf test lists every damaged entry.";
    if (dynamic_cast<const EZipException*>(&E) || dynamic_cast<const platform::EArgumentException*>(&E))
        return "No file was made for it.";
    return "No file was left for it; check the destination's free space and permissions.";
}

int Extract(const void* Arg) {
    const auto& Args = *static_cast<const TExtractArgs*>(Arg);
    // Ctrl-C, SIGTERM or a closed terminal leave no half-made file behind.
    platform::RemoveFilesOnSignal();
    TZipFile Zip;
    Zip.Open(Args.FileName, zmRead);
    Zip.SetReplaceOnExtract(Args.Overwrite);
    const int Count = Zip.GetFileCount();
    for (int I = 0; I < Count; ++I) {
        try {
            Zip.Extract(I, Args.Directory, true);
        } catch (const std::exception& E) {
            return ReportError(Args.FileName + ", entry " + std::to_string(I + 1) + " of " + std::to_string(Count) +
                               " \"" + platform::AbbreviatePath(Zip.GetFileName(I)) + "\": " + E.what() + ". " +
                               Advice(E));
        }
    }
    std::printf("%d %s extracted to %s\n", Count, Count == 1 ? "entry" : "entries",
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
