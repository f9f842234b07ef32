/*
 * Carries an output from its hidden start to its final name, using the system's own Create, PutAt,
 * Discard and Settle. Check needs no object and comes before the constructor, which does not call
 * it. Commit or KeepPartial then ends the building; failing both, the destructor deletes the file.
 */
#include "platform/atomic_output.h"

#include <exception>
#include <utility>

#include "platform/file_stream.h"
#include "platform/files.h"

namespace platform {

// The order decides which reason is told: an input file standing at Name gives IsInput, even with
// Replace set.
TOutputRefusal TAtomicOutput::Check(const std::string& Name, const TRules& Rules) {
    if (!Rules.Input.empty() && SameFile(Rules.Input, Name)) return TOutputRefusal::IsInput;
    if (DirectoryExists(Name)) return TOutputRefusal::Folder;
    const bool Exists = PathExists(Name);
    if (Exists && !IsFileOrLink(Name)) return TOutputRefusal::NotRegular;
    if (ExtractFileName(Name).size() > MaxFileNameLength()) return TOutputRefusal::NameTooLong;
    if (Exists && !Rules.Replace) return TOutputRefusal::Exists;
    if (Exists && HeldByAnotherProgram(Name)) return TOutputRefusal::Held;
    return TOutputRefusal::None;
}

TAtomicOutput::TAtomicOutput(std::string Name, bool Replace) : FName(std::move(Name)), FReplace(Replace) {
    RemoveLeftovers();
    Create();
}

TAtomicOutput::~TAtomicOutput() {
    if (Building()) Discard();
}

// When Sync or PutAt throws, or PutAt returns false, Settle is not reached: Building() stays true,
// so KeepPartial can still be called.
bool TAtomicOutput::Commit() {
    Sync();
    if (!PutAt(FName, FReplace)) return false;
    Settle();
    try {
        const std::string Folder = ExtractFilePath(FName);
        SyncPath(Folder.empty() ? "." : Folder);
    } catch (...) {
        // The data is on the disk already: only the new name may be lost.
    }
    return true;
}

std::string TAtomicOutput::KeepPartial(std::string& Note, std::exception_ptr* Error) {
    std::string Kept;
    try {
        // For "a.txt" tries "a.txt.partial", then "a.txt.2.partial" up to "a.txt.999.partial"; a
        // taken name moves on, an exception ends the search.
        for (int N = 1; N < 1000 && Kept.empty(); ++N) {
            std::string Partial = FName;
            if (N > 1) Partial.append(".").append(std::to_string(N));
            Partial += ".partial";
            if (PutAt(Partial, false)) Kept = Partial;
        }
        if (Kept.empty()) Note = "no free name for it beside \"" + FName + "\"";
    } catch (const std::exception& E) {
        Note = E.what();
        if (Error) *Error = std::current_exception();
    }
    if (Kept.empty())
        Discard();
    else
        Settle();
    return Kept;
}

}  // namespace platform
