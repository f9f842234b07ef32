/*
 * Checks the crash dialog by itself, the two text helpers beside it, and then the whole path of an
 * unhandled exception. The reporter installed in the last test is reached in two ways: from an
 * event handler through the event loop, and from a job's thread through
 * TRunner::UnhandledExceptionHandler. In both a TModalWatcher plays the user, copying what the
 * dialog shows before it presses continue, and the copies are compared with bugreport.txt.
 */
#include "tool/gui/crash_reporter.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <stdexcept>
#include <thread>

#include "tests/gui/gui_test_util.h"
#include "tool/gui/bug_report.h"
#include "tool/repair/runner.h"

using namespace guitest;
using orpf::gui::TCrashDialog;

namespace crashtest {

class EHandlerFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[gnu::noinline]] void RaiseInHandler() { throw EHandlerFailure("handler failed"); }
// Kept out of line, so that the stack's frame #0 carries this name for the patterns in the last
// test.
[[gnu::noinline]] void RaiseInJob() { throw EHandlerFailure("job failed"); }

}  // namespace crashtest

TEST(CrashDialog, OffersTheFiveChoices) {
    // A pointer to member names the button, as the dialog it belongs to is built anew in each
    // round.
    struct TCase {
        QPushButton* TCrashDialog::*Button;
        TCrashDialog::TChoice Choice;
    } const Cases[] = {
        {&TCrashDialog::ContinueButton, TCrashDialog::chContinue},
        {&TCrashDialog::RestartButton, TCrashDialog::chRestart},
        {&TCrashDialog::CloseButton, TCrashDialog::chClose},
    };
    for (const auto& C : Cases) {
        // The reason as it is, under the dialog's own sentence: markup in a name is no markup.
        const QString Reason = "\"/data/<b>p</b>.orpf\", entry 2 of 3 \"e1\": invalid block type";
        TCrashDialog D("OrvaneRepairProjectFile", Reason, "the report", "/data/bugreport.txt", QPixmap());
        EXPECT_EQ(D.windowTitle(), "OrvaneRepairProjectFile");
        EXPECT_EQ(D.MessageLabel->text(), "An error occurred in the application.");
        EXPECT_EQ(D.ReasonLabel->text(), Reason);
        // With Qt's automatic format the b tags could be taken as markup and vanish from the text.
        EXPECT_EQ(D.ReasonLabel->textFormat(), Qt::PlainText);
        EXPECT_TRUE(D.PathLabel->text().contains("/data/bugreport.txt"));
        std::vector<QString> Captions;
        for (QPushButton* B : {D.SendButton, D.ShowButton, D.ContinueButton, D.RestartButton, D.CloseButton})
            Captions.push_back(B->text());
        EXPECT_EQ(Captions, (std::vector<QString>{"send bug report", "show bug report", "continue application",
                                                  "restart application", "close application"}));
        // show instead of exec: no nested event loop starts, and the clicks below take effect
        // directly.
        D.show();
        EXPECT_TRUE(D.ReasonLabel->isVisible());
        EXPECT_GT(D.ReasonLabel->y(), D.MessageLabel->y());
        EXPECT_LT(D.ReasonLabel->y(), D.PathLabel->y());
        EXPECT_FALSE(D.ReportView->isVisible());
        D.ShowButton->click();
        EXPECT_TRUE(D.ReportView->isVisible());
        EXPECT_EQ(D.ReportView->toPlainText(), "the report");
        D.ShowButton->click();
        EXPECT_FALSE(D.ReportView->isVisible());
        (D.*C.Button)->click();
        // Closing counts as accepted too; the three choices differ only in Choice().
        EXPECT_EQ(D.result(), QDialog::Accepted);
        EXPECT_EQ(D.Choice(), C.Choice);
    }
}

// What a failed job says in the dialog: the input and the entry, then what
// is wrong; the input's name when opening it failed and the message lacks it.
TEST(CrashDialog, AJobsFailureNamesItsEntryAndWhatIsWrong) {
    struct TCase {
        const char* What;
        int Index;  // the entry, named "e1" of 3; -1: none
        bool OpeningInput;
        std::string Message;
        std::string Expected;
    } const Cases[] = {
        {"an entry", 1, false, "invalid block type", "\"/d/p.orpf\", entry 2 of 3 \"e1\": invalid block type"},
        {"opening, message without the name", -1, true, "Error reading zip file",
         "Error reading zip file (/d/p.orpf)"},
        {"opening, message with the name", -1, true, "Cannot open \"/d/p.orpf\"", "Cannot open \"/d/p.orpf\""},
        {"the output", -1, false, "The output \"/d/REPAIR_p.orpf\" is a folder",
         "The output \"/d/REPAIR_p.orpf\" is a folder"},
    };
    for (const auto& C : Cases) {
        // Index counts from 0 and the text from 1, so Index 1 of Count 3 reads entry 2 of 3. At -1
        // Count and EntryName keep their defaults.
        orpf::TRepairFailure F;
        F.FileName = "/d/p.orpf";
        F.Index = C.Index;
        if (C.Index >= 0) {
            F.Count = 3;
            F.EntryName = "e1";
        }
        F.Message = C.Message;
        F.OpeningInput = C.OpeningInput;
        EXPECT_EQ(orpf::gui::FailureMessage(F), C.Expected) << C.What;
    }
}

