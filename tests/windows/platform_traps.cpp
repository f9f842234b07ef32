// Where a program of the Windows build lands when it calls a platform
// function that has no Windows form yet (see CMakeLists.txt): it says so
// and ends, rather than run on with a function that is not there.
#include <cstdio>
#include <cstdlib>

extern "C" [[noreturn]] void OrpfMissingPlatformFunction() {
    std::fputs("A platform function that this program called has no Windows form yet.\n", stderr);
    std::abort();
}
