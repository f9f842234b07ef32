// orpf create: archives a folder tree. The archive is an atomic output,
// built under a temporary name beside its final one and renamed into place
// once complete, so a failure never leaves half an archive under the final
// name, nor destroys an archive that was there.
#include <exception>

#include "archive/zip_file.h"
#include "platform/atomic_output.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/signal_cleanup.h"
#include "tool/cli/commands.h"

namespace orpf::cli {

using namespace brannic::zip;

namespace {

int Create(const void* Arg) {
    const auto& Options = *static_cast<const TCreateOptions*>(Arg);
    const std::string& Archive = Options.ArchiveName;
    // Checked first, so that a mistyped folder leaves nothing behind.
    if (!platform::DirectoryExists(Options.Directory)) {
        if (platform::PathExists(Options.Directory))
            return ReportError("\"" + Options.Directory + "\" is not a folder");
        return ReportError(platform::SPathNotFound, Options.Directory);
    }
    switch (platform::TAtomicOutput::Check(Archive, {Options.Force, ""})) {
        case platform::TOutputRefusal::None:
        case platform::TOutputRefusal::IsInput:  // no input file: the tree is checked below
            break;
        case platform::TOutputRefusal::Folder:
            return ReportError("\"" + Archive + "\" is a folder");
        // The rename would put a regular file in the place of a device or FIFO.
        case platform::TOutputRefusal::NotRegular:
            return ReportError("\"" + Archive + "\" is not a regular file (a device, FIFO or socket); it is not replaced");
        case platform::TOutputRefusal::NameTooLong:
            return ReportError("the name \"" + platform::ExtractFileName(Archive) + "\" is longer than " +
                               std::to_string(platform::MaxFileNameLength()) + " bytes; choose a shorter one");
        case platform::TOutputRefusal::Exists:
            return ReportError("\"" + Archive + "\" exists already; use --force to replace it");
        case platform::TOutputRefusal::Held:
            return ReportError("\"" + Archive + "\" is open in another program, which keeps it from being replaced: "
                               "close it there, or choose another name");
    }
    // The listing leaves out only the file being written, which is not the
    // one being replaced: the new archive would hold the old one.
    if (platform::PathExists(Archive))
        for (const std::string& File : platform::ListFilesRecursive(Options.Directory))
            if (platform::SameFile(File, Archive))
                return ReportError("\"" + Archive + "\" lies inside \"" + Options.Directory +
                                   "\", so the new archive would hold the old one; delete it first, or write the "
                                   "archive elsewhere");

    // Ctrl-C, SIGTERM or a closed terminal leave no half-built archive.
    platform::RemoveFilesOnSignal();
    platform::TAtomicOutput Output(Archive, Options.Force);
    int Skipped = 0;
    try {
        for (const std::string& Name : Output.Leftovers()) ReportLeftoverRemoved(Name);
        TZipFile::ZipDirectoryContents(*Output.Open(), Options.Directory, Options.Stored ? zcStored : zcDeflate,
                                       [&](const std::string& Path, const std::string& Reason) {
                                           ++Skipped;
                                           ReportError("left out \"" + Path + "\": " + Reason);
                                       });
        if (!Output.Commit()) throw EZipException("\"" + Archive + "\" appeared meanwhile and was left as it is");
    } catch (const std::exception& E) {
        return ReportError(std::string(E.what()) + "; \"" + Archive + "\" was not written");
    }
    if (Skipped == 0) return 0;
    return ReportError("\"" + Archive + "\" was written without the " + std::to_string(Skipped) +
                       (Skipped == 1 ? " item" : " items") + " left out above");
}

}  // namespace

int RunCreate(const TCreateOptions& Options) { return Guarded(Options.ArchiveName, Create, &Options); }

}  // namespace orpf::cli
