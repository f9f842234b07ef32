/*
 * Builds the repair window out of Qt widgets and leaves the decisions to the form logic. A change
 * in the edit box asks OutputFor for the output name, which sets the label and enables the repair
 * button. That button starts the one job or asks it to stop, and a timer that runs for the form's
 * lifetime polls the job, moves the bar and, once the job is collected, gives the controls back
 * and shows its message. The choice taken in that message may start a salvage job or delete
 * unfinished copies. Everything here runs on the GUI thread.
 */
#include "tool/gui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>


TForm22* Form22 = nullptr;

namespace {

// Paths go to the file system as its own bytes, not as display text.
std::string ToPath(const QString& Text) { return QFile::encodeName(Text).toStdString(); }

// Changes the one palette role that a QLabel draws its text in and keeps the widget's other
// colours as they are.
void SetTextColor(QWidget* W, const QColor& Color) {
    QPalette P = W->palette();
    P.setColor(QPalette::WindowText, Color);
    W->setPalette(P);
}

// The details button of the message boxes says what the Win32 window's
// says, in the same words.
class TMessageBoxTexts : public QTranslator {
public:
    using QTranslator::QTranslator;
    // No catalogue is loaded, so the base class would call this translator empty, and Qt does not
    // treat an empty translator as a change of texts.
    bool isEmpty() const override { return false; }
    QString translate(const char* Context, const char* Source, const char* Disambiguation, int N) const override {
        (void)Disambiguation;
        (void)N;
        // A null string means "no translation here": Qt then asks its other translators and at
        // last shows the source text, so texts other than these two stay as they are.
        if (qstrcmp(Context, "QMessageBox") != 0) return {};
        if (qstrcmp(Source, "Show Details...") == 0) return orpf::gui::kShowDetailsText;
        if (qstrcmp(Source, "Hide Details...") == 0) return orpf::gui::kHideDetailsText;
        return {};
    }
};

// Called by each form's constructor; the static pointer keeps a second form from installing
// another translator. The application object owns it, so one must exist first.
void InstallMessageBoxTexts() {
    static TMessageBoxTexts* Texts = nullptr;
    if (Texts || !QCoreApplication::instance()) return;
    Texts = new TMessageBoxTexts(QCoreApplication::instance());
    QCoreApplication::installTranslator(Texts);
}

// One of the window's messages, its text shown as it is whatever the names
// in it hold; true when its choice was accepted.
bool ShowMessage(QWidget* Parent, const orpf::gui::TMessage& M) {
    using orpf::gui::TMessageAction;
    QMessageBox Box(M.Icon == orpf::gui::TMessageIcon::Warning ? QMessageBox::Warning : QMessageBox::Information,
                    QCoreApplication::applicationName(), QString::fromStdString(M.Text), QMessageBox::NoButton, Parent);
    // Left to itself, the box guesses the format, and a file name such as "<b>a</b>" could be
    // drawn as markup.
    Box.setTextFormat(Qt::PlainText);
    if (!M.Details.empty()) Box.setDetailedText(QString::fromStdString(M.Details));
    // Stays null for a message with an OK button alone, so the function then returns false however
    // the box is closed.
    QAbstractButton* Accept = nullptr;
    if (M.Action == TMessageAction::None) {
        Box.setStandardButtons(QMessageBox::Ok);
    } else {
        Accept = Box.addButton(QString::fromStdString(M.AcceptText), QMessageBox::AcceptRole);
        QPushButton* Reject = Box.addButton(QString::fromStdString(M.RejectText), QMessageBox::RejectRole);
        Box.setDefaultButton(static_cast<QPushButton*>(Accept));
        // Escape and the box's close button count as the rejecting choice, while Enter takes the
        // default, accepting one.
        Box.setEscapeButton(Reject);
    }
    Box.exec();
    return Accept && Box.clickedButton() == Accept;
}

// Makes a child widget at a place given in pixels. Parent owns it, so the form has nothing to
// delete.
template <typename T>
T* Place(QWidget* Parent, const char* Name, const orpf::gui::TPlace& At) {
    auto* W = new T(Parent);
    W->setObjectName(Name);
    W->setGeometry(At.Left, At.Top, At.Width, At.Height);
    return W;
}

}  // namespace

