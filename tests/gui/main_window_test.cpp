/*
 * Drives TForm22 as a user would, with keys, clicks and answers to modal dialogs, and checks the
 * controls, messages and files that result. The repair tests share a course: write an archive,
 * damaged where needed, name it in Edit1, click Button2, then run the event loop until the awaited
 * message or progress has come. A TModalWatcher answers the dialogs meanwhile and stores what they
 * said. The fixtures own the temporary folder and the form; the repair fixture also swaps the
 * static exception handler and TMPDIR and puts both back. The WindowMessages tests build failure
 * records by hand.
 */
#include "tool/gui/main_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>

#include "archive/errors.h"
#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/process.h"
#include "tests/gui/gui_test_util.h"
#include "tool/gui/crash_reporter.h"
#include "tool/gui/form_logic.h"

using namespace guitest;
using namespace testing_fixtures;

namespace {

QColor TextColor(const QWidget* W) { return W->palette().color(QPalette::WindowText); }

// A progress bar has none of these types and gives an empty string, which is what the layout table
// expects for it.
QString Caption(QWidget* W) {
    if (auto* L = qobject_cast<QLabel*>(W)) return L->text();
    if (auto* B = qobject_cast<QPushButton*>(W)) return B->text();
    if (auto* E = qobject_cast<QLineEdit*>(W)) return E->text();
    return {};
}

// Compared as a whole, in the order path box, Browse, Repair: true, true, false is the state with
// no usable file named.
struct TControls {
    bool Edit1, Button1, Button2;
    bool operator==(const TControls&) const = default;
};
TControls Enabled(const TForm22& F) { return {F.Edit1->isEnabled(), F.Button1->isEnabled(), F.Button2->isEnabled()}; }

class MainWindowTest : public testing::Test {
protected:
    // Clicks, focus and isVisible need a window that is on screen, so a test starts only once the
    // form is exposed.
    void SetUp() override {
        ASSERT_TRUE(Dir.isValid());
        Form = std::make_unique<TForm22>();
        Form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    }

    QString Path(const QString& Name) const { return Dir.filePath(Name); }
    // Returns the full path. An existing file of that name is emptied first, and the bytes are on
    // disk when F is destroyed on return. EXPECT is used because an ASSERT cannot stand in a
    // function that returns a value.
    QString MakeFile(const QString& Name, const QByteArray& Bytes = "x") const {
        QFile F(Path(Name));
        EXPECT_TRUE(F.open(QIODevice::WriteOnly));
        F.write(Bytes);
        return F.fileName();
    }

    // Before Form, so that the form is destroyed while its files still exist.
    QTemporaryDir Dir;
    std::unique_ptr<TForm22> Form;
};

}  // namespace

