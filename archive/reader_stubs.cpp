// TEMPORARY: registry and reading members still to come.
#include "archive/zip_file.h"
namespace brannic::zip {
// Each TZipFile member here throws EZipException with the same fixed message before it touches its
// arguments, so a stream, header or byte buffer passed by reference stays as the caller left it.
// The throw ends every path, which is why the members with a result need no return statement.
#define NYI throw EZipException("not implemented yet")
void TZipFile::RegisterCompressionHandler(TZipCompression, TStreamConstructor, TStreamConstructor) { NYI; }
bool TZipFile::HasCompressionHandler(TZipCompression) { NYI; }
const std::pair<TStreamConstructor, TStreamConstructor>& TZipFile::GetCompressionHandler(TZipCompression) { NYI; }
void TZipFile::Read(int, std::unique_ptr<TStream>&, TZipHeader&) { NYI; }
void TZipFile::Read(const std::string&, std::unique_ptr<TStream>&, TZipHeader&) { NYI; }
void TZipFile::Read(int, TBytes&) { NYI; }
void TZipFile::Read(const std::string&, TBytes&) { NYI; }
void TZipFile::Extract(int, const std::string&, bool) { NYI; }
void TZipFile::Extract(const std::string&, const std::string&, bool) { NYI; }
void TZipFile::ExtractAll(const std::string&) { NYI; }
void TZipFile::ExtractZipFile(const std::string&, const std::string&) { NYI; }
int64_t TZipFile::LocateLocalHeader(int) { NYI; }
}
