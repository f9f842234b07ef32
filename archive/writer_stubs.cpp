// TEMPORARY: adding and comment members still to come.
#include "archive/zip_file.h"
namespace brannic::zip {
// Expands to a bare throw whose semicolon comes from the place of use. Control leaves by the
// exception, so the bodies below that return a vector need no return statement.
#define NYI throw EZipException("not implemented yet")
void TZipFile::Add(TStream&, TZipHeader, PZipHeader) { NYI; }
void TZipFile::CheckFileName(const std::string&) { NYI; }
void TZipFile::SetComment(const std::string&) { NYI; }
void TZipFile::SetFileComment(int, const std::string&) { NYI; }
std::vector<TZipHeader> TZipFile::GetFileInfos() const { NYI; }
std::vector<std::string> TZipFile::GetFileNames() const { NYI; }
void TZipFile::SetUTF8Support(bool) { NYI; }
// The default arguments of these overloads stand in the class declaration only; repeating one here
// would not compile.
void TZipFile::Add(const std::string&, const std::string&, TZipCompression) { NYI; }
void TZipFile::Add(const TBytes&, const std::string&, TZipCompression) { NYI; }
void TZipFile::Add(TStream&, const std::string&, TZipCompression) { NYI; }
void TZipFile::ZipDirectoryContents(const std::string&, const std::string&, TZipCompression) { NYI; }
}
