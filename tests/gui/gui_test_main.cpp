// The window's tests run headless on Qt's offscreen platform.
#include <gtest/gtest.h>

#include "archive/zip_file.h"
#include "tool/gui/crash_reporter.h"

int main(int argc, char** argv) {
    // Qt reads this variable when the application object is built, so it is set before App. A
    // value from outside is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication::setApplicationName("OrvaneRepairProjectFile");
    orpf::gui::TApplication App(argc, argv);
    brannic::zip::TZipFile::ClassInitialize();
    return RUN_ALL_TESTS();
}
