#include "tool/gui/win32/main_window.h"

#include <exception>
#include <optional>

#include "platform/files.h"
#include "platform/wide_windows.h"
#include "tool/gui/win32/crash_reporter.h"

// After every header of ours: its macros rename functions (DeleteFile).
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

TForm22* Form22 = nullptr;

namespace {

using namespace orpf::gui;

constexpr wchar_t kClassName[] = L"TForm22";
// The designed frame: a tool window's small caption, fixed size, no
// minimise or maximise button; still on the taskbar, as the main window.
constexpr DWORD kStyle = WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_TOOLWINDOW | WS_EX_APPWINDOW;

enum : int { idEdit1 = 101, idButton1, idButton2, idLabel1, idLabel2, idLabel3, idProgressBar1 };

std::wstring W(const std::string& Utf8) { return platform::Widen(Utf8); }

LRESULT CALLBACK WindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
    if (Message == WM_NCCREATE) {
        auto* Form = static_cast<TForm22*>(reinterpret_cast<CREATESTRUCTW*>(LParam)->lpCreateParams);
        Form->Handle = Window;
        SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Form));
    }
    auto* Form = reinterpret_cast<TForm22*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
    if (Form) {
        // What leaves a handler goes to the crash reporter, which says
        // what happened and lets the user go on.
        std::exception_ptr Error;
        try {
            std::intptr_t Result = 0;
            if (Form->HandleMessage(Message, WParam, LParam, Result)) return Result;
        } catch (...) {
            Error = std::current_exception();
        }
        if (Error) {
            HandleException(Error);
            return 0;
        }
    }
    if (Message == WM_NCDESTROY && Form) {
        SetWindowLongPtrW(Window, GWLP_USERDATA, 0);
        Form->Handle = nullptr;
    }
    return DefWindowProcW(Window, Message, WParam, LParam);
}

// The bar's text ("Entry 3 of 6"), kept as the bar's window text and drawn
// over it after its own painting: the system's bar has no text of its own.
LRESULT CALLBACK ProgressBarProc(HWND Bar, UINT Message, WPARAM WParam, LPARAM LParam, UINT_PTR, DWORD_PTR) {
    if (Message == WM_SETTEXT) {
        const LRESULT Result = DefSubclassProc(Bar, Message, WParam, LParam);
        InvalidateRect(Bar, nullptr, TRUE);
        return Result;
    }
    if (Message != WM_PAINT) return DefSubclassProc(Bar, Message, WParam, LParam);
    const LRESULT Result = DefSubclassProc(Bar, Message, WParam, LParam);
    const int Length = GetWindowTextLengthW(Bar);
    if (Length <= 0) return Result;
    std::wstring Text(static_cast<size_t>(Length) + 1, L'\0');
    Text.resize(static_cast<size_t>(GetWindowTextW(Bar, Text.data(), Length + 1)));
    if (const HDC Context = GetDC(Bar)) {
        RECT Area;
        GetClientRect(Bar, &Area);
        const HGDIOBJ Old = SelectObject(Context, reinterpret_cast<HFONT>(SendMessageW(Bar, WM_GETFONT, 0, 0)));
        SetBkMode(Context, TRANSPARENT);
        SetTextColor(Context, GetSysColor(COLOR_WINDOWTEXT));
        DrawTextW(Context, Text.c_str(), static_cast<int>(Text.size()), &Area,
                  DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        SelectObject(Context, Old);
        ReleaseDC(Bar, Context);
    }
    return Result;
}

// Comctl32 version 6 (the program's manifest asks for it) has the task
// dialog, whose expanded part holds the details; found at run time, so
// that the program still starts where it is missing, with a plain box.
using TTaskDialogIndirect = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
TTaskDialogIndirect TaskDialogFunction() {
    const HMODULE Module = GetModuleHandleW(L"comctl32.dll");
    return Module ? reinterpret_cast<TTaskDialogIndirect>(
                        reinterpret_cast<void*>(GetProcAddress(Module, "TaskDialogIndirect")))
                  : nullptr;
}

constexpr int idAccept = 100, idReject = 101;

// One of the window's messages; true when its choice was accepted.
bool ShowMessage(HWND Owner, const TMessage& M) {
    const std::wstring Title = W(kAppName), Text = W(M.Text), Details = W(M.Details), Accept = W(M.AcceptText),
                       Reject = W(M.RejectText), ShowDetails = W(kShowDetailsText), HideDetails = W(kHideDetailsText);
    const bool Choice = M.Action != TMessageAction::None;
    if (const TTaskDialogIndirect Dialog = TaskDialogFunction()) {
        const TASKDIALOG_BUTTON Buttons[] = {{idAccept, Accept.c_str()}, {idReject, Reject.c_str()}};
        TASKDIALOGCONFIG Config{};
        Config.cbSize = sizeof Config;
        Config.hwndParent = Owner;
        Config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
        Config.pszWindowTitle = Title.c_str();
        Config.pszMainIcon = M.Icon == TMessageIcon::Warning ? TD_WARNING_ICON : TD_INFORMATION_ICON;
        Config.pszContent = Text.c_str();
        if (!Details.empty()) {
            Config.pszExpandedInformation = Details.c_str();
            Config.pszCollapsedControlText = ShowDetails.c_str();
            Config.pszExpandedControlText = HideDetails.c_str();
        }
        if (Choice) {
            Config.pButtons = Buttons;
            Config.cButtons = 2;
            Config.nDefaultButton = idAccept;
        } else {
            Config.dwCommonButtons = TDCBF_OK_BUTTON;
        }
        int Pressed = 0;
        if (SUCCEEDED(Dialog(&Config, &Pressed, nullptr, nullptr))) return Choice && Pressed == idAccept;
    }
    // No task dialog: the details follow the text, OK or Cancel for the choice.
    std::wstring Plain = Text;
    if (!Details.empty()) Plain += L"\n\n" + Details;
    const UINT Icon = M.Icon == TMessageIcon::Warning ? MB_ICONWARNING : MB_ICONINFORMATION;
    return MessageBoxW(Owner, Plain.c_str(), Title.c_str(), (Choice ? MB_OKCANCEL : MB_OK) | Icon) == IDOK && Choice;
}

}  // namespace

