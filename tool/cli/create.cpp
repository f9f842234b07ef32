#include "archive/zip_file.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "tool/cli/commands.h"

namespace orpf::cli {

using namespace brannic::zip;

namespace {

int Create(const void* Arg) {
    const auto& Options = *static_cast<const TCreateOptions*>(Arg);
    // Checked first, so that a mistyped folder leaves no empty archive behind.
    if (!platform::DirectoryExists(Options.Directory))
        return ReportError(platform::SPathNotFound, Options.Directory);
    TZipFile::ZipDirectoryContents(Options.ArchiveName, Options.Directory, Options.Stored ? zcStored : zcDeflate);
    return 0;
}

}  // namespace

int RunCreate(const TCreateOptions& Options) { return Guarded(Options.ArchiveName, Create, &Options); }

}  // namespace orpf::cli
