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
#include <optional>

#include "platform/encoding.h"
#include "platform/files.h"

TForm22* Form22 = nullptr;

namespace {

// Paths go to the file system as its own bytes, not as display text.
std::string ToPath(const QString& Text) { return QFile::encodeName(Text).toStdString(); }

void SetTextColor(QWidget* W, const QColor& Color) {
    QPalette P = W->palette();
    P.setColor(QPalette::WindowText, Color);
    W->setPalette(P);
}

QString ForDisplay(const std::string& Text) { return QString::fromStdString(platform::EscapeForDisplay(Text)); }

// A message box whose text shows as it is, whatever the names in it hold.
int ShowMessage(QWidget* Parent, QMessageBox::Icon Icon, const QString& Text,
                QMessageBox::StandardButtons Buttons = QMessageBox::Ok) {
    QMessageBox Box(Icon, QCoreApplication::applicationName(), Text, Buttons, Parent);
    Box.setTextFormat(Qt::PlainText);
    return Box.exec();
}

// The end message of a finished salvage: where the entries went, then the
// job's own summary (what was recovered and lost, and what the counts
// cannot show when the directory was not whole), as the command line says it.
QString SalvageSummary(const orpf::TRunner& Job) {
    const orpf::TSalvageReport Report = Job.SalvageReport();
    QString Text = "The entries recovered are in \"" + ForDisplay(Job.OutputFileName()) + "\".";
    for (const std::string& Line : Report.SummaryLines()) Text += "\n\n" + ForDisplay(Line) + ".";
    if (Report.Unverified > 0)
        Text += QString("\n\n%1 of them copied as %2, not verified.")
                    .arg(Report.Unverified)
                    .arg(Report.Unverified == 1 ? "it was" : "they were");
    return Text;
}

template <typename T>
T* Place(QWidget* Parent, const char* Name, int Left, int Top, int Width, int Height) {
    auto* W = new T(Parent);
    W->setObjectName(Name);
    W->setGeometry(Left, Top, Width, Height);
    return W;
}

}  // namespace

TForm22::TForm22(QWidget* Parent)
    : QWidget(Parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName("Form22");
    setWindowTitle("Orvane3.0 Project Repair");
    setFixedSize(561, 150);
    // Tahoma where there is one; else faces of about its width, so that the
    // captions fit the designed sizes.
    QFont Font;
    Font.setFamilies({"Tahoma", "DejaVu Sans Condensed", "Liberation Sans Narrow", "Arial"});
    Font.setPixelSize(11);  // height -11: 8 points at 96 dpi
    setFont(Font);
    QPalette P = palette();
    P.setColor(QPalette::Window, P.color(QPalette::Button));
    setPalette(P);
    setAutoFillBackground(true);

    Edit1 = Place<QLineEdit>(this, "Edit1", 71, 8, 346, 21);
    Label1 = Place<QLabel>(this, "Label1", 8, 12, 57, 13);
    Label1->setText("Project File:");
    Button1 = Place<QPushButton>(this, "Button1", 423, 8, 130, 21);
    Button1->setText("Browse...");

    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName("OpenDialog1");
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setDefaultSuffix("orpf");
    OpenDialog1->setNameFilter("Orvane 3.0 Project Files (*.orpf)");

    Label2 = Place<QLabel>(this, "Label2", 7, 48, 55, 13);
    Label2->setText("Output file:");
    Label3 = Place<QLabel>(this, "Label3", 71, 48, 66, 13);
    Label3->setText("File not found");
    SetTextColor(Label3, Qt::red);
    Label3->adjustSize();

    Button2 = Place<QPushButton>(this, "Button2", 200, 104, 169, 25);
    Button2->setText("Repair");
    Button2->setEnabled(false);
    ProgressBar1 = Place<QProgressBar>(this, "ProgressBar1", 8, 81, 545, 17);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(1000);

    for (QLabel* L : {Label1, Label2, Label3}) L->setFocusPolicy(Qt::NoFocus);
    setTabOrder(Edit1, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, ProgressBar1);

    connect(Button1, &QPushButton::clicked, this, &TForm22::Button1Click);
    connect(Edit1, &QLineEdit::textChanged, this, &TForm22::Edit1Change);
    connect(Button2, &QPushButton::clicked, this, &TForm22::Button2Click);
    connect(Timer1, &QTimer::timeout, this, &TForm22::Timer1Timer);
    Timer1->start();
}

TForm22::~TForm22() = default;  // freeing a running job stops it and waits

