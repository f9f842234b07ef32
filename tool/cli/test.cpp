#include <cstdio>
#include <exception>
#include <string>

#include "archive/zip_file.h"
#include "platform/console.h"
#include "platform/encoding.h"
#include "platform/file_stream.h"
#include "tool/cli/commands.h"
#include "tool/repair/damage_mark.h"
#include "tool/repair/salvage_walk.h"

namespace orpf::cli {

using namespace brannic::zip;

namespace {

struct TTestArgs {
    std::string FileName;
    bool Salvage;
};

// The counts of a test and its exit status: damage first, then what a
// salvage cannot show, then entries an earlier salvage kept damaged.
struct TCounts {
    int Count = 0, Damaged = 0, Unverified = 0, KeptDamaged = 0;

    // Reads one entry through the verifying reader, whose errors say what
    // is wrong, and names it when it is not intact. Encryption, a method
    // this library cannot read and data that asks more of its decoder than
    // this library grants are no damage: those entries are named as not
    // verified. Anything else (a read the system failed, a decoder refused
    // memory) says nothing about the entry: it ends the test.
    template <typename TRead>
    void Check(const std::string& Name, const std::string& Comment, TRead Read) {
        ++Count;
        std::string Error;
        bool Unreadable = false;
        try {
            Read();
        } catch (const EZipEncrypted& E) {
            Error = E.what();
            Unreadable = true;
        } catch (const EZipUnsupportedMethod& E) {
            Error = E.what();
            Unreadable = true;
        } catch (const EZipDecoderLimit& E) {
            Error = E.what();
            Unreadable = true;
        } catch (const EZipDamage& E) {
            Error = E.what();
        }
        if (Error.empty()) {
            // Intact as it is, but marked by the salvage that kept it.
            if (const auto Mark = FindKeptDamagedMark(Comment)) {
                ++KeptDamaged;
                Print(Name + ": kept damaged by a salvage: " + KeptDamagedDetails(*Mark));
            }
            return;
        }
        ++(Unreadable ? Unverified : Damaged);
        Print(Name + ": " + WithoutEntryName(Error, Name) + (Unreadable ? " (not verified)" : ""));
    }
    // Errors quote names too: all of the line is escaped.
    static void Print(const std::string& Line) { platform::PrintOut("%s\n", platform::EscapeForDisplay(Line).c_str()); }

    std::string Summary(const char* Found) const {
        std::string Text = std::to_string(Count) + " " + (Count == 1 ? "entry" : "entries") + Found;
        if (Damaged == 0 && Unverified == 0 && KeptDamaged == 0) Text += ", all intact";
        if (Damaged > 0) Text += ", " + std::to_string(Damaged) + " damaged";
        if (KeptDamaged > 0) Text += ", " + std::to_string(KeptDamaged) + " kept damaged by a salvage";
        if (Unverified > 0) Text += ", " + std::to_string(Unverified) + " not verified";
        return Text;
    }
};

// The entries its directory lacks, found by their local headers as a
// salvage finds them; the salvage's summary tells what cannot be known.
int TestSalvaged(const TTestArgs& Args) {
    TZipFile Zip;
    Zip.OpenForSalvage(Args.FileName);
    // Entries are read with a handle of their own; the scan keeps the other.
    platform::TFileStream Reader(Args.FileName, platform::TFileMode::fmOpenReadShareDenyWrite);
    TSalvageWalk Walk(Zip);
    TCounts C;
    platform::TNullStream Sink;
    TWalkedEntry E;
    while (Walk.Next(E)) {
        C.Check(E.Name, Zip.DecodeEntryText(E.Info, E.Info.FileComment, UNICODE_COMMENT_ID), [&] {
            if (!E.Damage.empty()) throw EZipFormatError(E.Damage);
            Zip.OpenEntry(E.Where, Reader)->CopyTo(Sink, nullptr, false);
        });
    }
    if (C.Count == 0 && Zip.DirectoryFailure())
        return ReportError("No ZIP entries were found in \"" + Args.FileName + "\": no directory (" +
                           Zip.DirectoryProblem() + ") and no local header");
    const TSalvageReport Report = Walk.Report(Args.FileName, C.Damaged, C.Unverified);
    if (!Report.DirectoryProblem.empty())
        for (const std::string& Line : Report.SummaryLines()) TCounts::Print(Line);
    platform::PrintOut("%s\n", C.Summary(Report.DirectoryProblem.empty() ? "" : " found").c_str());
    std::fflush(stdout);
    if (C.Damaged > 0) return 1;
    if (!Report.Complete()) return kExitIncomplete;
    return C.KeptDamaged > 0 ? kExitKeptDamaged : 0;
}

int Test(const void* Arg) {
    const auto& Args = *static_cast<const TTestArgs*>(Arg);
    TZipFile Zip;
    if (!OpenOrSuggestSalvage(Zip, Args.FileName, "test", Args.Salvage)) return TestSalvaged(Args);
    TCounts C;
    platform::TNullStream Sink;
    const int Count = Zip.GetFileCount();
    for (int I = 0; I < Count; ++I) C.Check(Zip.GetFileName(I), Zip.GetFileComment(I), [&] { Zip.ReadVerified(I, Sink); });
    platform::PrintOut("%s\n", C.Summary("").c_str());
    if (const std::string Note = InPlaceNote(Args.FileName); !Note.empty()) platform::PrintOut("%s\n", Note.c_str());
    std::fflush(stdout);
    if (C.Damaged > 0) return 1;
    return C.KeptDamaged > 0 ? kExitKeptDamaged : 0;
}

}  // namespace

int RunTest(const std::string& FileName, bool Salvage) {
    const TTestArgs Args{FileName, Salvage};
    return Guarded(FileName, Test, &Args);
}

}  // namespace orpf::cli