TEST_F(MainWindowTest, StartsWithItsDesignedLayout) {
    EXPECT_EQ(Form->objectName(), "Form22");
    EXPECT_EQ(Form->windowTitle(), "Orvane3.0 Project Repair");
    EXPECT_EQ(Form->size(), QSize(561, 150));
    // Minimum and maximum equal to the size mean that the user cannot resize the form.
    EXPECT_EQ(Form->minimumSize(), QSize(561, 150));
    EXPECT_EQ(Form->maximumSize(), QSize(561, 150));
    const Qt::WindowFlags Flags = Form->windowFlags();
    EXPECT_TRUE(Flags & Qt::CustomizeWindowHint);
    EXPECT_TRUE(Flags & Qt::WindowCloseButtonHint);
    // The mask is zero only if both flags are off, so neither of the two buttons may be there.
    EXPECT_FALSE(Flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(Form->font().family(), "Tahoma");
    EXPECT_EQ(Form->font().pixelSize(), 11);

    struct TPlace {
        const char* Name;
        QWidget* Member;
        QRect Geometry;
        QString Caption;
    } const Places[] = {
        {"Label1", Form->Label1, {8, 12, 57, 13}, "Project File:"},
        {"Edit1", Form->Edit1, {71, 8, 346, 21}, ""},
        {"Button1", Form->Button1, {423, 8, 130, 21}, "Browse..."},
        {"Label2", Form->Label2, {7, 48, 55, 13}, "Output file:"},
        {"ProgressBar1", Form->ProgressBar1, {8, 81, 545, 17}, ""},
        {"Button2", Form->Button2, {200, 104, 169, 25}, "Repair"},
    };
    for (const auto& P : Places) {
        // The lookup by object name has to give the very widget the member points to.
        EXPECT_EQ(Form->findChild<QWidget*>(P.Name), P.Member) << P.Name;
        EXPECT_EQ(P.Member->geometry(), P.Geometry) << P.Name;
        EXPECT_TRUE(P.Member->isVisible()) << P.Name;
        EXPECT_EQ(Caption(P.Member), P.Caption) << P.Name;
    }
    // Sized to its caption, red while no file is named.
    EXPECT_EQ(Form->findChild<QLabel*>("Label3"), Form->Label3);
    EXPECT_EQ(Form->Label3->pos(), QPoint(71, 48));
    // Its width follows the text, so there is no fixed rectangle for it in the table above.
    EXPECT_EQ(Form->Label3->size(), Form->Label3->sizeHint());
    EXPECT_EQ(Form->Label3->text(), "File not found");
    EXPECT_EQ(TextColor(Form->Label3), QColor(Qt::red));

    EXPECT_EQ(Enabled(*Form), (TControls{true, true, false}));
    EXPECT_EQ(Form->ProgressBar1->minimum(), 0);
    EXPECT_EQ(Form->ProgressBar1->maximum(), 100);
    EXPECT_EQ(Form->ProgressBar1->value(), 0);
    EXPECT_EQ(Form->ProgressBar1->orientation(), Qt::Horizontal);

    EXPECT_EQ(Form->findChild<QTimer*>("Timer1"), Form->Timer1);
    EXPECT_TRUE(Form->Timer1->isActive());
    EXPECT_EQ(Form->Timer1->interval(), 1000);

    ASSERT_EQ(Form->findChild<QFileDialog*>("OpenDialog1"), Form->OpenDialog1);
    EXPECT_EQ(Form->OpenDialog1->defaultSuffix(), "orpf");
    EXPECT_EQ(Form->OpenDialog1->nameFilters(),
              (QStringList{"Orvane 3.0 Project Files (*.orpf)", "ZIP Archives (*.zip)", "All Files (*)"}));
    EXPECT_EQ(Form->OpenDialog1->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(Form->OpenDialog1->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_FALSE(Form->OpenDialog1->isVisible());

    // Ticks without a job change nothing.
    Form->Timer1Timer();
    // Longer than the interval of 1000 ms, so the timer itself fires at least once after the
    // direct call.
    QTest::qWait(1100);
    EXPECT_EQ(Form->Runner(), nullptr);
    EXPECT_EQ(Enabled(*Form), (TControls{true, true, false}));
    EXPECT_EQ(Form->ProgressBar1->value(), 0);
    EXPECT_EQ(Form->ProgressBar1->maximum(), 100);
}

TEST_F(MainWindowTest, TabOrderIsEditBrowseRepair) {
    // Button2 is enabled only with an existing file named, and Tab passes over a disabled button.
    Form->Edit1->setText(MakeFile("p.orpf"));
    QApplication::setActiveWindow(Form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    Form->Edit1->setFocus();
    std::vector<QString> Order;
    // Three stops and a fourth that shows the circle closing at Edit1.
    for (int I = 0; I < 4; ++I) {
        Order.push_back(QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "none");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(Order, (std::vector<QString>{"Edit1", "Button1", "Button2", "Edit1"}));
}

TEST_F(MainWindowTest, TypingUpdatesTheOutputAtEveryKeystroke) {
    const QString File = MakeFile("p.orpf");
    ASSERT_TRUE(QDir(Dir.path()).mkdir("folder.orpf"));
    struct TSeen {
        QString Text, Label;
        bool Repair;
        QColor Color;
    };
    std::vector<TSeen> Seen;
    // Qt runs slots in the order of their connection, so this one, added last, sees the label and
    // the button as the form has already updated them for the new text.
    QObject::connect(Form->Edit1, &QLineEdit::textChanged, Form.get(), [&] {
        Seen.push_back({Form->Edit1->text(), Form->Label3->text(), Form->Button2->isEnabled(), TextColor(Form->Label3)});
    });

    QTest::keyClicks(Form->Edit1, File);
    ASSERT_EQ(Seen.size(), static_cast<size_t>(File.size()));
    for (size_t I = 0; I < Seen.size(); ++I) {
        const TSeen& S = Seen[I];
        // Seen[I] was taken after I + 1 characters: typing /d/p.orpf gives /, then /d, then /d/
        // and so on.
        ASSERT_EQ(S.Text, File.left(static_cast<int>(I) + 1));
        // The expected state comes from the file system at each prefix and not from the position,
        // as a folder on the way exists but is no file. For /d/p.orpf the label must read
        // /d/REPAIR_p.orpf.
        const bool IsFile = QFileInfo(S.Text).isFile();
        EXPECT_EQ(S.Repair, IsFile) << S.Text.toStdString();
        EXPECT_EQ(S.Label, IsFile ? QFileInfo(S.Text).path() + "/REPAIR_" + QFileInfo(S.Text).fileName()
                                  : QString("File not found"))
            << S.Text.toStdString();
        EXPECT_EQ(S.Color, IsFile ? QColor(Qt::black) : QColor(Qt::red)) << S.Text.toStdString();
    }
    // The folder itself was typed on the way, and gave "File not found".
    EXPECT_TRUE(std::any_of(Seen.begin(), Seen.end(), [&](const TSeen& S) { return S.Text == Dir.path(); }));
    EXPECT_EQ(Form->Label3->text(), Dir.path() + "/REPAIR_p.orpf");
    EXPECT_EQ(Form->Label3->size(), Form->Label3->sizeHint());

    // Without its last letter the name fits no file, and the label has to be resized to the new
    // text.
    QTest::keyClick(Form->Edit1, Qt::Key_Backspace);
    EXPECT_EQ(Form->Label3->text(), "File not found");
    EXPECT_FALSE(Form->Button2->isEnabled());
    EXPECT_EQ(Form->Label3->size(), Form->Label3->sizeHint());
}

TEST_F(MainWindowTest, OnlyAnExistingFileCounts) {
    const QString File = MakeFile("p.orpf");
    ASSERT_TRUE(QDir(Dir.path()).mkdir("folder.orpf"));
    // Links are followed to decide whether there is a file, but the output is named after the
    // link. A link to a folder or to nothing counts as no file.
    ASSERT_EQ(symlink(File.toUtf8().constData(), Path("link.orpf").toUtf8().constData()), 0);
    ASSERT_EQ(symlink(Path("folder.orpf").toUtf8().constData(), Path("dirlink.orpf").toUtf8().constData()), 0);
    ASSERT_EQ(symlink(Path("gone.orpf").toUtf8().constData(), Path("dangling.orpf").toUtf8().constData()), 0);
    struct TCase {
        QString Text;
        QString Output;  // empty: "File not found"
    } const Cases[] = {
        {File, Path("REPAIR_p.orpf")},
        {Path("link.orpf"), Path("REPAIR_link.orpf")},
        {Path("folder.orpf"), ""},
        {Path("dirlink.orpf"), ""},
        {Path("dangling.orpf"), ""},
        {Path("missing.orpf"), ""},
        {"", ""},
        {File, Path("REPAIR_p.orpf")},
    };
    // The cases run on one form, so the order matters: the file comes again at the end to show
    // that the form recovers from not found.
    for (const auto& C : Cases) {
        Form->Edit1->setText(C.Text);
        EXPECT_EQ(Form->Label3->text(), C.Output.isEmpty() ? QString("File not found") : C.Output)
            << C.Text.toStdString();
        EXPECT_EQ(Form->Button2->isEnabled(), !C.Output.isEmpty()) << C.Text.toStdString();
        EXPECT_EQ(TextColor(Form->Label3), C.Output.isEmpty() ? QColor(Qt::red) : QColor(Qt::black));
    }
}

TEST_F(MainWindowTest, BrowsePutsTheChosenFileIntoTheEditBox) {
    const QString File = MakeFile("chosen.orpf");
    // Qt's own dialog has widgets that the test can find and can be closed from code; a native one
    // may not.
    Form->OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    // Cancelling comes first, since Edit1 must still be empty after it.
    for (const bool Confirm : {false, true}) {
        int Shown = 0;
        TModalWatcher Watcher([&](QWidget* W) {
            if (W != Form->OpenDialog1) {
                ADD_FAILURE() << "unexpected " << W->metaObject()->className();
                W->close();
                return;
            }
            ++Shown;
            if (Confirm) {
                // As a user types it: the full path into the name box, then Open.
                auto* Name = Form->OpenDialog1->findChild<QLineEdit*>("fileNameEdit");
                ASSERT_NE(Name, nullptr);
                Name->setText(File);
                // QFileDialog makes accept protected; through the base class the same virtual
                // method can be called.
                static_cast<QDialog*>(Form->OpenDialog1)->accept();
            } else {
                Form->OpenDialog1->reject();
            }
            if (W->isVisible()) W->close();  // never leave the test waiting
        });
        // Returns only after the dialog has closed: the dialog runs a nested event loop, in which
        // the watcher's timer answers it.
        QTest::mouseClick(Form->Button1, Qt::LeftButton);
        EXPECT_EQ(Shown, 1);
        EXPECT_EQ(Form->Edit1->text(), Confirm ? File : QString());
        EXPECT_EQ(Form->Label3->text(), Confirm ? Path("REPAIR_chosen.orpf") : QString("File not found"));
        EXPECT_EQ(Form->Button2->isEnabled(), Confirm);
    }
}

TEST_F(MainWindowTest, BrowseStartsInTheFolderOfTheNamedPath) {
    ASSERT_TRUE(QDir(Dir.path()).mkpath("projects/sub"));
    MakeFile("projects/p.orpf");
    Form->OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    // The temporary folder may be reached through a link, so both sides are resolved before they
    // are compared.
    const auto Canonical = [](const QString& P) { return QFileInfo(P).canonicalFilePath(); };
    // The folder is the path itself when that is a folder, else its parent when that exists. Where
    // neither holds the dialog stays where the case before left it: gone/p.orpf comes after
    // projects/sub/ and so expects projects/sub.
    struct TCase {
        QString Text;
        QString Folder;  // empty: where the dialog was before
    } const Cases[] = {
        {Path("projects/p.orpf"), Path("projects")},
        {Path("projects/sub"), Path("projects/sub")},
        {Path("projects/missing.orpf"), Path("projects")},
        {Path("projects/sub/"), Path("projects/sub")},
        {Path("gone/p.orpf"), ""},
        {"", ""},
    };
    QString Before = Canonical(Form->OpenDialog1->directory().absolutePath());
    for (const auto& C : Cases) {
        Form->Edit1->setText(C.Text);
        QString Seen;
        TModalWatcher Watcher([&](QWidget* W) {
            if (W == Form->OpenDialog1) Seen = Canonical(Form->OpenDialog1->directory().absolutePath());
            static_cast<QDialog*>(W)->reject();
            if (W->isVisible()) W->close();
        });
        QTest::mouseClick(Form->Button1, Qt::LeftButton);
        EXPECT_EQ(Seen, C.Folder.isEmpty() ? Before : Canonical(C.Folder)) << C.Text.toStdString();
        // Cancelling the dialog leaves the typed path as it was.
        EXPECT_EQ(Form->Edit1->text(), C.Text);
        // Carried over to the next case, which may expect no change.
        Before = Seen;
    }
}

// ---- repairs through the window ----

namespace {

class RepairThroughWindowTest : public MainWindowTest {
protected:
    void SetUp() override {
        // First, as Dir and Form are used right below.
        MainWindowTest::SetUp();
        ASSERT_TRUE(QDir(Dir.path()).mkdir("tmp"));
        // Copied, since setenv may invalidate the pointer. An empty optional means that the
        // variable was not set, and TearDown then removes it.
        if (const char* Old = std::getenv("TMPDIR")) OldTmp = Old;
        // Inside Dir, so TempFiles can see what a job leaves there and the folder goes with the
        // test.
        setenv("TMPDIR", Path("tmp").toUtf8().constData(), 1);
        Form->Timer1->setInterval(50);  // a quicker poll: same handler, shorter test
        OldHandler = orpf::TRunner::UnhandledExceptionHandler;
        // Keeps the text of what a job hands over, for a test to inspect. The lambda holds this
        // fixture, so TearDown ends the form and its job before it puts the old handler back.
        orpf::TRunner::UnhandledExceptionHandler = [this](std::exception_ptr E, const orpf::TRepairFailure&) {
            try {
                std::rethrow_exception(E);
            } catch (const std::exception& X) {
                JobError = X.what();
            }
        };
    }
    void TearDown() override {
        Form.reset();  // a job still running goes first
        orpf::TRunner::UnhandledExceptionHandler = OldHandler;
        if (OldTmp)
            setenv("TMPDIR", OldTmp->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    // An archive as a 32-bit writer leaves it; zero entries are sparse on disk.
    QString MakeArchive(const QString& Name, int Entries, uint64_t EntrySize) {
        const QString File = Path(Name);
        platform::TFileStream Out(File.toStdString(), platform::TFileMode::fmCreateExclusive);
        TDamagedArchiveBuilder B(Out);
        for (int I = 0; I < Entries; ++I) {
            TEntrySpec E;
            E.Name = Bytes("data/entry" + std::to_string(I) + ".bin");
            // Six entries of 24 << 20 bytes make 144 MiB of content, which keeps a job busy long
            // enough to be watched without filling the disk.
            E.ZeroSize = EntrySize;
            B.Add(E);
        }
        B.Finish();
        Out.Flush();
        return File;
    }

    // Three deflated entries "e0".."e2" of 5000 bytes each ('a', 'b', 'c').
    static TBytes EntryData(int I) { return TBytes(5000, static_cast<uint8_t>('a' + I)); }
    // Built in memory, so that a test can overwrite bytes at a known offset before it writes the
    // file.
    QByteArray GoodArchive() {
        platform::TMemoryStream Out;
        TDamagedArchiveBuilder B(Out);
        for (int I = 0; I < 3; ++I) {
            TEntrySpec E;
            E.Name = TBytes{uint8_t('e'), static_cast<uint8_t>('0' + I)};
            E.Data = EntryData(I);
            E.Deflate = true;
            B.Add(E);
        }
        B.Finish();
        // QByteArray copies the bytes, so the result outlives Out.
        return QByteArray(reinterpret_cast<const char*>(Out.Bytes().data()), static_cast<qsizetype>(Out.Bytes().size()));
    }
    // The second entry's data follows its 30-byte local header and 2-byte name.
    static qsizetype SecondEntryData(const QByteArray& Archive) { return Archive.indexOf("PK\x03\x04", 1) + 30 + 2; }

    // The job's temporary files: in TMPDIR, and outputs being built beside
    // their final names.
    QStringList TempFiles() const {
        // Hidden is needed for the names that begin with a dot, which QDir leaves out otherwise.
        return QDir(Path("tmp")).entryList(QDir::Files | QDir::Hidden) +
               QDir(Dir.path()).entryList({".REPAIR_*"}, QDir::Files | QDir::Hidden);
    }
    // The output being built and the waiting entries' files have no name:
    // how many files this process holds open in the output's folder (the
    // input aside) and in the temporary folder.
    size_t FilesBeingWritten(const QString& Input) const {
        return testing_fixtures::FilesOpenIn(getpid(), Dir.path().toStdString(), Input.toStdString()).size() +
               testing_fixtures::FilesOpenIn(getpid(), Path("tmp").toStdString()).size();
    }
    QByteArray Contents(const QString& File) const {
        QFile F(File);
        // A file that cannot be opened gives the same empty result as an empty one, so callers
        // compare with text that is not empty.
        return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
    }

    std::optional<std::string> OldTmp;
    decltype(orpf::TRunner::UnhandledExceptionHandler) OldHandler;
    std::string JobError;
};

}  // namespace

TEST_F(RepairThroughWindowTest, ARepairRunsToTheMessage) {
    // 24 MiB per entry gives the 50 ms timer a chance to tick between the first and the last
    // entry. The archive with no entries covers the end state with nothing to count.
    struct TCase {
        const char* What;
        int Entries;
        uint64_t EntrySize;
    } const Cases[] = {{"six entries", 6, 24u << 20}, {"no entries", 0, 0}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.What);
        const QString Input = MakeArchive(QString("in%1.orpf").arg(C.Entries), C.Entries, C.EntrySize);
        // A link at the output's name: the repair replaces the link, its
        // target stays as it was.
        const QString Output = Path(QString("REPAIR_in%1.orpf").arg(C.Entries));
        const QString Victim = MakeFile(QString("victim%1").arg(C.Entries), "not to be overwritten");
        ASSERT_EQ(::symlink(Victim.toUtf8().constData(), Output.toUtf8().constData()), 0);
        Form->Edit1->setText(Input);
        struct TBarSeen {
            int Max, Value;
            QString Text;  // empty when no text shows
        };
        std::vector<TBarSeen> Bar;  // after each tick
        // Connected after the form's own slot for this timer, so each record shows the bar as that
        // tick left it.
        const auto Tick = QObject::connect(Form->Timer1, &QTimer::timeout, Form.get(), [&] {
            Bar.push_back({Form->ProgressBar1->maximum(), Form->ProgressBar1->value(),
                           Form->ProgressBar1->isTextVisible() ? Form->ProgressBar1->text() : QString()});
        });
        std::vector<QString> Messages;
        TModalWatcher Watcher([&](QWidget* W) {
            auto* Box = qobject_cast<QMessageBox*>(W);
            ASSERT_NE(Box, nullptr);
            Messages.push_back(Box->text());
            Box->button(QMessageBox::Ok)->click();
        });

        QTest::mouseClick(Form->Button2, Qt::LeftButton);
        // "Repair" reads "Cancel" while the job runs.
        EXPECT_EQ(Enabled(*Form), (TControls{false, false, true}));
        // While a job runs this button stops it, so it is the one control of the three left
        // enabled.
        EXPECT_EQ(Form->Button2->text(), "Cancel");
        ASSERT_NE(Form->Runner(), nullptr);
        ASSERT_TRUE(WaitUntil([&] { return !Messages.empty(); }));
        // The timer goes on ticking and the slot refers to Bar, which ends with this round.
        QObject::disconnect(Tick);

        EXPECT_EQ(Messages, std::vector<QString>{"Orvane Project File Repaired\n\nThe repaired file is \"" + Output + "\"."});
        EXPECT_EQ(Form->Runner(), nullptr);
        EXPECT_EQ(Enabled(*Form), (TControls{true, true, true}));
        EXPECT_EQ(Form->Button2->text(), "Repair");
        EXPECT_EQ(Form->ProgressBar1->maximum(), C.Entries);
        EXPECT_EQ(Form->ProgressBar1->value(), C.Entries);
        // An empty archive has no entry to name, so the bar shows no text.
        EXPECT_EQ(Form->ProgressBar1->isTextVisible(), C.Entries > 0);
        if (C.Entries > 0) {
            EXPECT_EQ(Form->ProgressBar1->text(), QString("Entry %1 of %1").arg(C.Entries));
            // The bar followed the job: the entry being copied, 0-based i of
            // n, shows as i out of n, and its text names it as "Entry i+1 of n".
            const bool MidJob = std::any_of(Bar.begin(), Bar.end(), [&](const TBarSeen& B) {
                // Strictly between 0 and the count: a bar that only jumped from start to end would
                // fail here.
                return B.Max == C.Entries && B.Value > 0 && B.Value < C.Entries;
            });
            EXPECT_TRUE(MidJob) << "no tick saw the job between its first and last entry";
            // From one tick to the next the bar may stand still but not fall back.
            for (size_t I = 1; I < Bar.size(); ++I) EXPECT_GE(Bar[I].Value, Bar[I - 1].Value);
            for (const TBarSeen& B : Bar)
                if (B.Max == C.Entries && !B.Text.isEmpty()) {
                    // With 6 entries a value of 2 reads Entry 3 of 6; at the end the value is 6
                    // and min keeps the text at Entry 6 of 6.
                    EXPECT_EQ(B.Text, QString("Entry %1 of %2").arg(std::min(B.Value + 1, C.Entries)).arg(C.Entries));
                }
            EXPECT_TRUE(std::any_of(Bar.begin(), Bar.end(), [&](const TBarSeen& B) {
                return B.Value < C.Entries && B.Text.startsWith("Entry ");
            })) << "no tick showed the entry being copied";
        }
        EXPECT_TRUE(TempFiles().isEmpty()) << TempFiles().join(", ").toStdString();
        EXPECT_EQ(Contents(Victim), "not to be overwritten");
        EXPECT_FALSE(QFileInfo(Output).isSymLink());

        brannic::zip::TZipFile Out;
        Out.Open(Output.toStdString(), brannic::zip::zmRead);
        ASSERT_EQ(Out.GetFileCount(), C.Entries);
        for (int I = 0; I < C.Entries; ++I)
            EXPECT_EQ(Out.GetFileName(I), "data/entry" + std::to_string(I) + ".bin");
    }
}

namespace {

// A message box as the user saw it.
struct TBoxSeen {
    QMessageBox::Icon Icon;
    QString Text;
    QString Details;
    QStringList Buttons;  // their texts, the details button's among them
};

// Copied while the box is open, as it may be gone once it is answered. The captions are sorted so
// that an expected list does not depend on the order of the buttons.
TBoxSeen SeenOf(QMessageBox* Box) {
    TBoxSeen B{Box->icon(), Box->text(), Box->detailedText(), {}};
    for (QAbstractButton* Button : Box->buttons()) B.Buttons << Button->text();
    B.Buttons.sort();
    return B;
}

// scripts/screenshot.sh: saves the picture of W as ORPF_SCREENSHOT_DIR/Name.
void Snapshot(QWidget* W, const char* Name) {
    // Without the variable nothing is saved, and the tests run the same.
    const QByteArray Dir = qgetenv("ORPF_SCREENSHOT_DIR");
    if (Dir.isEmpty()) return;
    // Lets pending layout and painting finish before the picture is taken.
    QApplication::processEvents();
    EXPECT_TRUE(W->grab().save(QDir(QString::fromLocal8Bit(Dir)).filePath(Name), "PNG")) << Name;
}

// Clicks the button of Box that reads Text.
void Click(QMessageBox* Box, const QString& Text) {
    for (QAbstractButton* Button : Box->buttons())
        if (Button->text() == Text) {
            Button->click();
            return;
        }
    // Closing the box ends its event loop, so a wrong caption fails the test and does not hang it.
    ADD_FAILURE() << "no button " << Text.toStdString();
    Box->close();
}

}  // namespace

// Failures that are no damage and no fault of the program: an ordinary
// message that says what is wrong and gives the controls back; a damaged
// input's message offers to recover the intact entries, and Cancel writes
// nothing.
TEST_F(RepairThroughWindowTest, AFailedRepairIsSaidInAMessageAndGivesTheControlsBack) {
    const QByteArray GoodBytes = GoodArchive();
    struct TCase {
        const char* What;
        // Patch overwrites the good archive from PatchAt on. A patch as long as the archive leaves
        // nothing of it; an empty one changes nothing, for the case where only the output's name
        // is the obstacle.
        qsizetype PatchAt;
        QByteArray Patch;
        bool OutputIsFolder;
        const char* Answer;  // the first message's button pressed
        // The messages, "%1" the input's path and "%2" the output's.
        std::vector<QString> Texts;
    } const Cases[] = {
        {"not an archive", 0, QByteArray(GoodBytes.size(), 'x'), false, "Recover",
         {"\"%1\" is damaged: it has no list of entries, so it may be no ZIP archive, or its end is overwritten.\n\n"
          "Recover the entries that are intact into \"%2\"? Damaged entries are left out.",
          // The recovery finds nothing: said once, not offered again.
          "\"%1\" could not be recovered: no entries were found in it; it may be no ZIP archive."}},
        {"bad deflate data in the second entry", SecondEntryData(GoodBytes), QByteArray(4, '\xff'), false, "Cancel",
         {"\"%1\" is damaged: entry \"e1\" cannot be unpacked: its data is damaged.\n\n"
          "Recover the entries that are intact into \"%2\"? Damaged entries are left out."}},
        {"a folder at the output's name", 0, {}, true, "OK", {"\"%1\" could not be repaired: \"%2\" is a folder."}},
    };
    // Numbers the files, so that no round meets those of the one before. It goes up only after the
    // output's name is made, so both names carry the same number.
    int Round = 0;
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.What);
        QByteArray Patched = GoodBytes;
        Patched.replace(C.PatchAt, C.Patch.size(), C.Patch);
        const QString Input = MakeFile(QString("bad%1.orpf").arg(Round), Patched);
        const QString Output = Path(QString("REPAIR_bad%1.orpf").arg(Round++));
        if (C.OutputIsFolder)
            ASSERT_TRUE(QDir().mkdir(Output));
        else
            MakeFile(QFileInfo(Output).fileName(), "an earlier output");
        Form->Edit1->setText(Input);
        JobError.clear();
        std::vector<TBoxSeen> Seen;
        TModalWatcher Watcher([&](QWidget* W) {
            auto* Box = qobject_cast<QMessageBox*>(W);
            ASSERT_NE(Box, nullptr) << W->metaObject()->className();
            // Shown once the job is over: the bar at its start, the controls back.
            EXPECT_EQ(Form->ProgressBar1->value(), 0);
            EXPECT_EQ(Enabled(*Form), (TControls{true, true, true}));
            EXPECT_EQ(Form->Button2->text(), "Repair");
            Seen.push_back(SeenOf(Box));
            // The box is already counted, so 1 means the first. A second box, after Recover, has
            // only news to confirm.
            Click(Box, Seen.size() == 1 ? C.Answer : "OK");
        });

        QTest::mouseClick(Form->Button2, Qt::LeftButton);
        // Recover starts a second job, so one message need not be the end; the null Runner() shows
        // that no job is left.
        ASSERT_TRUE(WaitUntil([&] { return Seen.size() >= C.Texts.size() && Form->Runner() == nullptr; }));
        // Time for a message too many to appear, which the count below would catch.
        QTest::qWait(200);

        ASSERT_EQ(Seen.size(), C.Texts.size());
        // An entry copied before the damage was met is kept, and the first
        // message says where.
        const QString Partial = Output + ".partial";
        // Whether the first entry was written before the second one failed is read from the disk:
        // with the file there, the message has to name it, and without it the text must not
        // appear.
        const QString Kept = QFileInfo::exists(Partial) && !C.OutputIsFolder
                                 ? "\n\nThe entry copied so far is kept in \"" + Partial + "\"."
                                 : QString();
        for (size_t I = 0; I < Seen.size(); ++I) {
            QString Expected = C.Texts[I];
            Expected.replace("%1", Input).replace("%2", Output);
            if (I == 0) Expected += Kept;
            EXPECT_EQ(Seen[I].Text, Expected) << I;
            EXPECT_EQ(Seen[I].Icon, QMessageBox::Warning) << I;
            // The command line's words, under "Show details".
            EXPECT_TRUE(Seen[I].Details.contains(QFileInfo(Input).fileName())) << Seen[I].Details.toStdString();
            EXPECT_TRUE(Seen[I].Buttons.contains("Show details")) << Seen[I].Buttons.join(",").toStdString();
            // A sentence built from a reason that already ends in a stop must not get a second
            // one.
            EXPECT_FALSE(Seen[I].Text.contains("..")) << I;
        }
        if (C.Texts.size() == 1 && QString(C.Answer) == "Cancel") {
            EXPECT_EQ(Seen[0].Buttons, (QStringList{"Cancel", "Recover", "Show details"}));
        }
        if (C.OutputIsFolder)
            EXPECT_TRUE(QFileInfo(Output).isDir());
        else
            EXPECT_EQ(Contents(Output), "an earlier output") << "declined or failed: nothing is written";
        EXPECT_EQ(Form->Runner(), nullptr);
        EXPECT_EQ(Enabled(*Form), (TControls{true, true, true}));
        EXPECT_EQ(Form->ProgressBar1->value(), 0);
        // Back to the range of a fresh form, not left at the count of the failed archive.
        EXPECT_EQ(Form->ProgressBar1->maximum(), 100);
        EXPECT_TRUE(TempFiles().isEmpty()) << TempFiles().join(", ").toStdString();
    }
}

// Damage as the user meets it, with the program's crash reporter in place:
// no crash dialog, but one message that names the input and what is wrong
// and offers to recover; Recover writes the intact entries, and the end
// message names the output and the entry lost.
TEST_F(RepairThroughWindowTest, DamageIsAMessageWhoseRecoverButtonWritesTheOutput) {
    QTemporaryDir Home;
    qputenv("XDG_DATA_HOME", Home.path().toUtf8());
    orpf::gui::InstallCrashReporter();  // the fixture puts the old handler back
    // The patch starts at 32 because the first local header is at offset 0 and takes 30 bytes,
    // followed by the two letters of e0.
    QByteArray Bytes = GoodArchive();
    // The first entry's data: nothing is copied before the repair fails.
    Bytes.replace(30 + 2, 4, QByteArray(4, '\xff'));
    const QString Input = MakeFile("damaged.orpf", Bytes);
    const QString Output = Path("REPAIR_damaged.orpf");
    MakeFile("REPAIR_damaged.orpf", "an earlier output");  // replaced, the window's rule
    Form->Edit1->setText(Input);

    std::vector<TBoxSeen> Seen;
    int Reports = 0;
    TModalWatcher Watcher([&](QWidget* W) {
        if (auto* D = qobject_cast<orpf::gui::TCrashDialog*>(W)) {
            // Not expected: counted and closed, so that a wrong route gives a failure and not a
            // hang.
            ++Reports;
            D->ContinueButton->click();
        } else if (auto* Box = qobject_cast<QMessageBox*>(W)) {
            Seen.push_back(SeenOf(Box));
            // Show details leaves the box open, so this one call can take both pictures and then
            // press Recover.
            if (Seen.size() == 1) {
                Snapshot(Box, "window-damaged.png");
                Click(Box, "Show details");
                Snapshot(Box, "window-damaged-details.png");
            } else {
                Snapshot(Box, "window-recovered.png");
            }
            Click(Box, Seen.size() == 1 ? "Recover" : "OK");
        }
        if (W->isVisible()) W->close();
    });
    QTest::mouseClick(Form->Button2, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return Seen.size() >= 2 && Form->Runner() == nullptr; }));
    QTest::qWait(200);
    EXPECT_EQ(Reports, 0) << "damage went to the crash reporter";
    EXPECT_EQ(Enabled(*Form), (TControls{true, true, true}));

    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].Icon, QMessageBox::Warning);
    EXPECT_EQ(Seen[0].Text, "\"" + Input + "\" is damaged: entry \"e0\" cannot be unpacked: its data is damaged.\n\n"
                            "Recover the entries that are intact into \"" + Output +
                                "\"? Damaged entries are left out.");
    EXPECT_EQ(Seen[0].Buttons, (QStringList{"Cancel", "Recover", "Show details"}));
    EXPECT_TRUE(Seen[0].Details.contains("entry 1 of 3 \"e0\"")) << Seen[0].Details.toStdString();
    EXPECT_EQ(Seen[1].Icon, QMessageBox::Information);
    EXPECT_EQ(Seen[1].Text, "Recovered 2 of 3 entries of \"" + Input + "\" into \"" + Output +
                                "\".\n\n1 entry is lost, being damaged: \"e0\".");
    EXPECT_TRUE(Seen[1].Details.contains("Recovered 2 of 3 entries")) << Seen[1].Details.toStdString();
    EXPECT_FALSE(Seen[1].Details.contains("..")) << Seen[1].Details.toStdString();

    brannic::zip::TZipFile Out;
    Out.Open(Output.toStdString(), brannic::zip::zmRead);
    ASSERT_EQ(Out.GetFileCount(), 2);
    // e0 is lost, so the entries move up by one: e1 is at 0 and e2 at 1.
    for (const int I : {1, 2}) {
        const int At = I - 1;
        EXPECT_EQ(Out.GetFileName(At), "e" + std::to_string(I));
        platform::TMemoryStream Data;
        Out.ReadVerified(At, Data);  // checks the CRC
        EXPECT_EQ(Data.Bytes(), EntryData(I)) << I;
    }
    EXPECT_TRUE(TempFiles().isEmpty()) << TempFiles().join(", ").toStdString();
}

