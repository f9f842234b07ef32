// The runtime layer: buffered file streams, memory streams, encodings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "platform/encoding.h"
#include "platform/errors.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_support.h"

using testing_fixtures::Outcome;
using testing_fixtures::FolderNames;
using testing_fixtures::RunProcess;
using testing_fixtures::TTempDir;

using namespace platform;

namespace {
std::string TempPath(const std::string& Name) { return ::testing::TempDir() + "/" + Name; }
}

// Random reads, writes and seeks against a file stream with a tiny buffer
// and a memory stream must give the same bytes.
TEST(Platform, BufferedFileStreamMatchesMemoryStream) {
    const std::string Path = TempPath("buffered.bin");
    auto F_ = std::make_unique<TFileStream>(Path, TFileMode::fmCreateExclusive, 4096);
    TFileStream& F = *F_;
    TMemoryStream M;
    std::mt19937 Rng(7);
    TBytes Data(20000), A(20000), B(20000);
    for (auto& X : Data) X = uint8_t(Rng());
    for (int Step = 0; Step < 2000; ++Step) {
        const int64_t Pos = Rng() % 30000, Len = Rng() % (Step % 50 == 0 ? 20000 : 300);
        F.SetPosition(Pos);
        M.SetPosition(Pos);
        switch (Rng() % 3) {
            case 0:
                EXPECT_EQ(F.Write(Data.data(), Len), M.Write(Data.data(), Len));
                break;
            default: {
                const int64_t Nf = F.Read(A.data(), Len), Nm = M.Read(B.data(), Len);
                ASSERT_EQ(Nf, Nm) << Step;
                ASSERT_TRUE(std::equal(A.begin(), A.begin() + Nf, B.begin())) << Step;
            }
        }
        ASSERT_EQ(F.GetSize(), M.GetSize()) << Step;
    }
    F.SetPosition(M.GetSize());
    F.SetSize(100);
    M.SetSize(100);
    EXPECT_EQ(F.Position(), 100);
    F_.reset();  // flushes and unlocks
    TFileStream Again(Path, TFileMode::fmOpenReadShareDenyWrite);
    TBytes OnDisk(100);
    Again.ReadBuffer(OnDisk.data(), 100);
    EXPECT_EQ(OnDisk, M.Bytes());
}

TEST(Platform, FileStreamModesAndErrors) {
    const std::string Path = TempPath("modes.bin");
    {
        TFileStream W(Path, TFileMode::fmCreateExclusive);
        W.WriteBuffer("abc", 3);
        // A second writer, or a reader, of the same file is refused while W holds it.
        EXPECT_THROW(TFileStream(Path, TFileMode::fmCreateExclusive), EFCreateError);
        EXPECT_EQ(Outcome([&] { TFileStream R(Path, TFileMode::fmOpenReadShareDenyWrite); }),
                  "EFOpenError: Cannot open file \"" + Path +
                      "\". Device or resource busy (another program is writing it, or holds a lock on it; try again "
                      "once it is done)");
    }
    {
        TFileStream R1(Path, TFileMode::fmOpenReadShareDenyWrite);
        TFileStream R2(Path, TFileMode::fmOpenReadShareDenyWrite);  // readers share
        EXPECT_EQ(R2.GetSize(), 3);
        // Creating over a file that is being read fails instead of emptying it.
        EXPECT_THROW(TFileStream(Path, TFileMode::fmCreateExclusive), EFCreateError);
        EXPECT_EQ(R1.GetSize(), 3);
        EXPECT_THROW(R1.WriteBuffer("x", 1), EWriteError);
    }
    try {
        TFileStream Missing(TempPath("missing/none.bin"), TFileMode::fmOpenReadShareDenyWrite);
        FAIL();
    } catch (const EFOpenError& E) {
        EXPECT_NE(std::string(E.what()).find("Cannot open file \""), std::string::npos);
    }
    TMemoryStream M(TBytes{1, 2});
    TMemoryStream Out;
    EXPECT_EQ(Out.CopyFrom(M, 0), 0);
    try {
        Out.CopyFrom(M, 3);
        FAIL();
    } catch (const EReadError& E) {
        EXPECT_STREQ(E.what(), "Stream read error");
    }
}

