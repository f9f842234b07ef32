# The crash reporter of the Windows window program, for
# tool/gui/win32/CMakeLists.txt and the Windows smoke tests to include:
# the bug reports (no window: orpf_bug_report_win32) and the dialog with
# its hooks (orpf_crash_reporter_win32, once the repair job is built).
include_guard(GLOBAL)
set(ORPF_GUI_SOURCE_DIR ${PROJECT_SOURCE_DIR}/tool/gui)

add_library(orpf_bug_report_win32 STATIC
  ${ORPF_GUI_SOURCE_DIR}/bug_report.cpp ${ORPF_GUI_SOURCE_DIR}/bug_report_windows.cpp)
target_include_directories(orpf_bug_report_win32 PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orpf_bug_report_win32 PUBLIC platform dbghelp)
# Every throw passes the hook first, which records where it was raised.
# The stack dumps resolve names from the programs' own symbol tables: a
# program linked with this library must not be stripped.
target_link_options(orpf_bug_report_win32 INTERFACE -Wl,--wrap=__cxa_throw)

if(TARGET orpf_form_logic)
  add_library(orpf_crash_reporter_win32 STATIC
    ${ORPF_GUI_SOURCE_DIR}/win32/crash_reporter.cpp ${ORPF_GUI_SOURCE_DIR}/win32/crash_reporter.h)
  # The failure's words and whether it is a fault of the program: the form
  # logic's, shared with the window.
  target_link_libraries(orpf_crash_reporter_win32 PUBLIC orpf_bug_report_win32 orpf_form_logic orpf_repair ZLIB::ZLIB
    user32 gdi32 shell32 ole32 uuid)
endif()
