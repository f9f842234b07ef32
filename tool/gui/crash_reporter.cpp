/*
 * Turns exceptions that nothing caught into a saved report and a dialog, or into text on stderr
 * when there is no window application. They come in three ways: out of an event handler through
 * notify, out of a repair job through the runner's handler, and through the terminate handler. The
 * first two meet in HandleException, which brings the dialog to the window's thread and lets the
 * user go on; the last ends in abort. They share GReporter, which InstallCrashReporter sets before
 * it hooks anything up; until then HandleException returns without a word.
 */
#include "tool/gui/crash_reporter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QThread>
#include <QVBoxLayout>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/encoding.h"
#include "tool/gui/bug_report.h"
#include "tool/repair/runner.h"

namespace orpf::gui {

namespace {

// Never freed: a job thread may still report while the program ends.
bugreport::TReporter* GReporter = nullptr;
// Set by the first entry into OnTerminate. A second entry, from another thread or from a failure
// while reporting, finds it true and aborts at once.
std::atomic<bool> GInTerminate{false};

// Dialogs are passed over, so the picture shows a window of the program and not a message on top
// of it. With no such window the pixmap is null, and Send then attaches no screenshot.
QPixmap GrabMainWindow() {
    for (QWidget* W : QApplication::topLevelWidgets())
        if (W->isVisible() && !qobject_cast<QDialog*>(W)) return W->grab();
    return {};
}

// False also while no application object exists, so it can be asked at any point of the program's
// life.
bool OnWindowThread() {
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

void PrintReport(const std::string& Report) {
    std::fwrite(Report.data(), 1, Report.size(), stderr);
    if (GReporter) std::fprintf(stderr, "Bug report saved to %s\n", GReporter->ReportPath().c_str());
}

// A message may quote names from the archive: on one line, no control
// characters, whatever their bytes.
QString ForDisplay(const std::string& Text) { return QString::fromStdString(platform::EscapeForDisplay(Text)); }

// Must run on the window's thread: it builds widgets and blocks in exec until the dialog closes.
// CanContinue is false when the caller is about to abort.
void ShowReport(const QString& Reason, const QString& Report, bool CanContinue) {
    TCrashDialog Dialog(QCoreApplication::applicationName(), Reason, Report, BugReportPath(), GrabMainWindow(),
                        QApplication::activeWindow());
    Dialog.ContinueButton->setEnabled(CanContinue);
    Dialog.exec();
    // Choice is chContinue also when the dialog is dismissed without a button, so CanContinue is
    // tested too: after a terminate, Escape must not count as going on.
    if (CanContinue && Dialog.Choice() == TCrashDialog::chContinue) return;
    // The first argument is the program's own path, which startDetached gets separately; mid(1)
    // passes on the rest.
    if (Dialog.Choice() == TCrashDialog::chRestart)
        QProcess::startDetached(QCoreApplication::applicationFilePath(), QCoreApplication::arguments().mid(1));
    // Closing the windows first lets the main window stop a running job.
    QApplication::closeAllWindows();
    QCoreApplication::exit(1);
}

[[noreturn]] void OnTerminate() {
    if (GInTerminate.exchange(true)) std::abort();
    const std::exception_ptr E = std::current_exception();
    // A terminate handler must neither return nor throw, so whatever goes wrong while reporting is
    // dropped and abort follows.
    try {
        if (GReporter) {
            if (auto Report = GReporter->Report(E)) {
                // Printed before the dialog is tried: on another thread, or without a window
                // application, no dialog follows.
                PrintReport(*Report);
                if (OnWindowThread() && qobject_cast<QApplication*>(QCoreApplication::instance()))
                    ShowReport(ForDisplay(bugreport::DescribeException(E).Message), QString::fromStdString(*Report),
                               false);
            }
        }
    } catch (...) {
    }
    std::abort();
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// Qt does not support exceptions passing through its event loop, so they stop here and the event
// counts as not handled.
bool TApplication::notify(QObject* Receiver, QEvent* Event) {
    std::exception_ptr E;
    try {
        return QApplication::notify(Receiver, Event);
    } catch (...) {
        // Kept in E so that the dialog, which runs an event loop of its own, opens after the catch
        // block has been left.
        E = std::current_exception();
    }
    HandleException(E);
    return false;
}

// The reporter is made first, because the handlers installed after it use it.
void InstallCrashReporter() {
    const QString AppName = QCoreApplication::applicationName();
    QString Folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (Folder.isEmpty()) Folder = QDir::homePath() + "/.local/share/" + AppName;
    // encodeName gives the path in the bytes the file system uses; BugReportPath decodes them
    // back.
    GReporter = new bugreport::TReporter(AppName.toStdString(), QFile::encodeName(Folder).toStdString());
    std::set_terminate(OnTerminate);
    bugreport::InstallSignalHandlers(*GReporter);
    // Runs on the job's thread: the report is built there, from that
    // thread's stack, and shown by the window's thread. Damaged input and
    // the user's own situations are no fault of the program: the window
    // says those in a message of its own.
    TRunner::UnhandledExceptionHandler = [](std::exception_ptr E, const TRepairFailure& F) {
        if (!IsProgramFault(F)) return;
        HandleException(E, FailureContext(F), FailureMessage(F));
    };
}

QString BugReportPath() { return GReporter ? QFile::decodeName(GReporter->ReportPath().c_str()) : QString(); }

// Saves first, then shows. On the window's thread the dialog blocks the caller; from another
// thread it is queued with copies of both texts, and the caller goes on without waiting for the
// user's choice.
void HandleException(std::exception_ptr E, const std::string& Context, const std::string& Reason) {
    if (!GReporter) return;
    const std::optional<std::string> Report = GReporter->Report(E, Context);
    if (!Report) return;  // already reported
    // The cast also gives null for a plain QCoreApplication, which can show no widgets.
    auto* App = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!App) {
        PrintReport(*Report);
        return;
    }
    const QString Text = QString::fromStdString(*Report);
    const QString Why = ForDisplay(Reason.empty() ? bugreport::DescribeException(E).Message : Reason);
    if (OnWindowThread())
        ShowReport(Why, Text, true);
    else
        QMetaObject::invokeMethod(App, [Why, Text] { ShowReport(Why, Text, true); }, Qt::QueuedConnection);
}

// For the name "X" and no screenshot the list is --subject, "X bug report", --attach and the
// report's path.
QStringList SendMailArguments(const QString& AppName, const QString& ReportPath, const QString& ScreenshotPath) {
    QStringList Args{"--subject", AppName + " bug report", "--attach", ReportPath};
    if (!ScreenshotPath.isEmpty()) Args << "--attach" << ScreenshotPath;
    return Args;
}

TCrashDialog::TCrashDialog(const QString& AppName, const QString& Reason, const QString& Report,
                           const QString& ReportPath, const QPixmap& Screenshot, QWidget* Parent)
    : QDialog(Parent), FAppName(AppName), FReportPath(ReportPath), FScreenshot(Screenshot) {
    setObjectName("CrashDialog");
    setWindowTitle(AppName);
    MessageLabel = new QLabel("An error occurred in the application.", this);
    // The reason as it is: a name with markup in it shows as typed.
    ReasonLabel = new QLabel(this);
    ReasonLabel->setTextFormat(Qt::PlainText);
    ReasonLabel->setText(Reason);
    ReasonLabel->setWordWrap(true);
    ReasonLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (Reason.isEmpty()) ReasonLabel->hide();
    PathLabel = new QLabel(
        ReportPath.isEmpty() ? QString() : "The bug report was saved to " + QDir::toNativeSeparators(ReportPath) + ".",
        this);
    PathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ReportView = new QPlainTextEdit(Report, this);
    ReportView->setReadOnly(true);
    ReportView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    ReportView->setMinimumSize(640, 320);
    // Hidden until asked for. The layout's fixed size constraint below makes the dialog grow and
    // shrink with it.
    ReportView->hide();

    SendButton = new QPushButton("send bug report", this);
    ShowButton = new QPushButton("show bug report", this);
    ContinueButton = new QPushButton("continue application", this);
    RestartButton = new QPushButton("restart application", this);
    CloseButton = new QPushButton("close application", this);
    ContinueButton->setDefault(true);

    auto* Buttons = new QHBoxLayout;
    for (QPushButton* B : {SendButton, ShowButton, ContinueButton, RestartButton, CloseButton}) Buttons->addWidget(B);
    auto* Layout = new QVBoxLayout(this);
    Layout->addWidget(MessageLabel);
    Layout->addWidget(ReasonLabel);
    Layout->addWidget(PathLabel);
    Layout->addWidget(ReportView, 1);
    Layout->addLayout(Buttons);
    Layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(SendButton, &QPushButton::clicked, this, &TCrashDialog::Send);
    connect(ShowButton, &QPushButton::clicked, this, [this] { ReportView->setVisible(!ReportView->isVisible()); });
    // Makes the slot for a button. C is captured by value, since the slot runs after Choose has
    // returned. FChoice is set before accept ends exec, so ShowReport reads the new choice.
    const auto Choose = [this](TChoice C) {
        return [this, C] {
            FChoice = C;
            accept();
        };
    };
    connect(ContinueButton, &QPushButton::clicked, this, Choose(chContinue));
    connect(RestartButton, &QPushButton::clicked, this, Choose(chRestart));
    connect(CloseButton, &QPushButton::clicked, this, Choose(chClose));
}

// Leaves the dialog open, so the user can still pick how to go on. A mail program that does not
// start is told in PathLabel, in place of the text about the saved report.
void TCrashDialog::Send() {
    QString Shot;
    if (!FScreenshot.isNull() && !FReportPath.isEmpty()) {
        // Saved beside the report under a fixed name, so a newer picture replaces an older one. If
        // saving fails, the path is cleared and the mail takes the report alone.
        Shot = QFileInfo(FReportPath).dir().filePath("screenshot.png");
        if (!FScreenshot.save(Shot, "PNG")) Shot.clear();
    }
    // An argument list, no shell: paths are passed as they are.
    if (!QProcess::startDetached("xdg-email", SendMailArguments(FAppName, FReportPath, Shot)))
        PathLabel->setText("The mail program could not be started (xdg-email). Please send " +
                           QDir::toNativeSeparators(FReportPath) + " yourself.");
}

}  // namespace orpf::gui