// A file cut short: where it ends, in plain words; the entries before the
// cut are recovered.
TEST_F(RepairThroughWindowTest, ACutFileIsSaidToBeCutShortWhereItEnds) {
    platform::TMemoryStream Whole;
    {
        TDamagedArchiveBuilder B(Whole);
        for (int I = 0; I < 3; ++I) {
            TEntrySpec E;
            E.Name = TBytes{uint8_t('c'), static_cast<uint8_t>('0' + I)};
            E.Data.resize(1u << 20);
            // The bytes vary with the position and the entry, and stored without compression they
            // take their full 1 MiB in the file, which the cut below relies on.
            for (size_t J = 0; J < E.Data.size(); ++J) E.Data[J] = static_cast<uint8_t>((J * 7 + I) ^ (J >> 9));
            B.Add(E);  // stored
        }
        B.Finish();
    }
    // 2621440 bytes. c0 and c1 take 1 MiB each, with their headers, so c2 begins just after 2 MiB
    // and loses about half. The message counts whole megabytes: 2.5 becomes 2.
    const qsizetype Cut = (5 << 20) / 2;  // inside the last entry's data: 2.5 MB
    const QString Input =
        MakeFile("cut.orpf", QByteArray(reinterpret_cast<const char*>(Whole.Bytes().data()), Cut));
    const QString Output = Path("REPAIR_cut.orpf");
    Form->Edit1->setText(Input);
    std::vector<TBoxSeen> Seen;
    TModalWatcher Watcher([&](QWidget* W) {
        auto* Box = qobject_cast<QMessageBox*>(W);
        ASSERT_NE(Box, nullptr);
        Seen.push_back(SeenOf(Box));
        if (Seen.size() == 1) Snapshot(Box, "window-cut.png");
        Click(Box, Seen.size() == 1 ? "Recover" : "OK");
    });
    QTest::mouseClick(Form->Button2, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return Seen.size() >= 2 && Form->Runner() == nullptr; }));
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].Text, "\"" + Input + "\" is damaged: it was cut short at 2 MB, before the list of its entries at "
                                           "its end.\n\nRecover the entries that are intact into \"" + Output +
                                "\"? Damaged entries are left out.");
    EXPECT_TRUE(Seen[1].Text.startsWith("Recovered 2 of 3 entries of \"" + Input + "\" into \"" + Output + "\".\n\n"))
        << Seen[1].Text.toStdString();
    EXPECT_TRUE(Seen[1].Text.contains("1 entry is lost, being damaged: \"c2\".")) << Seen[1].Text.toStdString();
    brannic::zip::TZipFile Out;
    Out.Open(Output.toStdString(), brannic::zip::zmRead);
    EXPECT_EQ(Out.GetFileCount(), 2);
}

