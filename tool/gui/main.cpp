// OrvaneRepairProjectFile: the repair tool's window program.
#include "archive/zip_file.h"
#include "tool/gui/crash_reporter.h"
#include "tool/gui/main_window.h"

int main(int argc, char** argv) {
    QCoreApplication::setApplicationName("OrvaneRepairProjectFile");
    // Before anything else can fail: the reporter, then the compression
    // registry that every job reads.
    orpf::gui::InstallCrashReporter();
    brannic::zip::TZipFile::ClassInitialize();

    orpf::gui::TApplication App(argc, argv);
    int Result;
    {
        TForm22 Form;
        Form22 = &Form;
        Form.show();
        Result = App.exec();
        Form22 = nullptr;
    }  // a job still running is stopped and waited for here, before the registry goes
    return Result;
}
