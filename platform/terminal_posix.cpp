/*
 * Asks isatty and the TIOCGWINSZ ioctl about standard error; a failed ioctl gives 0, which
 * StderrColumns takes as unknown.
 */
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

size_t StderrWindowColumns() {
    struct winsize Size {};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &Size) == 0 ? Size.ws_col : 0;
}

}  // namespace platform
