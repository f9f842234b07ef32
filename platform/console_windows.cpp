// On Windows a console shows UTF-16 text (WriteConsoleW); UTF-8 bytes would
// be read in the console's code page. A file or a pipe gets UTF-8 bytes,
// with stdio in binary mode so that "\n" stays "\n".
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>

#include "platform/console.h"
#include "platform/wide_windows.h"
#include <windows.h>
#include <shellapi.h>

namespace platform {

namespace {

struct TTarget {
    std::FILE* File;
    DWORD Which;  // STD_OUTPUT_HANDLE, STD_ERROR_HANDLE
};

// The console behind Target, or nullptr when it goes to a file or a pipe.
HANDLE ConsoleOf(const TTarget& Target) {
    const HANDLE Handle = ::GetStdHandle(Target.Which);
    DWORD Mode = 0;
    if (Handle == nullptr || Handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(Handle, &Mode)) return nullptr;
    return Handle;
}

HANDLE OutConsole() {
    static const HANDLE Console = ConsoleOf({stdout, STD_OUTPUT_HANDLE});
    return Console;
}

HANDLE ErrConsole() {
    static const HANDLE Console = ConsoleOf({stderr, STD_ERROR_HANDLE});
    return Console;
}

void Write(std::FILE* File, HANDLE Console, std::string_view Text) {
    if (!Console) {
        std::fwrite(Text.data(), 1, Text.size(), File);
        return;
    }
    std::fflush(File);  // what went through stdio comes first
    if (Text.empty()) return;
    // Bytes that are no UTF-8 show as U+FFFD rather than vanish.
    for (size_t Start = 0; Start < Text.size();) {
        // In pieces that keep each call small, cut on a character's start.
        size_t Stop = std::min(Text.size(), Start + 16384);
        while (Stop < Text.size() && Stop > Start && (static_cast<unsigned char>(Text[Stop]) & 0xC0) == 0x80) --Stop;
        if (Stop == Start) Stop = std::min(Text.size(), Start + 16384);
        const int Length = static_cast<int>(Stop - Start);
        const int Needed = ::MultiByteToWideChar(CP_UTF8, 0, Text.data() + Start, Length, nullptr, 0);
        if (Needed > 0) {
            std::wstring Wide(static_cast<size_t>(Needed), L'\0');
            ::MultiByteToWideChar(CP_UTF8, 0, Text.data() + Start, Length, Wide.data(), Needed);
            for (size_t Done = 0; Done < Wide.size();) {
                DWORD Written = 0;
                if (!::WriteConsoleW(Console, Wide.data() + Done, static_cast<DWORD>(Wide.size() - Done), &Written,
                                     nullptr) ||
                    Written == 0)
                    break;
                Done += Written;
            }
        }
        Start = Stop;
    }
}

// std::cout and std::cerr (CLI11's help and errors among their users) as
// WriteOut and WriteErr. Unbuffered: each insertion is written whole, so a
// character is never cut between two writes.
class TStdBuf : public std::streambuf {
public:
    explicit TStdBuf(void (*Sink)(std::string_view)) : FSink(Sink) {}

protected:
    std::streamsize xsputn(const char* Data, std::streamsize Count) override {
        FSink(std::string_view(Data, static_cast<size_t>(Count)));
        return Count;
    }
    int_type overflow(int_type C) override {
        if (traits_type::eq_int_type(C, traits_type::eof())) return traits_type::not_eof(C);
        const char Char = traits_type::to_char_type(C);
        FSink(std::string_view(&Char, 1));
        return C;
    }
    int sync() override {
        std::fflush(FSink == WriteOut ? stdout : stderr);
        return 0;
    }

private:
    void (*FSink)(std::string_view);
};

}  // namespace

void InitConsole() {
    static bool Done = false;
    if (Done) return;
    Done = true;
    // Binary: no "\r" added before "\n" in files and pipes.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    static TStdBuf Out(WriteOut), Err(WriteErr);
    std::cout.rdbuf(&Out);
    std::cerr.rdbuf(&Err);
    std::clog.rdbuf(&Err);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    int Count = 0;
    LPWSTR* Wide = ::CommandLineToArgvW(::GetCommandLineW(), &Count);
    if (!Wide) return {argv, argv + argc};
    std::vector<std::string> Args;
    Args.reserve(static_cast<size_t>(Count));
    for (int I = 0; I < Count; ++I) Args.push_back(Narrow(Wide[I]));
    ::LocalFree(Wide);
    return Args;
}

void WriteOut(std::string_view Text) { Write(stdout, OutConsole(), Text); }

void WriteErr(std::string_view Text) { Write(stderr, ErrConsole(), Text); }

}  // namespace platform
