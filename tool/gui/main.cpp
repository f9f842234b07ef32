// OrvaneRepairProjectFile: the repair tool's window program.
#include "archive/zip_file.h"
#include "tool/gui/crash_reporter.h"
#include "tool/gui/main_window.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QStringList>

int main(int argc, char** argv) {
    QCoreApplication::setApplicationName("OrvaneRepairProjectFile");
    // Wayland matches the window to its desktop entry by this name.
    QGuiApplication::setDesktopFileName("OrvaneRepairProjectFile");
    // Before anything else can fail: the reporter, then the compression
    // registry that every job reads.
    orpf::gui::InstallCrashReporter();
    brannic::zip::TZipFile::ClassInitialize();

    orpf::gui::TApplication App(argc, argv);
    int Result;
    {
        TForm22 Form;
        Form22 = &Form;
        // A file given on the command line (the desktop entry's %f: a
        // project file opened from a file manager) is named in the window,
        // ready to repair.
        const QStringList Arguments = QCoreApplication::arguments();
        if (Arguments.size() > 1) Form.Edit1->setText(Arguments.at(1));
        Form.show();
        Result = App.exec();
        Form22 = nullptr;
    }  // a job still running is stopped and waited for here, before the registry goes
    return Result;
}
