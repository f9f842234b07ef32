// Comments, the name-encoding switch and read-only views of the directory.
#include "archive/zip_file.h"

namespace brannic::zip {

std::string TZipFile::GetComment() const {
    if (FMode == zmClosed) throw EZipException(SZipNotOpen);
    return TBytesToString(FComment);
}

std::string TZipFile::GetFileComment(int Index) const {
    if (FMode == zmClosed) throw EZipException(SZipNotOpen);
    const TZipHeader& H = Entry(Index);
    return DecodeEntryText(H, H.FileComment);
}

TZipHeader TZipFile::GetFileInfo(int Index) const {
    if (FMode == zmClosed) throw EZipException(SZipNotOpen);
    return Entry(Index);
}

}  // namespace brannic::zip
