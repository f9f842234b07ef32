#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

size_t StderrColumns() {
    struct winsize Size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &Size) == 0 && Size.ws_col > 0) return Size.ws_col;
    if (const char* Columns = std::getenv("COLUMNS")) {
        char* End = nullptr;
        const unsigned long Value = std::strtoul(Columns, &End, 10);
        if (End != Columns && *End == '\0' && Value > 0 && Value < 100000) return Value;
    }
    return 80;
}

}  // namespace platform
