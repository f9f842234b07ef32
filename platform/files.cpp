// The pieces of files.h that only look at the text of a path (its pieces,
// its bounds), the same on every system but for its separators and limits.
#include <cstdint>

#include "platform/files.h"

#include "platform/errors.h"

namespace platform {

namespace {

// Where the folder part ends: a drive's ':' too on Windows.
#ifdef _WIN32
constexpr const char* FolderEnds = "\\/:";
#else
constexpr const char* FolderEnds = "/";
#endif

}  // namespace

void CheckPathBounds(const std::string& Path) {
    std::string Problem = PathLengthProblem(Path);
    if (Problem.empty()) {
        size_t Depth = 0;
        for (size_t I = 0; I < Path.size(); ++I)
            if (!IsPathDelimiter(Path[I]) && (I == 0 || IsPathDelimiter(Path[I - 1]))) ++Depth;
        if (Depth > MaxPathDepth)
            Problem = "The path has " + std::to_string(Depth) + " levels; at most " + std::to_string(MaxPathDepth) +
                      " are allowed";
    }
    if (!Problem.empty()) throw EInOutError("Cannot create folder \"" + AbbreviatePath(Path) + "\". " + Problem);
}

std::string AbbreviatePath(const std::string& Path, size_t MaxLength) {
    if (Path.size() <= MaxLength) return Path;
    // Cuts fall on UTF-8 character starts.
    auto Start = [&](size_t I) {
        while (I > 0 && I < Path.size() && (static_cast<uint8_t>(Path[I]) & 0xC0) == 0x80) --I;
        return I;
    };
    const size_t Head = Start(MaxLength * 2 / 3);
    const size_t Tail = Start(Path.size() - MaxLength / 3);
    return Path.substr(0, Head) + "..." + Path.substr(Tail) + " (" + std::to_string(Path.size()) + " bytes)";
}

std::string ExtractFileName(const std::string& Path) {
    const auto Cut = Path.find_last_of(FolderEnds);
    return Cut == std::string::npos ? Path : Path.substr(Cut + 1);
}

std::string ExtractFilePath(const std::string& Path) {
    const auto Cut = Path.find_last_of(FolderEnds);
    return Cut == std::string::npos ? std::string() : Path.substr(0, Cut + 1);
}

std::string IncludeTrailingPathDelimiter(const std::string& Path) {
    return !Path.empty() && IsPathDelimiter(Path.back()) ? Path : Path + PathDelim;
}

}  // namespace platform
