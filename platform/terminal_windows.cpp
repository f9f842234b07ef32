// The console that the command line draws its progress on, on Windows.
#include "platform/terminal.h"

#include <windows.h>

namespace platform {

namespace {

HANDLE StderrHandle() { return ::GetStdHandle(STD_ERROR_HANDLE); }

}  // namespace

// A console, and one that takes the progress line's "\r\033[K": virtual
// terminal processing is switched on here (once; Windows 10 and later
// have it). A console without it gets no progress line rather than the
// escape sequence as text.
bool StderrIsTerminal() {
    static const bool Terminal = [] {
        const HANDLE Handle = StderrHandle();
        DWORD Mode = 0;
        if (Handle == nullptr || Handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(Handle, &Mode)) return false;
        return (Mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
               ::SetConsoleMode(Handle, Mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    }();
    return Terminal;
}

size_t StderrWindowColumns() {
    CONSOLE_SCREEN_BUFFER_INFO Info{};
    if (::GetConsoleScreenBufferInfo(StderrHandle(), &Info) && Info.srWindow.Right >= Info.srWindow.Left)
        return static_cast<size_t>(Info.srWindow.Right - Info.srWindow.Left) + 1;
    return 0;
}

}  // namespace platform
