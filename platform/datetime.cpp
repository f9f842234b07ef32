#include "platform/datetime.h"

#include <chrono>
#include <cstdio>

#include "platform/errors.h"

namespace platform {

bool IsLeapYear(int Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

int DaysInMonth(int Year, int Month) {
    static constexpr int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return Month == 2 && IsLeapYear(Year) ? 29 : Days[Month - 1];
}

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second, int MilliSecond) {
    if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > DaysInMonth(Year, Month))
        throw EConvertError("Invalid argument to date encode");
    if (Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 || Second < 0 || Second > 59 || MilliSecond < 0 ||
        MilliSecond > 999)
        throw EConvertError("Invalid argument to time encode");
    return TDateTime{Year, Month, Day, Hour, Minute, Second, MilliSecond};
}

TDateTime LocalTimeFromUnix(time_t T, int MilliSecond) {
    struct tm Tm {};
    localtime_r(&T, &Tm);
    return TDateTime{Tm.tm_year + 1900, Tm.tm_mon + 1, Tm.tm_mday, Tm.tm_hour, Tm.tm_min,
                     Tm.tm_sec == 60 ? 59 : Tm.tm_sec, MilliSecond};
}

time_t UnixFromLocalTime(const TDateTime& D) {
    struct tm Tm {};
    Tm.tm_year = D.Year - 1900;
    Tm.tm_mon = D.Month - 1;
    Tm.tm_mday = D.Day;
    Tm.tm_hour = D.Hour;
    Tm.tm_min = D.Minute;
    Tm.tm_sec = D.Second;
    Tm.tm_isdst = -1;
    return mktime(&Tm);
}

TDateTime Now() {
    const auto Clock = std::chrono::system_clock::now();
    const auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock.time_since_epoch()).count();
    return LocalTimeFromUnix(static_cast<time_t>(Ms / 1000), static_cast<int>(Ms % 1000));
}

std::string FormatDateTime(const TDateTime& D) {
    char Buf[64];
    std::snprintf(Buf, sizeof Buf, "%04d-%02d-%02d %02d:%02d:%02d", D.Year, D.Month, D.Day, D.Hour, D.Minute,
                  D.Second);
    return Buf;
}

}  // namespace platform
