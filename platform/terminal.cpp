// What the terminal's width is when the system does not say.
#include "platform/terminal.h"

#include <cstdlib>

namespace platform {

size_t StderrColumns() {
    if (const size_t Window = StderrWindowColumns()) return Window;
    if (const char* Columns = std::getenv("COLUMNS")) {
        char* End = nullptr;
        const unsigned long Value = std::strtoul(Columns, &End, 10);
        if (End != Columns && *End == '\0' && Value > 0 && Value < 100000) return Value;
    }
    return 80;
}

}  // namespace platform