// Callers tell the system's failures apart by kind; the system's own text
// stays for the message.
TEST(Platform, ErrorKinds) {
    const struct {
        int Code;
        TErrorKind Kind;
    } Cases[] = {{0, TErrorKind::None},          {EACCES, TErrorKind::AccessDenied}, {EPERM, TErrorKind::AccessDenied},
                 {ENOENT, TErrorKind::NotFound}, {EROFS, TErrorKind::ReadOnly},      {ENOSPC, TErrorKind::NoSpace},
                 {EISDIR, TErrorKind::IsFolder}, {ELOOP, TErrorKind::Other},         {EIO, TErrorKind::Other},
                 {ENAMETOOLONG, TErrorKind::NameTooLong}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Code);
        EXPECT_EQ(ErrorKindOf(C.Code), C.Kind);
        EXPECT_EQ(EFOpenError("x", C.Code).Kind(), C.Kind);
        // Every failure of the system carries its code, also on the way
        // through another thread as an exception_ptr.
        EXPECT_EQ(EReadError("x", C.Code).Kind(), C.Kind);
        EXPECT_EQ(EFCreateError("x", C.Code).Kind(), C.Kind);
        EXPECT_EQ(ErrorKindOf(ErrnoOf(std::make_exception_ptr(EWriteError("x", C.Code)))), C.Kind);
        EXPECT_EQ(ErrnoOf(std::make_exception_ptr(ETempFolderError("x", C.Code))), C.Code);
    }
    EXPECT_EQ(ErrnoOf(std::make_exception_ptr(std::runtime_error("x"))), 0);
    EXPECT_EQ(ErrnoOf(nullptr), 0);
    EXPECT_EQ(EFOpenError("x").SystemMessage(), "");
    try {
        TFileStream Missing(TempPath("missing/none.bin"), TFileMode::fmOpenReadShareDenyWrite);
        FAIL();
    } catch (const EFOpenError& E) {
        EXPECT_EQ(E.Kind(), TErrorKind::NotFound);
        EXPECT_EQ(E.SystemMessage(), SystemErrorMessage(ENOENT));
    }
}

// fmOpenReadWriteNoLink opens the file itself, never what a link there
// leads to; an open file's mode and time are read and set through it.
TEST(Platform, OpenFileWithoutLinkAndItsMode) {
    const std::string Path = TempPath("nolink.bin"), Link = TempPath("nolink.lnk");
    TFileStream(Path, TFileMode::fmCreateExclusive).WriteBuffer("abc", 3);
    ::unlink(Link.c_str());
    ASSERT_EQ(::symlink(Path.c_str(), Link.c_str()), 0);
    try {
        TFileStream Through(Link, TFileMode::fmOpenReadWriteNoLink);
        FAIL();
    } catch (const EFOpenError& E) {
        EXPECT_EQ(E.Errno(), ELOOP);
    }
    EXPECT_EQ(TFileStream(Link, TFileMode::fmOpenReadWriteExclusive).GetSize(), 3);  // the others follow it
    const TDateTime When = EncodeDateTime(2021, 6, 7, 8, 9, 10, 0);
    for (const unsigned Mode : {0640u, 0604u}) {
        TFileStream File(Path, TFileMode::fmOpenReadWriteNoLink);
        EXPECT_EQ(File.GetSize(), 3);
        File.SetPermissions(Mode);
        File.SetLastWriteTime(When);
        EXPECT_EQ(File.Permissions(), Mode);
        EXPECT_EQ(FilePermissions(Path), Mode);
        EXPECT_EQ(File.LastWriteTime(), When);
        EXPECT_EQ(FileLastWriteTime(Path), When);
    }
    ::unlink(Link.c_str());
    DeleteFile(Path);
}

