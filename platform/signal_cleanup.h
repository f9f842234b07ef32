// Ctrl-C, a request to end (SIGTERM on Linux) and the terminal closed
// (SIGHUP), for a command-line program. Either the handlers remove the files
// under construction that are registered here and end the process as the
// request would have at once (RemoveFilesOnSignal: an extraction, an
// archive being written), or they only note the request for a program that
// stops its own work and then ends by it (NoteStopSignals, StopReason,
// EndByStop). Either way a signal that the process inherited as ignored
// (nohup) stays ignored, and the caller's shell sees the signal, so that a
// loop over files stops.
#pragma once

#include <string>

#include "platform/native_handle.h"

namespace platform {

// Why the program was asked to stop.
enum class TStopReason {
    None,       // it was not
    Interrupt,  // Ctrl-C (SIGINT)
    Terminate,  // asked to end (SIGTERM)
    HangUp,     // its terminal closed (SIGHUP)
};

// Installs the removing handlers. Call once, early, from a program that
// does not handle these signals itself.
void RemoveFilesOnSignal();

// Installs handlers that only note the request.
void NoteStopSignals();
// The request noted since NoteStopSignals, the last one when there were
// several; None when none came.
TStopReason StopReason();
// Ends the process as Reason would have without a handler (on Linux by the
// signal's default action: the shell shows 128 + its number, 130 for
// Ctrl-C); None ends it with exit code 1.
[[noreturn]] void EndByStop(TStopReason Reason);

// How a program that stops its work on these requests ends, in the words
// of this system's users, for a command's help: what stops it and the exit
// status a script sees.
std::string StopRequestsHelp();

#ifdef _WIN32
// For tests of the handlers on Windows, where a console control event
// cannot be sent from outside under every host: runs the handler installed
// above for Reason as the system does (on a thread of its own) and waits
// for it at most WaitMs milliseconds. A removing handler ends the process.
void DeliverStopRequestForTest(TStopReason Reason, unsigned WaitMs);
#endif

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
    // A name below a destination folder, relative to its open handle.
    friend class TDestinationFolder;
    void RegisterAt(TNativeHandle Folder, const std::string& Name);

    int FSlot = -1;
};

}  // namespace platform
