// OrvaneRepairProjectFile: the repair tool's window program on Windows.
#include <exception>
#include <string>

#include "archive/zip_file.h"
#include "platform/wide_windows.h"
#include "tool/gui/win32/crash_reporter.h"
#include "tool/gui/win32/main_window.h"

// After every header of ours: its macros rename functions (DeleteFile).
#include <windows.h>
#include <shellapi.h>

namespace {

// The first argument, the file an "open with" names; empty when none.
std::string FileOfCommandLine() {
    int Count = 0;
    LPWSTR* Arguments = CommandLineToArgvW(GetCommandLineW(), &Count);
    if (!Arguments) return {};
    std::string File = Count > 1 ? platform::Narrow(Arguments[1]) : std::string();
    LocalFree(Arguments);
    return File;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before anything else can fail: the reporter, then the compression
    // registry that every job reads.
    orpf::gui::InstallCrashReporter();
    brannic::zip::TZipFile::ClassInitialize();

    int Result = 1;
    {
        TForm22 Form;
        if (!Form.Create()) return 1;
        Form22 = &Form;
        // A project file opened from Explorer ("open with", the context
        // menu) is named in the window, ready to repair.
        try {
            if (const std::string File = FileOfCommandLine(); !File.empty()) Form.SetFileName(File);
        } catch (...) {
            orpf::gui::HandleException(std::current_exception());
        }
        Form.Show();
        MSG Message;
        int Got;
        while ((Got = GetMessageW(&Message, nullptr, 0, 0)) > 0) {
            // Tab and Shift+Tab move between the controls, as in a dialog.
            if (Form.Handle && IsDialogMessageW(Form.Handle, &Message)) continue;
            TranslateMessage(&Message);
            DispatchMessageW(&Message);
        }
        Result = Got == 0 ? static_cast<int>(Message.wParam) : 1;
        Form22 = nullptr;
    }  // a job still running is stopped and waited for here, before the registry goes
    return Result;
}