// Copies between files (inside the kernel) give the bytes and positions of
// the ordinary copy, after bytes still buffered on either side; a window
// ends where it says; a reader on another handle keeps its own position and
// sees the file even after its name is gone.
TEST(Platform, FileToFileCopiesAndReaders) {
    const std::string SourcePath = TempPath("copy-source.bin"), TargetPath = TempPath("copy-target.bin");
    TBytes Data(300000);
    std::mt19937 Rng(11);
    for (auto& X : Data) X = uint8_t(Rng());
    TFileStream Source(SourcePath, TFileMode::fmCreateExclusive);
    Source.WriteBuffer(Data.data(), 200000);  // partly still in the buffer
    Source.WriteBuffer(Data.data() + 200000, 100000);
    TFileStream Target(TargetPath, TFileMode::fmCreateExclusive);
    Target.WriteBuffer("head", 4);  // buffered: must land before the copy

    Source.SetPosition(1000);
    EXPECT_EQ(Target.CopyFrom(Source, 150000), 150000);
    EXPECT_EQ(Source.Position(), 151000);
    TStreamRange Window(Source, 250000, 40000);
    Window.SetPosition(5000);
    EXPECT_EQ(Target.CopyFrom(Window, 35000), 35000);
    EXPECT_EQ(Window.Position(), 40000);
    EXPECT_THROW(Target.CopyFrom(Window, 1), EReadError);  // the window is used up
    TMemoryStream Memory(TBytes{7, 8, 9});
    EXPECT_EQ(Target.CopyFrom(Memory, 3), 3);
    EXPECT_EQ(Target.GetSize(), 4 + 150000 + 35000 + 3);

    TBytes Expected = {'h', 'e', 'a', 'd'};
    Expected.insert(Expected.end(), Data.begin() + 1000, Data.begin() + 151000);
    Expected.insert(Expected.end(), Data.begin() + 255000, Data.begin() + 290000);
    Expected.insert(Expected.end(), {7, 8, 9});
    TBytes Got(Expected.size());
    Target.SetPosition(0);
    Target.ReadBuffer(Got.data(), static_cast<int64_t>(Got.size()));
    EXPECT_EQ(Got, Expected);

    std::unique_ptr<TFileStream> Reader = Source.OpenReader(4096);
    ::unlink(SourcePath.c_str());
    TBytes Part(10);
    Reader->SetPosition(299990);
    Reader->ReadBuffer(Part.data(), 10);
    EXPECT_EQ(Part, TBytes(Data.end() - 10, Data.end()));
    EXPECT_EQ(Source.Position(), 151000);
    EXPECT_EQ(Source.ReadAt(Part.data(), 10, 0), 10);
    EXPECT_EQ(Part, TBytes(Data.begin(), Data.begin() + 10));
    EXPECT_EQ(Source.ReadAt(Part.data(), 10, 299995), 5);  // short only at the end
}

TEST(Platform, Cp437RoundTripAndUnmappable) {
    TBytes All(256);
    for (int I = 0; I < 256; ++I) All[I] = uint8_t(I);
    const std::string Text = Cp437BytesToString(All);
    EXPECT_EQ(StringToCp437Bytes(Text), All);
    EXPECT_EQ(Cp437BytesToString({0x81, 0xE1}), "\xC3\xBC\xC3\x9F");  // üß
    EXPECT_EQ(StringToCp437Bytes("\xE2\x82\xAC"), TBytes{'?'});           // € is not in the code page
}

