// TEMPORARY: commands still to come.
#include "tool/cli/commands.h"
namespace orpf::cli {
int RunTest(const std::string&) { return ReportError("not implemented yet"); }
int RunExtract(const std::string&, const std::string&) { return ReportError("not implemented yet"); }
int RunCreate(const TCreateOptions&) { return ReportError("not implemented yet"); }
int RunRepair(const TRepairOptions&) { return ReportError("not implemented yet"); }
}
