#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/errors.h"

namespace platform {

bool FileExists(const std::string& Path) {
    struct stat St {};
    return !Path.empty() && ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

bool DirectoryExists(const std::string& Path) {
    struct stat St {};
    return !Path.empty() && ::stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

bool DeleteFile(const std::string& Path) { return ::unlink(Path.c_str()) == 0; }

void ForceDirectories(const std::string& Path) {
    if (Path.empty() || DirectoryExists(Path)) return;
    std::string Trimmed = Path;
    while (Trimmed.size() > 1 && Trimmed.back() == PathDelim) Trimmed.pop_back();
    const auto Slash = Trimmed.find_last_of(PathDelim);
    if (Slash != std::string::npos && Slash > 0) ForceDirectories(Trimmed.substr(0, Slash));
    if (::mkdir(Trimmed.c_str(), 0777) != 0 && errno != EEXIST)
        throw EInOutError("Cannot create folder \"" + Trimmed + "\". " + SystemErrorMessage(errno));
    if (!DirectoryExists(Trimmed))
        throw EInOutError("Cannot create folder \"" + Trimmed + "\". " + SystemErrorMessage(ENOTDIR));
}

std::string TempDirectory() {
    const char* Env = std::getenv("TMPDIR");
    std::string Dir = Env && *Env ? Env : "/tmp";
    while (Dir.size() > 1 && Dir.back() == PathDelim) Dir.pop_back();
    return Dir;
}

std::string CreateUniqueFile(const std::string& Dir, const std::string& Prefix) {
    std::string Template = IncludeTrailingPathDelimiter(Dir) + Prefix + "XXXXXX";
    const int Fd = ::mkstemp(Template.data());
    if (Fd < 0)
        throw EInOutError("Cannot create a temporary file in \"" + Dir + "\". " + SystemErrorMessage(errno) +
                          ". Set TMPDIR to a folder with room and write access.");
    ::close(Fd);
    return Template;
}

namespace {

void ListInto(const std::string& Dir, std::vector<std::string>& Out) {
    std::unique_ptr<DIR, int (*)(DIR*)> Handle(::opendir(Dir.c_str()), ::closedir);
    if (!Handle) return;
    while (const dirent* Entry = ::readdir(Handle.get())) {
        const std::string Name = Entry->d_name;
        if (Name == "." || Name == "..") continue;
        const std::string Full = IncludeTrailingPathDelimiter(Dir) + Name;
        struct stat St {};
        if (::lstat(Full.c_str(), &St) != 0) continue;
        if (S_ISDIR(St.st_mode)) {
            ListInto(Full, Out);
        } else if (S_ISLNK(St.st_mode)) {
            // A link to a file is archived as that file; a link to a folder
            // is skipped, so a link back up the tree cannot loop.
            if (FileExists(Full)) Out.push_back(Full);
        } else if (S_ISREG(St.st_mode)) {
            Out.push_back(Full);
        }
    }
}

}  // namespace

std::vector<std::string> ListFilesRecursive(const std::string& Path) {
    if (!DirectoryExists(Path)) throw EDirectoryNotFoundException(SPathNotFound);
    std::vector<std::string> Out;
    std::string Dir = Path;
    while (Dir.size() > 1 && Dir.back() == PathDelim) Dir.pop_back();
    ListInto(Dir, Out);
    return Out;
}

TDateTime FileLastWriteTime(const std::string& Path) {
    struct stat St {};
    if (::stat(Path.c_str(), &St) != 0) throw EInOutError(SystemErrorMessage(errno));
    return LocalTimeFromUnix(St.st_mtim.tv_sec, static_cast<int>(St.st_mtim.tv_nsec / 1000000));
}

void SetFileTimes(const std::string& Path, const TDateTime& LocalTime) {
    struct timespec Times[2];
    Times[0].tv_sec = Times[1].tv_sec = UnixFromLocalTime(LocalTime);
    Times[0].tv_nsec = Times[1].tv_nsec = static_cast<long>(LocalTime.MilliSecond) * 1000000;
    if (::utimensat(AT_FDCWD, Path.c_str(), Times, 0) != 0) throw EInOutError(SystemErrorMessage(errno));
}

std::string ExtractFileName(const std::string& Path) {
    const auto Slash = Path.find_last_of(PathDelim);
    return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

std::string ExtractFilePath(const std::string& Path) {
    const auto Slash = Path.find_last_of(PathDelim);
    return Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1);
}

std::string IncludeTrailingPathDelimiter(const std::string& Path) {
    return !Path.empty() && Path.back() == PathDelim ? Path : Path + PathDelim;
}

bool SameFile(const std::string& A, const std::string& B) {
    struct stat Sa {}, Sb {};
    if (::stat(A.c_str(), &Sa) != 0 || ::stat(B.c_str(), &Sb) != 0) return false;
    return Sa.st_dev == Sb.st_dev && Sa.st_ino == Sb.st_ino;
}

}  // namespace platform