// "Cancel" stops a running repair as Ctrl-C does on the command line: the
// entries copied so far are kept beside the output, the earlier output
// stays, and the message says so.
TEST_F(RepairThroughWindowTest, CancelStopsTheRepairAndSaysWhatWasKept) {
    // Eight entries of 256 MiB, 2 GiB in all, to keep the job running until Cancel is clicked.
    constexpr int Entries = 8;
    const QString Input = MakeArchive("long.orpf", Entries, 256u << 20);
    const QString Output = Path("REPAIR_long.orpf");
    MakeFile("REPAIR_long.orpf", "an earlier output");
    Form->Edit1->setText(Input);
    std::vector<TBoxSeen> Seen;
    TModalWatcher Watcher([&](QWidget* W) {
        auto* Box = qobject_cast<QMessageBox*>(W);
        ASSERT_NE(Box, nullptr);
        Seen.push_back(SeenOf(Box));
        Snapshot(Box, "window-stopped.png");
        Click(Box, "OK");
    });
    QTest::mouseClick(Form->Button2, Qt::LeftButton);
    // Only looked at, not owned. It must not be used once the job has been stopped, as the form
    // then drops its runner.
    const orpf::TRunner* Job = Form->Runner();
    ASSERT_NE(Job, nullptr);
    EXPECT_EQ(Form->Button2->text(), "Cancel");
    EXPECT_TRUE(Form->Button2->isEnabled());
    // Two entries in the output at least.
    ASSERT_TRUE(WaitUntil([&] { return Job->getProgressMax() == Entries && Job->getProgressValue() >= 2; }, 120000));
    QTest::mouseClick(Form->Button2, Qt::LeftButton);
    EXPECT_FALSE(Form->Button2->isEnabled()) << "a second click would start a new job";
    ASSERT_TRUE(WaitUntil([&] { return !Seen.empty(); }, 60000));

    const QString Partial = Output + ".partial";
    ASSERT_TRUE(QFileInfo::exists(Partial));
    brannic::zip::TZipFile Kept;
    Kept.Open(Partial.toStdString(), brannic::zip::zmRead);
    // How far the job came depends on the machine, so the count is read from the kept file and the
    // message must agree. With at least 2 the plural entries is right.
    const int N = Kept.GetFileCount();
    EXPECT_GE(N, 2);
    EXPECT_LT(N, Entries);
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Text, "The repair of \"" + Input + "\" was stopped.\n\nThe " + QString::number(N) +
                                " entries copied so far are kept in \"" + Partial + "\", and \"" + Output +
                                "\" was not written.");
    EXPECT_EQ(Contents(Output), "an earlier output");
    EXPECT_EQ(Form->Runner(), nullptr);
    EXPECT_EQ(Enabled(*Form), (TControls{true, true, true}));
    EXPECT_EQ(Form->Button2->text(), "Repair");
    EXPECT_TRUE(TempFiles().isEmpty()) << TempFiles().join(", ").toStdString();
}

