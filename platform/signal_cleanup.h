// Ctrl-C, SIGTERM and SIGHUP (the terminal closed), for a command-line
// program. Either the handlers remove the files under construction that are
// registered here and end the process by the same signal at once
// (RemoveFilesOnSignal: an extraction, an archive being written), or they
// only note the signal for a program that stops its own work and then ends
// by it (NoteStopSignals, StopSignal, EndBySignal). Either way a signal
// that the process inherited as ignored (nohup) stays ignored, and the
// caller's shell sees the signal, so that a loop over files stops.
#pragma once

#include <string>

namespace platform {

// Installs the removing handlers. Call once, early, from a program that
// does not handle these signals itself.
void RemoveFilesOnSignal();

// Installs handlers that only note the signal.
void NoteStopSignals();
// The signal noted since NoteStopSignals, 0 when none.
int StopSignal();
// Ends the process by Signal with its default action (the shell shows
// 128 + Signal: 130 for Ctrl-C), as if the signal had not been caught.
[[noreturn]] void EndBySignal(int Signal);

// Registers a file's name for removal on a signal while this object lives.
// A name is registered before the file is made, so that no moment is left
// in which the file stands but no handler knows it; a name that does not
// fit the registry is not registered: the file is then only left behind,
// as without this guard.
class TRemoveOnSignal {
public:
    TRemoveOnSignal() = default;
    ~TRemoveOnSignal();
    TRemoveOnSignal(TRemoveOnSignal&& Other) noexcept;
    TRemoveOnSignal(const TRemoveOnSignal&) = delete;
    TRemoveOnSignal& operator=(const TRemoveOnSignal&) = delete;
    TRemoveOnSignal& operator=(TRemoveOnSignal&&) = delete;

    // Registers Path (relative to the current folder) in place of whatever
    // was registered before.
    void Register(const std::string& Path);
    // The file took its final name (or was never made): a signal leaves
    // the name alone from now on.
    void Release();

private:
    // A name below a destination folder, relative to its descriptor.
    friend class TDestinationFolder;
    void RegisterAt(int Folder, const std::string& Name);

    int FSlot = -1;
};

}  // namespace platform
