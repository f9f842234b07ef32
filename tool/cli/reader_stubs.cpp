// TEMPORARY: test and extract commands still to come.
#include "tool/cli/commands.h"
namespace orpf::cli {
int RunTest(const std::string&) { return ReportError("not implemented yet"); }
int RunExtract(const std::string&, const std::string&) { return ReportError("not implemented yet"); }
}
