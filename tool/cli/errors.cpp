#include <exception>
#include <iostream>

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

int Guarded(const std::string& FileName, int (*Body)(const void*), const void* Arg) {
    try {
        return Body(Arg);
    } catch (const std::exception& E) {
        return ReportError(E.what(), FileName);
    }
}

}  // namespace orpf::cli
