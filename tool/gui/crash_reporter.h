// The crash reporter of the window program: every exception that nothing
// handles, on the window's thread or a repair job's, is reported once in a
// dialog and appended to bugreport.txt (see bug_report.h). It watches for
// no freezes and reports no leaks.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <exception>
#include <string>

#include "tool/gui/failure_message.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace bugreport {
class TReporter;
}

namespace orpf::gui {

// Catches what leaves an event handler on the window's thread.
class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* Receiver, QEvent* Event) override;
};

// Installs the reporter: terminate handler, processor signals, and the
// handler of exceptions that end a repair job's thread. Reports go to the
// per-user data folder. Call once, after the application's name is set.
void InstallCrashReporter();
// Where reports are saved; empty before InstallCrashReporter.
QString BugReportPath();
// Reports E, raised on the calling thread (any thread), with what the
// program was doing when that is known (a repair job's file and entry).
// The dialog shows Reason, or E's own message when Reason is empty.
void HandleException(std::exception_ptr E, const std::string& Context = "", const std::string& Reason = "");

// The arguments of xdg-email that open a new mail with both files attached
// and no address.
QStringList SendMailArguments(const QString& AppName, const QString& ReportPath, const QString& ScreenshotPath);

class TCrashDialog : public QDialog {
    Q_OBJECT
public:
    enum TChoice { chContinue, chRestart, chClose };

    // Reason: what went wrong, in words for the user (empty: not shown).
    TCrashDialog(const QString& AppName, const QString& Reason, const QString& Report, const QString& ReportPath,
                 const QPixmap& Screenshot, QWidget* Parent = nullptr);
    TChoice Choice() const { return FChoice; }

    QLabel* MessageLabel;
    QLabel* ReasonLabel;
    QLabel* PathLabel;
    QPlainTextEdit* ReportView;
    QPushButton* SendButton;
    QPushButton* ShowButton;
    QPushButton* ContinueButton;
    QPushButton* RestartButton;
    QPushButton* CloseButton;

private:
    void Send();

    const QString FAppName;
    const QString FReportPath;
    const QPixmap FScreenshot;
    TChoice FChoice = chContinue;
};

}  // namespace orpf::gui