TEST(Platform, UniqueTempFilesAndSameFile) {
    const std::string A = CreateUniqueFile(::testing::TempDir(), "tmp");
    const std::string B = CreateUniqueFile(::testing::TempDir(), "tmp");
    EXPECT_NE(A, B);
    EXPECT_EQ(ExtractFileName(A).rfind("tmp", 0), 0u);
    EXPECT_TRUE(FileExists(A));
    const std::string Link = A + ".link";
    ASSERT_EQ(::symlink(A.c_str(), Link.c_str()), 0);
    EXPECT_TRUE(SameFile(A, Link));
    EXPECT_FALSE(SameFile(A, B));
    EXPECT_FALSE(FileExists(::testing::TempDir()));  // a folder is no file
    for (const auto& P : {A, B, Link}) DeleteFile(P);
    // A failure names the folder, not whatever file the caller works on.
    try {
        CreateUniqueFile("/nonexistent/tmpdir", "tmp");
        FAIL() << "created";
    } catch (const EInOutError& E) {
        EXPECT_NE(std::string(E.what()).find("\"/nonexistent/tmpdir\""), std::string::npos) << E.what();
    }
}

// A temporary file leaves no name in its folder, from the moment it is
// open (a kill then leaves nothing), and is read and written as any file
// stream, by a second reader too. A failure names the folder and gives the
// advice about TMPDIR.
TEST(Platform, TemporaryFilesHaveNoName) {
    TTempDir Dir("temporary-file");
    {
        const std::unique_ptr<TFileStream> A = TFileStream::CreateTemporary(Dir.Path);
        const std::unique_ptr<TFileStream> B = TFileStream::CreateTemporary(Dir.Path);
        EXPECT_EQ(FolderNames(Dir.Path), (std::set<std::string>{}));
        A->WriteBuffer("spilled", 7);
        A->Flush();
        B->WriteBuffer("other", 5);
        char Back[7] = {};
        EXPECT_EQ(A->OpenReader()->ReadAt(Back, 7, 0), 7);
        EXPECT_EQ(std::string(Back, 7), "spilled");
        EXPECT_EQ(B->GetSize(), 5);
    }
    EXPECT_EQ(FolderNames(Dir.Path), (std::set<std::string>{}));
    try {
        TFileStream::CreateTemporary("/nonexistent/tmpdir");
        FAIL() << "created";
    } catch (const ETempFolderError& E) {
        EXPECT_NE(std::string(E.what()).find("\"/nonexistent/tmpdir\""), std::string::npos) << E.what();
        EXPECT_NE(std::string(E.what()).find(STempFolderAdvice), std::string::npos) << E.what();
    }
}

// Only regular files are opened. A FIFO is refused at once, not after its
// open waits for a writer (should the open wait, a helper opens the other
// end after 3 s so that the test fails instead of hanging); a device and a
// folder are refused too, by the library and by `orpf test`.
TEST(Platform, InputThatIsNotARegularFileIsRefusedAtOnce) {
    const std::string Fifo = TempPath("input.fifo");
    ::unlink(Fifo.c_str());
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    const std::string Folder = ::testing::TempDir();
    struct TCase {
        std::string Path;
        TFileMode Mode;
        std::string Error;  // class: message
    };
    const std::vector<TCase> Cases = {
        {Fifo, TFileMode::fmOpenReadShareDenyWrite, "EFOpenError: Cannot open file \"" + Fifo + "\". Not a regular file"},
        {Fifo, TFileMode::fmOpenReadWriteExclusive, "EFOpenError: Cannot open file \"" + Fifo + "\". Not a regular file"},
        {Fifo, TFileMode::fmCreateExclusive, "EFCreateError: Cannot create file \"" + Fifo + "\". Not a regular file"},
        {"/dev/null", TFileMode::fmOpenReadShareDenyWrite, "EFOpenError: Cannot open file \"/dev/null\". Not a regular file"},
        {Folder, TFileMode::fmOpenReadShareDenyWrite, "EFOpenError: Cannot open file \"" + Folder + "\". Is a directory"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Path + " mode " + std::to_string(static_cast<int>(C.Mode)));
        std::atomic<bool> Returned{false};
        std::thread Unblock([&] {
            for (int I = 0; I < 30 && !Returned; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (Returned) return;
            const int Fd = ::open(Fifo.c_str(), O_RDWR | O_NONBLOCK);
            if (Fd >= 0) ::close(Fd);
        });
        const auto Start = std::chrono::steady_clock::now();
        std::string Error = "no error";
        try {
            TFileStream F(C.Path, C.Mode);
        } catch (const EFileStreamError& E) {
            Error = std::string(E.ClassName()) + ": " + E.what();
        }
        Returned = true;
        Unblock.join();
        EXPECT_EQ(Error, C.Error);
        EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(2));
    }

    for (const std::string& Path : {Fifo, std::string("/dev/null")}) {
        const auto Start = std::chrono::steady_clock::now();
        const auto R = RunProcess({"timeout", "10", ORPF_BINARY, "test", Path});
        EXPECT_EQ(R.ExitCode, 1) << Path;
        EXPECT_EQ(R.Err, "orpf: Cannot open file \"" + Path + "\". Not a regular file\n");
        EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
    }
    ::unlink(Fifo.c_str());
}

