// Files under construction that a signal must not leave behind. A program
// that builds files under temporary names (an extraction, an archive being
// written) lets Ctrl-C, SIGTERM and SIGHUP remove them before it ends:
// the handler only unlinks names registered here, which is safe inside a
// signal handler, and then ends the process by the same signal.
#pragma once

#include <string>

namespace platform {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP. Call once, early,
// from a program that does not handle these signals itself.
void RemoveFilesOnSignal();

// Registers Name (relative to the open folder Folder, or to the current
// folder with AT_FDCWD) for removal on a signal while this object lives.
// A name that does not fit the registry is not registered: the file is
// then only left behind, as without this guard.
class TRemoveOnSignal {
public:
    TRemoveOnSignal(int Folder, const std::string& Name);
    ~TRemoveOnSignal();
    TRemoveOnSignal(const TRemoveOnSignal&) = delete;
    TRemoveOnSignal& operator=(const TRemoveOnSignal&) = delete;

    // The file took its final name: a signal leaves it alone from now on.
    void Release();

private:
    int FSlot = -1;
};

}  // namespace platform
