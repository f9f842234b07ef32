/*
 * Turns failures that nothing else handles into a saved bug report and a dialog that offers to
 * send it, show it, continue, restart or close. Failures come in three ways: HandleException for
 * exceptions handed over by the program, OnTerminate for uncaught ones, and OnFatalReport for
 * structured exceptions. The shared reporter builds the text, RunDialog shows it and ShowReport
 * acts on the answer. A report from another thread is posted to a hidden window, so that its
 * dialog runs on the window's thread. InstallCrashReporter must run first, on the window's thread,
 * as it sets the globals that the rest reads.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <mapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

// Headers of ours declare functions that windows.h's macros would rename.
#undef CreateFile
#undef DeleteFile
#undef MoveFile

#include "platform/encoding.h"
#include "platform/wide_windows.h"
#include "tool/gui/bug_report.h"
#include "tool/gui/bug_report_system.h"
#include "tool/gui/win32/crash_reporter.h"
#include "tool/repair/runner.h"

namespace orpf::gui {

namespace {

// Never freed: a job thread may still report while the program ends.
bugreport::TReporter* GReporter = nullptr;
// Used for the dialog's title, the mail's subject and the name of the report folder.
std::wstring GAppName;
// The thread that called InstallCrashReporter; 0 until then, in which case CloseApplication posts
// no WM_QUIT.
DWORD GWindowThread = 0;
// A message-only window on the window's thread: reports from other threads
// are shown from there.
HWND GNotifier = nullptr;
// Set by the first entry into OnTerminate, so that a second one, from another thread or from a
// failure while reporting, ends the process at once.
std::atomic<bool> GInTerminate{false};

// LParam carries a TPending that the receiver must delete.
constexpr UINT WM_SHOW_REPORT = WM_APP + 0x43;

// The values travel through EndDialog as integers, and RunDialog takes Close as the largest valid
// one, so a new choice must go before it.
enum class TChoice { Continue, Restart, Close };

// UTF-8 to UTF-16 for display: a byte that is no UTF-8 shows as U+FFFD
// rather than losing the whole text.
std::wstring Wide(const std::string& Text) {
    if (Text.empty()) return {};
    // The first call measures, the second converts. The length is passed explicitly, so no
    // terminator is counted and a zero byte inside the text does not cut it.
    const int N = MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
    std::wstring W(static_cast<size_t>(std::max(N, 0)), L'\0');
    if (N > 0) MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), W.data(), N);
    return W;
}

bool NoDialog() {
    wchar_t Value[8];
    const DWORD N = GetEnvironmentVariableW(L"ORPF_CRASH_NO_DIALOG", Value, static_cast<DWORD>(std::size(Value)));
    // N counts the characters without the terminator, so just the value "1" matches: an unset
    // variable gives 0, "10" gives 2, and a value too long for the buffer gives the size it would
    // need.
    return N == 1 && Value[0] == L'1';
}

std::wstring ExePath() {
    // Room for the longest path Windows allows. The result is then cut to the length returned,
    // which is 0 on failure and leaves an empty path.
    std::wstring Path(32768, L'\0');
    const DWORD N = GetModuleFileNameW(nullptr, Path.data(), static_cast<DWORD>(Path.size()));
    Path.resize(N);
    return Path;
}

// The program's name: its file's name without ".exe".
std::wstring ProgramName() {
    // "C:\Tools\Repair.EXE" becomes "Repair": the folder is cut off, then the extension in
    // whatever case. A file called just ".exe" keeps its name, since the length must exceed 4, and
    // an empty path falls back to the fixed name.
    std::wstring Name = ExePath();
    Name = Name.substr(Name.find_last_of(L"\\/") == std::wstring::npos ? 0 : Name.find_last_of(L"\\/") + 1);
    if (Name.size() > 4 && _wcsicmp(Name.c_str() + Name.size() - 4, L".exe") == 0) Name.resize(Name.size() - 4);
    return Name.empty() ? L"OrvaneRepairProjectFile" : Name;
}

// A folder named after the program in the user's local application data, or in the temporary
// folder when that one cannot be found.
std::string ReportFolder(const std::wstring& AppName) {
    PWSTR Local = nullptr;
    std::wstring Base;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &Local)) && Local) Base = Local;
    // The string has to be freed whether or not the call succeeded; a null pointer is accepted.
    CoTaskMemFree(Local);
    if (Base.empty()) {
        wchar_t Temp[MAX_PATH + 1];
        const DWORD N = GetTempPathW(static_cast<DWORD>(std::size(Temp)), Temp);
        // Windows ends this path with a backslash, which is taken off because one is added again
        // before AppName.
        Base.assign(Temp, N);
        while (!Base.empty() && Base.back() == L'\\') Base.pop_back();
    }
    return platform::Narrow(Base + L"\\" + AppName);
}

// The report is written by its length, so a zero byte does not cut it. The flush matters because
// OnTerminate goes on to TerminateProcess, which does not write out buffered output.
void PrintReport(const std::string& Report) {
    std::fwrite(Report.data(), 1, Report.size(), stderr);
    if (GReporter) std::fprintf(stderr, "Bug report saved to %s\n", GReporter->ReportPath().c_str());
    std::fflush(stderr);
}

// ---- the screenshot ----

struct TScreenshot {
    // A width of 0 means that there is no picture; Send checks for it.
    int Width = 0, Height = 0;
    std::vector<uint8_t> Rgb;  // rows top down, 3 bytes a pixel
};

// The program's main window: visible, top level, no dialog.
HWND MainWindow() {
    // The callback is a plain function pointer and can capture nothing, so the process to look for
    // and the window found travel through its LPARAM.
    struct TFind {
        DWORD Process;
        HWND Found = nullptr;
    } Find{GetCurrentProcessId()};
    EnumWindows(
        [](HWND W, LPARAM Param) -> BOOL {
            auto* F = reinterpret_cast<TFind*>(Param);
            DWORD Process = 0;
            GetWindowThreadProcessId(W, &Process);
            wchar_t Class[16] = L"";
            GetClassNameW(W, Class, static_cast<int>(std::size(Class)));
            // Skips other programs' windows, hidden ones, owned ones and the system's dialog
            // class, "#32770".
            if (Process != F->Process || !IsWindowVisible(W) || GetWindow(W, GW_OWNER) ||
                wcscmp(Class, L"#32770") == 0)
                return TRUE;
            // Returning FALSE ends the search at the first match. EnumWindows then reports failure
            // itself, which is why its result is not looked at.
            F->Found = W;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&Find));
    return Find.Found;
}

// What the screen shows of the main window, before the dialog covers it.
TScreenshot GrabMainWindow() {
    TScreenshot Shot;
    const HWND W = MainWindow();
    RECT R{};
    // With no main window, or one without an area, the empty picture is returned and the report
    // goes without one.
    if (!W || !GetWindowRect(W, &R) || R.right <= R.left || R.bottom <= R.top) return Shot;
    const int Width = R.right - R.left, Height = R.bottom - R.top;
    const HDC Screen = GetDC(nullptr);
    const HDC Memory = CreateCompatibleDC(Screen);
    const HBITMAP Bitmap = CreateCompatibleBitmap(Screen, Width, Height);
    const HGDIOBJ Old = SelectObject(Memory, Bitmap);
    // CAPTUREBLT includes layered windows, which a plain copy may leave out.
    const bool Copied = BitBlt(Memory, 0, 0, Width, Height, Screen, R.left, R.top, SRCCOPY | CAPTUREBLT);
    // GetDIBits requires that the bitmap is not selected into a device context, so it is taken out
    // before the pixels are read.
    SelectObject(Memory, Old);
    BITMAPINFO Info{};
    Info.bmiHeader.biSize = sizeof Info.bmiHeader;
    Info.bmiHeader.biWidth = Width;
    Info.bmiHeader.biHeight = -Height;  // top down
    Info.bmiHeader.biPlanes = 1;
    // At 4 bytes a pixel each row already ends on a DWORD boundary, so the buffer needs no padding
    // between rows.
    Info.bmiHeader.biBitCount = 32;
    Info.bmiHeader.biCompression = BI_RGB;
    std::vector<uint8_t> Bgra(static_cast<size_t>(Width) * static_cast<size_t>(Height) * 4);
    if (Copied && GetDIBits(Memory, Bitmap, 0, static_cast<UINT>(Height), Bgra.data(), &Info, DIB_RGB_COLORS) == Height) {
        Shot.Width = Width;
        Shot.Height = Height;
        Shot.Rgb.resize(static_cast<size_t>(Width) * static_cast<size_t>(Height) * 3);
        for (size_t I = 0, J = 0; I < Bgra.size(); I += 4, J += 3) {
            // Windows stores blue, green, red and an unused byte; PNG wants red, green, blue. The
            // outer two change places and the fourth is dropped.
            Shot.Rgb[J] = Bgra[I + 2];
            Shot.Rgb[J + 1] = Bgra[I + 1];
            Shot.Rgb[J + 2] = Bgra[I];
        }
    }
    DeleteObject(Bitmap);
    DeleteDC(Memory);
    ReleaseDC(nullptr, Screen);
    return Shot;
}

// Most significant byte first, as PNG stores its numbers: 561 (0x231) becomes the bytes 00 00 02
// 31.
void PutBigEndian32(std::string& Out, uint32_t V) {
    for (int Shift = 24; Shift >= 0; Shift -= 8) Out += static_cast<char>((V >> Shift) & 0xff);
}

// A PNG chunk is length, type, data and checksum. The length counts the data alone, but the
// checksum covers the type too, hence Body. Type must have four characters.
void PutChunk(std::string& Out, const char* Type, const std::string& Data) {
    PutBigEndian32(Out, static_cast<uint32_t>(Data.size()));
    const std::string Body = std::string(Type, 4) + Data;
    Out += Body;
    PutBigEndian32(Out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(Body.data()),
                                                    static_cast<uInt>(Body.size()))));
}

// An 8-bit RGB PNG: each row with filter 0, the rows deflated by zlib.
std::string EncodePng(const TScreenshot& Shot) {
    std::string Raw;
    const size_t Row = static_cast<size_t>(Shot.Width) * 3;
    // One byte more per row for its filter type: a picture 2 pixels wide and 3 high takes (6 + 1)
    // * 3 = 21 bytes.
    Raw.reserve((Row + 1) * static_cast<size_t>(Shot.Height));
    for (int Y = 0; Y < Shot.Height; ++Y) {
        Raw += '\0';
        Raw.append(reinterpret_cast<const char*>(Shot.Rgb.data()) + static_cast<size_t>(Y) * Row, Row);
    }
    // Size goes in as the room available, the most that zlib can need, and comes back as the
    // length used, to which Packed is then cut. A failure gives an empty string, which Send takes
    // as "no picture".
    uLongf Size = compressBound(static_cast<uLong>(Raw.size()));
    std::string Packed(Size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(Packed.data()), &Size, reinterpret_cast<const Bytef*>(Raw.data()),
                  static_cast<uLong>(Raw.size()), Z_BEST_SPEED) != Z_OK)
        return {};
    Packed.resize(Size);
    std::string Header;
    PutBigEndian32(Header, static_cast<uint32_t>(Shot.Width));
    PutBigEndian32(Header, static_cast<uint32_t>(Shot.Height));
    // The length is given because the zero bytes would otherwise end the string early.
    Header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter choice, no interlace
    std::string Png = "\x89PNG\r\n\x1a\n";
    PutChunk(Png, "IHDR", Header);
    PutChunk(Png, "IDAT", Packed);
    PutChunk(Png, "IEND", "");
    return Png;
}

// ---- sending ----

// MAPISendMailW (Windows 8 on) and MAPISendMail take the same message but
// for the width of its strings; mapi.h declares only the narrow one.
struct TMapiFileDescW {
    // MAPI32.DLL reads this memory directly, so the order and types of the fields must stay those
    // of MapiFileDesc apart from the wide strings.
    ULONG ulReserved;
    ULONG flFlags;
    ULONG nPosition;
    PWSTR lpszPathName;
    PWSTR lpszFileName;
    PVOID lpFileType;
};
// The same holds here against MapiMessage. Originator and recipients are left null by the caller,
// so plain pointers do for them.
struct TMapiMessageW {
    ULONG ulReserved;
    PWSTR lpszSubject;
    PWSTR lpszNoteText;
    PWSTR lpszMessageType;
    PWSTR lpszDateReceived;
    PWSTR lpszConversationID;
    FLAGS flFlags;
    void* lpOriginator;
    ULONG nRecipCount;
    void* lpRecips;
    ULONG nFileCount;
    TMapiFileDescW* lpFiles;
};
using TMapiSendMailW = ULONG(WINAPI*)(LHANDLE, ULONG_PTR, TMapiMessageW*, FLAGS, ULONG);
using TMapiSendMail = ULONG(WINAPI*)(LHANDLE, ULONG_PTR, lpMapiMessage, FLAGS, ULONG);

// The wide text in the system's ANSI code page, as the narrow MAPISendMail expects it; measured
// first and converted second, like Wide.
std::string Ansi(const std::wstring& W) {
    if (W.empty()) return {};
    const int N = WideCharToMultiByte(CP_ACP, 0, W.data(), static_cast<int>(W.size()), nullptr, 0, nullptr, nullptr);
    std::string S(static_cast<size_t>(std::max(N, 0)), '\0');
    if (N > 0) WideCharToMultiByte(CP_ACP, 0, W.data(), static_cast<int>(W.size()), S.data(), N, nullptr, nullptr);
    return S;
}

// A new mail in the user's mail program with the files attached and no
// address; nullopt when no MAPI client took it.
std::optional<bool> SendByMapi(HWND Owner, const std::wstring& Subject, const std::vector<std::wstring>& Files) {
    // Loaded when needed, so the program also starts on a system that has no MAPI.
    const HMODULE Mapi = LoadLibraryW(L"MAPI32.DLL");
    if (!Mapi) return std::nullopt;
    std::optional<bool> Result;
    // MAPI_DIALOG opens the mail for the user to address and edit; nothing goes out without that
    // step.
    const FLAGS Flags = MAPI_LOGON_UI | MAPI_DIALOG;
    const auto SendW =
        reinterpret_cast<TMapiSendMailW>(reinterpret_cast<void*>(GetProcAddress(Mapi, "MAPISendMailW")));
    const auto SendA = reinterpret_cast<TMapiSendMail>(reinterpret_cast<void*>(GetProcAddress(Mapi, "MAPISendMail")));
    ULONG Status = MAPI_E_FAILURE;
    // The wide function is preferred because a path may hold characters that the ANSI code page
    // lacks.
    if (SendW) {
        std::vector<std::wstring> Paths(Files), Names;
        std::vector<TMapiFileDescW> Descs;
        // The part after the last backslash: for "C:\R\a.txt" it is "a.txt". Without a backslash
        // npos + 1 wraps to 0 and the whole name is kept.
        for (const auto& F : Files) Names.push_back(F.substr(F.find_last_of(L'\\') + 1));
        // The descriptors point into Paths and Names, so both lists must be complete before the
        // first pointer is taken and must outlive the call. Position -1 tells MAPI that the
        // attachment has no place in the text.
        for (size_t I = 0; I < Files.size(); ++I)
            Descs.push_back({0, 0, static_cast<ULONG>(-1), Paths[I].data(), Names[I].data(), nullptr});
        std::wstring S = Subject;
        TMapiMessageW M{};
        M.lpszSubject = S.data();
        M.nFileCount = static_cast<ULONG>(Descs.size());
        M.lpFiles = Descs.data();
        Status = SendW(0, reinterpret_cast<ULONG_PTR>(Owner), &M, Flags, 0);
    } else if (SendA) {
        std::vector<std::string> Paths, Names;
        for (const auto& F : Files) {
            Paths.push_back(Ansi(F));
            Names.push_back(Ansi(F.substr(F.find_last_of(L'\\') + 1)));
        }
        std::vector<MapiFileDesc> Descs;
        for (size_t I = 0; I < Files.size(); ++I)
            Descs.push_back({0, 0, static_cast<ULONG>(-1), Paths[I].data(), Names[I].data(), nullptr});
        std::string S = Ansi(Subject);
        MapiMessage M{};
        M.lpszSubject = S.data();
        M.nFileCount = static_cast<ULONG>(Descs.size());
        M.lpFiles = Descs.data();
        Status = SendA(0, reinterpret_cast<ULONG_PTR>(Owner), &M, Flags, 0);
    }
    // A mail that the user gave up counts as handled, so Send does not go on to open a mailto:
    // link as well.
    if (Status == SUCCESS_SUCCESS || Status == MAPI_USER_ABORT) Result = true;
    FreeLibrary(Mapi);
    return Result;
}

// Letters, digits and "-._~" stay as they are, and each other byte becomes "%" with two hex
// digits: a space (0x20) gives "%20", a backslash (0x5C) "%5C". The bytes are taken as unsigned,
// so that the shift yields an index from 0 to 15.
std::wstring PercentEncoded(const std::wstring& Text) {
    static const char* Digits = "0123456789ABCDEF";
    std::wstring Out;
    for (unsigned char C : platform::Narrow(Text)) {
        if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' || C == '.' ||
            C == '_' || C == '~') {
            Out += static_cast<wchar_t>(C);
        } else {
            Out += L'%';
            Out += static_cast<wchar_t>(Digits[C >> 4]);
            Out += static_cast<wchar_t>(Digits[C & 15]);
        }
    }
    return Out;
}

// ---- the dialog ----

enum : int {
    // The five button ids from idSend to idClose must stay consecutive and in the order of
    // RunDialog's captions: RunDialog counts up from idSend, and ToggleReport loops over the
    // range.
    idMessage = 100,
    idReason,
    idPath,
    idReport,
    idSend = 200,
    idShow,
    idContinue,
    idRestart,
    idClose
};

// Dialog units.
constexpr short DlgWidth = 400, ButtonTop = 70, ButtonWidth = 72, ButtonHeight = 14, ReportHeight = 176;

// A dialog template in memory: DLGTEMPLATE and its items, each item on a
// DWORD boundary, strings in UTF-16 (see DialogBoxIndirectParamW).
class TTemplate {
public:
    TTemplate(const std::wstring& Title, short Width, short Height) {
        // DS_SETFONT promises a font size and a face name at the end of the header; without them
        // the items would be read from the wrong place.
        Dword(DS_SETFONT | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
        Dword(0);
        // Remembers where the item count stands, after the four words of the two styles. It starts
        // at 0 and Item raises it.
        FCountAt = FWords.size();
        Put({0, 0, 0, static_cast<WORD>(Width), static_cast<WORD>(Height)});
        Put({0, 0});  // no menu, the standard class
        Text(Title);
        Put({8});
        Text(L"MS Shell Dlg");
    }
    void Item(WORD Class, int Id, const std::wstring& Caption, DWORD Style, short X, short Y, short W, short H) {
        // Words are two bytes, so an odd count means that the next item would start off a DWORD
        // boundary; one zero word fills the gap.
        if (FWords.size() % 2) FWords.push_back(0);
        Dword(Style | WS_CHILD);
        Dword(0);
        // 0xFFFF says that a predefined class number follows instead of a class name.
        Put({static_cast<WORD>(X), static_cast<WORD>(Y), static_cast<WORD>(W), static_cast<WORD>(H),
             static_cast<WORD>(Id), 0xFFFF, Class});
        Text(Caption);
        Put({0});  // no creation data
        ++FWords[FCountAt];
    }
    // The pointer leads into the vector, so it holds until another Item is added and no longer
    // than the template itself.
    const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(FWords.data()); }

private:
    void Dword(DWORD V) { Put({LOWORD(V), HIWORD(V)}); }
    void Put(std::initializer_list<WORD> Words) { FWords.insert(FWords.end(), Words); }
    void Text(const std::wstring& S) {
        FWords.insert(FWords.end(), S.begin(), S.end());
        FWords.push_back(0);
    }
    std::vector<WORD> FWords;
    size_t FCountAt = 0;
};

// Lives on RunDialog's stack while the modal dialog runs; DialogProc reaches it through the
// dialog's DWLP_USER slot.
struct TDialogState {
    std::wstring Reason, Report, ReportPath, Screenshot;
    bool CanContinue = true;
    TScreenshot Shot;
    HFONT Font = nullptr;
    bool ReportShown = false;
};

void SetPathText(HWND Dialog, const std::wstring& Text) { SetDlgItemTextW(Dialog, idPath, Text.c_str()); }

// Tries the mail program with the files attached, and falls back to a mailto: link with a note
// telling the user which files to attach.
void Send(HWND Dialog, TDialogState& S) {
    std::vector<std::wstring> Files{S.ReportPath};
    std::wstring Shot;
    if (S.Shot.Width > 0 && !S.ReportPath.empty()) {
        // The picture goes beside the report, under a fixed name, and is written when sending is
        // asked for, not before.
        Shot = S.ReportPath.substr(0, S.ReportPath.find_last_of(L'\\') + 1) + L"screenshot.png";
        try {
            const std::string Png = EncodePng(S.Shot);
            // Joins the path of a failed write: the name is cleared, and the mail, the link and
            // the note all do without the picture.
            if (Png.empty()) throw std::runtime_error("no PNG");
            bugreport::sys::WriteWholeFile(platform::Narrow(Shot), Png);
            Files.push_back(Shot);
        } catch (const std::exception&) {
            Shot.clear();
        }
    }
    const std::wstring Subject = GAppName + L" bug report";
    if (SendByMapi(Dialog, Subject, Files)) return;
    // No MAPI client: a mailto: link opens the mail program, but cannot
    // attach files.
    const std::wstring Link = MailtoLink(GAppName, S.ReportPath, Shot);
    // ShellExecuteW signals success by a value above 32; smaller ones are error codes.
    if (reinterpret_cast<INT_PTR>(ShellExecuteW(Dialog, L"open", Link.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32)
        SetPathText(Dialog, L"The mail program cannot attach files this way: please attach " + S.ReportPath +
                                (Shot.empty() ? L"" : L" and " + Shot) + L" to the mail yourself.");
    else
        SetPathText(Dialog, L"No mail program could be started. Please send " + S.ReportPath + L" yourself.");
}

// Shows or hides the report, growing the dialog below the texts.
void ToggleReport(HWND Dialog, TDialogState& S) {
    S.ReportShown = !S.ReportShown;
    // The growth in dialog units, 176 for the report and 6 for the gap, which MapDialogRect turns
    // into pixels for the dialog's font.
    RECT Grow{0, 0, 0, ReportHeight + 6};
    MapDialogRect(Dialog, &Grow);
    const int Delta = S.ReportShown ? Grow.bottom : -Grow.bottom;
    for (int Id = idSend; Id <= idClose; ++Id) {
        const HWND B = GetDlgItem(Dialog, Id);
        RECT R{};
        GetWindowRect(B, &R);
        // GetWindowRect gives screen coordinates, but a child is placed in its parent's client
        // area. The RECT is converted as two points.
        MapWindowPoints(nullptr, Dialog, reinterpret_cast<POINT*>(&R), 2);
        SetWindowPos(B, nullptr, R.left, R.top + Delta, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }
    RECT D{};
    GetWindowRect(Dialog, &D);
    // Grown, it stays on its screen: moved up as far as its bottom passes the work area.
    int Top = D.top;
    MONITORINFO Monitor{};
    Monitor.cbSize = sizeof Monitor;
    // With the bottom at 900, a growth of 300 and a work area ending at 1080, the dialog would
    // pass it by 120, so it moves up by 120, though not above the work area's top.
    if (GetMonitorInfoW(MonitorFromWindow(Dialog, MONITOR_DEFAULTTONEAREST), &Monitor) &&
        D.bottom + Delta > Monitor.rcWork.bottom)
        Top = std::max<int>(Monitor.rcWork.top, Top - (D.bottom + Delta - Monitor.rcWork.bottom));
    SetWindowPos(Dialog, nullptr, D.left, Top, D.right - D.left, D.bottom - D.top + Delta, SWP_NOZORDER);
    // The report's box lies where the buttons first stood, so it is shown after they have moved
    // down.
    ShowWindow(GetDlgItem(Dialog, idReport), S.ReportShown ? SW_SHOW : SW_HIDE);
}

INT_PTR CALLBACK DialogProc(HWND Dialog, UINT Message, WPARAM WParam, LPARAM LParam) {
    // Null until WM_INITDIALOG has stored the state; messages that come earlier must not use it,
    // which is why WM_DESTROY tests it.
    auto* S = reinterpret_cast<TDialogState*>(GetWindowLongPtrW(Dialog, DWLP_USER));
    switch (Message) {
    case WM_INITDIALOG: {
        S = reinterpret_cast<TDialogState*>(LParam);
        SetWindowLongPtrW(Dialog, DWLP_USER, LParam);
        SetDlgItemTextW(Dialog, idReason, S->Reason.c_str());
        if (S->Reason.empty()) ShowWindow(GetDlgItem(Dialog, idReason), SW_HIDE);
        SetPathText(Dialog, S->ReportPath.empty() ? L"" : L"The bug report was saved to " + S->ReportPath + L".");
        const HWND Report = GetDlgItem(Dialog, idReport);
        const HDC Dc = GetDC(Dialog);
        // A negative height asks for the size of the characters themselves: 9 points at 96 dots
        // per inch give -12 pixels.
        S->Font = CreateFontW(-MulDiv(9, GetDeviceCaps(Dc, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                              DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                              FIXED_PITCH | FF_MODERN, L"Courier New");
        ReleaseDC(Dialog, Dc);
        if (S->Font) SendMessageW(Report, WM_SETFONT, reinterpret_cast<WPARAM>(S->Font), FALSE);
        SendMessageW(Report, EM_SETLIMITTEXT, 0, 0);  // the largest a multi-line edit holds
        SetWindowTextW(Report, S->Report.c_str());
        int Default = idContinue;
        // After a fatal report the program cannot go on, so "continue" is disabled and Enter means
        // "close" instead.
        if (!S->CanContinue) {
            EnableWindow(GetDlgItem(Dialog, idContinue), FALSE);
            Default = idClose;
        }
        SendMessageW(Dialog, DM_SETDEFID, static_cast<WPARAM>(Default), 0);
        SetFocus(GetDlgItem(Dialog, Default));
        SetForegroundWindow(Dialog);
        return FALSE;  // the focus is set
    }
    case WM_COMMAND:
        switch (LOWORD(WParam)) {
        case idSend:
            Send(Dialog, *S);
            return TRUE;
        case idShow:
            ToggleReport(Dialog, *S);
            return TRUE;
        case IDCANCEL:  // the window's close box and Escape: continue where that is offered
        case idContinue:
            EndDialog(Dialog, static_cast<INT_PTR>(S->CanContinue ? TChoice::Continue : TChoice::Close));
            return TRUE;
        case idRestart:
            EndDialog(Dialog, static_cast<INT_PTR>(TChoice::Restart));
            return TRUE;
        case idClose:
            EndDialog(Dialog, static_cast<INT_PTR>(TChoice::Close));
            return TRUE;
        }
        break;
    case WM_DESTROY:
        // The edit control uses the font without owning it, so it is deleted here.
        if (S && S->Font) DeleteObject(S->Font);
        break;
    }
    return FALSE;
}

TChoice RunDialog(const std::string& Reason, const std::string& Report, bool CanContinue) {
    TDialogState State;
    State.Reason = Wide(Reason);
    // The edit control breaks lines at CR LF only.
    for (wchar_t C : Wide(Report)) {
        // "a\nb" becomes "a\r\nb".
        if (C == L'\n') State.Report += L'\r';
        State.Report += C;
    }
    if (GReporter) State.ReportPath = Wide(GReporter->ReportPath());
    State.CanContinue = CanContinue;
    State.Shot = GrabMainWindow();

    constexpr short Margin = 7, Inner = DlgWidth - 2 * Margin;
    // High enough for the texts and one row of buttons, 70 + 14 + 7 = 91 units. ToggleReport makes
    // the room for the report.
    TTemplate T(GAppName, DlgWidth, ButtonTop + ButtonHeight + Margin);
    const WORD Button = 0x0080, Edit = 0x0081, Static = 0x0082;
    T.Item(Static, idMessage, L"An error occurred in the application.", WS_VISIBLE | SS_LEFT, Margin, Margin, Inner, 10);
    // The texts as they are: an '&' in a name is no mnemonic.
    T.Item(Static, idReason, L"", WS_VISIBLE | SS_LEFT | SS_NOPREFIX, Margin, 20, Inner, 24);
    T.Item(Static, idPath, L"", WS_VISIBLE | SS_LEFT | SS_NOPREFIX, Margin, 46, Inner, 20);
    // Without WS_VISIBLE, so it stays hidden until "show bug report" is pressed.
    T.Item(Edit, idReport, L"",
           WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL |
               ES_AUTOHSCROLL,
           Margin, ButtonTop, Inner, ReportHeight);
    const wchar_t* Captions[] = {L"send bug report", L"show bug report", L"continue application",
                                 L"restart application", L"close application"};
    // The inner width is 386 and the buttons take 360, so the gap is 26 / 4 = 6. The buttons start
    // at 7, 85, 163, 241 and 319, and the last ends at 391, inside the margin at 393.
    const short Gap = (Inner - 5 * ButtonWidth) / 4;
    for (int I = 0; I < 5; ++I)
        T.Item(Button, idSend + I, Captions[I], WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
               static_cast<short>(Margin + I * (ButtonWidth + Gap)), ButtonTop, ButtonWidth, ButtonHeight);

    // Modal over the window that was active on this thread.
    const INT_PTR Result = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), T.Get(), GetActiveWindow(), DialogProc,
                                                   reinterpret_cast<LPARAM>(&State));
    // A failure to make the dialog gives -1, which is no TChoice. The answer is then the one that
    // the close box would give.
    if (Result < 0 || Result > static_cast<INT_PTR>(TChoice::Close))
        return CanContinue ? TChoice::Continue : TChoice::Close;  // no dialog could be shown
    return static_cast<TChoice>(Result);
}

// Starts the program again with the command line it was given.
void StartAgain() {
    const std::wstring Exe = ExePath();
    // CreateProcessW may write into the command line it is given, so it gets a copy of its own.
    std::wstring CommandLine = GetCommandLineW();
    STARTUPINFOW Startup{};
    Startup.cb = sizeof Startup;
    PROCESS_INFORMATION Process{};
    if (CreateProcessW(Exe.c_str(), CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Startup,
                       &Process)) {
        // Closing the handles does not end the new process; it merely gives up this one's hold on
        // it.
        CloseHandle(Process.hThread);
        CloseHandle(Process.hProcess);
    }
}

// Closing the windows first lets the main window stop a running job; the
// message loop then ends with exit status 1.
void CloseApplication() {
    EnumWindows(
        [](HWND W, LPARAM) -> BOOL {
            DWORD Process = 0;
            GetWindowThreadProcessId(W, &Process);
            // Posted, not sent, so this does not wait for the windows. WM_QUIT is posted after
            // these messages, so the window's thread takes up the WM_CLOSE messages first.
            if (Process == GetCurrentProcessId() && IsWindowVisible(W)) PostMessageW(W, WM_CLOSE, 0, 0);
            return TRUE;
        },
        0);
    if (GWindowThread) PostThreadMessageW(GWindowThread, WM_QUIT, 1, 0);
}

// CanContinue is false for callers that end the process themselves as soon as this returns; a
// restart is then the one choice that still needs work here.
void ShowReport(const std::string& Reason, const std::string& Report, bool CanContinue) {
    const TChoice Choice = RunDialog(Reason, Report, CanContinue);
    if (CanContinue && Choice == TChoice::Continue) return;
    if (Choice == TChoice::Restart) StartAgain();
    if (CanContinue) CloseApplication();  // else the process ends after the dialog anyway
}

struct TPending {
    std::string Reason, Report;
};

LRESULT CALLBACK NotifierProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
    if (Message == WM_SHOW_REPORT) {
        // Takes over the report that HandleException released, so it is freed whatever happens
        // while the dialog is shown.
        std::unique_ptr<TPending> P(reinterpret_cast<TPending*>(LParam));
        ShowReport(P->Reason, P->Report, true);
        return 0;
    }
    return DefWindowProcW(Window, Message, WParam, LParam);
}

// A structured exception: the report is saved and printed; the process
// ends once the dialog is answered.
void OnFatalReport(const bugreport::TExceptionInfo& Exception, const std::string& Report) {
    if (!NoDialog()) ShowReport(platform::EscapeForDisplay(Exception.Message), Report, false);
}

// Ends the process as abort() would, but quietly: the C runtime's abort()
// shows a message box of its own in a window program.
[[noreturn]] void EndAfterReport() {
    // 3 is the status that the C runtime's abort() ends with. The abort() below is there for the
    // case that the call returns.
    TerminateProcess(GetCurrentProcess(), 3);
    std::abort();
}

// Shows the dialog on the failing thread itself instead of posting it, because a terminate handler
// must not return and the process ends right after the answer.
[[noreturn]] void OnTerminate() {
    if (GInTerminate.exchange(true)) EndAfterReport();
    // Null when terminate was called with no exception in flight.
    const std::exception_ptr E = std::current_exception();
    try {
        if (GReporter) {
            if (auto Report = GReporter->Report(E)) {
                PrintReport(*Report);
                if (!NoDialog())
                    ShowReport(platform::EscapeForDisplay(bugreport::DescribeException(E).Message), *Report, false);
            }
        }
    } catch (...) {
    }
    EndAfterReport();
}

}  // namespace

void InstallCrashReporter() {
    GAppName = ProgramName();
    // The reporter comes before the handlers below, which use it as soon as they are installed.
    GReporter = new bugreport::TReporter(platform::Narrow(GAppName), ReportFolder(GAppName));
    std::set_terminate(OnTerminate);
    bugreport::InstallSignalHandlers(*GReporter);
    bugreport::FatalReportHook = OnFatalReport;
    GWindowThread = GetCurrentThreadId();
    WNDCLASSEXW Class{};
    Class.cbSize = sizeof Class;
    Class.lpfnWndProc = NotifierProc;
    Class.hInstance = GetModuleHandleW(nullptr);
    Class.lpszClassName = L"OrpfCrashReporter";
    // If the class or the window cannot be made, GNotifier stays null and HandleException shows
    // its dialog on the reporting thread.
    if (RegisterClassExW(&Class))
        GNotifier = CreateWindowExW(0, Class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    Class.hInstance, nullptr);
    // Runs on the job's thread: the report is built there, from that
    // thread's stack, and shown by the window's thread. Damaged input and
    // the user's own situations are no fault of the program: the window
    // says those in a message of its own.
    TRunner::UnhandledExceptionHandler = [](std::exception_ptr E, const TRepairFailure& F) {
        // Failures that are not the program's leave here without a report.
        if (!IsProgramFault(F)) return;
        HandleException(E, FailureContext(F), FailureMessage(F));
    };
}

std::string BugReportPath() { return GReporter ? GReporter->ReportPath() : std::string(); }

// From another thread this returns once the report is posted, without waiting for the answer. On
// the window's thread, or when posting fails, it returns after the dialog is closed. Before
// InstallCrashReporter it does nothing.
void HandleException(std::exception_ptr E, const std::string& Context, const std::string& Reason) {
    if (!GReporter) return;
    const std::optional<std::string> Report = GReporter->Report(E, Context);
    if (!Report) return;  // already reported
    if (NoDialog()) {
        PrintReport(*Report);
        return;
    }
    // A message may quote names from the archive: on one line, no control
    // characters, whatever their bytes.
    auto Pending = std::make_unique<TPending>(
        TPending{platform::EscapeForDisplay(Reason.empty() ? bugreport::DescribeException(E).Message : Reason), *Report});
    if (GetCurrentThreadId() != GWindowThread && GNotifier &&
        PostMessageW(GNotifier, WM_SHOW_REPORT, 0, reinterpret_cast<LPARAM>(Pending.get()))) {
        // Ownership passes on after the post has succeeded. Had it failed, Pending would still own
        // the report for the direct ShowReport below.
        Pending.release();  // the window's thread frees it
        return;
    }
    ShowReport(Pending->Reason, Pending->Report, true);
}

std::wstring MailtoLink(const std::wstring& AppName, const std::wstring& ReportPath,
                        const std::wstring& ScreenshotPath) {
    std::wstring Body = L"Please attach the bug report " + ReportPath;
    if (!ScreenshotPath.empty()) Body += L" and the screenshot " + ScreenshotPath;
    Body += L" to this mail.";
    // The two values are encoded but the separators are not: a bare "&" or space in a path would
    // otherwise break the link. "Repair bug report" becomes "Repair%20bug%20report".
    return L"mailto:?subject=" + PercentEncoded(AppName + L" bug report") + L"&body=" + PercentEncoded(Body);
}

}  // namespace orpf::gui
