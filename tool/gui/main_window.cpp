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


TForm22* Form22 = nullptr;

namespace {

// Paths go to the file system as its own bytes, not as display text.
std::string ToPath(const QString& Text) { return QFile::encodeName(Text).toStdString(); }

void SetTextColor(QWidget* W, const QColor& Color) {
    QPalette P = W->palette();
    P.setColor(QPalette::WindowText, Color);
    W->setPalette(P);
}

// A message box whose text shows as it is, whatever the names in it hold.
int ShowMessage(QWidget* Parent, QMessageBox::Icon Icon, const QString& Text,
                QMessageBox::StandardButtons Buttons = QMessageBox::Ok) {
    QMessageBox Box(Icon, QCoreApplication::applicationName(), Text, Buttons, Parent);
    Box.setTextFormat(Qt::PlainText);
    return Box.exec();
}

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

    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName("OpenDialog1");
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setDefaultSuffix(kDefaultExtension);
    OpenDialog1->setNameFilter(QString(kFilterName) + " (" + kFilterPattern + ")");

    Label2 = Place<QLabel>(this, "Label2", kLabel2Place);
    Label2->setText(kOutputFileText);
    Label3 = Place<QLabel>(this, "Label3", kLabel3Place);
    Label3->setText(kFileNotFoundText);
    SetTextColor(Label3, Qt::red);
    Label3->adjustSize();

    Button2 = Place<QPushButton>(this, "Button2", kButton2Place);
    Button2->setText(kRepairText);
    Button2->setEnabled(false);
    ProgressBar1 = Place<QProgressBar>(this, "ProgressBar1", kProgressBar1Place);
    ProgressBar1->setRange(0, kProgressMax);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(kTimerInterval);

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
    const orpf::gui::TOutputShown Shown = orpf::gui::OutputFor(ToPath(Edit1->text()));
    SetTextColor(Label3, Shown.Found ? Qt::black : Qt::red);
    Button2->setEnabled(Shown.Found);
    Label3->setText(QFile::decodeName(Shown.Caption.c_str()));
    Label3->adjustSize();
}

void TForm22::Button2Click() { StartJob(ToPath(Edit1->text()), false); }

void TForm22::StartJob(const std::string& FileName, bool Salvage) {
    Edit1->setEnabled(false);
    Button1->setEnabled(false);
    Button2->setEnabled(false);
    Job.Start(FileName, Salvage);
}

void TForm22::Timer1Timer() {
    const orpf::gui::TTick Tick = Job.Tick();
    if (Tick.SetBar) {
        ProgressBar1->setMaximum(Tick.BarMax);
        ProgressBar1->setValue(Tick.BarValue);
    }
    if (!Tick.Ended) return;
    Edit1->setEnabled(true);
    Button1->setEnabled(true);
    Button2->setEnabled(true);
    if (!Tick.Message.empty())
        ShowMessage(this, QMessageBox::Information, QString::fromStdString(Tick.Message));
    if (const std::string Input = Tick.OfferSalvageOf; !Input.empty())
        QMetaObject::invokeMethod(this, [this, Input] { OfferSalvage(Input); }, Qt::QueuedConnection);
}

void TForm22::OfferSalvage(const std::string& FileName) {
    // Closed meanwhile (the crash reporter's "close application"), or a
    // new job already started: no question.
    if (!isVisible() || Job.Runner()) return;
    // The crash reporter's dialog, which says why, comes first: the
    // question follows once it is gone.
    if (QWidget* Modal = QApplication::activeModalWidget()) {
        connect(
            Modal, &QObject::destroyed, this, [this, FileName] { OfferSalvage(FileName); },
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        return;
    }
    const int Answer = ShowMessage(this, QMessageBox::Question, QString::fromStdString(orpf::gui::SalvageQuestion(FileName)),
                                   QMessageBox::Yes | QMessageBox::No);
    if (Answer == QMessageBox::Yes && !Job.Runner()) StartJob(FileName, true);
}

void TForm22::closeEvent(QCloseEvent* Event) {
    Job.Stop();
    Event->accept();
}
