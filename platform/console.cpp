/*
 * Formats printf-style text whole in memory, then passes it to WriteOut or WriteErr, so it reaches
 * the screen or file as plain text does.
 */
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/console.h"

namespace platform {

namespace {

std::string Formatted(const char* Format, va_list Args) {
    va_list Copy;
    // The first vsnprintf uses up its list, and a long text needs Args again.
    va_copy(Copy, Args);
    char Small[512];
    const int Needed = std::vsnprintf(Small, sizeof Small, Format, Copy);
    va_end(Copy);
    if (Needed < 0) return {};
    // Needed leaves out the closing zero: 511 bytes fit, 512 take the second pass.
    if (static_cast<size_t>(Needed) < sizeof Small) return std::string(Small, static_cast<size_t>(Needed));
    std::string Out(static_cast<size_t>(Needed) + 1, '\0');
    std::vsnprintf(Out.data(), Out.size(), Format, Args);
    Out.resize(static_cast<size_t>(Needed));
    return Out;
}

}  // namespace

void PrintOut(const char* Format, ...) {
    va_list Args;
    va_start(Args, Format);
    const std::string Text = Formatted(Format, Args);
    va_end(Args);
    WriteOut(Text);
}

void PrintErr(const char* Format, ...) {
    va_list Args;
    va_start(Args, Format);
    const std::string Text = Formatted(Format, Args);
    va_end(Args);
    WriteErr(Text);
}

}  // namespace platform
