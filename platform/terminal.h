// The terminal that a command line draws its progress on.
#pragma once

#include <cstddef>

namespace platform {

// True when standard error is a terminal (a progress line is drawn only there).
bool StderrIsTerminal();
// The width of that terminal in columns: its window size, else the COLUMNS
// variable, else 80.
size_t StderrColumns();
// The system's part of it: the window's width, 0 when it has none.
size_t StderrWindowColumns();

}  // namespace platform
