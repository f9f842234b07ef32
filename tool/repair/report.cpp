// What a repair reports: the context of a failure, and what a salvage
// recovered and cannot know.
#include <string>
#include <vector>

#include "tool/repair/runner.h"

namespace orpf {

std::string FailureContext(const TRepairFailure& F) {
    std::string Text = "repair of \"" + F.FileName + "\"";
    if (F.Index >= 0)
        Text += ", entry " + std::to_string(F.Index + 1) + " of " + std::to_string(F.Count) + " \"" + F.EntryName +
                "\"";
    if (!F.PartialFileName.empty())
        Text += "; the " + std::to_string(F.PartialEntries) +
                (F.PartialEntries == 1 ? " entry copied is in \"" : " entries copied are in \"") + F.PartialFileName + "\"";
    return Text;
}

bool TSalvageReport::Complete() const {
    if (Lost > 0 || KeptDamaged > 0) return false;
    if (DirectoryProblem.empty()) return true;
    // Entries whose headers are gone leave no trace but in the count.
    return EndRecordEntries && *EndRecordEntries == static_cast<uint64_t>(Found);
}

std::vector<std::string> TSalvageReport::SummaryLines() const {
    const auto Count = [](uint64_t N, const char* One, const char* Many) {
        return std::to_string(N) + " " + (N == 1 ? One : Many);
    };
    std::vector<std::string> Lines;
    std::string Last = "Recovered " + std::to_string(Recovered()) + " of ";
    if (DirectoryProblem.empty()) {
        Last += Count(static_cast<uint64_t>(Found), "entry", "entries");
    } else {
        Lines.push_back("The directory of \"" + FileName + "\" could not be read (" + DirectoryProblem +
                        "); its entries were found by their local headers.");
        if (!EndRecordEntries) {
            Lines.push_back("No end record of this archive was found: the file may have been cut short where it ends, at byte " +
                            std::to_string(FileSize) + "; entries stored after that point cannot be named.");
            Last += "the " + Count(static_cast<uint64_t>(Found), "entry", "entries") + " found";
        } else if (*EndRecordEntries >= static_cast<uint64_t>(Found)) {
            Last += "the " + Count(*EndRecordEntries, "entry", "entries") + " the end record names";
        } else {
            // A count kept modulo 65536 by a 32-bit writer, or a damaged one.
            Lines.push_back("The end record names " + Count(*EndRecordEntries, "entry", "entries") + ", fewer than were found.");
            Last += "the " + Count(static_cast<uint64_t>(Found), "entry", "entries") + " found";
        }
    }
    Last += "; " + std::to_string(Lost) + " lost";
    if (KeptDamaged > 0) Last += "; " + std::to_string(KeptDamaged) + " kept damaged";
    if (!DirectoryProblem.empty() && EndRecordEntries && *EndRecordEntries > static_cast<uint64_t>(Found))
        Last += "; " + std::to_string(*EndRecordEntries - static_cast<uint64_t>(Found)) + " not found";
    Lines.push_back(Last);
    return Lines;
}

}  // namespace orpf
