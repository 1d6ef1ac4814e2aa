// The platform's date-time value and its one conversion to and from the system clock. A
// TDateTime counts days since 30 December 1899, the time of day as the fraction; it holds
// local civil time (the process's time zone, TZ), as the platform's Now does. Every place
// that turns an instant into a date, a time or a date-time value, or back, goes through here;
// the calendar is the standard library's (std::chrono::year_month_day).
#pragma once

#include <ctime>

namespace rtl {

using TDateTime = double;

// Calendar fields of a date-time value; Month 1 to 12, Day 1 to 31.
struct TDateTimeParts {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

// The value of a civil date and time. Raises EConvertError for a date or time that does not
// exist (31 April, 25:00).
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int milliSecond = 0);
// As EncodeDateTime for a date alone; false (value untouched) for a date that does not exist.
bool TryEncodeDate(int year, int month, int day, TDateTime &value);
// The fields of a value, rounded to the millisecond.
TDateTimeParts DecodeDateTime(TDateTime value);
// 1 for Sunday through 7 for Saturday.
int DayOfWeek(TDateTime value);

// The local civil time of an instant.
TDateTime TimeToDateTime(std::time_t when);
// The local civil time of the system clock now.
TDateTime Now();
// The instant whose local civil time is value, to the second. A time that the clock skips
// (the hour lost when summer time begins) and one that it shows twice (the hour repeated when
// it ends) resolve as the C library's mktime does.
std::time_t DateTimeToTime(TDateTime value);
// Seconds the local civil time of an instant is ahead of UTC.
long UtcOffsetSeconds(std::time_t when);

} // namespace rtl
