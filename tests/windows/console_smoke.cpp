// The Windows forms of extraction's destination, the stop handlers and the
// console, run under Wine by scripts/build-windows.sh:
// - names Windows cannot hold or would misread are refused before anything
//   is made, also through the library's extraction, and a name differing
//   only in case from one made (a folder made for a file too) is refused,
//   as is a name too long; a Unicode name is kept as is;
//   a '\' in an entry name separates folders, as on Linux;
// - a junction in the destination is refused, never followed (SKIPPED when
//   the host cannot make one: Wine 8 cannot);
// - a file not kept leaves nothing, a kept one takes its name, replaces
//   only with leave, and is read-only without write bits;
// - in child processes of this program, with their standard handles on
//   files: the arguments arrive as UTF-8 from the UTF-16 command line,
//   output is the UTF-8 bytes without CR, standard error is no terminal;
//   Ctrl-C with the removing handler removes the file being made and ends
//   with STATUS_CONTROL_C_EXIT; the noting handler notes Ctrl-C and a
//   closed console, and the program then ends by EndByStop.
// One line per check, then "N passed, N failed"; exit status 1 on a failure.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/zip_file.h"
#include "platform/console.h"
#include "platform/destination.h"
#include "platform/encoding.h"
#include "platform/errors.h"
#include "platform/signal_cleanup.h"
#include "platform/terminal.h"
#include "platform/wide_windows.h"
#include "tests/windows/smoke_checks.h"
#include <windows.h>
#undef CreateFile
#undef DeleteFile

using namespace platform;

