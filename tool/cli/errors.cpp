#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>

#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "platform/encoding.h"
#include "platform/errors.h"
#include "tool/cli/commands.h"

namespace orpf::cli {

int ReportError(const std::string& Message, const std::string& FileName) {
    std::string Line = Message;
    if (!FileName.empty() && Message.find(FileName) == std::string::npos) Line += " (" + FileName + ")";
    std::cerr << "orpf: " << platform::EscapeForDisplay(Line) << std::endl;
    return 1;
}

void ReportLeftoverRemoved(const std::string& Name) {
    std::cerr << "orpf: removed \"" << platform::EscapeForDisplay(Name)
              << "\", which an earlier run writing the same output left when it was killed" << std::endl;
}

namespace {

// The size of FileName, -1 when it cannot be opened.
int64_t InputSize(const std::string& FileName) {
    try {
        return platform::TFileStream(FileName, platform::TFileMode::fmOpenReadShareDenyWrite).GetSize();
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

bool InputIsEmpty(const std::string& FileName) { return !FileName.empty() && InputSize(FileName) == 0; }

std::string ExplainInputError(const std::exception_ptr& Error, const std::string& FileName) {
    std::string Message = "unknown error";
    try {
        std::rethrow_exception(Error);
    } catch (const std::exception& E) {
        Message = E.what();
    } catch (...) {
    }
    if (FileName.empty() || !brannic::zip::IsDamage(Error)) return Message;
    if (const std::string Note = InPlaceNote(FileName); !Note.empty()) return Message + "; " + Note;
    const int64_t Size = InputSize(FileName);
    if (Size < 0) return Message;  // gone meanwhile: nothing more to say about it
    const std::string Shown = "\"" + FileName + "\"";
    if (Size == 0) return Shown + " is empty (0 bytes): it holds no archive";
    try {
        std::rethrow_exception(Error);
    } catch (const brannic::zip::EZipNoEndRecord&) {
        // An archive ends with its end record, 22 bytes and a comment of at
        // most 64 KiB: that is where the library looked.
        const int64_t Searched = std::min<int64_t>(Size, brannic::zip::MAX_END_RECORD_LEN);
        return Message + ": no end of central directory record in the last " + std::to_string(Searched) +
               (Searched == 1 ? " byte of " : " bytes of ") + Shown + " (" + std::to_string(Size) +
               (Size == 1 ? " byte" : " bytes") + "); it is not a ZIP archive, or it was cut short";
    } catch (...) {
        return Message;
    }
}

int Guarded(const std::string& FileName, int (*Body)(const void*), const void* Arg) {
    try {
        return Body(Arg);
    } catch (const std::exception&) {
        return ReportError(ExplainInputError(std::current_exception(), FileName), FileName);
    }
}

}  // namespace orpf::cli
