// The subcommands of the orpf command line. Each returns the exit code:
// 0 success, 1 failure (the message already printed to stderr), 3 a salvage
// that cannot show that nothing is missing (repair: it wrote its output but
// lost entries), 4 a test that found entries a salvage kept damaged and no
// other damage. Stopped by Ctrl-C, SIGTERM or SIGHUP, they clean up and end
// by that signal instead of returning.
#pragma once

#include <exception>
#include <string>

namespace brannic::zip {
class TZipFile;
}

namespace orpf::cli {

inline constexpr int kExitIncomplete = 3;
inline constexpr int kExitKeptDamaged = 4;

struct TListOptions {
    std::string FileName;
    bool Long = false;
    bool Json = false;  // one JSON object per entry and line
};
int RunList(const TListOptions& Options);

// Exit 0 every entry intact, 1 damage found, 4 entries that a salvage
// kept damaged (their comments carry its mark) and no other damage. With
// Salvage, an archive whose directory cannot be read has its entries found
// by their local headers; 3 when no damage was found but what was found
// cannot show that none is missing.
int RunTest(const std::string& FileName, bool Salvage = false);
// A damaged entry is named and left out, and the extraction goes on (exit
// 1 at its end); a failure of the destination (an existing file without
// Overwrite, a full disk, no permission, a link) stops it (exit 1). With
// Salvage, entries of an archive whose directory cannot be read are found
// by their local headers; 3 when every entry found was extracted but they
// cannot show that none is missing.
int RunExtract(const std::string& FileName, const std::string& Directory, bool Overwrite, bool Salvage = false);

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
    bool Now = false;  // every entry gets the time of the repair instead of keeping its own
    bool InPlace = false;   // fix FileName itself (RunInPlace)
    bool Undo = false;      // give back the original of a file fixed in place (RunInPlace)
};
int RunRepair(const TRepairOptions& Options);
// Held while a command that noted stop requests (NoteStopSignals) does its
// work: when it goes, once the command's lines are out, a request noted
// meanwhile ends the process by that request.
struct TEndByNotedStop {
    TEndByNotedStop() = default;
    ~TEndByNotedStop();
};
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
// Reason without the mention of the entry Name that ends it (": \"Name\"",
// " in \"Name\"", perhaps before a last remark in parentheses), for a line
// that names the entry already.
std::string WithoutEntryName(const std::string& Reason, const std::string& Name);
// True when FileName is a file of 0 bytes.
bool InputIsEmpty(const std::string& FileName);
// Opens FileName for reading into Zip: true when its directory could be
// read. When it could not (damage of the directory or end record): false
// with Salvage, for the caller to find the entries as a salvage does; else
// the error is reported with the command that would find them ("Try: orpf
// Command --salvage FILE") and ESalvageSuggested raised, which Guarded
// turns into exit 1.
// Reports Error, damage met while reading FileName's directory, with the
// command that finds the entries without it ("Try: orpf Command --salvage
// FILE"; not for an empty file); returns 1.
int ReportUnreadableDirectory(const std::exception_ptr& Error, const std::string& FileName, const std::string& Command);
bool OpenOrSuggestSalvage(brannic::zip::TZipFile& Zip, const std::string& FileName, const std::string& Command,
                          bool Salvage);
class ESalvageSuggested : public std::exception {
public:
    const char* what() const noexcept override { return "the directory cannot be read"; }
};
// Runs Body, turning any exception into ReportError (explained as above).
int Guarded(const std::string& FileName, int (*Body)(const void*), const void* Arg);

}  // namespace orpf::cli
