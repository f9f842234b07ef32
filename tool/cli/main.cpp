// orpf: list, test, extract, create and repair ZIP archives, including
// archives over 4 GiB whose writer stored only 32-bit positions.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "archive/zip_file.h"
#include "platform/console.h"
#include "platform/encoding.h"
#include "tool/cli/commands.h"

#ifndef ORPF_VERSION
#define ORPF_VERSION "dev"
#endif

int main(int RawCount, char** RawArguments) {
    platform::InitConsole();
    // UTF-8 on every system (on Windows from the UTF-16 command line, so
    // that a file name outside the ANSI code page reaches us whole).
    const std::vector<std::string> Arguments = platform::CommandLineArguments(RawCount, RawArguments);
    std::vector<const char*> Pointers;
    for (const std::string& A : Arguments) Pointers.push_back(A.c_str());
    const int argc = static_cast<int>(Pointers.size());
    const char* const* argv = Pointers.data();

    brannic::zip::TZipFile::ClassInitialize();

    // An empty path would quietly mean the current folder or the default.
    const CLI::Validator NotEmpty(
        [](std::string& Value) { return Value.empty() ? std::string("must not be empty") : std::string(); }, "PATH");

    CLI::App App{"orpf: repairs project archives over 4 GiB and works with ZIP archives", "orpf"};
    App.set_version_flag("--version", "orpf " ORPF_VERSION);
    App.require_subcommand(1);

    orpf::cli::TListOptions List;
    auto* ListCmd = App.add_subcommand("list", "List the entries of an archive in directory order");
    ListCmd->add_flag("-l,--long", List.Long, "Show method, sizes, CRC-32, date and local header position, and totals");
    ListCmd->add_flag("--json", List.Json,
                      "One JSON object per entry and line: name, method, sizes, CRC-32, time, offset, flags, comment");
    ListCmd->add_option("FILE", List.FileName, "The archive")->required()->check(NotEmpty);

    std::string TestFile;
    auto* TestCmd = App.add_subcommand("test", "Read every entry and check its CRC-32");
    TestCmd->footer("Exit status: 0 every entry intact (entries that cannot be checked are named), 1 damage found.");
    TestCmd->add_option("FILE", TestFile, "The archive")->required()->check(NotEmpty);

    std::string ExtractFile, ExtractDir;
    bool ExtractOverwrite = false;
    auto* ExtractCmd = App.add_subcommand("extract", "Extract every entry under a folder");
    ExtractCmd->add_option("FILE", ExtractFile, "The archive")->required()->check(NotEmpty);
    ExtractCmd->add_option("DIR", ExtractDir, "The destination folder")->required()->check(NotEmpty);
    ExtractCmd->add_flag("--overwrite", ExtractOverwrite,
                         "Replace files that exist (a link is replaced, never followed); without it they stop the extraction");
    ExtractCmd->footer("A damaged entry is named, left out, and the extraction goes on (exit 1 at its end); a full "
                       "disk, a file or folder that cannot be made, a link in the path or an existing file stop it.");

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
    RepairCmd->add_option("-j,--threads", Repair.Threads, "Compression threads (default: one per core)")
        ->check(CLI::Range(0, 256));
    auto* SalvageFlag = RepairCmd->add_flag("--salvage", Repair.Salvage,
                        "Leave damaged entries out and go on; find entries by their local headers where the "
                        "directory is missing or damaged; copy entries of unknown methods as they are");
    auto* KeepDamagedFlag = RepairCmd->add_flag("--keep-damaged", Repair.KeepDamaged,
                        "With --salvage: keep a damaged entry with what can be read of it (stored: all its bytes; "
                        "else the bytes decoded before the error) instead of leaving it out")
        ->needs(SalvageFlag);
    auto* PreserveFlag = RepairCmd->add_flag("--preserve", Repair.Preserve,
                        "Keep each entry's modification time and attributes (default: the time of the repair)");
    auto* InPlaceFlag = RepairCmd->add_flag(
        "--in-place", Repair.InPlace,
        "Repair FILE itself, without a copy: verify every entry, then append a directory of true positions "
        "after its end (seconds and a few MB instead of a full copy); undone exactly with --undo. Only for "
        "damage in positions and counts, and entries under 4 GiB");
    auto* UndoFlag = RepairCmd->add_flag("--undo", Repair.Undo,
                                         "Give back the original of a FILE repaired with --in-place (also after "
                                         "that repair was stopped), byte for byte");
    InPlaceFlag->excludes(UndoFlag);
    for (CLI::Option* Flag : {InPlaceFlag, UndoFlag})
        for (CLI::Option* Other : {OutputOption, ForceFlag, KeepCompressedFlag, SalvageFlag, KeepDamagedFlag, PreserveFlag})
            Flag->excludes(Other);
    RepairCmd->footer(
        "Exit status: 0 repaired (every entry copied), 3 repaired with --salvage but entries were lost or kept "
        "damaged (each one named on stderr), or the directory was incomplete and cannot show that none is missing, "
        "1 failed (the output was not written), 2 usage error. Stopped by Ctrl-C, SIGTERM or SIGHUP, it cleans up "
        "and ends by that signal (the shell shows 130 for Ctrl-C).\n"
        "Which to use: --in-place when the disk has no room for a second copy, or the file is large and only its "
        "positions and counts are wrong (a file written by a 32-bit writer past 4 GiB): it appends a new "
        "directory, changes nothing before the file's old end but a local header's UTF-8 flag where readers need "
        "it (recorded first), keeps every entry as it is, and is undone with --undo. It refuses a file "
        "with a damaged entry, an entry of 4 GiB or more, a read-only file, a link or a file another program "
        "holds, leaving it as it was. The copying repair (the default) writes a new file and never changes the "
        "original; --salvage copies what can be read of a file with damaged entries. --in-place and --undo exit "
        "0 when done or when there is nothing to repair, 1 when refused (the file unchanged).");

    // A word that names no subcommand is said to be one, rather than
    // reported as a subcommand missing. (orpf itself takes no option with a
    // value, so the first word that is no option is the subcommand.)
    for (int I = 1; I < argc; ++I) {
        const std::string Word = argv[I];
        if (Word.empty() || Word[0] == '-') continue;
        bool Known = false;
        for (const CLI::App* Sub : {ListCmd, TestCmd, ExtractCmd, CreateCmd, RepairCmd}) Known |= Sub->check_name(Word);
        if (Known) break;
        std::cerr << "orpf: unknown subcommand \"" << platform::EscapeForDisplay(Word)
                  << "\"; the subcommands are list, test, extract, create and repair.\n"
                     "Run with --help for more information.\n";
        return 2;
    }

    try {
        App.parse(argc, argv);
    } catch (const CLI::CallForHelp& E) {
        return App.exit(E);
    } catch (const CLI::CallForAllHelp& E) {
        return App.exit(E);
    } catch (const CLI::CallForVersion& E) {
        return App.exit(E);
    } catch (const CLI::ParseError& E) {
        App.exit(E);
        return 2;  // usage error
    }

    if (ListCmd->parsed()) return orpf::cli::RunList(List);
    if (TestCmd->parsed()) return orpf::cli::RunTest(TestFile);
    if (ExtractCmd->parsed()) return orpf::cli::RunExtract(ExtractFile, ExtractDir, ExtractOverwrite);
    if (CreateCmd->parsed()) return orpf::cli::RunCreate(Create);
    if (RepairCmd->parsed()) return orpf::cli::RunRepair(Repair);
    return 2;
}