void TForm22::Button1Click() {
    // Starts in the folder of the path named, or in that folder itself.
    if (const QString Text = QDir::fromNativeSeparators(Edit1->text()); !Text.isEmpty()) {
        const QFileInfo Named(Text);
        const QString Folder = Named.isDir() ? Named.absoluteFilePath() : Named.absolutePath();
        if (QFileInfo(Folder).isDir()) OpenDialog1->setDirectory(Folder);
    }
    if (OpenDialog1->exec() != QDialog::Accepted) return;
    const QStringList Files = OpenDialog1->selectedFiles();
    if (!Files.isEmpty()) Edit1->setText(QDir::toNativeSeparators(Files.first()));
}

void TForm22::Edit1Change() {
    const QString Text = Edit1->text();
    if (platform::FileExists(ToPath(Text))) {
        SetTextColor(Label3, Qt::black);
        Button2->setEnabled(true);
        Label3->setText(QFile::decodeName(orpf::getOutputZipFile(ToPath(Text)).c_str()));
    } else {
        SetTextColor(Label3, Qt::red);
        Button2->setEnabled(false);
        Label3->setText("File not found");
    }
    Label3->adjustSize();
}

void TForm22::Button2Click() { StartJob(ToPath(Edit1->text()), false); }

void TForm22::StartJob(const std::string& FileName, bool Salvage) {
    Edit1->setEnabled(false);
    Button1->setEnabled(false);
    Button2->setEnabled(false);
    orpf::TRepairSettings Settings;
    Settings.Threads = orpf::ThreadsPerCore();
    Settings.ReplaceOutput = true;  // the window's rule: a finished repair replaces an earlier one
    Settings.Salvage = Salvage;
    salvaging = Salvage;
    runner = std::make_unique<orpf::TRunner>(FileName, Settings);
    runner->Start();
}

void TForm22::Timer1Timer() {
    if (!runner) return;
    ProgressBar1->setMaximum(runner->getProgressMax());
    ProgressBar1->setValue(runner->getProgressValue());
    const bool Done = runner->isDone();
    // A failed job never reports done; once its thread has ended (the crash
    // reporter has shown why) the user may retry or pick another file.
    if (!Done && !runner->Finished()) return;
    Edit1->setEnabled(true);
    Button1->setEnabled(true);
    Button2->setEnabled(true);
    const std::string Input = runner->FileName();
    const std::optional<orpf::TRepairFailure> Failure = runner->Failure();
    const QString Summary = Done && salvaging ? SalvageSummary(*runner) : QString();
    const bool WasSalvage = salvaging;
    runner.reset();
    if (!Done) {
        // Nothing is repaired: the bar starts again from its beginning.
        ProgressBar1->setRange(0, 100);
        ProgressBar1->setValue(0);
        // Damage may spare the other entries; a salvage that failed is not offered again.
        if (Failure && Failure->InputDamaged && !WasSalvage)
            QMetaObject::invokeMethod(this, [this, Input] { OfferSalvage(Input); }, Qt::QueuedConnection);
        return;
    }
    ProgressBar1->setValue(ProgressBar1->maximum());
    if (WasSalvage)
        ShowMessage(this, QMessageBox::Information, Summary);
    else
        QMessageBox::information(this, QCoreApplication::applicationName(), "Orvane Project File Repaired");
}

void TForm22::OfferSalvage(const std::string& FileName) {
    // Closed meanwhile (the crash reporter's "close application"), or a
    // new job already started: no question.
    if (!isVisible() || runner) return;
    // The crash reporter's dialog, which says why, comes first: the
    // question follows once it is gone.
    if (QWidget* Modal = QApplication::activeModalWidget()) {
        connect(
            Modal, &QObject::destroyed, this, [this, FileName] { OfferSalvage(FileName); },
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        return;
    }
    const int Answer = ShowMessage(this, QMessageBox::Question,
                                   "\"" + ForDisplay(FileName) + "\" is damaged. Recover the entries that are intact into \"" +
                                       ForDisplay(orpf::getOutputZipFile(FileName)) + "\"?\n\nDamaged entries are left out.",
                                   QMessageBox::Yes | QMessageBox::No);
    if (Answer == QMessageBox::Yes && !runner) StartJob(FileName, true);
}

void TForm22::closeEvent(QCloseEvent* Event) {
    if (runner) {
        runner->Terminate();
        runner->WaitFor();
        runner.reset();
    }
    Event->accept();
}
