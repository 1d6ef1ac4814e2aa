/*
 * Converts between the day-count TDateTime and calendar fields using std::chrono's calendar.
 * valueOf and totalMs map between values and days plus milliseconds from day 0. civilDate rejects
 * impossible dates before anything is encoded. DecodeDateTime and DayOfWeek floor the millisecond
 * count to whole days, so values before day 0 still fall on the right date. Instants convert
 * through localtime_r and mktime, so results follow the process's time zone.
 */
#include "rtl/DateUtils.h"

#include "rtl/SysUtils.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace rtl {
namespace {

using namespace std::chrono;

constexpr std::int64_t kMsPerDay = 86400000;
// Day 0 of the date-time scale.
constexpr sys_days kEpoch = sys_days(year(1899) / December / 30);

// C++ division truncates toward zero; this floors instead. For example, floorDiv(-1, 86400000) is
// 0 - 1 = -1, so a value just before day 0 falls on 29 December 1899.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The value of a civil date and a time of day in milliseconds.
TDateTime valueOf(const year_month_day &date, std::int64_t msOfDay)
{
    return static_cast<double>((sys_days(date) - kEpoch).count()) + static_cast<double>(msOfDay) / kMsPerDay;
}

// The civil date of the fields, or nothing for one outside years 1 to 9999 or that does not
// exist (31 April).
std::optional<year_month_day> civilDate(int y, int m, int d)
{
    // Bounds are checked first so that a negative field is never cast to unsigned; ok() then
    // rejects a day past the month's end, such as 29 February in a non-leap year.
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    const year_month_day date{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
    if (!date.ok()) return std::nullopt;
    return date;
}

// A value in milliseconds since day 0, rounded to the millisecond.
std::int64_t totalMs(TDateTime value) { return static_cast<std::int64_t>(std::llround(value * kMsPerDay)); }

std::string fields(int y, int m, int d, int h, int mi, int s, int ms)
{
    return std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d) + " " + std::to_string(h) + ":" +
           std::to_string(mi) + ":" + std::to_string(s) + "." + std::to_string(ms);
}

std::tm localTm(std::time_t when)
{
    std::tm tm{};
    if (!localtime_r(&when, &tm)) throw EConvertError("the time " + std::to_string(when) + " has no local date");
    return tm;
}

} // namespace

TDateTime EncodeDateTime(int y, int m, int d, int h, int mi, int s, int ms)
{
    const std::optional<year_month_day> date = civilDate(y, m, d);
    if (!date || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 || ms < 0 || ms > 999)
        throw EConvertError("'" + fields(y, m, d, h, mi, s, ms) + "' is not a valid date and time");
    // The millisecond of the day is computed in 64 bits. For example, 12:30:00.500 gives
    // ((12*60+30)*60)*1000+500 = 45000500.
    return valueOf(*date, ((h * 60LL + mi) * 60 + s) * 1000 + ms);
}

bool TryEncodeDate(int y, int m, int d, TDateTime &value)
{
    const std::optional<year_month_day> date = civilDate(y, m, d);
    if (!date) return false;
    value = valueOf(*date, 0);
    return true;
}

TDateTimeParts DecodeDateTime(TDateTime value)
{
    const std::int64_t total = totalMs(value);
    // Rounding happens once in totalMs, so 0.9999999999 of a day becomes 86400000 ms: the next day
    // at 00:00, never hour 24.
    const std::int64_t days = floorDiv(total, kMsPerDay);
    // The remainder of a floored division is always 0 to 86399999. For example, -0.25 is -21600000
    // ms, which gives day -1 and 64800000 ms, i.e. 18:00.
    std::int64_t ms = total - days * kMsPerDay;
    const year_month_day date{kEpoch + std::chrono::days(days)};
    TDateTimeParts p;
    p.Year = static_cast<int>(date.year());
    p.Month = static_cast<int>(static_cast<unsigned>(date.month()));
    p.Day = static_cast<int>(static_cast<unsigned>(date.day()));
    p.MilliSecond = static_cast<int>(ms % 1000);
    ms /= 1000;
    p.Second = static_cast<int>(ms % 60);
    ms /= 60;
    p.Minute = static_cast<int>(ms % 60);
    p.Hour = static_cast<int>(ms / 60);
    return p;
}

int DayOfWeek(TDateTime value)
{
    const weekday w{kEpoch + std::chrono::days(floorDiv(totalMs(value), kMsPerDay))};
    // c_encoding is 0 for Sunday, so adding 1 yields 1 to 7; day 0 was a Saturday, so DayOfWeek(0)
    // is 7.
    return static_cast<int>(w.c_encoding()) + 1;
}

TDateTime TimeToDateTime(std::time_t when)
{
    const std::tm tm = localTm(when);
    const year_month_day date{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                              day(static_cast<unsigned>(tm.tm_mday))};
    // A leap second (tm_sec 60) counts as the last second of its minute.
    const int second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    return valueOf(date, ((tm.tm_hour * 60LL + tm.tm_min) * 60 + second) * 1000);
}

TDateTime Now() { return TimeToDateTime(std::time(nullptr)); }

std::time_t DateTimeToTime(TDateTime value)
{
    // The value is rounded to the nearest second first, because DecodeDateTime's fields drop the
    // milliseconds: 10:00:00.6 becomes 10:00:01 rather than 10:00:00.
    const TDateTimeParts p = DecodeDateTime(std::round(value * 86400.0) / 86400.0);
    std::tm tm{};
    tm.tm_year = p.Year - 1900;
    tm.tm_mon = p.Month - 1;
    tm.tm_mday = p.Day;
    tm.tm_hour = p.Hour;
    tm.tm_min = p.Minute;
    tm.tm_sec = p.Second;
    // A tm_isdst of -1 lets mktime decide whether summer time applies to that local time.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

long UtcOffsetSeconds(std::time_t when)
{
    const TDateTime local = TimeToDateTime(when);
    const auto localSeconds = static_cast<std::int64_t>(std::llround(local * 86400.0));
    // Local seconds counted from day 0, minus the seconds from day 0 to 1 January 1970, give local
    // time since the Unix epoch. Its difference from when is the offset, for example 3600 for one
    // hour ahead of UTC.
    const std::int64_t unixEpoch = (sys_days(year(1970) / January / 1) - kEpoch).count() * 86400LL;
    return static_cast<long>(localSeconds - unixEpoch - static_cast<std::int64_t>(when));
}

} // namespace rtl
