// orpf: list, test, extract, create and repair ZIP archives, including
// archives over 4 GiB whose writer stored only 32-bit positions.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

#include "archive/zip_file.h"
#include "platform/console.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/signal_cleanup.h"
#include "tool/cli/commands.h"

#ifndef ORPF_VERSION
// The fallback has to be a string literal like any value the build supplies: main joins it to
// "orpf " by literal concatenation, which a number or a variable would not survive.
#define ORPF_VERSION "dev"
#endif

namespace {

// CLI11's message for a usage error, in the words of the other messages:
// "orpf: unknown option --foo. Try: orpf repair --help". Extras: the message
// of words left over. Command is the command line up to the subcommand
// whose options were being read.
std::string UsageErrorLine(std::string Message, bool Extras, const std::string& Command) {
    // The noun and the plural are chosen again from the words themselves, so only the part after
    // the colon is used. Without a colon no words are left and the text is just "unexpected
    // argument ".
    if (Extras) {
        // "The following argument(s) was/were not expected: A B"
        const size_t Colon = Message.find(": ");
        std::string Words = Colon == std::string::npos ? "" : Message.substr(Colon + 2);
        // CLI11 lists them last first.
        std::vector<std::string> Each;
        // The bound is <= so that the last word, which no space follows, is taken too. For "B A":
        // At 0 gives "B", At 2 gives "A" put in front of it, and At becomes 4, past the size of 3,
        // which ends the loop. End is held to the size because find returns npos at the last word.
        for (size_t At = 0; At <= Words.size();) {
            const size_t End = std::min(Words.find(' ', At), Words.size());
            Each.insert(Each.begin(), Words.substr(At, End - At));
            At = End + 1;
        }
        Words.clear();
        for (const std::string& W : Each) Words += (Words.empty() ? "" : " ") + W;
        // The first word alone decides the noun: "--foo bar" becomes "unknown options --foo bar",
        // while "bar --foo" becomes "unexpected arguments bar --foo".
        const bool Options = !Words.empty() && Words[0] == '-';
        const bool Several = Words.find(' ') != std::string::npos;
        Message = std::string(Options ? "unknown option" : "unexpected argument") + (Several ? "s " : " ") + Words;
    }
    // A sentence's capital goes ("A subcommand is required"), a name's
    // stays ("FILE is required").
    const size_t FirstWord = std::min(Message.find(' '), Message.size());
    // A name is a first word of two or more characters with no lowercase letter. "FILE" counts as
    // one; the article "A" is excluded by its length of 1, so it becomes "a". An option such as
    // "--foo" is no name either, but lowering its dash changes nothing.
    const bool Name = FirstWord > 1 && std::none_of(Message.begin(), Message.begin() + static_cast<std::ptrdiff_t>(FirstWord),
                                                    [](unsigned char C) { return std::islower(C); });
    // The cast to unsigned char is required: tolower is undefined for a negative char, which a
    // byte of a UTF-8 name can be.
    if (!Message.empty() && !Name) Message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(Message[0])));
    while (!Message.empty() && (Message.back() == '.' || Message.back() == '\n')) Message.pop_back();
    // Message can repeat words typed by the user, so it is escaped before it reaches the terminal.
    // Command needs no escaping, being built from the fixed subcommand names.
    return "orpf: " + platform::EscapeForDisplay(Message) + ". Try: " + Command + " --help\n";
}

}  // namespace

