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
    // Encoded as GetFileComment decodes it: an entry flagged UTF-8 stays so,
    // and its comment is then UTF-8 (bytes that are no UTF-8 become the text
    // they read as) cut at a character's start.
    const bool Utf8 = H.Flag & FLAG_UTF8;
    TBytes Comment = Utf8 ? platform::StringToUtf8Bytes(Value) : StringToTBytes(Value);
    if (Utf8 && !platform::IsValidUtf8(Comment))
        Comment = platform::StringToUtf8Bytes(DecodeEntryText(H, Comment, UNICODE_COMMENT_ID));
    if (Comment.size() > MAX_UINT16) {
        size_t Cut = MAX_UINT16;
        while (Utf8 && Cut > 0 && (Comment[Cut] & 0xC0) == 0x80) --Cut;
        Comment.resize(Cut);
    }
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
