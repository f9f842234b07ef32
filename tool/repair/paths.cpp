#include <string>

#include "platform/errors.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tool/repair/runner.h"

namespace orpf {

namespace {

std::string PrefixFileName(const std::string& s, const char* Separators) {
    const auto Cut = s.find_last_of(Separators);
    const size_t Split = Cut == std::string::npos ? 0 : Cut + 1;
    return s.substr(0, Split) + "REPAIR_" + s.substr(Split);
}

}  // namespace

std::string getOutputZipFileWindows(const std::string& s) { return PrefixFileName(s, "\\:"); }

std::string getOutputZipFile(const std::string& s) {
#ifdef _WIN32
    // Windows takes '/' for '\' too: "C:/data/p.orpf" is a file in C:\data,
    // and its output must go beside it, not to "C:REPAIR_/data/p.orpf",
    // a path relative to the drive's current folder.
    return PrefixFileName(s, "\\/:");
#else
    return PrefixFileName(s, "/");
#endif
}

std::unique_ptr<platform::TFileStream> MyCreateTempFile() {
    return platform::TFileStream::CreateTemporary(platform::TempDirectory());
}

}  // namespace orpf
