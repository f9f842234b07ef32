// A failed repair job's reason, as the window's crash dialog shows it.
#pragma once

#include <string>

namespace orpf {
struct TRepairFailure;
}

namespace orpf::gui {

// A failed job's reason in one line, as the command line gives it: the
// input and the entry when one was involved, then what is wrong. Names are
// as they are: escape the text to show it.
std::string FailureMessage(const TRepairFailure& F);

}  // namespace orpf::gui
