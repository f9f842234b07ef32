// The Windows file layer's smoke test (run under Wine by
// scripts/build-windows.sh), on real files in a folder of the temporary
// folder:
// - a file of 5 GiB (sparse where the disk allows): its size, and bytes
//   written and read past 4 GiB, where a 32-bit offset would land them
//   elsewhere;
// - the access modes as share modes: a writer keeps out every other open,
//   readers only writers;
// - a file made beside another and renamed over it, or refused a taken name;
// - a name beyond ASCII and a path beyond MAX_PATH, made, listed and read;
// - the temporary folder and its unique files, one file under two
//   spellings, times, the read-only attribute, and the kinds of errors.
// One line per check, then "N passed, N failed"; exit status 1 on a failure.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>
// Its macros would rename platform::DeleteFile and CreateFile.
#undef DeleteFile
#undef CreateFile

#include "platform/atomic_output.h"
#include "platform/encoding.h"
#include "platform/errors.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/wide_windows.h"
#include "tests/windows/smoke_checks.h"

using namespace platform;

namespace {

using smoke::Check;
using smoke::Failed;
using smoke::Passed;
using smoke::Part;

// The test's folder, with a final separator.
std::string Dir;

void Put(const std::string& Name, const std::string& Text) {
    TFileStream File(Name, TFileMode::fmCreateExclusive);
    File.WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
    File.Flush();
}

std::string Get(const std::string& Name) {
    TFileStream File(Name, TFileMode::fmOpenReadShareDenyWrite);
    std::string Text(static_cast<size_t>(File.GetSize()), '\0');
    File.ReadBuffer(Text.data(), static_cast<int64_t>(Text.size()));
    return Text;
}

// The open's failure: its system code, or -1 when it opened.
int OpenError(const std::string& Name, TFileMode Mode) {
    try {
        TFileStream File(Name, Mode);
        return -1;
    } catch (const EFOpenError& E) {
        return E.Errno();
    } catch (const EFCreateError& E) {
        return E.Errno();
    }
}

std::string Hex(int64_t Value) {
    char Text[32];
    std::snprintf(Text, sizeof Text, "0x%llx", static_cast<unsigned long long>(Value));
    return Text;
}

void LargeFile() {
    constexpr int64_t GiB = int64_t{1} << 30;
    const std::string Name = Dir + "large.bin";
    const std::string Mark = "past 4 GiB";
    const std::string Across = "0123456789abcdef";  // from 8 bytes before 4 GiB to 8 after
    {
        TFileStream File(Name, TFileMode::fmCreateExclusive);
        File.SetSize(5 * GiB);
        Check(File.GetSize() == 5 * GiB, "SetSize to 5 GiB", "size " + Hex(File.GetSize()));
        File.Seek(4 * GiB + 0x1000, TSeekOrigin::soBeginning);
        File.WriteBuffer(Mark.data(), static_cast<int64_t>(Mark.size()));
        File.Seek(4 * GiB - 8, TSeekOrigin::soBeginning);
        File.WriteBuffer(Across.data(), static_cast<int64_t>(Across.size()));
        File.Flush();
    }
    TFileStream File(Name, TFileMode::fmOpenReadShareDenyWrite);
    Check(File.GetSize() == 5 * GiB, "a 5 GiB file opened again has 5 GiB", "size " + Hex(File.GetSize()));
    std::string Back(Mark.size(), '\0');
    File.Seek(4 * GiB + 0x1000, TSeekOrigin::soBeginning);
    File.ReadBuffer(Back.data(), static_cast<int64_t>(Back.size()));
    Check(Back == Mark, "bytes written past 4 GiB read back there", "read \"" + Back + "\"");
    // Where a write that lost its offset's high half would have gone.
    std::string Low(Mark.size(), 'x');
    File.ReadAt(Low.data(), static_cast<int64_t>(Low.size()), 0x1000);
    Check(Low == std::string(Mark.size(), '\0'), "the same offset below 4 GiB stays zero");
    std::string Straddle(Across.size(), '\0');
    File.ReadAt(Straddle.data(), static_cast<int64_t>(Straddle.size()), 4 * GiB - 8);
    Check(Straddle == Across, "a write and a read across the 4 GiB line", "read \"" + Straddle + "\"");
    char Tail[4] = {};
    Check(File.ReadAt(Tail, 4, 5 * GiB - 2) == 2, "a read at the end of 5 GiB comes short by what is not there");
}

void ShareModes() {
    const std::string Name = Dir + "shared.bin";
    Put(Name, "shared");
    {
        TFileStream Writer(Name, TFileMode::fmOpenReadWriteExclusive);
        const int Second = OpenError(Name, TFileMode::fmOpenReadWriteExclusive);
        Check(Second > 0 && ErrorKindOf(Second) == TErrorKind::Held,
              "a second exclusive open fails (a sharing violation: held, no lack of permission)",
              "code " + std::to_string(Second));
        Check(OpenError(Name, TFileMode::fmOpenReadShareDenyWrite) > 0, "a reader is kept out by a writer");
        std::string Said;
        try {
            TFileStream Reader(Name, TFileMode::fmOpenReadShareDenyWrite);
        } catch (const EFOpenError& E) {
            Said = E.what();
        }
        Check(Said.find("another program is writing it") != std::string::npos,
              "the reader is told that another program writes the file", Said);
        Check(OpenError(Name, TFileMode::fmCreateExclusive) > 0, "creating over a file that a writer holds fails");
    }
    Check(Get(Name) == "shared", "the failed create emptied nothing");
    {
        TFileStream Reader(Name, TFileMode::fmOpenReadShareDenyWrite);
        Check(OpenError(Name, TFileMode::fmOpenReadShareDenyWrite) == -1, "two readers share the file");
        Check(OpenError(Name, TFileMode::fmOpenReadWriteExclusive) > 0, "a writer is kept out by a reader");
        // The reader's copy has a position of its own.
        auto Copy = Reader.OpenReader();
        char First[3] = {};
        Reader.Seek(3, TSeekOrigin::soBeginning);
        Copy->ReadBuffer(First, 3);
        Check(std::string(First, 3) == "sha" && Reader.Position() == 3, "OpenReader reads on its own");
    }
    Check(OpenError(Name, TFileMode::fmOpenReadWriteExclusive) == -1, "once closed, the file opens again");
    Check(!HeldByAnotherProgram(Name), "once closed, nothing holds it");
    {
        // What Explorer's "open" of a document mostly does: read, sharing
        // reading only. A rename over the file fails, with a name for it.
        TFileStream Viewer(Name, TFileMode::fmOpenReadShareDenyWrite);
        Check(HeldByAnotherProgram(Name), "a file a viewer holds cannot be replaced meanwhile");
        Put(Dir + "new.bin", "new");
        std::string Said;
        int Code = 0;
        try {
            RenameFile(Dir + "new.bin", Name);
        } catch (const EInOutError& E) {
            Said = E.what();
            Code = E.Errno();
        }
        Check(ErrorKindOf(Code) == TErrorKind::Held, "a rename over a file a viewer holds is a sharing violation",
              Said);
    }
}

// Paths read as Windows spells them: a backslash is shown as it is, also
// before n or x; control characters are still escaped.
void Display() {
    Check(EscapeForDisplay("C:\\data\\new\\x.orpf") == "C:\\data\\new\\x.orpf", "a path is shown as it is",
          EscapeForDisplay("C:\\data\\new\\x.orpf"));
    Check(EscapeForDisplay("C:\\a\nb") == "C:\\a\\nb", "a newline is still escaped", EscapeForDisplay("C:\\a\nb"));
}

void Renames() {
    const std::string Target = Dir + "target.txt";
    Put(Target, "old");
    const std::string Beside = CreateFileBeside(Target);
    Check(ExtractFilePath(Beside) == Dir && ExtractFileName(Beside).rfind(".target.txt.", 0) == 0 &&
              FileExists(Beside) && Get(Beside).empty(),
          "CreateFileBeside makes an empty file beside the name", Beside);
    Check(CreateFileBeside(Target) != Beside, "CreateFileBeside never takes a name twice");
    Put(Beside, "new");
    Check(!RenameNoReplace(Beside, Target) && Get(Target) == "old" && Get(Beside) == "new",
          "RenameNoReplace leaves a taken name alone");
    RenameFile(Beside, Target);
    Check(Get(Target) == "new" && !PathExists(Beside), "RenameFile replaces the file at the name");
    const std::string Free = Dir + "free.txt";
    DeleteFile(Free);
    Check(RenameNoReplace(Target, Free) && Get(Free) == "new" && !PathExists(Target), "RenameNoReplace to a free name");
    std::string Failure;
    for (const std::string& Name : {Free, Dir}) try {
            SyncPath(Name);
        } catch (const EInOutError& E) {
            Failure = E.what();
        }
    Check(Failure.empty(), "SyncPath on a file and on a folder", Failure);
}

void Names() {
    const std::string Sub = Dir + "names";
    ForceDirectories(Sub);
    const std::string Unicode = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xA6.txt";  // Grüße 日本 📦
    Put(Sub + "\\" + Unicode, "unicode");
    ForceDirectories(Sub + "\\empty\\");
    auto Listed = ListFilesRecursive(Sub + "\\");
    std::sort(Listed.begin(), Listed.end());
    std::string Names;
    for (const std::string& Name : Listed) Names += Name + " ";
    // Below the folder named, '/' joins the names: ZIP's entry names as they are.
    Check(Listed == std::vector<std::string>{Sub + "/" + Unicode, Sub + "/empty/"},
          "ListFilesRecursive spells a UTF-8 name right, and an empty folder as its path and '/'", Names);
    Check(Get(Sub + "/" + Unicode) == "unicode" && FileExists(Sub + "/" + Unicode),
          "a UTF-8 name opens under either separator");

    // Six folders of 50 characters: past MAX_PATH (260), which "\\?\" lifts.
    std::string Deep = Dir + "deep";
    for (int Level = 0; Level < 6; ++Level) Deep += "\\" + std::string(49, static_cast<char>('a' + Level)) + "_";
    ForceDirectories(Deep);
    const std::string File = Deep + "\\file.bin";
    Put(File, "deep");
    Check(File.size() > 300 && DirectoryExists(Deep) && FileExists(File) && Get(File) == "deep",
          "a path of " + std::to_string(File.size()) + " characters is made, seen and read");
    bool Found = false;
    for (const std::string& Name : ListFilesRecursive(Dir + "deep")) Found |= Name.size() == File.size() && ExtractFileName(Name) == "file.bin";
    Check(Found, "ListFilesRecursive reaches past MAX_PATH");
    Check(DeleteFile(File) && !PathExists(File), "DeleteFile past MAX_PATH");

    bool Refused = false;
    try {
        CheckPathBounds(Dir + std::string(33000, 'x'));
    } catch (const EInOutError&) {
        Refused = true;
    }
    Check(Refused, "CheckPathBounds refuses a path beyond 32767 characters");
}

void Temporary() {
    const std::string Temp = TempDirectory();
    Check(DirectoryExists(Temp) && !IsPathDelimiter(Temp.back()), "TempDirectory is a folder, without a final separator",
          Temp);
    Check(Temp.find('~') == std::string::npos, "TempDirectory is in its long form", Temp);
    const std::string A = CreateUniqueFile(Temp, "tmp"), B = CreateUniqueFile(Temp, "tmp");
    Check(ExtractFileName(A).rfind("tmp", 0) == 0 && ExtractFilePath(A) == IncludeTrailingPathDelimiter(Temp) &&
              FileExists(A) && Get(A).empty() && A != B && FileExists(B),
          "CreateUniqueFile makes distinct empty files named tmp...", A + " " + B);
    DeleteFile(A);
    DeleteFile(B);
    int Code = 0;
    std::string Message;
    try {
        CreateUniqueFile(Dir + "missing", "tmp");
    } catch (const ETempFolderError& E) {
        Code = E.Errno();
        Message = E.what();
    }
    Check(Code != 0 && Message.find(SystemErrorMessage(Code)) != std::string::npos,
          "CreateUniqueFile in a missing folder raises ETempFolderError with the system's text", Message);
}

// The files nothing outlives: a temporary file goes when closed; an atomic
// output is hidden and marked for deletion while it is built, so that it
// goes when abandoned (or its process killed), and becomes an ordinary
// file under its name or as ".partial" when finished.
void NothingOutlives() {
    const std::string Folder = Dir + "outlive";
    ForceDirectories(Folder);
    {
        const std::unique_ptr<TFileStream> T = TFileStream::CreateTemporary(Folder);
        T->WriteBuffer("spill", 5);
        T->Flush();
        char Back[5] = {};
        Check(T->OpenReader()->ReadAt(Back, 5, 0) == 5 && std::string(Back, 5) == "spill",
              "a temporary file reads back through a second handle");
    }
    Check(ListFilesRecursive(Folder).empty(), "a temporary file is gone once closed");
    const std::string Out = Folder + "\\out.zip";
    {
        TAtomicOutput Output(Out, false);
        Output.Open()->WriteBuffer("lost", 4);
        Check(ExtractFileName(Output.BuildingName()).rfind(".out.zip.", 0) == 0 && !PathExists(Out),
              "an output is built under a hidden name beside its own", Output.BuildingName());
    }
    Check(ListFilesRecursive(Folder).empty(), "an abandoned output leaves nothing");
    {
        TAtomicOutput Output(Out, false);
        Output.Open()->WriteBuffer("whole", 5);
        Check(Output.Commit() && !Output.Building(), "a finished output takes its name");
    }
    Check(Get(Out) == "whole", "the finished output holds what was written");
    Check(!(GetFileAttributesW(Widen(Out).c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY)),
          "the finished output is neither hidden nor temporary");
    {
        TAtomicOutput Output(Out, false);
        Output.Open()->WriteBuffer("part", 4);
        std::string Note;
        Check(Output.KeepPartial(Note) == Out + ".partial" && Note.empty(), "an unfinished output is kept as .partial",
              Note);
    }
    Check(Get(Out + ".partial") == "part" && Get(Out) == "whole", "the .partial holds its bytes, the output stays");
    DeleteFile(Out);
    DeleteFile(Out + ".partial");
}

void Identity() {
    const std::string Name = Dir + "same.bin";
    Put(Name, "same");
    Put(Dir + "other.bin", "other");
    std::string Other = Name;
    std::replace(Other.begin(), Other.end(), '\\', '/');
    std::transform(Other.begin(), Other.end(), Other.begin(), [](char C) { return C >= 'a' && C <= 'z' ? C - 32 : C; });
    Check(SameFile(Name, Other), "SameFile through two spellings", Other);
    Check(SameFile(Name, "\\\\?\\" + Name), "SameFile through the \\\\?\\ form");
    Check(!SameFile(Name, Dir + "other.bin"), "SameFile tells two files apart");
    Check(!SameFile(Name, Dir + "missing.bin"), "SameFile with a missing file is false");
}

void TimesAndAttributes() {
    const std::string Name = Dir + "times.bin";
    Put(Name, "times");
    for (const TDateTime& When : {TDateTime{2021, 6, 15, 13, 45, 10, 0}, TDateTime{1999, 12, 31, 23, 59, 58, 0}}) {
        SetFileTimes(Name, When);
        Check(FileLastWriteTime(Name) == When, "SetFileTimes and FileLastWriteTime agree on " + FormatDateTime(When),
              FormatDateTime(FileLastWriteTime(Name)));
    }
    {
        TFileStream File(Name, TFileMode::fmOpenReadWriteExclusive);
        const TDateTime When{2010, 3, 4, 5, 6, 7, 0};
        File.SetLastWriteTime(When);
        Check(File.LastWriteTime() == When, "TFileStream's times");
        Check(File.Permissions() == 0666, "a writable file's bits are 0666");
        File.SetPermissions(0444);
        Check(File.Permissions() == 0444, "SetPermissions without write bits makes the file read-only");
    }
    Check(FilePermissions(Name) == 0444, "FilePermissions of a read-only file");
    // (Opening it for writing is refused on Windows, but Wine lets root
    // write it: that the attribute is set is what is checked here.)
    Check(DeleteFile(Name) && !PathExists(Name), "DeleteFile deletes a read-only file, as on Linux");
}

void Errors() {
    struct TCase {
        std::string Name;
        TFileMode Mode;
        TErrorKind Kind;
    };
    const TCase Cases[] = {
        {Dir + "missing.bin", TFileMode::fmOpenReadShareDenyWrite, TErrorKind::NotFound},
        {Dir + "missing\\file.bin", TFileMode::fmCreateExclusive, TErrorKind::NotFound},
        {Dir + "names", TFileMode::fmCreateExclusive, TErrorKind::IsFolder},
        {Dir + "names", TFileMode::fmOpenReadShareDenyWrite, TErrorKind::IsFolder},
    };
    for (const TCase& C : Cases) {
        const int Code = OpenError(C.Name, C.Mode);
        Check(Code > 0 && ErrorKindOf(Code) == C.Kind && SystemErrorMessage(Code).rfind("System error", 0) != 0,
              "the kind and text of an open's failure: " + C.Name,
              "code " + std::to_string(Code) + ", " + SystemErrorMessage(Code));
    }
    // Windows refuses to rename a file over a folder: access denied.
    Put(Dir + "mover.bin", "mover");
    int Code = 0;
    try {
        RenameFile(Dir + "mover.bin", Dir + "names");
    } catch (const EInOutError& E) {
        Code = E.Errno();
    }
    Check(ErrorKindOf(Code) == TErrorKind::AccessDenied && FileExists(Dir + "mover.bin"),
          "renaming a file over a folder is AccessDenied", "code " + std::to_string(Code));
    // A device opens, but is no file on a disk: refused for a reason of our own.
    Check(OpenError("NUL", TFileMode::fmOpenReadShareDenyWrite) == 0, "the device NUL is refused as no regular file");
    const std::string Text = SystemErrorMessage(2);
    Check(!Text.empty() && Text.find_first_of("\r\n") == std::string::npos && Text.back() != '.',
          "the system's text is one line without a full stop", Text);
    Check(Text.rfind("System error", 0) != 0, "the system has a text for code 2", Text);
    Check(!FileExists(Dir + "names") && DirectoryExists(Dir + "names") && PathExists(Dir + "names") &&
              !IsFileOrLink(Dir + "names") && IsFileOrLink(Dir + "same.bin") && !PathExists(Dir + "missing.bin"),
          "FileExists, DirectoryExists, PathExists and IsFileOrLink tell a file and a folder apart");
}

void PathPieces() {
    struct TCase {
        const char* Path;
        const char* Folder;
        const char* Name;
    };
    const TCase Cases[] = {
        {"C:\\data\\p.orpf", "C:\\data\\", "p.orpf"},
        {"C:/data/p.orpf", "C:/data/", "p.orpf"},
        {"D:p.orpf", "D:", "p.orpf"},
        {"p.orpf", "", "p.orpf"},
        {"\\\\server\\share\\a/b.zip", "\\\\server\\share\\a/", "b.zip"},
    };
    for (const TCase& C : Cases)
        Check(ExtractFilePath(C.Path) == C.Folder && ExtractFileName(C.Path) == C.Name,
              std::string("ExtractFilePath and ExtractFileName of ") + C.Path);
    Check(IncludeTrailingPathDelimiter("C:\\a") == "C:\\a\\" && IncludeTrailingPathDelimiter("C:/a/") == "C:/a/",
          "IncludeTrailingPathDelimiter adds '\\' where no separator ends the path");
}

}  // namespace

int main() {
    Part("the test's folder", [] {
        Dir = IncludeTrailingPathDelimiter(TempDirectory()) + "orpf-platform-smoke\\";
        ForceDirectories(Dir);
        // What an earlier run left (its folders stay, and are reused).
        for (const std::string& Name : ListFilesRecursive(Dir))
            if (!IsPathDelimiter(Name.back())) DeleteFile(Name);
        Check(DirectoryExists(Dir), "the test's folder " + Dir);
    });
    if (Failed) return 1;
    Part("a file of 5 GiB", LargeFile);
    DeleteFile(Dir + "large.bin");
    Part("share modes", ShareModes);
    Part("text shown", Display);
    Part("renames", Renames);
    Part("names", Names);
    Part("temporary files", Temporary);
    Part("files nothing outlives", NothingOutlives);
    Part("identity", Identity);
    Part("times and attributes", TimesAndAttributes);
    Part("errors", Errors);
    Part("path pieces", PathPieces);
    std::printf("platform smoke: %d passed, %d failed\n", Passed, Failed);
    return Failed ? 1 : 0;
}
