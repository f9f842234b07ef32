// The repair tool's window: name a project file, see the repaired file's
// name, start the repair job and follow it. A thin layer over TRunner.
#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "tool/gui/form_logic.h"

class QCloseEvent;
class QFileDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

class TForm22 : public QWidget {
    Q_OBJECT
public:
    explicit TForm22(QWidget* Parent = nullptr);
    ~TForm22() override;

    // Components, with their designer names (also their object names).
    QLineEdit* Edit1;
    QLabel* Label1;
    QPushButton* Button1;
    QFileDialog* OpenDialog1;
    QLabel* Label2;
    QLabel* Label3;
    QPushButton* Button2;
    QProgressBar* ProgressBar1;
    QTimer* Timer1;

    // The job running or finished but not yet collected; none between jobs.
    const orpf::TRunner* Runner() const { return Job.Runner(); }

public slots:
    void Button1Click();
    void Edit1Change();
    void Button2Click();
    void Timer1Timer();

protected:
    // Closing while a job runs stops the job and waits for its cleanup, so
    // no temporary file stays behind; the entries copied are kept as
    // REPAIR_<name>.partial, and an earlier REPAIR_<name> is untouched.
    void closeEvent(QCloseEvent* Event) override;

private:
    // Starts a repair of FileName (see TWindowJob::Start): the edit box and
    // "Browse..." disabled, "Repair" reading "Cancel".
    void StartJob(const std::string& FileName, bool Salvage);
    orpf::gui::TWindowJob Job;
};

// The main window, set by the program while it runs.
extern TForm22* Form22;