// After a repair that is done, the unfinished copies that earlier attempts
// left beside the output are named, with the offer to delete them.
TEST_F(RepairThroughWindowTest, ARepairThatIsDoneOffersToDeleteEarlierPartialCopies) {
    const QString Input = MakeFile("p.orpf", GoodArchive());
    const QString Output = Path("REPAIR_p.orpf");
    // Keep leaves the two files there and the next round writes them again; Delete comes last, so
    // the repair after the loop finds none.
    for (const char* Answer : {"Keep", "Delete"}) {
        SCOPED_TRACE(Answer);
        const QStringList Partials{Output + ".partial", Output + ".2.partial"};
        for (const QString& P : Partials) MakeFile(QFileInfo(P).fileName(), "unfinished");
        Form->Edit1->setText(Input);
        std::vector<TBoxSeen> Seen;
        // Lives for one round, so no two watchers answer the same box.
        TModalWatcher Watcher([&](QWidget* W) {
            auto* Box = qobject_cast<QMessageBox*>(W);
            ASSERT_NE(Box, nullptr);
            Seen.push_back(SeenOf(Box));
            if (QString(Answer) == "Delete") Snapshot(Box, "window-partial.png");
            Click(Box, Answer);
        });
        QTest::mouseClick(Form->Button2, Qt::LeftButton);
        ASSERT_TRUE(WaitUntil([&] { return !Seen.empty() && Form->Runner() == nullptr; }));
        QTest::qWait(100);
        ASSERT_EQ(Seen.size(), 1u);
        EXPECT_EQ(Seen[0].Text, "Orvane Project File Repaired\n\nThe repaired file is \"" + Output +
                                    "\".\n\nUnfinished copies from earlier attempts are still there: \"" + Partials[0] +
                                    "\" and \"" + Partials[1] + "\". Delete them?");
        EXPECT_EQ(Seen[0].Buttons, (QStringList{"Delete", "Keep", "Show details"}));
        for (const QString& P : Partials) EXPECT_EQ(QFileInfo::exists(P), QString(Answer) == "Keep") << P.toStdString();
    }
    // None left: no offer.
    std::vector<TBoxSeen> Seen;
    TModalWatcher Watcher([&](QWidget* W) {
        auto* Box = qobject_cast<QMessageBox*>(W);
        ASSERT_NE(Box, nullptr);
        Seen.push_back(SeenOf(Box));
        Click(Box, "OK");
    });
    // Edit1 still names the same input, and the output of the earlier rounds is replaced.
    QTest::mouseClick(Form->Button2, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return !Seen.empty() && Form->Runner() == nullptr; }));
    EXPECT_EQ(Seen[0].Text, "Orvane Project File Repaired\n\nThe repaired file is \"" + Output + "\".");
}

