// Comments, the name-encoding switch and read-only views of the directory.
#include "archive/zip_file.h"
#include "platform/encoding.h"

namespace brannic::zip {

std::string TZipFile::GetComment() const {
    if (FMode == zmClosed) throw EZipException(SZipNotOpen);
    return TBytesToString(FComment);
}

std::string TZipFile::GetFileComment(int Index) const {
    if (FMode == zmClosed) throw EZipException(SZipNotOpen);
    const TZipHeader& H = Entry(Index);
    return DecodeEntryText(H, H.FileComment, UNICODE_COMMENT_ID);
}

TZipHeader TZipFile::GetFileInfo(int Index) const {
    if (FMode == zmClosed) throw EZipException(SZipNotOpen);
    return Entry(Index);
}

std::vector<TZipHeader> TZipFile::GetFileInfos() const {
    if (FMode == zmClosed) throw EZipException(SZipNotOpen);
    return FFiles;
}

std::vector<std::string> TZipFile::GetFileNames() const {
    if (FMode == zmClosed) throw EZipException(SZipNotOpen);
    std::vector<std::string> Names;
    Names.reserve(FFiles.size());
    for (const TZipHeader& H : FFiles) Names.push_back(DecodeEntryText(H, H.FileName));
    return Names;
}

void TZipFile::SetCommentBytes(const TBytes& Value) {
    if (FMode != zmReadWrite && FMode != zmWrite) throw EZipException(SZipNoWrite);
    FComment.assign(Value.begin(), Value.begin() + static_cast<long>(std::min<size_t>(Value.size(), MAX_UINT16)));
}

// The mode is tested first, so that a refused call changes nothing.
void TZipFile::SetComment(const std::string& Value) {
    if (FMode != zmReadWrite && FMode != zmWrite) throw EZipException(SZipNoWrite);
    FComment = StringToTBytes(Value);
    if (FComment.size() > MAX_UINT16) FComment.resize(MAX_UINT16);
}

void TZipFile::SetFileComment(int Index, const std::string& Value) {
    if (FMode != zmReadWrite && FMode != zmWrite) throw EZipException(SZipNoWrite);
    Entry(Index);  // range check
    TZipHeader& H = FFiles[static_cast<size_t>(Index)];
    // Encoded as GetFileComment decodes it: an entry flagged UTF-8 stays so.
    TBytes Comment = (H.Flag & FLAG_UTF8) ? platform::StringToUtf8Bytes(Value) : StringToTBytes(Value);
    // Cut by bytes: a cut may fall inside a multi-byte character.
    if (Comment.size() > MAX_UINT16) Comment.resize(MAX_UINT16);
    H.FileComment = std::move(Comment);
    H.FileCommentLength = static_cast<uint16_t>(H.FileComment.size());
}

// Only an empty archive open for writing may switch, so that every entry
// written by one archive object shares one encoding.
void TZipFile::SetUTF8Support(bool Value) {
    if (Value == FUTF8Support) return;
    if (FMode != zmReadWrite && FMode != zmWrite) throw EZipException(SZipNoWrite);
    if (!FFiles.empty()) throw EZipException(SZipNotEmpty);
    FUTF8Support = Value;
}

}  // namespace brannic::zip
