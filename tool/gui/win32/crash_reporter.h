// The crash reporter of the Windows window program: every exception that
// nothing handles, on the window's thread or a repair job's, and every
// structured exception (access violation, stack overflow...), is reported
// once in a dialog and appended to bugreport.txt (see bug_report.h). It
// watches for no freezes and reports no leaks.
//
// With the environment variable ORPF_CRASH_NO_DIALOG=1 no dialog is shown:
// the report goes to the standard error and the file only (for tests, and
// for runs that nobody watches).
#pragma once

#include <exception>
#include <string>

#include "tool/gui/failure_message.h"

namespace orpf::gui {

// Installs the reporter: terminate handler, unhandled-exception filter, and
// the handler of exceptions that end a repair job's thread. Reports go to
// the per-user data folder (%LOCALAPPDATA%\<program name>). Call once, on
// the window's thread, before its message loop runs: the dialogs of other
// threads' reports are shown there.
void InstallCrashReporter();
// Where reports are saved; empty before InstallCrashReporter.
std::string BugReportPath();
// Reports E, raised on the calling thread (any thread), with what the
// program was doing when that is known (a repair job's file and entry).
// The dialog shows Reason, or E's own message when Reason is empty.
void HandleException(std::exception_ptr E, const std::string& Context = "", const std::string& Reason = "");

// The link that opens a new mail with no address when no MAPI client is
// installed; it can carry no attachment, so its text names the files.
std::wstring MailtoLink(const std::wstring& AppName, const std::wstring& ReportPath,
                        const std::wstring& ScreenshotPath);

}  // namespace orpf::gui