namespace {

using smoke::Check;
using smoke::Failed;
using smoke::Passed;
using smoke::Part;

void Skip(const std::string& What, const std::string& Why) {
    std::printf("SKIPPED %s: %s\n", What.c_str(), Why.c_str());
    std::fflush(stdout);
}

// The names in Folder (one level), "" when it cannot be read.
std::vector<std::string> Names(const std::string& Folder) {
    std::vector<std::string> Out;
    WIN32_FIND_DATAW Data;
    const HANDLE Find = ::FindFirstFileW((Widen(Folder) + L"\\*").c_str(), &Data);
    if (Find == INVALID_HANDLE_VALUE) return Out;
    do {
        const std::wstring Name = Data.cFileName;
        if (Name != L"." && Name != L"..") Out.push_back(Narrow(Name));
    } while (::FindNextFileW(Find, &Data));
    ::FindClose(Find);
    return Out;
}

std::string Joined(const std::vector<std::string>& Names) {
    std::string Out;
    for (const std::string& N : Names) Out += (Out.empty() ? "" : ", ") + N;
    return "[" + Out + "]";
}

std::string ReadWhole(const std::string& Path) {
    const HANDLE File = ::CreateFileW(Widen(Path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (File == INVALID_HANDLE_VALUE) return "<cannot open>";
    std::string Out;
    char Buf[4096];
    DWORD Got = 0;
    while (::ReadFile(File, Buf, sizeof Buf, &Got, nullptr) && Got > 0) Out.append(Buf, Got);
    ::CloseHandle(File);
    return Out;
}

// A new empty folder under the temporary folder. Wine gives its processes
// the same few ids run after run: a folder an earlier run left is passed
// over, never reused.
std::string NewFolder(const std::string& Tag) {
    wchar_t Temp[MAX_PATH + 1];
    const DWORD Got = ::GetTempPathW(MAX_PATH + 1, Temp);
    const std::string Base = Narrow(std::wstring(Temp, Got)) + "orpf_console_smoke_" +
                             std::to_string(::GetCurrentProcessId()) + "_" + Tag;
    for (int N = 0; N < 1000; ++N) {
        const std::string Folder = N == 0 ? Base : Base + "." + std::to_string(N);
        if (::CreateDirectoryW(Widen(Folder).c_str(), nullptr)) return Folder;
    }
    return Base;
}

// Runs this program with Arguments, its stdout and stderr on files; returns
// the exit code and what it wrote.
struct TChild {
    DWORD ExitCode = 0xFFFFFFFF;
    std::string Out, Err;
};

TChild RunChild(const std::wstring& Arguments, const std::string& Folder) {
    TChild Result;
    wchar_t Self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, Self, MAX_PATH);
    const std::string OutName = Folder + "\\child.out", ErrName = Folder + "\\child.err";
    SECURITY_ATTRIBUTES Inherit{sizeof Inherit, nullptr, TRUE};
    const HANDLE Out = ::CreateFileW(Widen(OutName).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &Inherit, CREATE_ALWAYS, 0, nullptr);
    const HANDLE Err = ::CreateFileW(Widen(ErrName).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &Inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW Start{};
    Start.cb = sizeof Start;
    Start.dwFlags = STARTF_USESTDHANDLES;
    Start.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    Start.hStdOutput = Out;
    Start.hStdError = Err;
    std::wstring Line = L"\"" + std::wstring(Self) + L"\" " + Arguments;
    PROCESS_INFORMATION Process{};
    if (::CreateProcessW(Self, Line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &Start, &Process)) {
        ::WaitForSingleObject(Process.hProcess, 60000);
        ::GetExitCodeProcess(Process.hProcess, &Result.ExitCode);
        ::CloseHandle(Process.hProcess);
        ::CloseHandle(Process.hThread);
    }
    ::CloseHandle(Out);
    ::CloseHandle(Err);
    Result.Out = ReadWhole(OutName);
    Result.Err = ReadWhole(ErrName);
    ::DeleteFileW(Widen(OutName).c_str());
    ::DeleteFileW(Widen(ErrName).c_str());
    return Result;
}

template <class E>
bool Raises(const std::function<void()>& Body, std::string& Message) {
    try {
        Body();
    } catch (const E& Error) {
        Message = Error.what();
        return true;
    } catch (const std::exception& Error) {
        Message = std::string("other exception: ") + Error.what();
        return false;
    }
    Message = "nothing raised";
    return false;
}

void BadNames() {
    const std::string Folder = NewFolder("names");
    TDestinationFolder Destination(Folder);
    const char* Bad[] = {"nul.txt", "CON", "sub/aux.h", "com1 .log", "LPT9", "name.", "name ", "a:stream",
                         "what?", "a<b", "a|b", "sub/x*y", "ctl\x01", "dir./file", "dir\\file", "\xff.txt"};
    for (const char* Name : Bad) {
        std::string Message;
        Check(Raises<EArgumentException>([&] { Destination.CreateFile(Name, false); }, Message),
              std::string("refused \"") + EscapeForDisplay(Name) + "\"", Message);
    }
    Check(Names(Folder).empty(), "nothing made for the refused names", Joined(Names(Folder)));
    std::string Message;
    Check(Raises<EArgumentException>([&] { Destination.ForceFolders("ok/prn/"); }, Message),
          "refused the folder \"ok/prn/\"", Message);
    Check(Names(Folder).empty(), "not even its parent folder", Joined(Names(Folder)));
}

void CaseAndUnicode() {
    const std::string Folder = NewFolder("case");
    TDestinationFolder Destination(Folder);
    const std::string Unicode = "\xE6\x97\xA5\xE6\x9C\xAC/Stra\xC3\x9F" "e \xC3\x84.txt";  // 日本/Straße Ä.txt
    {
        auto File = Destination.CreateFile(Unicode, false);
        File->Stream().Write("hello", 5);
        File->Keep();
    }
    Check(ReadWhole(Folder + "\\" + Unicode) == "hello", "a Unicode name is kept as spelled",
          Joined(Names(Folder + "\\\xE6\x97\xA5\xE6\x9C\xAC")));
    std::string Message;
    // The same name but for the case of its Ä (and of its folder's name).
    Check(Raises<EArgumentException>(
              [&] { Destination.CreateFile("\xE6\x97\xA5\xE6\x9C\xAC/STRA\xC3\x9F" "E \xC3\xA4.TXT", true); }, Message),
          "a name differing only in case from one made is refused", Message);
    Check(ReadWhole(Folder + "\\" + Unicode) == "hello", "the file made first is left as it was");
    // Another name in the same folder under another spelling is fine.
    {
        auto File = Destination.CreateFile("\xE6\x97\xA5\xE6\x9C\xAC/other.txt", false);
        File->Stream().Write("x", 1);
        File->Keep();
    }
    Check(Names(Folder + "\\\xE6\x97\xA5\xE6\x9C\xAC").size() == 2, "a new name beside it is made",
          Joined(Names(Folder + "\\\xE6\x97\xA5\xE6\x9C\xAC")));
    // A file's folders are noted with it: "case/x" made, then a file
    // "CASE" lands on the folder "case" (a clash of case), a file "case" is
    // a name an earlier entry made a folder of; and a name of 256
    // characters is too long, all refused before anything is made.
    {
        auto File = Destination.CreateFile("case/x", false);
        File->Stream().Write("x", 1);
        File->Keep();
    }
    Check(Raises<EArgumentException>([&] { Destination.CreateFile("CASE", false); }, Message) &&
              Message.find("differs only in case from \"case\"") != std::string::npos,
          "a file differing only in case from a folder made for a file is refused", Message);
    Check(Raises<EFolderOfEarlierEntry>([&] { Destination.CreateFile("case", true); }, Message),
          "a file where a folder was made for an earlier file is refused", Message);
    bool TooLong = false;
    try {
        Destination.CreateFile("long/" + std::string(256, 'N'), false);
    } catch (const EFCreateError& E) {
        TooLong = E.Kind() == TErrorKind::NameTooLong;
        Message = E.what();
    }
    Check(TooLong, "a name of 256 characters is too long (NameTooLong)", Message);
    Check(Names(Folder).size() == 2, "nothing made for the refused names", Joined(Names(Folder)));
}

void KeepReplaceAndRemove() {
    const std::string Folder = NewFolder("keep");
    TDestinationFolder Destination(Folder);
    {
        auto File = Destination.CreateFile("cut.bin", false);
        File->Stream().Write("partial", 7);
        Check(Names(Folder).size() == 1 && Names(Folder)[0] != "cut.bin", "a file is made beside its name",
              Joined(Names(Folder)));
    }
    Check(Names(Folder).empty(), "a file not kept leaves nothing", Joined(Names(Folder)));
    {
        auto File = Destination.CreateFile("a.txt", false);
        File->Stream().Write("one", 3);
        File->Keep();
    }
    std::string Message;
    Check(Raises<EFileExists>([&] { Destination.CreateFile("a.txt", false); }, Message),
          "an existing file is refused without leave", Message);
    {
        auto File = Destination.CreateFile("a.txt", true);
        File->Stream().Write("two", 3);
        File->Keep(nullptr, 0444);
    }
    Check(ReadWhole(Folder + "\\a.txt") == "two", "with leave it is replaced", ReadWhole(Folder + "\\a.txt"));
    const DWORD Attrs = ::GetFileAttributesW(Widen(Folder + "\\a.txt").c_str());
    Check(Attrs != INVALID_FILE_ATTRIBUTES && (Attrs & FILE_ATTRIBUTE_READONLY), "no write bit: read-only");
    Check(Names(Folder).size() == 1, "no file left beside it", Joined(Names(Folder)));
    ::SetFileAttributesW(Widen(Folder + "\\a.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

void ThroughTheLibrary() {
    using namespace brannic::zip;
    TMemoryStream Archive;
    {
        TZipFile Zip;
        Zip.Open(&Archive, zmWrite);
        Zip.Add(TBytes{'1'}, "dir\\inner.txt", zcStored);
        Zip.Add(TBytes{'2'}, "nul.txt", zcStored);
        Zip.Add(TBytes{'3'}, "\xE2\x82\xAC.txt", zcDeflate);  // €.txt
        Zip.Close();
    }
    Archive.Seek(0, TSeekOrigin::soBeginning);
    TZipFile Zip;
    Zip.Open(&Archive, zmRead);
    const std::string Folder = NewFolder("library");
    TDestinationFolder Destination(Folder);
    std::string Refused;
    for (int I = 0; I < Zip.GetFileCount(); ++I) {
        try {
            Zip.Extract(I, Destination, true);
        } catch (const EArgumentException& E) {
            Refused += Zip.GetFileName(I) + " ";
        }
    }
    Check(Refused == "nul.txt ", "the library's extraction refuses a device name and goes on", Refused);
    Check(ReadWhole(Folder + "\\dir\\inner.txt") == "1", "'\\' in an entry name separates folders", Joined(Names(Folder)));
    Check(ReadWhole(Folder + "\\\xE2\x82\xAC.txt") == "3", "a Unicode entry name is kept", Joined(Names(Folder)));
}

void Junction() {
    const std::string Folder = NewFolder("junction");
    const std::string Outside = NewFolder("outside");
    const std::wstring Link = Widen(Folder + "\\link");
    // A symbolic link to a folder is a reparse point as a junction is;
    // "mklink /J" under cmd makes the other kind.
    bool Made = ::CreateSymbolicLinkW(Link.c_str(), Widen(Outside).c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) != 0;
    DWORD Attrs = ::GetFileAttributesW(Link.c_str());
    if (!Made || Attrs == INVALID_FILE_ATTRIBUTES || !(Attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::RemoveDirectoryW(Link.c_str());
        const std::wstring Command = L"cmd /c mklink /J \"" + Link + L"\" \"" + Widen(Outside) + L"\" >NUL 2>NUL";
        _wsystem(Command.c_str());
        Attrs = ::GetFileAttributesW(Link.c_str());
    }
    if (Attrs == INVALID_FILE_ATTRIBUTES || !(Attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::RemoveDirectoryW(Link.c_str());
        Skip("a junction in the destination is refused",
             "this host makes no junction or symbolic link to a folder (CreateSymbolicLinkW, mklink /J)");
        return;
    }
    TDestinationFolder Destination(Folder);
    std::string Message;
    Check(Raises<ELinkInPath>([&] { Destination.CreateFile("link/escaped.txt", false); }, Message),
          "a junction in the destination is refused", Message);
    Check(Names(Outside).empty(), "nothing written through it", Joined(Names(Outside)));
}

// The children: each checks one thing of a process's own and reports on stdout.
int Child(const std::vector<std::string>& Args) {
    const std::string& Mode = Args[1];
    if (Mode == "args") {
        InitConsole();
        for (size_t I = 2; I < Args.size(); ++I) WriteOut(Args[I] + "\n");
        PrintOut("%s|%d\n", "Stra\xC3\x9F" "e", 42);
        return 0;
    }
    if (Mode == "terminal") {
        std::printf("%d\n", StderrIsTerminal() ? 1 : 0);
        return 0;
    }
    if (Mode == "remove-on-ctrl-c") {
        RemoveFilesOnSignal();
        TDestinationFolder Destination(Args[2]);
        auto File = Destination.CreateFile("big.bin", false);
        File->Stream().Write("data", 4);
        File->Stream().Flush();
        DeliverStopRequestForTest(TStopReason::Interrupt, INFINITE);
        return 7;  // not reached: the handler ends the process
    }
    if (Mode == "note-ctrl-c") {
        NoteStopSignals();
        DeliverStopRequestForTest(TStopReason::Interrupt, 10000);
        std::printf("%d\n", static_cast<int>(StopReason()));
        std::fflush(stdout);
        EndByStop(StopReason());
    }
    if (Mode == "note-close") {
        NoteStopSignals();
        // The handler holds on while the program winds up: it is left
        // running, and the program ends by EndByStop meanwhile.
        DeliverStopRequestForTest(TStopReason::HangUp, 0);
        for (int I = 0; I < 500 && StopReason() == TStopReason::None; ++I) ::Sleep(10);
        std::printf("%d\n", static_cast<int>(StopReason()));
        std::fflush(stdout);
        EndByStop(StopReason());
    }
    return 9;
}

void Children() {
    const std::string Folder = NewFolder("children");
    // 'ü日本.zip' and a quoted argument with a space.
    const TChild Args = RunChild(L"args \u00fc\u65e5\u672c.zip \"two words\"", Folder);
    Check(Args.ExitCode == 0 && Args.Out == "\xC3\xBC\xE6\x97\xA5\xE6\x9C\xAC.zip\ntwo words\nStra\xC3\x9F" "e|42\n",
          "arguments arrive as UTF-8, output is UTF-8 without CR", "\"" + EscapeForDisplay(Args.Out) + "\"");
    const TChild Terminal = RunChild(L"terminal", Folder);
    Check(Terminal.Out == "0\n" || Terminal.Out == "0\r\n", "stderr on a file is no terminal", Terminal.Out);

    const std::string Work = NewFolder("ctrl-c");
    const TChild Removed = RunChild(L"remove-on-ctrl-c \"" + Widen(Work) + L"\"", Folder);
    Check(Removed.ExitCode == 0xC000013A, "Ctrl-C ends with STATUS_CONTROL_C_EXIT",
          std::to_string(Removed.ExitCode) + " " + Removed.Err);
    Check(Names(Work).empty(), "Ctrl-C leaves no file being made", Joined(Names(Work)));

    const TChild Noted = RunChild(L"note-ctrl-c", Folder);
    Check(Noted.ExitCode == 0xC000013A && Noted.Out.rfind("1", 0) == 0, "Ctrl-C noted, then EndByStop",
          std::to_string(Noted.ExitCode) + " " + Noted.Out);
    const TChild Closed = RunChild(L"note-close", Folder);
    Check(Closed.ExitCode == 0xC000013A && Closed.Out.rfind("3", 0) == 0, "a closed console noted as a hang-up",
          std::to_string(Closed.ExitCode) + " " + Closed.Out);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> Args = CommandLineArguments(argc, argv);
    if (Args.size() > 1) return Child(Args);
    Part("bad names", BadNames);
    Part("case and Unicode", CaseAndUnicode);
    Part("keep, replace, remove", KeepReplaceAndRemove);
    Part("through the library", ThroughTheLibrary);
    Part("junction", Junction);
    Part("children", Children);
    std::printf("%d passed, %d failed\n", Passed, Failed);
    return Failed ? 1 : 0;
}
