// The checks of the programs that run under Wine: one line per check, "ok"
// or "FAIL" with what went wrong (flushed, so that a crash after it still
// shows it), counted for the totals that each program prints at its end.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "platform/errors.h"

namespace smoke {

inline int Passed = 0, Failed = 0;

inline void Check(bool Ok, const std::string& What, const std::string& Detail = "") {
    ++(Ok ? Passed : Failed);
    std::printf("%s %s%s%s\n", Ok ? "ok  " : "FAIL", What.c_str(), Ok || Detail.empty() ? "" : ": ",
                Ok ? "" : Detail.c_str());
    std::fflush(stdout);
}

// Runs one part; an exception fails it with its class and message.
inline void Part(const std::string& What, const std::function<void()>& Body) {
    try {
        Body();
    } catch (const platform::Exception& E) {
        Check(false, What, std::string(E.ClassName()) + ": " + E.what());
    } catch (const std::exception& E) {
        Check(false, What, E.what());
    }
}

}  // namespace smoke
