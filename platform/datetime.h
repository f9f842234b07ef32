// Calendar date-time values, as the DOS packing of ZIP needs them, and the
// local time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

struct TDateTime {
    int Year = 1899, Month = 12, Day = 30;
    int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;

    bool operator==(const TDateTime&) const = default;
};

bool IsLeapYear(int Year);
int DaysInMonth(int Year, int Month);

// Builds a value from parts; EConvertError when they are no valid date or time.
TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second, int MilliSecond);

TDateTime Now();  // local time
TDateTime LocalTimeFromUnix(time_t T, int MilliSecond = 0);
time_t UnixFromLocalTime(const TDateTime& D);
std::string FormatDateTime(const TDateTime& D);  // "YYYY-MM-DD hh:mm:ss"

}  // namespace platform
