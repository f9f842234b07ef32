// Extraction: entries into files below a destination folder. Names from the
// archive are checked here (nothing that leaves the folder); the files are
// made through platform::TDestinationFolder, which never follows a link
// below the folder and removes a file whose bytes fail.
#include <algorithm>
#include <optional>

#include "archive/zip_file.h"
#include "platform/destination.h"

namespace brannic::zip {

namespace {

bool IsSeparator(char C) { return C == '/' || C == '\\'; }

// True when Part, joined under a folder, would land outside it: rooted,
// drive-prefixed, or with a ".." segment. Both separators count, since
// archives made on Windows use either.
bool LeavesFolder(const std::string& Part) {
    if (!Part.empty() && IsSeparator(Part[0])) return true;
    if (Part.size() >= 2 && Part[1] == ':' && ((Part[0] >= 'A' && Part[0] <= 'Z') || (Part[0] >= 'a' && Part[0] <= 'z')))
        return true;
    size_t Start = 0;
    for (size_t I = 0; I <= Part.size(); ++I) {
        if (I == Part.size() || IsSeparator(Part[I])) {
            if (Part.compare(Start, I - Start, "..") == 0 && I - Start == 2) return true;
            Start = I + 1;
        }
    }
    return false;
}

}  // namespace

void TZipFile::Extract(int Index, const std::string& Path, bool CreateSubdirs) {
    // Without subfolders nothing is made but the file: the folder must exist.
    platform::TDestinationFolder Destination(Path, CreateSubdirs);
    Extract(Index, Destination, CreateSubdirs);
}

void TZipFile::Extract(int Index, platform::TDestinationFolder& Destination, bool CreateSubdirs) {
    const TEntryLocation Where = Locate(Index);
    Extract(Where, FFiles[static_cast<size_t>(Index)], *FStream, Destination, CreateSubdirs);
}

void TZipFile::Extract(const TEntryLocation& Where, const TZipHeader& H, TStream& Source,
                       platform::TDestinationFolder& Destination, bool CreateSubdirs) {
    const auto LInStream = OpenEntry(Where, Source);
    const TZipHeader& LHeader = Where.LocalHeader;

    // Entry names use '/'; names made on Windows may use '\'. Both separate.
    std::string LFileName = DecodeEntryText(H, H.FileName);
    std::replace(LFileName.begin(), LFileName.end(), '\\', '/');
    std::string Part = LFileName;
    if (!CreateSubdirs) {
        const size_t Cut = LFileName.find_last_of("/:");
        if (Cut != std::string::npos) Part = LFileName.substr(Cut + 1);
    }
    if (LeavesFolder(Part))
        throw EZipException("Entry would be extracted outside the destination folder: " + Quoted(LFileName));
    // Linux allows every byte but NUL in a path; a NUL would cut the name short.
    if (LFileName.find('\0') != std::string::npos)
        throw platform::EArgumentException(platform::SInvalidArgument);

    // Unix permission bits, from an entry made on Unix that has them: of a
    // folder for a folder entry, of a regular file for a file (a link's
    // 0777 would make its target's text executable).
    const uint32_t Mode = H.ExternalAttributes >> UNIX_MODE_SHIFT;
    const uint32_t Type = Mode & 0170000;
    const bool Folder = LFileName.empty() || LFileName.back() == '/';
    std::optional<platform::TPermissionBits> Permissions;
    if (H.MadeByVersion >> 8 == HOST_UNIX && (Mode & 0777) != 0 && (Type == 0 || Type == (Folder ? 0040000u : 0100000u)))
        Permissions = Mode & 0777;

    if (Folder) {
        // A folder holds no bytes: data here ("", "./" or "d/" with a size)
        // would be dropped without a word.
        if (H.UncompressedSize64 != 0)
            throw EZipFormatError("Folder entry holds data: " + Quoted(LFileName));
        if (CreateSubdirs) Destination.ForceFolders(Part, Permissions);
        return;
    }
    // A date that is no date (month 0, hour 25) must not stop the
    // extraction: its fields are brought into range.
    std::optional<platform::TDateTime> Modified;
    if (LHeader.ModifiedDateTime != 0) Modified = WinFileDateToValidDateTime(LHeader.ModifiedDateTime);
    const auto File = Destination.CreateFile(Part, FReplaceOnExtract);
    LInStream->CopyTo(File->Stream(), nullptr, false);
    File->Keep(Modified ? &*Modified : nullptr, Permissions);
}

void TZipFile::Extract(const std::string& FileName, const std::string& Path, bool CreateSubdirs) {
    Extract(IndexOf(FileName), Path, CreateSubdirs);
}

void TZipFile::ExtractAll(const std::string& Path) {
    if (FMode != zmRead && FMode != zmReadWrite) throw EZipException(SZipNoRead);
    platform::TDestinationFolder Destination(Path);
    const int Count = static_cast<int>(FFiles.size());
    for (int I = 0; I < Count; ++I) Extract(I, Destination, true);
}

void TZipFile::ExtractZipFile(const std::string& ZipFileName, const std::string& Path) {
    TZipFile LZip;
    LZip.Open(ZipFileName, zmRead);
    LZip.ExtractAll(Path);
    LZip.Close();
}

}  // namespace brannic::zip