// Folders are made level by level without recursion, within bounds: a
// 64 KiB name of 32767 levels (what an archive entry can hold) and a short
// path of too many levels are refused, with the folder's name cut to a
// readable length, before any folder is made.
TEST(Platform, ForceDirectoriesIsBounded) {
    const std::string Base = TempPath("force");
    ::mkdir(Base.c_str(), 0777);
    std::string Huge, Deep, Fine;
    for (int I = 0; I < 32766; ++I) Huge += "a/";
    for (size_t I = 0; I <= MaxPathDepth; ++I) Deep += "b/";
    for (int I = 0; I < 200; ++I) Fine += "c/";
    const std::string File = Base + "/file";
    TFileStream(File, TFileMode::fmCreateExclusive).Flush();
    struct TCase {
        std::string Path;
        std::string Error;  // the end of the message; "" for success
    };
    const std::vector<TCase> Cases = {
        {Base + "/" + Huge + "f", " bytes; at most 4095 are allowed"},
        {Base + "/" + Deep, " levels; at most 256 are allowed"},
        {Base + "/" + Fine + "d", ""},
        {File + "/sub", "/file/sub\". Not a directory"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(AbbreviatePath(C.Path, 60));
        std::string Error;
        try {
            ForceDirectories(C.Path);
        } catch (const EInOutError& E) {
            Error = E.what();
        }
        if (C.Error.empty()) {
            EXPECT_EQ(Error, "");
            EXPECT_TRUE(DirectoryExists(C.Path));
            continue;
        }
        EXPECT_EQ(Error.rfind("Cannot create folder \"" + Base.substr(0, 10), 0), 0u) << Error;
        ASSERT_GE(Error.size(), C.Error.size());
        EXPECT_EQ(Error.substr(Error.size() - C.Error.size()), C.Error);
        EXPECT_LT(Error.size(), 300u);
    }
    EXPECT_FALSE(DirectoryExists(Base + "/a"));
    EXPECT_FALSE(DirectoryExists(Base + "/b"));
    // The cut never splits a UTF-8 character (here the two bytes of u-umlaut).
    EXPECT_EQ(AbbreviatePath(std::string(79, 'x') + "\xc3\xbc" + std::string(421, 'y'), 120),
              std::string(79, 'x') + "..." + std::string(40, 'y') + " (502 bytes)");
    RunProcess({"rm", "-rf", Base});
}

// Archive text printed on a terminal: one line, no escape sequences, and
// every escape unambiguous.
TEST(Platform, EscapeForDisplay) {
    struct TCase {
        std::string In, Out;
    } const Cases[] = {
        {"plain/name.txt", "plain/name.txt"},
        {"n\xC3\xB6te \xE2\x82\xAC \xF0\x9F\x98\x80", "n\xC3\xB6te \xE2\x82\xAC \xF0\x9F\x98\x80"},  // UTF-8 stays
        {"two\nlines\r\tx", "two\\nlines\\r\\tx"},
        {std::string("nul\0bel\a", 8), "nul\\x00bel\\x07"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},                      // ESC and DEL
        {"\xC2\x9B" "2J \xC2\x85 \xC2\xA0", "\\u009b2J \\u0085 \xC2\xA0"},  // C1 controls; U+00A0 is none
#ifdef _WIN32
        // Paths read as Windows spells them: no backslash is doubled, also
        // where one is followed by n or x.
        {"a\\b \\x41", "a\\b \\x41"},
        {"C:\\data\\new\\p.orpf\\", "C:\\data\\new\\p.orpf\\"},
        {"C:\\x\n", "C:\\x\\n"},  // a control character is still escaped
#else
        {"a\\b \\x41", "a\\\\b \\\\x41"},  // a backslash cannot fake an escape
#endif
        {"\xFF\xFE", "\\xff\\xfe"},                                    // no UTF-8 at all
        {"cut \xC3", "cut \\xc3"},                                     // a sequence cut short
        {"\xC0\xAF \xE0\x80\xAF", "\\xc0\\xaf \\xe0\\x80\\xaf"},       // overlong forms
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},                           // a surrogate
        {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},                  // past U+10FFFF
        {"\xC3\x28", "\\xc3("},                                        // a lead byte without its tail
    };
    for (const TCase& C : Cases) EXPECT_EQ(EscapeForDisplay(C.In), C.Out) << C.Out;
}