TForm22::TForm22(QWidget* Parent)
    : QWidget(Parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
    using namespace orpf::gui;
    setObjectName("Form22");
    setWindowTitle(kCaption);
    setFixedSize(kClientWidth, kClientHeight);
    // Tahoma where there is one; else faces of about its width, so that the
    // captions fit the designed sizes.
    QFont Font;
    Font.setFamilies({kFontFace, "DejaVu Sans Condensed", "Liberation Sans Narrow", "Arial"});
    // A positive pixel size, 11 here. The places are fixed pixels too, so a size in points could
    // outgrow them on a screen with another resolution.
    Font.setPixelSize(-kFontHeight);
    setFont(Font);
    QPalette P = palette();
    P.setColor(QPalette::Window, P.color(QPalette::Button));
    setPalette(P);
    setAutoFillBackground(true);

    Edit1 = Place<QLineEdit>(this, "Edit1", kEdit1Place);
    Label1 = Place<QLabel>(this, "Label1", kLabel1Place);
    Label1->setText(kProjectFileText);
    Button1 = Place<QPushButton>(this, "Button1", kButton1Place);
    Button1->setText(kBrowseText);

    // One dialog serves the form's whole life, so it is set up once and Button1Click changes just
    // its folder.
    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName("OpenDialog1");
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setDefaultSuffix(kDefaultExtension);
    QStringList Filters;
    // Qt takes the pattern from the parentheses, as in "ZIP Archives (*.zip)".
    for (const TFilter& F : kFilters) Filters << QString(F.Name) + " (" + F.Pattern + ")";
    OpenDialog1->setNameFilters(Filters);

    Label2 = Place<QLabel>(this, "Label2", kLabel2Place);
    Label2->setText(kOutputFileText);
    Label3 = Place<QLabel>(this, "Label3", kLabel3Place);
    // The edit box starts empty and sends no textChanged for that, so the "not found" look (text,
    // red, button disabled) is set by hand here.
    Label3->setText(kFileNotFoundText);
    SetTextColor(Label3, Qt::red);
    Label3->adjustSize();

    Button2 = Place<QPushButton>(this, "Button2", kButton2Place);
    Button2->setText(kRepairText);
    Button2->setEnabled(false);
    ProgressBar1 = Place<QProgressBar>(this, "ProgressBar1", kProgressBar1Place);
    ProgressBar1->setRange(0, kProgressMax);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);  // until a job shows "Entry i of n"

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(kTimerInterval);

    for (QLabel* L : {Label1, Label2, Label3}) L->setFocusPolicy(Qt::NoFocus);
    setTabOrder(Edit1, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, ProgressBar1);

    // textChanged also fires when the program sets the text, so a path from the open dialog or the
    // command line passes through Edit1Change just as typing does.
    connect(Button1, &QPushButton::clicked, this, &TForm22::Button1Click);
    connect(Edit1, &QLineEdit::textChanged, this, &TForm22::Edit1Change);
    connect(Button2, &QPushButton::clicked, this, &TForm22::Button2Click);
    connect(Timer1, &QTimer::timeout, this, &TForm22::Timer1Timer);
    Timer1->start();
    InstallMessageBoxTexts();
}

TForm22::~TForm22() = default;  // freeing a running job stops it and waits

void TForm22::Button1Click() {
    // Starts in the folder of the path named, or in that folder itself.
    if (const QString Text = QDir::fromNativeSeparators(Edit1->text()); !Text.isEmpty()) {
        // For "/data/a.orpf" the dialog opens in "/data", and for "/data" itself in that folder.
        // When the folder does not exist the dialog keeps the one it had.
        const QFileInfo Named(Text);
        const QString Folder = Named.isDir() ? Named.absoluteFilePath() : Named.absolutePath();
        if (QFileInfo(Folder).isDir()) OpenDialog1->setDirectory(Folder);
    }
    if (OpenDialog1->exec() != QDialog::Accepted) return;
    const QStringList Files = OpenDialog1->selectedFiles();
    if (!Files.isEmpty()) Edit1->setText(QDir::toNativeSeparators(Files.first()));
}

void TForm22::Edit1Change() {
    // Runs at each change of the text. StartJob disables the edit box, so typing cannot switch the
    // button while it reads "Cancel".
    const orpf::gui::TOutputShown Shown = orpf::gui::OutputFor(ToPath(Edit1->text()));
    SetTextColor(Label3, Shown.Found ? Qt::black : Qt::red);
    Button2->setEnabled(Shown.Found);
    // The caption holds the file system's bytes, so it is decoded by the counterpart of the
    // encodeName in ToPath.
    Label3->setText(QFile::decodeName(Shown.Caption.c_str()));
    Label3->adjustSize();
}

void TForm22::Button2Click() {
    // While a job runs the button reads "Cancel": it stops the job, and the
    // tick that collects it says what was kept.
    if (Job.Runner()) {
        Job.Cancel();
        // Disabled until the tick that collects the job, so the stop is asked for once. A job that
        // has ended but is not yet collected still takes this branch, and no second job can start
        // over it.
        Button2->setEnabled(false);
        return;
    }
    StartJob(ToPath(Edit1->text()), false);
}

void TForm22::StartJob(const std::string& FileName, bool Salvage) {
    Edit1->setEnabled(false);
    Button1->setEnabled(false);
    Job.Start(FileName, Salvage);
    Button2->setText(orpf::gui::kCancelText);
    Button2->setEnabled(true);
}

void TForm22::Timer1Timer() {
    const orpf::gui::TTick Tick = Job.Tick();
    if (Tick.SetBar) {
        // The maximum goes first because QProgressBar ignores a value outside its range: with the
        // initial range of 0 to 100, entry 150 of 300 would not be shown.
        ProgressBar1->setMaximum(Tick.BarMax);
        ProgressBar1->setValue(Tick.BarValue);
        ProgressBar1->setFormat(QString::fromStdString(Tick.BarText));
        ProgressBar1->setTextVisible(!Tick.BarText.empty());
    }
    if (!Tick.Ended) return;
    Edit1->setEnabled(true);
    Button1->setEnabled(true);
    Button2->setText(orpf::gui::kRepairText);
    Button2->setEnabled(true);
    if (!Tick.Message) return;
    // The job is collected already: ticks while the box is open find none.
    const orpf::gui::TMessage M = *Tick.Message;
    // False for a plain OK or a rejected offer, so the switch below handles accepted choices.
    if (!ShowMessage(this, M)) return;
    switch (M.Action) {
    case orpf::gui::TMessageAction::Recover:
        // Takes the file from the message, not from the edit box. The message box ran an event
        // loop of its own, so it is checked again that no job is there.
        if (!Job.Runner()) StartJob(M.RecoverFile, true);
        break;
    case orpf::gui::TMessageAction::DeletePartials:
        // Yields a message when some files could not be deleted; that one offers no further step
        // here, so its answer is dropped.
        if (const auto Left = orpf::gui::DeletePartials(M.Partials)) ShowMessage(this, *Left);
        break;
    case orpf::gui::TMessageAction::None:
        break;
    }
}

// Stop blocks until the job has ended, so the window does not close before the job's cleanup is
// done.
void TForm22::closeEvent(QCloseEvent* Event) {
    Job.Stop();
    Event->accept();
}
