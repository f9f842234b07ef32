// The subcommands of the orpf command line. Each returns the exit code:
// 0 success, 1 failure (the message already printed to stderr), 3 a salvage
// that wrote its output but lost entries. Stopped by Ctrl-C, SIGTERM or
// SIGHUP, they clean up and end by that signal instead of returning.
#pragma once

#include <exception>
#include <string>

namespace orpf::cli {

struct TListOptions {
    std::string FileName;
    bool Long = false;
    bool Json = false;  // one JSON object per entry and line
};
int RunList(const TListOptions& Options);

int RunTest(const std::string& FileName);
// A damaged entry is named and left out, and the extraction goes on (exit
// 1 at its end); a failure of the destination (an existing file without
// Overwrite, a full disk, no permission, a link) stops it (exit 1).
int RunExtract(const std::string& FileName, const std::string& Directory, bool Overwrite);

struct TCreateOptions {
    std::string ArchiveName;
    std::string Directory;
    bool Stored = false;
    bool Force = false;  // replace an existing archive
};
int RunCreate(const TCreateOptions& Options);

struct TRepairOptions {
    std::string FileName;
    std::string Output;  // empty: REPAIR_<name> beside FileName
    bool Force = false;  // replace an existing output
    bool KeepCompressed = false;
    int Threads = 0;  // 0: one per core
    bool Salvage = false;
    bool KeepDamaged = false;  // needs Salvage
    bool Preserve = false;  // keep each entry's time and attributes
    bool InPlace = false;   // fix FileName itself (RunInPlace)
    bool Undo = false;      // give back the original of a file fixed in place (RunInPlace)
};
int RunRepair(const TRepairOptions& Options);
// --in-place and --undo: 0 done (or nothing to repair), 1 refused or failed
// with the file left as it was, 130 stopped before the file was touched.
int RunInPlace(const TRepairOptions& Options);
// A sentence on FileName when it was repaired in place, or holds an
// in-place repair that was stopped; empty otherwise.
std::string InPlaceNote(const std::string& FileName);

// Prints "orpf: <message>" and, when given, the file it concerns, with
// control characters escaped (names in messages come from archives);
// returns 1.
int ReportError(const std::string& Message, const std::string& FileName = "");
// Tells the user that a hidden file a killed run left beside the output
// (Name) was removed.
void ReportLeftoverRemoved(const std::string& Name);
// The message of Error, with what was looked for and where when it is
// damage of an input that is empty or has no end record: those are not
// archives at all, or cut short.
std::string ExplainInputError(const std::exception_ptr& Error, const std::string& FileName);
// True when FileName is a file of 0 bytes.
bool InputIsEmpty(const std::string& FileName);
// Runs Body, turning any exception into ReportError (explained as above).
int Guarded(const std::string& FileName, int (*Body)(const void*), const void* Arg);

}  // namespace orpf::cli