// A listing names what it leaves out: a broken link, something that is no
// regular file, a name beyond PATH_MAX. A link to a folder is left out on
// purpose and not reported.
TEST(Platform, ListingReportsWhatItLeavesOut) {
    const std::string Root = TempPath("listing");
    testing_fixtures::RunProcess({"rm", "-rf", Root});
    ForceDirectories(Root + "/sub");
    ForceDirectories(Root + "/empty/inner");
    ForceDirectories(Root + "/holds-a-fifo");
    for (const char* F : {"/a.txt", "/sub/b.txt"}) TFileStream(Root + F, TFileMode::fmCreateExclusive);
    ASSERT_EQ(::symlink("nowhere", (Root + "/broken").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (Root + "/folder-link").c_str()), 0);
    ASSERT_EQ(::mkfifo((Root + "/holds-a-fifo/fifo").c_str(), 0600), 0);
    const std::string Deep = testing_fixtures::MakeFileBeyondPathMax(Root);

    std::vector<std::pair<std::string, std::string>> Skipped;
    auto Files = ListFilesRecursive(Root, [&](const std::string& Path, const std::string& Reason) {
        Skipped.emplace_back(Path.substr(Root.size()), Reason);
    });
    std::sort(Files.begin(), Files.end());
    std::sort(Skipped.begin(), Skipped.end());
    // An empty folder comes itself; its parent, which holds it, does not.
    EXPECT_EQ(Files, (std::vector<std::string>{Root + "/a.txt", Root + "/empty/inner/", Root + "/sub/b.txt"}));
    ASSERT_EQ(Skipped.size(), 4u);
    EXPECT_EQ(Skipped[0], (std::pair<std::string, std::string>{"/broken", "broken symbolic link"}));
    EXPECT_EQ(Skipped[1].first.substr(0, Deep.size() - Root.size() + 1), Deep.substr(Root.size()) + "/");
    EXPECT_EQ(Skipped[1].second, SystemErrorMessage(ENAMETOOLONG));
    EXPECT_EQ(Skipped[2], (std::pair<std::string, std::string>{
                              "/folder-link", "symbolic link to a folder; such links are not followed"}));
    EXPECT_EQ(Skipped[3], (std::pair<std::string, std::string>{"/holds-a-fifo/fifo", "not a regular file"}));
    testing_fixtures::RunProcess({"rm", "-rf", Root});
}

