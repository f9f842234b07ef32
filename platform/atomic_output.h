// A file made whole or not at all. It is built in the folder of its final
// name as a file that nothing outlives, however the process ends (a kill
// too): on Linux a file with no name (O_TMPFILE) that gets its name only
// once complete; where the file system cannot make one, a hidden file
// ".<name>.XXXXXX" held under an exclusive lock (flock) while it is built,
// which the next output of the same name removes when no one holds it; on
// Windows a hidden file marked for deletion until it is complete. It is put
// on the disk, and only then takes its name, so a failure never leaves half
// a file under the final name nor destroys what stood there; a symbolic
// link at the name is replaced, never written through. An unfinished file
// can be kept as "<name>.partial" instead. The way a file takes its name
// is the system's (atomic_output_<system>.cpp); the rules are here.
#pragma once

#include <memory>
#include <exception>
#include <string>
#include <vector>

#include "platform/native_handle.h"
#include "platform/signal_cleanup.h"

namespace platform {

class TFileStream;

// Why a file may not be written at a name, in the order they are checked.
enum class TOutputRefusal {
    None,
    IsInput,      // the name leads to the input (the name itself, a hard or a symbolic link)
    Folder,       // a folder stands there
    NotRegular,   // a device, a FIFO or a socket: no earlier output, never replaced
    NameTooLong,  // the file name is longer than the system allows
    Exists,       // something stands there and may not be replaced
    Held,         // the file there is to be replaced, but another program has it open
};

class TAtomicOutput {
public:
    struct TRules {
        // The finished file replaces a file (or a link) at its name.
        bool Replace = false;
        // A file the output must never be (replacing it would destroy the
        // only copy of the data read); empty: none.
        std::string Input;
    };

    // The first reason not to write a file at Name under Rules, checked
    // before any work rather than at the rename that ends it; None when
    // there is none. The caller words the refusal for its user.
    static TOutputRefusal Check(const std::string& Name, const TRules& Rules);

    // Removes what outputs of the same name left when their process was
    // killed (Leftovers), then creates the empty file in Name's folder:
    // never through a link, never over an existing file. EInOutError naming
    // the folder on failure. Name is not checked here: Check does that first.
    TAtomicOutput(std::string Name, bool Replace);
    // Deletes the file unless it took its name or was kept.
    ~TAtomicOutput();
    TAtomicOutput(const TAtomicOutput&) = delete;
    TAtomicOutput& operator=(const TAtomicOutput&) = delete;

    const std::string& Name() const { return FName; }
    // The hidden files of killed outputs of the same name (no process held
    // them) that were removed before this one was made, for the user to hear.
    const std::vector<std::string>& Leftovers() const { return FLeftovers; }
    // True until the file took its name or was kept.
    bool Building() const { return FHandle != TNativeHandle::None; }
    // The hidden name the file is built under; empty when it has none (an
    // unnamed file), and once it took its name or was kept.
    const std::string& BuildingName() const { return FBuilding; }
    // The file being built, for reading and writing, through the handle
    // made with it, never by its name (which it may lack, and which others
    // could have swapped for a link meanwhile). Any number may be open.
    std::unique_ptr<TFileStream> Open() const;
    // Puts the file's data on the disk: a full disk shows here.
    void Sync() const;
    // Puts the file on the disk and renames it to Name, then puts the new
    // name on the disk too (at worst a crash then leaves the earlier file).
    // Without Replace, false when something appeared at Name meanwhile: it
    // is left alone, and the file stays unfinished.
    bool Commit();
    // Keeps the unfinished file as "<Name>.partial", or "<Name>.N.partial"
    // (N from 2) when that is taken, never over a file already there, and
    // returns that name. When none is free or the rename fails, deletes the
    // file, returns an empty name and says why in Note (and in Error, when
    // given, the failure of the rename, for its kind).
    std::string KeepPartial(std::string& Note, std::exception_ptr* Error = nullptr);

private:
    // The system's part (atomic_output_<system>.cpp).
    // Removes the unheld hidden files of outputs named FName into FLeftovers.
    void RemoveLeftovers();
    // Makes the file: FHandle, and FBuilding when it has a name.
    void Create();
    // Gives the file the name To: over what stands there with Replace,
    // else false when To is taken. EInOutError on failure.
    bool PutAt(const std::string& To, bool Replace);
    // Removes the file (a file with no name goes when its handle closes).
    void Discard();
    // The file has its final name or is kept: no longer deleted; the
    // handle is closed.
    void Settle();

    const std::string FName;
    const bool FReplace;
    TRemoveOnSignal FOnSignal;
    TNativeHandle FHandle = TNativeHandle::None;
    std::string FBuilding;
    std::vector<std::string> FLeftovers;
};

}  // namespace platform
