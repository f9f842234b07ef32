# The unit tests for Windows, run under Wine by scripts/test-windows.sh:
# GoogleTest built here from Debian's sources (package googletest), the
# fixtures' portable files and Windows forms, and every test file that is
# not about Linux itself. skipped_tests.txt names what is left out, each
# with its reason: a test file not built here ("tests/x_test.cpp reason"),
# or a test skipped when the tests run ("Suite.Name reason").
set(ORPF_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, built for Windows")
if(NOT EXISTS ${ORPF_GOOGLETEST_SOURCE}/googletest/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest sources at ${ORPF_GOOGLETEST_SOURCE} (apt-get install googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# GoogleTest's threads on Windows are Win32's own.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${ORPF_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

file(GLOB fixture_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fixtures/*.cpp)
list(FILTER fixture_sources EXCLUDE REGEX "_posix\\.cpp$")
add_library(test_fixtures STATIC ${fixture_sources})
target_include_directories(test_fixtures PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(test_fixtures PUBLIC platform ZLIB::ZLIB PRIVATE BZip2::BZip2 LibLZMA::LibLZMA PkgConfig::ZSTD)

file(GLOB unit_test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*_test.cpp)
list(FILTER unit_test_sources EXCLUDE REGEX "_posix_test\\.cpp$")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/skipped_tests.txt)
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/skipped_tests.txt skipped_files REGEX "^tests/[^ ]+\\.cpp[ \t]")
foreach(line IN LISTS skipped_files)
  string(REGEX REPLACE "[ \t].*" "" file "${line}")
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${file})
    message(FATAL_ERROR "skipped_tests.txt names ${file}, which does not exist")
  endif()
  list(REMOVE_ITEM unit_test_sources ${PROJECT_SOURCE_DIR}/${file})
endforeach()

add_executable(unit_tests ${unit_test_sources} ${PROJECT_SOURCE_DIR}/tool/cli/progress.cpp)
target_link_libraries(unit_tests PRIVATE orpf_repair test_fixtures gtest gtest_main
  BZip2::BZip2 LibLZMA::LibLZMA PkgConfig::ZSTD)
# orpf.exe is started by its bare name: Windows looks first in the folder of
# the program that starts it, where unit_tests.exe is built.
get_target_property(orpf_folder orpf RUNTIME_OUTPUT_DIRECTORY)
if(NOT orpf_folder)
  get_target_property(orpf_folder orpf BINARY_DIR)
endif()
set_target_properties(unit_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${orpf_folder})
target_compile_definitions(unit_tests PRIVATE
  ORPF_BINARY="orpf.exe"
  ORPF_SIGNAL_AFTER_CREATE=""
  # The tests run under Wine, whose drive Z: is the Unix root: the fixtures
  # of the source tree are read through it.
  ORPF_SOURCE_DIR="Z:${PROJECT_SOURCE_DIR}")
add_dependencies(unit_tests orpf)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(unit_tests PRIVATE -Wno-restrict -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)
endif()