// Files built beside their final name: hidden, unique, with a new file's
// mode, even for a name at the length limit; renames that replace a link
// rather than follow it, and renames that never replace.
TEST(Platform, FilesBuiltBesideAndRenamed) {
    const std::string Dir = TempPath("beside");
    testing_fixtures::RunProcess({"rm", "-rf", Dir});
    ForceDirectories(Dir);
    const mode_t Mask = ::umask(022);
    for (const std::string& Name : {std::string("out.zip"), std::string(255, 'n')}) {
        const std::string A = CreateFileBeside(Dir + "/" + Name), B = CreateFileBeside(Dir + "/" + Name);
        EXPECT_NE(A, B);
        EXPECT_EQ(ExtractFilePath(A), Dir + "/");
        EXPECT_EQ(ExtractFileName(A).substr(0, 5), "." + Name.substr(0, 4));
        EXPECT_LE(ExtractFileName(A).size(), 255u);
        struct stat St {};
        ASSERT_EQ(::stat(A.c_str(), &St), 0);
        EXPECT_EQ(St.st_mode & 0777, 0644u);
        DeleteFile(A);
        DeleteFile(B);
    }
    ::umask(Mask);
    EXPECT_THROW(CreateFileBeside(Dir + "/missing/out.zip"), EInOutError);

    auto Write = [](const std::string& Path, const std::string& Text) {
        TFileStream F(Path, TFileMode::fmCreateExclusive);
        F.WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
    };
    auto Read = [](const std::string& Path) {
        TFileStream F(Path, TFileMode::fmOpenReadShareDenyWrite);
        std::string S(static_cast<size_t>(F.GetSize()), '\0');
        F.ReadBuffer(S.data(), F.GetSize());
        return S;
    };
    Write(Dir + "/target", "target");
    Write(Dir + "/new", "new");
    ASSERT_EQ(::symlink("target", (Dir + "/link").c_str()), 0);
    EXPECT_FALSE(RenameNoReplace(Dir + "/new", Dir + "/link"));
    EXPECT_FALSE(RenameNoReplace(Dir + "/new", Dir + "/target"));
    EXPECT_EQ(Read(Dir + "/target"), "target");
    EXPECT_TRUE(RenameNoReplace(Dir + "/new", Dir + "/free"));
    EXPECT_FALSE(PathExists(Dir + "/new"));
    RenameFile(Dir + "/free", Dir + "/link");
    struct stat St {};
    ASSERT_EQ(::lstat((Dir + "/link").c_str(), &St), 0);
    EXPECT_TRUE(S_ISREG(St.st_mode));
    EXPECT_EQ(Read(Dir + "/link"), "new");
    EXPECT_EQ(Read(Dir + "/target"), "target");
    EXPECT_THROW(RenameFile(Dir + "/gone", Dir + "/x"), EInOutError);
    testing_fixtures::RunProcess({"rm", "-rf", Dir});
}

// Without a terminal's window size, the width is the COLUMNS variable when
// it holds a number, else 80.
TEST(Platform, TerminalWidthFallsBackToColumns) {
    if (StderrIsTerminal()) GTEST_SKIP() << "stderr is a terminal: its own width wins";
    const char* Saved = std::getenv("COLUMNS");
    const std::string Old = Saved ? Saved : "";
    const std::pair<const char*, size_t> Cases[] = {{"37", 37}, {"200", 200}, {"wide", 80}, {"", 80}, {"0", 80},
                                                    {nullptr, 80}};
    for (const auto& [Value, Columns] : Cases) {
        SCOPED_TRACE(Value ? Value : "(unset)");
        if (Value)
            ::setenv("COLUMNS", Value, 1);
        else
            ::unsetenv("COLUMNS");
        EXPECT_EQ(StderrColumns(), Columns);
    }
    if (Saved)
        ::setenv("COLUMNS", Old.c_str(), 1);
    else
        ::unsetenv("COLUMNS");
}
