// TEMPORARY: replaced by the compression registry and streams.
#include "archive/zip_file.h"
namespace brannic::zip {
void TZipFile::ClassInitialize() {}
}