// What is wrong, in plain words, for each kind of failure the job reports;
// a fault of the program gets no message of the window's (the crash
// reporter's instead).
TEST(WindowMessages, EachFailureIsSaidInPlainWords) {
    using brannic::zip::EZipChecksumError;
    // Paths that do not exist: the texts come from the failure record and not from files.
    const std::string In = "/nowhere/clip.orpf", Out = "/nowhere/REPAIR_clip.orpf";
    // Two cases carry the same words, Cannot open file, and differ only in their error number:
    // ENOENT and EACCES have to give different sentences. A case without a text expects no
    // message, as for std::logic_error.
    struct TCase {
        const char* What;
        std::exception_ptr Error;
        int Index;  // -1: none; else entry "clip_01.mov"
        bool OpeningInput;
        std::optional<std::string> Text;  // none: a fault of the program
    } const Cases[] = {
        {"checksum", std::make_exception_ptr(EZipChecksumError("CRC-32 mismatch in \"clip_01.mov\"")), 0, false,
         "\"" + In + "\" is damaged: entry \"clip_01.mov\" fails its checksum.\n\nRecover the entries that are intact "
                     "into \"" + Out + "\"? Damaged entries are left out."},
        {"directory", std::make_exception_ptr(brannic::zip::EZipFormatError("Invalid Zip Central Header signature")), -1,
         true,
         "\"" + In + "\" is damaged: the directory, the list of its entries, is unreadable.\n\nRecover the entries that "
                     "are intact into \"" + Out + "\"? Damaged entries are left out."},
        {"not found", std::make_exception_ptr(platform::EFOpenError("Cannot open file", ENOENT)), -1, true,
         "\"" + In + "\" could not be repaired: it cannot be found. It may have been moved, renamed or deleted."},
        {"no permission", std::make_exception_ptr(platform::EFOpenError("Cannot open file", EACCES)), -1, true,
         "\"" + In + "\" could not be repaired: you have no permission to read it."},
        {"disk full", std::make_exception_ptr(platform::EWriteError("Stream write error", ENOSPC)), 0, false,
         "\"" + In + "\" could not be repaired: there is not enough room on the disk for \"" + Out +
             "\". Free some space on that disk and try again."},
        {"memory", std::make_exception_ptr(brannic::zip::EZipOutOfMemory("LZMA")), 0, false,
         "\"" + In + "\" could not be repaired: there is not enough memory. Close other programs and try again."},
        {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), 0, false,
         "\"" + In + "\" could not be repaired: there is not enough memory. Close other programs and try again."},
        {"a fault", std::make_exception_ptr(std::logic_error("vector::_M_range_check")), 0, false, std::nullopt},
        {"an index out of range", std::make_exception_ptr(platform::EArgumentOutOfRangeException("Argument out of range")),
         0, false, std::nullopt},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.What);
        orpf::TRepairFailure F;
        F.FileName = In;
        F.Index = C.Index;
        // An index of -1 goes with no count and no name, as in a failure before the first entry.
        F.Count = C.Index >= 0 ? 3 : 0;
        F.EntryName = C.Index >= 0 ? "clip_01.mov" : "";
        F.Error = C.Error;
        // Taken from the exception by the library's own test, so the table needs no column for it.
        F.InputDamaged = brannic::zip::IsDamage(C.Error);
        F.OpeningInput = C.OpeningInput;
        // The two functions must agree: a failure is either a fault of the program or has a
        // message, not both and not neither.
        EXPECT_EQ(orpf::gui::IsProgramFault(F), !C.Text.has_value());
        const std::optional<orpf::gui::TMessage> M = orpf::gui::FailedMessage(F, Out, false, 0);
        ASSERT_EQ(M.has_value(), C.Text.has_value());
        if (M) {
            EXPECT_EQ(M->Text, *C.Text);
        }
    }
}

