#include <cstdio>
#include <exception>
#include <string>

#include "archive/zip_file.h"
#include "platform/encoding.h"
#include "tool/cli/commands.h"

namespace orpf::cli {

using namespace brannic::zip;

namespace {

int Test(const void* Arg) {
    const auto& FileName = *static_cast<const std::string*>(Arg);
    TZipFile Zip;
    Zip.Open(FileName, zmRead);
    const int Count = Zip.GetFileCount();
    int Damaged = 0;
    platform::TNullStream Sink;
    for (int I = 0; I < Count; ++I) {
        // Every entry is read through the verifying reader, whose errors say
        // what is wrong: damage, an unsupported method, encryption.
        std::string Error;
        try {
            Zip.ReadVerified(I, Sink);
        } catch (const std::exception& E) {
            Error = E.what();
        }
        if (!Error.empty()) {
            ++Damaged;
            // Errors quote names too: all of the line is escaped.
            std::printf("%s\n", platform::EscapeForDisplay(Zip.GetFileName(I) + ": " + Error).c_str());
        }
    }
    const char* Entries = Count == 1 ? "entry" : "entries";
    if (Damaged == 0)
        std::printf("%d %s, all intact\n", Count, Entries);
    else
        std::printf("%d %s, %d damaged\n", Count, Entries, Damaged);
    std::fflush(stdout);
    return Damaged == 0 ? 0 : 1;
}

}  // namespace

int RunTest(const std::string& FileName) { return Guarded(FileName, Test, &FileName); }

}  // namespace orpf::cli
