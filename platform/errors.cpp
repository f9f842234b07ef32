#include "platform/errors.h"

#include <cstring>

namespace platform {

std::string SystemErrorMessage(int Errno) {
    return std::strerror(Errno);
}

std::string CannotOpenMessage(const std::string& FileName, int Errno) {
    return CannotOpenMessage(FileName, SystemErrorMessage(Errno));
}

std::string CannotOpenMessage(const std::string& FileName, const std::string& Reason) {
    return "Cannot open file \"" + FileName + "\". " + Reason;
}

std::string CannotCreateMessage(const std::string& FileName, int Errno) {
    return CannotCreateMessage(FileName, SystemErrorMessage(Errno));
}

std::string CannotCreateMessage(const std::string& FileName, const std::string& Reason) {
    return "Cannot create file \"" + FileName + "\". " + Reason;
}

}  // namespace platform
