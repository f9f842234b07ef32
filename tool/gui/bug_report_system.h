// What the bug reports need of the system, besides the report's own
// sections: bug_report.cpp holds the parts that are the same everywhere,
// bug_report_<system>.cpp these. For the bug report and crash reporter
// files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bugreport::sys {

// Between a folder and a file name in the report's path.
extern const char PathSeparator;

// Now, in local time, as "YYYY-MM-DD hh:mm:ss".
std::string LocalTimeText();
long ProcessId();
// The whole file, or "" when it is missing, unreadable or larger than Limit.
std::string ReadFileUpTo(const std::string& Path, size_t Limit);
// Replaces the file at Path with Text through a temporary file beside it,
// so that a crash while writing leaves the old one; std::runtime_error
// naming the file on failure.
void WriteWholeFile(const std::string& Path, const std::string& Text);
// Creates the folder and its missing parents, leaving what exists.
void MakeFolders(const std::string& Folder);

// The return addresses of the calling thread's stack, innermost first,
// from the frame that returns to Caller on, Skip frames left out there.
[[gnu::noinline]] std::vector<void*> FramesFrom(void* Caller, size_t Skip);
// A C++ name as written (the name itself when it is no mangled name).
std::string Demangle(const char* Name);

inline std::string Hex(uintptr_t V) {
    char Buf[32];
    std::snprintf(Buf, sizeof Buf, "0x%016llx", static_cast<unsigned long long>(V));
    return Buf;
}

}  // namespace bugreport::sys
