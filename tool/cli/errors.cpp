#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "platform/encoding.h"
#include "platform/errors.h"
#include "platform/signal_cleanup.h"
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

std::string WithoutEntryName(const std::string& Reason, const std::string& Name) {
    const std::string Quoted = "\"" + Name + "\"";
    const size_t At = Reason.rfind(Quoted);
    if (Name.empty() || At == std::string::npos) return Reason;
    const std::string After = Reason.substr(At + Quoted.size());
    // Nothing after the name, or one remark: "(3 bytes of 10)".
    if (!After.empty() && (After.rfind(" (", 0) != 0 || After.find(')') != After.size() - 1)) return Reason;
    for (const char* Joint : {": ", " in ", " of ", " for "}) {
        const size_t Length = std::char_traits<char>::length(Joint);
        if (At >= Length && Reason.compare(At - Length, Length, Joint) == 0)
            return Reason.substr(0, At - Length) + After;
    }
    return Reason;
}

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

namespace {

// FileName as a shell word: quoted unless it holds only characters that
// need none (Windows names: '\\' is a separator there).
std::string ShellWord(const std::string& FileName) {
    const bool Plain = !FileName.empty() && FileName[0] != '-' &&
                       FileName.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+-:,@%"
#ifdef _WIN32
                                                     "\\"
#endif
                                                     ) ==
                           std::string::npos;
    if (Plain) return FileName;
#ifdef _WIN32
    // cmd.exe and PowerShell both take a name in double quotes (a Windows
    // name holds none).
    return "\"" + FileName + "\"";
#else
    std::string Word = "'";
    // A quote closes the word, comes in double quotes and opens it again:
    // no backslash, which the message's escaping would double.
    for (const char C : FileName) Word += C == '\'' ? std::string("'\"'\"'") : std::string(1, C);
    return Word + "'";
#endif
}

}  // namespace

int ReportUnreadableDirectory(const std::exception_ptr& Error, const std::string& FileName, const std::string& Command) {
    ReportError(ExplainInputError(Error, FileName), FileName);
    // An empty file holds no archive to salvage.
    if (!InputIsEmpty(FileName))
        ReportError("the directory of this archive cannot be read; --salvage finds its entries by their local "
                    "headers. Try: orpf " + Command + " --salvage " + ShellWord(FileName));
    return 1;
}

bool OpenOrSuggestSalvage(brannic::zip::TZipFile& Zip, const std::string& FileName, const std::string& Command,
                          bool Salvage) {
    try {
        Zip.Open(FileName, brannic::zip::zmRead);
        return true;
    } catch (const brannic::zip::EZipDamage&) {
        if (Salvage && !InputIsEmpty(FileName)) return false;
        ReportUnreadableDirectory(std::current_exception(), FileName, Command);
        throw ESalvageSuggested();
    }
}

TEndByNotedStop::~TEndByNotedStop() {
    if (const platform::TStopReason Reason = platform::StopReason(); Reason != platform::TStopReason::None) {
        std::fflush(nullptr);
        platform::EndByStop(Reason);
    }
}

int Guarded(const std::string& FileName, int (*Body)(const void*), const void* Arg) {
    try {
        return Body(Arg);
    } catch (const ESalvageSuggested&) {
        return 1;  // reported
    } catch (const std::exception&) {
        return ReportError(ExplainInputError(std::current_exception(), FileName), FileName);
    }
}

}  // namespace orpf::cli
