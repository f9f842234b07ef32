// TEMPORARY: create command still to come.
#include "tool/cli/commands.h"
namespace orpf::cli {
int RunCreate(const TCreateOptions&) { return ReportError("not implemented yet"); }
}
