#include <cstdio>
#include <exception>
#include <string>

#include "archive/zip_file.h"
#include "platform/console.h"
#include "platform/encoding.h"
#include "tool/cli/commands.h"

namespace orpf::cli {

using namespace brannic::zip;

namespace {

int Test(const void* Arg) {
    const auto& FileName = *static_cast<const std::string*>(Arg);
    TZipFile Zip;
    Zip.Open(FileName, zmRead);
    const int Count = Zip.GetFileCount();
    int Damaged = 0, Unverified = 0;
    platform::TNullStream Sink;
    for (int I = 0; I < Count; ++I) {
        // Every entry is read through the verifying reader, whose errors say
        // what is wrong. Encryption, a method this library cannot read and
        // data that asks more of its decoder than this library grants are
        // no damage: those entries are named as not verified.
        std::string Error;
        bool Unreadable = false;
        try {
            Zip.ReadVerified(I, Sink);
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
        // Anything else (a read the system failed, a decoder refused
        // memory) says nothing about the entry: it ends the test.
        if (Error.empty()) continue;
        ++(Unreadable ? Unverified : Damaged);
        // Errors quote names too: all of the line is escaped.
        platform::PrintOut("%s\n", platform::EscapeForDisplay(Zip.GetFileName(I) + ": " + Error +
                                                      (Unreadable ? " (not verified)" : "")).c_str());
    }
    const char* Entries = Count == 1 ? "entry" : "entries";
    std::string Summary = std::to_string(Count) + " " + Entries;
    if (Damaged == 0 && Unverified == 0) Summary += ", all intact";
    if (Damaged > 0) Summary += ", " + std::to_string(Damaged) + " damaged";
    if (Unverified > 0) Summary += ", " + std::to_string(Unverified) + " not verified";
    platform::PrintOut("%s\n", Summary.c_str());
    if (const std::string Note = InPlaceNote(FileName); !Note.empty()) platform::PrintOut("%s\n", Note.c_str());
    std::fflush(stdout);
    return Damaged == 0 ? 0 : 1;
}

}  // namespace

int RunTest(const std::string& FileName) { return Guarded(FileName, Test, &FileName); }

}  // namespace orpf::cli
