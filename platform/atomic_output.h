// A file made whole or not at all. It is built under a temporary name
// beside its final one (registered for removal on a signal), put on the
// disk, and only then renamed into place, so a failure never leaves half a
// file under the final name nor destroys what stood there; a rename over a
// symbolic link replaces the link, never writes through it. An unfinished
// file can be kept as "<name>.partial" instead. Built on the primitives of
// files.h and signal_cleanup.h, which extraction uses for each file too.
#pragma once

#include <memory>
#include <exception>
#include <string>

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

    // Creates the empty file beside Name (CreateFileBeside: never through a
    // link, never an existing file); EInOutError naming the folder on
    // failure. Name is not checked here: Check does that first.
    TAtomicOutput(std::string Name, bool Replace);
    // Deletes the file unless it took its name or was kept.
    ~TAtomicOutput();
    TAtomicOutput(const TAtomicOutput&) = delete;
    TAtomicOutput& operator=(const TAtomicOutput&) = delete;

    const std::string& Name() const { return FName; }
    // Where the file is built; empty once it took its name or was kept.
    const std::string& BuildingName() const { return FBuilding; }
    // The file being built, opened for reading and writing without
    // following a link: in a folder others may write to, the name could
    // have been swapped for a link since the file was made.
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
    // The file has its final name or is kept: no longer deleted.
    void Settle();

    const std::string FName;
    const bool FReplace;
    TRemoveOnSignal FOnSignal;
    std::string FBuilding;
};

}  // namespace platform
