#include "tool/gui/failure_message.h"

#include "tool/repair/runner.h"

namespace orpf::gui {

std::string FailureMessage(const TRepairFailure& F) {
    if (F.Index >= 0)
        return "\"" + F.FileName + "\", entry " + std::to_string(F.Index + 1) + " of " + std::to_string(F.Count) +
               " \"" + F.EntryName + "\": " + F.Message;
    // Opening the input: its name, unless the message gives it.
    if (F.OpeningInput && F.Message.find(F.FileName) == std::string::npos)
        return F.Message + " (" + F.FileName + ")";
    return F.Message;
}

}  // namespace orpf::gui