TForm22::TForm22() = default;

TForm22::~TForm22() {
    Job.Stop();  // before the window goes: a job never outlives its form
    if (Handle) DestroyWindow(Handle);
    if (Font) DeleteObject(Font);
}

int TForm22::Scale(int Pixels) const { return MulDiv(Pixels, Dpi, 96); }

bool TForm22::Create() {
    const HINSTANCE Instance = GetModuleHandleW(nullptr);
    INITCOMMONCONTROLSEX Controls{sizeof(Controls), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&Controls);

    WNDCLASSEXW Class{};
    Class.cbSize = sizeof(Class);
    Class.lpfnWndProc = WindowProc;
    Class.hInstance = Instance;
    Class.hIcon = LoadIconW(Instance, MAKEINTRESOURCEW(1));
    Class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    Class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    Class.lpszClassName = kClassName;
    if (!RegisterClassExW(&Class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

    // Designed at 96 dpi; the program is DPI aware (its manifest), so the
    // system does not stretch it: the sizes grow with the screen's dpi.
    if (const HDC Screen = GetDC(nullptr)) {
        Dpi = GetDeviceCaps(Screen, LOGPIXELSY);
        ReleaseDC(nullptr, Screen);
    }
    if (Dpi <= 0) Dpi = 96;

    RECT Frame{0, 0, Scale(kClientWidth), Scale(kClientHeight)};
    AdjustWindowRectEx(&Frame, kStyle, FALSE, kExStyle);
    if (!CreateWindowExW(kExStyle, kClassName, W(kCaption).c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                         Frame.right - Frame.left, Frame.bottom - Frame.top, nullptr, nullptr, Instance, this))
        return false;

    Font = CreateFontW(Scale(kFontHeight), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, W(kFontFace).c_str());
    const auto Child = [&](const wchar_t* Kind, const std::string& Text, DWORD Style, DWORD ExStyle,
                           const TPlace& At, int Id) {
        HWND C = CreateWindowExW(ExStyle, Kind, W(Text).c_str(), WS_CHILD | WS_VISIBLE | Style, Scale(At.Left),
                                 Scale(At.Top), Scale(At.Width), Scale(At.Height), Handle,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)), Instance, nullptr);
        if (C && Font) SendMessageW(C, WM_SETFONT, reinterpret_cast<WPARAM>(Font), FALSE);
        return C;
    };
    // Created in tab order: Edit1, Button1, Button2; labels take no focus,
    // and names show their '&' as it is.
    Label1 = Child(WC_STATICW, kProjectFileText, SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0, kLabel1Place, idLabel1);
    Edit1 = Child(WC_EDITW, "", ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE, kEdit1Place, idEdit1);
    Button1 = Child(WC_BUTTONW, kBrowseText, BS_PUSHBUTTON | WS_TABSTOP, 0, kButton1Place, idButton1);
    Label2 = Child(WC_STATICW, kOutputFileText, SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0, kLabel2Place, idLabel2);
    Label3 = Child(WC_STATICW, kFileNotFoundText, SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0, kLabel3Place, idLabel3);
    Button2 = Child(WC_BUTTONW, kRepairText, BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, kButton2Place, idButton2);
    ProgressBar1 = Child(PROGRESS_CLASSW, "", 0, 0, kProgressBar1Place, idProgressBar1);
    if (!Label1 || !Edit1 || !Button1 || !Label2 || !Label3 || !Button2 || !ProgressBar1) return false;
    // A path may be as long as the system allows.
    SendMessageW(Edit1, EM_SETLIMITTEXT, 32767, 0);
    SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, kProgressMax);
    SendMessageW(ProgressBar1, PBM_SETPOS, 0, 0);
    SendMessageW(ProgressBar1, PBM_SETSTEP, 1, 0);
    SetWindowSubclass(ProgressBar1, ProgressBarProc, 0, 0);
    // The designed sizes are those of the captions in Tahoma; where the
    // face differs (Wine's stand-in) a label still shows its whole caption.
    SizeToCaption(Label1, kLabel1Place);
    SizeToCaption(Label2, kLabel2Place);
    SizeToCaption(Label3, kLabel3Place);
    return SetTimer(Handle, Timer1, kTimerInterval, nullptr) != 0;
}

