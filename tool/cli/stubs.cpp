// TEMPORARY: repair command still to come.
#include "tool/cli/commands.h"
namespace orpf::cli {
int RunRepair(const TRepairOptions&) { return ReportError("not implemented yet"); }
}