// Declares the options, checks the words before the subcommand by hand, lets CLI11 parse the rest,
// then calls the one Run function that matches. That function's result is the exit status; a usage
// error ends with 2 before any archive is opened.
int main(int RawCount, char** RawArguments) {
    platform::InitConsole();
    // UTF-8 on every system (on Windows from the UTF-16 command line, so
    // that a file name outside the ANSI code page reaches us whole).
    const std::vector<std::string> Arguments = platform::CommandLineArguments(RawCount, RawArguments);
    // These point into the strings of Arguments, which must therefore stay alive and unchanged
    // until parsing is over.
    std::vector<const char*> Pointers;
    // "/?" asks for help where '\\' separates folders (no file is named
    // "?" there).
    for (const std::string& A : Arguments)
        Pointers.push_back(platform::PathDelim == '\\' && A == "/?" ? "--help" : A.c_str());
    // The count comes from the rebuilt list, not from RawCount. No null pointer ends the list, so
    // code reading argv must stop at argc.
    const int argc = static_cast<int>(Pointers.size());
    const char* const* argv = Pointers.data();

    brannic::zip::TZipFile::ClassInitialize();

    // An empty path would quietly mean the current folder or the default.
    const CLI::Validator NotEmpty(
        [](std::string& Value) { return Value.empty() ? std::string("must not be empty") : std::string(); }, "PATH");

    CLI::App App{"orpf: repairs project archives over 4 GiB and works with ZIP archives", "orpf"};
    App.set_version_flag("-V,--version", "orpf " ORPF_VERSION);
    // Exactly one subcommand is demanded, so parsing throws when there is none, and at most one
    // parsed() test at the end of main holds.
    App.require_subcommand(1);

    // CLI11 keeps references to these fields and writes them during App.parse. They must outlive
    // the parse and hold nothing from the command line before it; a flag that is not given leaves
    // its field as it was.
    orpf::cli::TListOptions List;
    auto* ListCmd = App.add_subcommand("list", "List the entries of an archive in directory order");
    ListCmd->add_flag("-l,--long", List.Long, "Show method, sizes, CRC-32, date and local header position, and totals");
    ListCmd->add_flag("--json", List.Json,
                      "One JSON object per entry and line: name, method, sizes, CRC-32, time, offset, flags, comment");
    ListCmd->add_option("FILE", List.FileName, "The archive")->required()->check(NotEmpty);

    std::string TestFile;
    auto* TestCmd = App.add_subcommand("test", "Read every entry and check its CRC-32");
    TestCmd->footer("Exit status: 0 every entry intact (entries that cannot be checked are named), 1 damage found, "
                    "3 with --salvage: no damage found, but the entries found cannot show that none is missing, "
                    "4 entries kept damaged by a salvage (marked in their comments) and no other damage.");
    TestCmd->add_option("FILE", TestFile, "The archive")->required()->check(NotEmpty);
    bool TestSalvage = false;
    TestCmd->add_flag("--salvage", TestSalvage,
                      "Where the directory is missing or unreadable, find the entries by their local headers");

    std::string ExtractFile, ExtractDir;
    bool ExtractOverwrite = false;
    auto* ExtractCmd = App.add_subcommand("extract", "Extract every entry under a folder");
    // CLI11 fills positional arguments in the order they are added, so FILE must be added before
    // DIR. Swapping the two calls would swap their meaning on the command line.
    ExtractCmd->add_option("FILE", ExtractFile, "The archive")->required()->check(NotEmpty);
    ExtractCmd->add_option("DIR", ExtractDir, "The destination folder")->required()->check(NotEmpty);
    ExtractCmd->add_flag("--overwrite", ExtractOverwrite,
                         "Replace files that exist (a link is replaced, never followed); without it they stop the extraction");
    ExtractCmd->footer("A damaged entry is named, left out, and the extraction goes on (exit 1 at its end); a full "
                       "disk, a file or folder that cannot be made, a link in the path or an existing file stop it. "
                       "With --salvage, exit 3 when every entry found was extracted but they cannot show that none "
                       "is missing.");
    bool ExtractSalvage = false;
    ExtractCmd->add_flag("--salvage", ExtractSalvage,
                         "Where the directory is missing or unreadable, find the entries by their local headers");

    orpf::cli::TCreateOptions Create;
    auto* CreateCmd = App.add_subcommand("create", "Archive a folder tree");
    CreateCmd->add_option("ARCHIVE", Create.ArchiveName, "The archive to write")->required()->check(NotEmpty);
    CreateCmd->add_option("DIR", Create.Directory, "The folder to archive")->required()->check(NotEmpty);
    CreateCmd->add_flag("--stored", Create.Stored, "Store entries without compressing them");
    CreateCmd->add_flag("-f,--force", Create.Force, "Replace the archive if it exists");

    orpf::cli::TRepairOptions Repair;
    auto* RepairCmd = App.add_subcommand(
        "repair", "Copy every entry of a damaged project file into REPAIR_<name> beside it, with ZIP64 positions");
    RepairCmd->add_option("FILE", Repair.FileName, "The damaged project file")->required()->check(NotEmpty);
    auto* OutputOption = RepairCmd->add_option("-o,--output", Repair.Output, "Write the repaired copy here instead of REPAIR_<name>")->check(NotEmpty);
    auto* ForceFlag = RepairCmd->add_flag("-f,--force", Repair.Force, "Replace the output if it exists");
    auto* KeepCompressedFlag = RepairCmd->add_flag("--keep-compressed", Repair.KeepCompressed,
                        "Copy compressed data as it is (after verifying it) instead of deflating anew");
    // 0 is within the accepted range and means the default: RunRepair then takes ThreadsPerCore().
    // A value such as 300 is a usage error.
    RepairCmd->add_option("-j,--threads", Repair.Threads, "Compression threads (default: one per core)")
        ->check(CLI::Range(0, 256));
    auto* SalvageFlag = RepairCmd->add_flag("--salvage", Repair.Salvage,
                        "Leave damaged entries out and go on; find entries by their local headers where the "
                        "directory is missing or damaged; copy entries of unknown methods as they are");
    // Given without --salvage, this is refused as a usage error rather than ignored. The needs
    // call is why SalvageFlag is declared first.
    auto* KeepDamagedFlag = RepairCmd->add_flag("--keep-damaged", Repair.KeepDamaged,
                        "With --salvage: keep a damaged entry with what can be read of it (stored: all its bytes; "
                        "else the bytes decoded before the error) instead of leaving it out")
        ->needs(SalvageFlag);
    // Each entry keeps its own time and attributes by default; --preserve,
    // which asked for that before it was the default, is still accepted.
    bool Preserve = false;
    auto* PreserveFlag = RepairCmd->add_flag(
        "--preserve", Preserve, "Keep each entry's modification time and attributes (the default; accepted for scripts)");
    // RunRepair derives its Preserve setting from this flag alone, as !Now. The variable behind
    // --preserve is not read, so giving both flags has to be an error instead of one quietly
    // winning.
    auto* NowFlag = RepairCmd->add_flag("--now", Repair.Now,
                        "Give every entry the time of the repair instead of its own time and attributes")
        ->excludes(PreserveFlag);
    auto* InPlaceFlag = RepairCmd->add_flag(
        "--in-place", Repair.InPlace,
        "Repair FILE itself, without a copy: verify every entry, then append a directory of true positions "
        "after its end (seconds and a few MB instead of a full copy); undone exactly with --undo. Only for "
        "damage in positions and counts, and entries under 4 GiB");
    auto* UndoFlag = RepairCmd->add_flag("--undo", Repair.Undo,
                                         "Give back the original of a FILE repaired with --in-place (also after "
                                         "that repair was stopped), byte for byte");
    // CLI11 records an exclusion on both options, so one call covers either order on the command
    // line.
    InPlaceFlag->excludes(UndoFlag);
    // Two flags against six options make twelve forbidden pairs. RunRepair hands over to
    // RunInPlace before it builds the copying repair's settings from these options. -j and
    // --preserve are not in the list and stay accepted. A new option that only suits the copying
    // repair belongs here.
    for (CLI::Option* Flag : {InPlaceFlag, UndoFlag})
        for (CLI::Option* Other : {OutputOption, ForceFlag, KeepCompressedFlag, SalvageFlag, KeepDamagedFlag, NowFlag})
            Flag->excludes(Other);
    RepairCmd->footer(
        "Exit status: 0 repaired (every entry copied), 3 repaired with --salvage but entries were lost or kept "
        "damaged (each one named on stderr), or the directory was incomplete and cannot show that none is missing, "
        "1 failed (the output was not written), 2 usage error. " +
        platform::StopRequestsHelp() +
        "\n"
        "Which to use: --in-place when the disk has no room for a second copy, or the file is large and only its "
        "positions and counts are wrong (a file written by a 32-bit writer past 4 GiB): it appends a new "
        "directory, changes nothing before the file's old end but a local header's UTF-8 flag where readers need "
        "it (recorded first), keeps every entry as it is, and is undone with --undo. It refuses a file "
        "with a damaged entry, an entry of 4 GiB or more, a read-only file, a link or a file another program "
        "holds, leaving it as it was. The copying repair (the default) writes a new file and never changes the "
        "original; --salvage copies what can be read of a file with damaged entries. --in-place and --undo exit "
        "0 when done or when there is nothing to repair, 1 when refused (the file unchanged).");

    // A word that names no subcommand is said to be one, and an option
    // before the subcommand that orpf does not know is named, rather than
    // reported as a subcommand missing. (orpf itself takes no option with a
    // value, so the first word that is no option is the subcommand.)
    for (int I = 1; I < argc; ++I) {
        // For "orpf --foo list" the loop reports --foo; for "orpf list --foo" it stops at "list"
        // and leaves --foo to CLI11, whose error then points to "orpf list --help".
        const std::string Word = argv[I];
        if (!Word.empty() && Word[0] == '-') {
            // These are passed over here and handled by the parse. An option newly added to App
            // itself must be listed too, or it is rejected before CLI11 sees it.
            if (Word == "-h" || Word == "--help" || Word == "-V" || Word == "--version") continue;
            std::cerr << "orpf: unknown option " << platform::EscapeForDisplay(Word) << ". Try: orpf --help\n";
            return 2;
        }
        if (Word.empty()) continue;
        bool Known = false;
        // check_name applies CLI11's own matching, so this loop and the parser agree on what a
        // subcommand is. A new subcommand has to be added here, in the message below, in the list
        // that builds Command and in the final dispatch.
        for (const CLI::App* Sub : {ListCmd, TestCmd, ExtractCmd, CreateCmd, RepairCmd}) Known |= Sub->check_name(Word);
        // Later words belong to the subcommand: in "orpf repair -j 4 FILE", going on would report
        // -j as an unknown option.
        if (Known) break;
        std::cerr << "orpf: unknown subcommand \"" << platform::EscapeForDisplay(Word)
                  << "\"; the subcommands are list, test, extract, create and repair. Try: orpf --help\n";
        return 2;
    }

    try {
        // Fills the bound variables and runs the checks, or throws. The help and version requests
        // derive from ParseError, so their handlers must come first; otherwise asking for help
        // would print an error and exit with 2.
        App.parse(argc, argv);
    } catch (const CLI::CallForHelp& E) {
        return App.exit(E);
    } catch (const CLI::CallForAllHelp& E) {
        return App.exit(E);
    } catch (const CLI::CallForVersion& E) {
        return App.exit(E);
    } catch (const CLI::ParseError& E) {
        std::string Command = "orpf";
        // A subcommand counts as parsed once CLI11 has begun reading it, even if its options then
        // fail. "orpf repair --foo" thus gives "orpf repair", and an error before any subcommand
        // leaves plain "orpf".
        for (const CLI::App* Sub : {ListCmd, TestCmd, ExtractCmd, CreateCmd, RepairCmd})
            if (Sub->parsed()) Command += " " + Sub->get_name();
        // The handler catches the base class, so leftover words are recognised by their exit code.
        // CLI11's own codes are not passed on: usage errors share status 2.
        std::cerr << UsageErrorLine(E.what(), E.get_exit_code() == static_cast<int>(CLI::ExitCodes::ExtrasError), Command);
        return 2;  // usage error
    }

    if (ListCmd->parsed()) return orpf::cli::RunList(List);
    if (TestCmd->parsed()) return orpf::cli::RunTest(TestFile, TestSalvage);
    if (ExtractCmd->parsed()) return orpf::cli::RunExtract(ExtractFile, ExtractDir, ExtractOverwrite, ExtractSalvage);
    if (CreateCmd->parsed()) return orpf::cli::RunCreate(Create);
    if (RepairCmd->parsed()) return orpf::cli::RunRepair(Repair);
    // Not reached while require_subcommand(1) stands, since a parse without a subcommand throws; a
    // subcommand missing from the tests above would end here as a usage error.
    return 2;
}