void TForm22::Show() {
    ShowWindow(Handle, SW_SHOW);
    UpdateWindow(Handle);
    SetFocus(Edit1);
}

void TForm22::SetFileName(const std::string& Text) { SetWindowTextW(Edit1, W(Text).c_str()); }

std::string TForm22::EditText() const {
    std::wstring Text(static_cast<size_t>(GetWindowTextLengthW(Edit1)) + 1, L'\0');
    Text.resize(static_cast<size_t>(GetWindowTextW(Edit1, Text.data(), static_cast<int>(Text.size()))));
    return platform::Narrow(Text);
}

void TForm22::SizeToCaption(HWND__* Label, const TPlace& At) {
    std::wstring Text(static_cast<size_t>(GetWindowTextLengthW(Label)) + 1, L'\0');
    Text.resize(static_cast<size_t>(GetWindowTextW(Label, Text.data(), static_cast<int>(Text.size()))));
    SIZE Extent{Scale(At.Width), Scale(At.Height)};
    if (const HDC Context = GetDC(Label)) {
        const HGDIOBJ Old = SelectObject(Context, Font);
        GetTextExtentPoint32W(Context, Text.c_str(), static_cast<int>(Text.size()), &Extent);
        SelectObject(Context, Old);
        ReleaseDC(Label, Context);
    }
    SetWindowPos(Label, nullptr, 0, 0, Extent.cx, Scale(At.Height), SWP_NOMOVE | SWP_NOZORDER);
    InvalidateRect(Label, nullptr, TRUE);
}

void TForm22::SetControlsEnabled(bool Enabled) {
    for (HWND Control : {Edit1, Button1, Button2}) EnableWindow(Control, Enabled);
}

void TForm22::Button1Click() {
    // Starts in the folder of the path named, or in that folder itself.
    std::wstring Folder;
    if (const std::string Text = EditText(); !Text.empty()) {
        const size_t Separator = Text.find_last_of("\\/");
        const std::string Named =
            platform::DirectoryExists(Text) ? Text : Text.substr(0, Separator == std::string::npos ? 0 : Separator + 1);
        if (!Named.empty() && platform::DirectoryExists(Named)) Folder = W(Named);
    }
    std::wstring Filter;
    for (const TFilter& F : kFilters) {
        Filter += W(F.Name);
        Filter += L'\0';
        Filter += W(F.Pattern);
        Filter += L'\0';
    }
    const std::wstring Extension = W(kDefaultExtension);
    std::wstring File(32768, L'\0');
    OPENFILENAMEW Dialog{};
    Dialog.lStructSize = sizeof(Dialog);
    Dialog.hwndOwner = Handle;
    Dialog.lpstrFilter = Filter.c_str();  // ends in two NULs: the string's own is the second
    Dialog.lpstrFile = File.data();
    Dialog.nMaxFile = static_cast<DWORD>(File.size());
    Dialog.lpstrInitialDir = Folder.empty() ? nullptr : Folder.c_str();
    Dialog.lpstrDefExt = Extension.c_str();
    Dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_ENABLESIZING |
                   OFN_NOCHANGEDIR;
    if (!GetOpenFileNameW(&Dialog)) return;  // cancelled: nothing changes
    SetWindowTextW(Edit1, File.c_str());
}

