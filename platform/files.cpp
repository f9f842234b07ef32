// The pieces of files.h that only look at the text of a path (its pieces,
// its bounds), the same on every system but for its separators and limits.
#include <cstdint>
#include <random>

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

// The system's length limit is asked first, and levels are counted only when it finds no problem.
// A level starts at a character that is no delimiter and has a delimiter, or nothing, before it:
// "/a//b/" counts 2.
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
    // With the default 160 the head is the first 106 bytes and the tail the last 53, each moved
    // back to a character start where needed. The "..." and the byte count come on top, so the
    // result can be longer than MaxLength.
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
    // An empty Path becomes the delimiter alone, which names the root and not the current folder.
    return !Path.empty() && IsPathDelimiter(Path.back()) ? Path : Path + PathDelim;
}

std::string HiddenPrefixBeside(const std::string& Path) {
    std::string Name(".");
    Name += ExtractFileName(Path);
    // With a limit of 255 this leaves 255 - 6 - 1 = 248 bytes, the leading "." included.
    const size_t Room = MaxFileNameLength() - HiddenSuffixLength - 1;  // the "." before the suffix
    if (Name.size() > Room) {
        Name.resize(Room);
        while (Name.size() > 1 && (static_cast<unsigned char>(Name.back()) & 0xC0) == 0x80) Name.pop_back();
        // The continuation bytes at the end are gone by now, so a lead byte left there has lost
        // its character and goes too. The size test keeps the leading ".".
        if (Name.size() > 1 && static_cast<unsigned char>(Name.back()) >= 0xC0) Name.pop_back();
    }
    return ExtractFilePath(Path) + Name + ".";
}

namespace {

constexpr char SuffixLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

std::string RandomSuffix() {
    // Seeded once per thread, at its first call; threads share no generator and need no lock.
    thread_local std::mt19937 Rng(std::random_device{}());
    std::string Suffix;
    // sizeof counts the final NUL as well, hence the - 1: the index runs from 0 to 61.
    for (size_t I = 0; I < HiddenSuffixLength; ++I) Suffix += SuffixLetters[Rng() % (sizeof SuffixLetters - 1)];
    return Suffix;
}

bool IsHiddenNameOf(const std::string& FileName, const std::string& Prefix) {
    const std::string Head = ExtractFileName(Prefix);
    if (FileName.size() != Head.size() + HiddenSuffixLength || FileName.compare(0, Head.size(), Head) != 0)
        return false;
    for (size_t I = Head.size(); I < FileName.size(); ++I) {
        const char C = FileName[I];
        if (!((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9'))) return false;
    }
    return true;
}

}  // namespace platform
