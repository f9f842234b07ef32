#include "platform/atomic_output.h"

#include <exception>
#include <utility>

#include "platform/file_stream.h"
#include "platform/files.h"

namespace platform {

TOutputRefusal TAtomicOutput::Check(const std::string& Name, const TRules& Rules) {
    if (!Rules.Input.empty() && SameFile(Rules.Input, Name)) return TOutputRefusal::IsInput;
    if (DirectoryExists(Name)) return TOutputRefusal::Folder;
    const bool Exists = PathExists(Name);
    if (Exists && !IsFileOrLink(Name)) return TOutputRefusal::NotRegular;
    if (ExtractFileName(Name).size() > MaxFileNameLength()) return TOutputRefusal::NameTooLong;
    if (Exists && !Rules.Replace) return TOutputRefusal::Exists;
    return TOutputRefusal::None;
}

TAtomicOutput::TAtomicOutput(std::string Name, bool Replace)
    : FName(std::move(Name)), FReplace(Replace), FBuilding(CreateFileBeside(FName, &FOnSignal)) {}

TAtomicOutput::~TAtomicOutput() {
    // Deleted while its name is still registered: a signal meanwhile
    // deletes it as well.
    if (!FBuilding.empty()) DeleteFile(FBuilding);
}

std::unique_ptr<TFileStream> TAtomicOutput::Open() const {
    return std::make_unique<TFileStream>(FBuilding, TFileMode::fmOpenReadWriteNoLink);
}

void TAtomicOutput::Sync() const { SyncPath(FBuilding); }

bool TAtomicOutput::Commit() {
    Sync();
    if (FReplace)
        RenameFile(FBuilding, FName);
    else if (!RenameNoReplace(FBuilding, FName))
        return false;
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
        for (int N = 1; N < 1000 && Kept.empty(); ++N) {
            std::string Partial = FName;
            if (N > 1) Partial.append(".").append(std::to_string(N));
            Partial += ".partial";
            if (RenameNoReplace(FBuilding, Partial)) Kept = Partial;
        }
        if (Kept.empty()) Note = "no free name for it beside \"" + FName + "\"";
    } catch (const std::exception& E) {
        Note = E.what();
        if (Error) *Error = std::current_exception();
    }
    if (Kept.empty()) DeleteFile(FBuilding);
    Settle();
    return Kept;
}

void TAtomicOutput::Settle() {
    FBuilding.clear();
    FOnSignal.Release();
}

}  // namespace platform