void TForm22::Edit1Change() {
    const TOutputShown Shown = OutputFor(EditText());
    Label3Red = !Shown.Found;
    EnableWindow(Button2, Shown.Found);
    SetWindowTextW(Label3, W(Shown.Caption).c_str());
    SizeToCaption(Label3, kLabel3Place);
}

void TForm22::Button2Click() {
    // While a job runs the button reads "Cancel": it stops the job, and the
    // tick that collects it says what was kept.
    if (Job.Runner()) {
        Job.Cancel();
        EnableWindow(Button2, FALSE);
        return;
    }
    StartJob(EditText(), false);
}

void TForm22::StartJob(const std::string& FileName, bool Salvage) {
    EnableWindow(Edit1, FALSE);
    EnableWindow(Button1, FALSE);
    Job.Start(FileName, Salvage);
    SetWindowTextW(Button2, W(kCancelText).c_str());
    EnableWindow(Button2, TRUE);
}

void TForm22::Timer1Timer() {
    const TTick Tick = Job.Tick();
    if (Tick.SetBar) {
        SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, Tick.BarMax);
        SendMessageW(ProgressBar1, PBM_SETPOS, static_cast<WPARAM>(Tick.BarValue), 0);
        SetWindowTextW(ProgressBar1, W(Tick.BarText).c_str());
    }
    if (!Tick.Ended) return;
    SetWindowTextW(Button2, W(kRepairText).c_str());
    SetControlsEnabled(true);
    if (!Tick.Message) return;
    // The job is collected already: ticks while the box is open find none.
    const TMessage M = *Tick.Message;
    if (!ShowMessage(Handle, M)) return;
    switch (M.Action) {
    case TMessageAction::Recover:
        if (!Job.Runner()) StartJob(M.RecoverFile, true);
        break;
    case TMessageAction::DeletePartials:
        if (const std::optional<TMessage> Left = DeletePartials(M.Partials)) ShowMessage(Handle, *Left);
        break;
    case TMessageAction::None:
        break;
    }
}

void TForm22::Close() {
    Job.Stop();
    KillTimer(Handle, Timer1);
    DestroyWindow(Handle);
}

bool TForm22::HandleMessage(unsigned Message, std::uintptr_t WParam, std::intptr_t LParam, std::intptr_t& Result) {
    switch (Message) {
    case WM_COMMAND: {
        const int Id = LOWORD(WParam);
        const int Code = HIWORD(WParam);
        if (Id == idEdit1 && Code == EN_CHANGE)
            Edit1Change();
        else if (Id == idButton1 && Code == BN_CLICKED)
            Button1Click();
        else if (Id == idButton2 && Code == BN_CLICKED)
            Button2Click();
        else
            return false;
        Result = 0;
        return true;
    }
    case WM_TIMER:
        if (WParam != Timer1) return false;
        Timer1Timer();
        Result = 0;
        return true;
    case WM_CTLCOLORSTATIC: {
        if (reinterpret_cast<HWND>(LParam) != Label3) return false;
        const HDC Context = reinterpret_cast<HDC>(WParam);
        SetTextColor(Context, Label3Red ? RGB(255, 0, 0) : RGB(0, 0, 0));
        SetBkColor(Context, GetSysColor(COLOR_BTNFACE));
        Result = reinterpret_cast<std::intptr_t>(GetSysColorBrush(COLOR_BTNFACE));
        return true;
    }
    case WM_CLOSE:
        Close();
        Result = 0;
        return true;
    case WM_DESTROY:
        PostQuitMessage(0);
        Result = 0;
        return true;
    default:
        return false;
    }
}