// The crash reporter takes what is a fault of the program, and nothing
// else: a damaged input or a full disk reaches no crash dialog.
TEST(WindowMessages, TheCrashReporterTakesFaultsOnly) {
    QTemporaryDir Home;
    qputenv("XDG_DATA_HOME", Home.path().toUtf8());
    const auto OldHandler = orpf::TRunner::UnhandledExceptionHandler;
    orpf::gui::InstallCrashReporter();
    struct TCase {
        const char* What;
        std::exception_ptr Error;
        bool Reported;
    } const Cases[] = {
        {"damage", std::make_exception_ptr(brannic::zip::EZipChecksumError("CRC-32 mismatch in \"a\"")), false},
        {"a full disk", std::make_exception_ptr(platform::EWriteError("Stream write error", ENOSPC)), false},
        {"a fault", std::make_exception_ptr(std::logic_error("a fault of the window test")), true},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.What);
        orpf::TRepairFailure F;
        F.FileName = "/nowhere/p.orpf";
        F.Error = C.Error;
        F.InputDamaged = brannic::zip::IsDamage(C.Error);
        int Dialogs = 0;
        TModalWatcher Watcher([&](QWidget* W) {
            if (auto* D = qobject_cast<orpf::gui::TCrashDialog*>(W)) {
                ++Dialogs;
                D->ContinueButton->click();
            }
            if (W->isVisible()) W->close();
        });
        // Called directly, as no job is needed to hand over a failure.
        orpf::TRunner::UnhandledExceptionHandler(C.Error, F);
        // The result is not used, since the count below decides. Where a dialog is due the wait
        // ends with it, at most 10 s; where none is, it runs the full second to see that none
        // comes.
        WaitUntil([&] { return Dialogs > 0; }, C.Reported ? 10000 : 1000);
        EXPECT_EQ(Dialogs, C.Reported ? 1 : 0);
    }
    orpf::TRunner::UnhandledExceptionHandler = OldHandler;
}

