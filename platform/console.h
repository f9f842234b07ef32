// Standard output and standard error of a command-line program, as UTF-8
// text. Every line the command line prints goes through here, so that one
// place decides how text reaches the user's screen or file.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// mingw's stdio formats as C99 does (gnu_printf), not as msvcrt.
#ifdef __MINGW_PRINTF_FORMAT
#define PLATFORM_PRINTF(F, A) __attribute__((format(__MINGW_PRINTF_FORMAT, F, A)))
#else
#define PLATFORM_PRINTF(F, A) __attribute__((format(printf, F, A)))
#endif

namespace platform {

// Sets both up; call once at the start, before any output. Linux: nothing
// to do, the bytes go as they are. Windows: a console is written in UTF-16
// (UTF-8 bytes would show in the console's code page, garbled), while a
// file or a pipe gets the UTF-8 bytes with no "\n" turned into "\r\n", so
// that output such as "list --json" is byte for byte the same as on Linux;
// std::cout and std::cerr are routed the same way.
void InitConsole();

// The program's arguments as UTF-8, argv[0] first. Linux: argv as it is.
// Windows: the command line as the system holds it, in UTF-16 (argv in the
// ANSI code page would turn a name outside it into '?'), split by the
// system's rules (CommandLineToArgvW).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Writes Text, buffered as stdio buffers stdout and stderr (a console on
// Windows is written at once, after what stdio still holds).
void WriteOut(std::string_view Text);
void WriteErr(std::string_view Text);
// printf's formatting, then WriteOut or WriteErr.
void PrintOut(const char* Format, ...) PLATFORM_PRINTF(1, 2);
void PrintErr(const char* Format, ...) PLATFORM_PRINTF(1, 2);

}  // namespace platform