TEST(CrashDialog, SendingAttachesBothFilesToNoAddress) {
    EXPECT_EQ(orpf::gui::SendMailArguments("App", "/d/bugreport.txt", "/d/screenshot.png"),
              (QStringList{"--subject", "App bug report", "--attach", "/d/bugreport.txt", "--attach",
                           "/d/screenshot.png"}));
    // Without a screenshot its --attach goes too, not just the file name.
    EXPECT_EQ(orpf::gui::SendMailArguments("App", "/d/bugreport.txt", ""),
              (QStringList{"--subject", "App bug report", "--attach", "/d/bugreport.txt"}));
}

// Exceptions that nothing handles, on the window's thread and on a job's,
// end in the dialog once, and in bugreport.txt in the per-user data folder.
TEST(CrashReporter, ReportsUnhandledExceptionsOnceFromEitherThread) {
    QTemporaryDir Home;
    // Set before the path is asked for, since the report file is expected below this folder.
    qputenv("XDG_DATA_HOME", Home.path().toUtf8());
    // The handler is static and shared with other tests in the process, so it is put back at the
    // end.
    const auto OldHandler = orpf::TRunner::UnhandledExceptionHandler;
    orpf::gui::InstallCrashReporter();
    const QString ReportFile = orpf::gui::BugReportPath();
    EXPECT_EQ(ReportFile, Home.path() + "/OrvaneRepairProjectFile/bugreport.txt");

    std::vector<std::pair<QString, QString>> Shown;  // title, report
    std::vector<QString> Reasons;
    TModalWatcher Watcher([&](QWidget* W) {
        auto* D = qobject_cast<TCrashDialog*>(W);
        // Inside the lambda an ASSERT leaves only the lambda, not the test.
        ASSERT_NE(D, nullptr);
        EXPECT_TRUE(D->PathLabel->text().contains(ReportFile));
        Shown.emplace_back(D->windowTitle(), D->ReportView->toPlainText());
        Reasons.push_back(D->ReasonLabel->text());
        D->ContinueButton->click();
    });
    const auto ReadReports = [&] {
        QFile F(ReportFile);
        return F.open(QIODevice::ReadOnly) ? QString::fromUtf8(F.readAll()) : QString();
    };

    // From an event handler of the window's thread, twice from the same place.
    for (int Round = 0; Round < 2; ++Round) {
        bool Ran = false;
        // Raised from the event loop, so the application has to deal with it before it could
        // unwind into this test.
        QTimer::singleShot(0, [&] {
            Ran = true;
            crashtest::RaiseInHandler();
        });
        ASSERT_TRUE(WaitUntil([&] { return Ran; }));
        // Long enough for the watcher, which looks each 20 ms, to meet a second dialog; in round 1
        // there must be none.
        QTest::qWait(300);
        ASSERT_EQ(Shown.size(), 1u) << "round " << Round;
    }
    EXPECT_EQ(Shown[0].first, "OrvaneRepairProjectFile");
    EXPECT_EQ(Reasons[0], "handler failed");
    EXPECT_TRUE(Shown[0].second.contains("exception class: crashtest::EHandlerFailure\nexception message: handler failed"));
    EXPECT_TRUE(Shown[0].second.contains(QRegularExpression("#0 0x[0-9a-f]+ in crashtest::RaiseInHandler\\(\\)")))
        << Shown[0].second.left(2000).toStdString();
    const QString AfterFirst = ReadReports();
    // The second raise added nothing: the file is the one report that was shown.
    EXPECT_EQ(AfterFirst, Shown[0].second);

    // From a job's thread: reported there, shown by the window's thread,
    // with the job's file and entry (a name with a newline stays on its line).
    long JobThread = 0;
    orpf::TRepairFailure Failure;
    Failure.FileName = "/data/p.orpf";
    Failure.Index = 2;
    Failure.Count = 4;
    Failure.EntryName = "bad\nname";
    Failure.Message = "job failed";
    Failure.PartialFileName = "/data/REPAIR_p.orpf.partial";
    Failure.PartialEntries = 2;
    std::thread Job([&] {
        // Written before the join and read after it, so it needs no lock.
        JobThread = bugreport::CurrentThreadId();
        try {
            crashtest::RaiseInJob();
        } catch (...) {
            orpf::TRunner::UnhandledExceptionHandler(std::current_exception(), Failure);
        }
    });
    // The window's thread is blocked here and runs no events. The handler therefore must not wait
    // for the dialog, or the join would never return; the dialog comes up in the wait below.
    Job.join();
    ASSERT_TRUE(WaitUntil([&] { return Shown.size() == 2; }, 5000));
    EXPECT_TRUE(Shown[1].second.contains("while: repair of \"/data/p.orpf\", entry 3 of 4 \"bad\\nname\"; the 2 "
                                         "entries copied are in \"/data/REPAIR_p.orpf.partial\"\n"))
        << Shown[1].second.left(600).toStdString();
    // The id is the job's, although the window's thread shows the dialog.
    EXPECT_TRUE(Shown[1].second.contains("exception message: job failed\nraised on thread: " + QString::number(JobThread)));
    EXPECT_TRUE(Shown[1].second.contains(QRegularExpression("#0 0x[0-9a-f]+ in crashtest::RaiseInJob\\(\\)")));
    // Appended: the first report stays in front of the second.
    EXPECT_EQ(ReadReports(), AfterFirst + Shown[1].second);
    // The reason on one line: the name's newline is shown escaped.
    EXPECT_EQ(Reasons[1], "\"/data/p.orpf\", entry 3 of 4 \"bad\\nname\": job failed");

    orpf::TRunner::UnhandledExceptionHandler = OldHandler;
}
