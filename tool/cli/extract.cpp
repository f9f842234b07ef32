#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "archive/zip_file.h"
#include "tool/cli/commands.h"

namespace orpf::cli {

using namespace brannic::zip;

namespace {

using TArgs = std::pair<std::string, std::string>;

int Extract(const void* Arg) {
    const auto& [FileName, Directory] = *static_cast<const TArgs*>(Arg);
    TZipFile Zip;
    Zip.Open(FileName, zmRead);
    const int Count = Zip.GetFileCount();
    for (int I = 0; I < Count; ++I) {
        try {
            Zip.Extract(I, Directory, true);
        } catch (const std::exception& E) {
            return ReportError(std::string(E.what()) + " (entry " + std::to_string(I + 1) + " of " +
                                   std::to_string(Count) + ": " + Zip.GetFileName(I) + ")",
                               FileName);
        }
    }
    std::printf("%d entries extracted to %s\n", Count, Directory.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int RunExtract(const std::string& FileName, const std::string& Directory) {
    const TArgs Args{FileName, Directory};
    return Guarded(FileName, Extract, &Args);
}

}  // namespace orpf::cli