TEST_F(RepairThroughWindowTest, ClosingMidJobStopsItAndLeavesNoTemporaryFile) {
    constexpr int Entries = 8;
    // Sparse entries of 512 MiB, 4 GiB together, so that the close comes in the middle of the job
    // and waiting for its end would take long.
    const QString Input = MakeArchive("big.orpf", Entries, 512u << 20);
    const QString Earlier = MakeFile("REPAIR_big.orpf", "an earlier output");
    Form->Edit1->setText(Input);
    QTest::mouseClick(Form->Button2, Qt::LeftButton);
    const orpf::TRunner* Job = Form->Runner();
    ASSERT_NE(Job, nullptr);
    // Inside the first entry: the input is open and the output being built.
    ASSERT_TRUE(WaitUntil([&] { return Job->getProgressMax() == Entries && FilesBeingWritten(Input) > 0; }));

    const auto Start = std::chrono::steady_clock::now();
    // close has to stop the job and wait for it to end before it returns: the checks that follow
    // run no event loop in between.
    EXPECT_TRUE(Form->close());
    const auto Took = std::chrono::steady_clock::now() - Start;
    EXPECT_LT(Took, std::chrono::seconds(10)) << "closing waited for the whole job";
    EXPECT_EQ(Form->Runner(), nullptr);
    EXPECT_TRUE(TempFiles().isEmpty()) << TempFiles().join(", ").toStdString();
    EXPECT_EQ(FilesBeingWritten(Input), 0u);
    // Stopping a job is no failure, so nothing may have gone to the handler.
    EXPECT_TRUE(JobError.empty()) << JobError;

    // The earlier output stays; the entries copied so far, if any, are
    // kept beside it with a directory.
    EXPECT_EQ(Contents(Earlier), "an earlier output");
    // The file exists only if an entry was finished before the close; an archive with no entries
    // must not be left.
    if (QFileInfo::exists(Path("REPAIR_big.orpf.partial"))) {
        brannic::zip::TZipFile Out;
        Out.Open(Path("REPAIR_big.orpf.partial").toStdString(), brannic::zip::zmRead);
        EXPECT_GT(Out.GetFileCount(), 0);
        EXPECT_LT(Out.GetFileCount(), Entries);
    }
}

// Renders the window as it starts with a file named; scripts/screenshot.sh
// saves the picture through ORPF_SCREENSHOT.
TEST_F(MainWindowTest, RendersAtItsDesignedSize) {
    Form->Edit1->setText(MakeFile("Project.orpf"));
    // Gives the bar a filled part in the picture.
    Form->ProgressBar1->setValue(40);
    const QImage Image = Form->grab().toImage();
    // On a screen with a pixel ratio of 2 the picture is 1122 by 300, which the division brings
    // back to 561 by 150.
    EXPECT_EQ(Image.size() / Image.devicePixelRatio(), QSize(561, 150));
    // Something was drawn: the picture is not one flat colour.
    const QRgb Corner = Image.pixel(0, 0);
    bool Drawn = false;
    // Looks at each third pixel in both directions and stops at the first that differs from the
    // corner.
    for (int Y = 0; Y < Image.height() && !Drawn; Y += 3)
        for (int X = 0; X < Image.width() && !Drawn; X += 3) Drawn = Image.pixel(X, Y) != Corner;
    EXPECT_TRUE(Drawn);
    if (const QByteArray Out = qgetenv("ORPF_SCREENSHOT"); !Out.isEmpty()) {
        EXPECT_TRUE(Image.save(QString::fromLocal8Bit(Out), "PNG"));
    }
}
