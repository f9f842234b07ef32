// On Linux the terminal takes UTF-8 as it is: stdio's streams serve.
#include <cstdio>

#include "platform/console.h"

namespace platform {

void InitConsole() {}

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

void WriteOut(std::string_view Text) { std::fwrite(Text.data(), 1, Text.size(), stdout); }

void WriteErr(std::string_view Text) { std::fwrite(Text.data(), 1, Text.size(), stderr); }

}  // namespace platform
