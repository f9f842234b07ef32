#include "platform/errors.h"

#include <cstring>

namespace platform {

std::string SystemErrorMessage(int Errno) {
    return std::strerror(Errno);
}

std::string CannotOpenMessage(const std::string& FileName, int Errno) {
    return "Cannot open file \"" + FileName + "\". " + SystemErrorMessage(Errno);
}

std::string CannotCreateMessage(const std::string& FileName, int Errno) {
    return "Cannot create file \"" + FileName + "\". " + SystemErrorMessage(Errno);
}

}  // namespace platform
