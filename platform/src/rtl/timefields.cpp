// RtlTimeToTimeFields / RtlTimeFieldsToTime: 100-ns units since
// 1601-01-01 00:00 in the proleptic Gregorian calendar; Weekday 0 is Sunday
// (1601-01-01 was a Monday).
#include "internal/verifier.h"

#include <wdm.h>

namespace {

// Converts between a 64-bit tick count and calendar fields, in both directions and without shared
// state. Going to fields, the count is split into whole days and a time of day, then the days are
// peeled into 400-year cycles, centuries, leap cycles, years and months. Going back, the fields
// are range-checked first, then the days before the year, month and day are summed and the time of
// day is added. Time finer than a millisecond is dropped, so a round trip can lose it.
constexpr LONGLONG kTicksPerMillisecond = 10000;
constexpr LONGLONG kTicksPerDay = 86400LL * 1000 * kTicksPerMillisecond;
// 400 years of 365 days plus 97 leap days.
constexpr int kDaysPer400Years = 146097;
constexpr int kMaxYear = 30827;  // the last year a LARGE_INTEGER time reaches

bool IsLeap(LONGLONG year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, because it indexes the table directly.
int DaysInMonth(LONGLONG year, int month)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1601-01-01 to the first day of `year`.
LONGLONG DaysBeforeYear(LONGLONG year)
{
    LONGLONG y = year - 1601;
    // Counting from 1601, the start of a 400-year cycle, lets plain divisions count the leap days:
    // for 1605, y is 4 and the result is 1460 + 1 = 1461.
    return y * 365 + y / 4 - y / 100 + y / 400;
}

}  // namespace

extern "C" VOID RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields)
{
    const void *site = YK_CALLER();
    if (Time == nullptr || TimeFields == nullptr) {
        yk::verifier::Report(yk::verifier::Rule::NullParameter, site, "RtlTimeToTimeFields: %s is NULL",
                             Time == nullptr ? "Time" : "TimeFields");
        return;
    }
    LONGLONG ticks = Time->QuadPart;
    if (ticks < 0) {
        yk::verifier::Report(yk::verifier::Rule::InvalidParameter, site,
                             "RtlTimeToTimeFields: negative time 0x%llx", static_cast<unsigned long long>(ticks));
        // If the report returns, the fields are still filled in, as 1601-01-01 00:00.
        ticks = 0;
    }
    LONGLONG days = ticks / kTicksPerDay;
    LONGLONG rest = ticks % kTicksPerDay;
    LONGLONG ms = rest / kTicksPerMillisecond;
    TimeFields->Milliseconds = static_cast<CSHORT>(ms % 1000);
    TimeFields->Second = static_cast<CSHORT>((ms / 1000) % 60);
    TimeFields->Minute = static_cast<CSHORT>((ms / 60000) % 60);
    TimeFields->Hour = static_cast<CSHORT>(ms / 3600000);
    // Day 0 is a Monday, hence the shift by one.
    TimeFields->Weekday = static_cast<CSHORT>((days + 1) % 7);

    LONGLONG year = 1601 + 400 * (days / kDaysPer400Years);
    LONGLONG d = days % kDaysPer400Years;
    LONGLONG centuries = d / 36524;
    // For 2000-12-31, d is 146096 and the division gives 4. Clamped to 3, it leaves 36524 days,
    // then 24 leap cycles and 1460 days. The year clamp below leaves day index 365 of year 1601 +
    // 300 + 96 + 3 = 2000.
    if (centuries == 4) centuries = 3;  // the last day of a 400-year cycle
    d -= centuries * 36524;
    LONGLONG quads = d / 1461;
    d -= quads * 1461;
    LONGLONG years = d / 365;
    if (years == 4) years = 3;  // the last day of a leap cycle
    d -= years * 365;
    year += centuries * 100 + quads * 4 + years;
    int month = 1;
    // Here d is a zero-based day within the year, so the loop ends by December.
    while (d >= DaysInMonth(year, month)) {
        d -= DaysInMonth(year, month);
        ++month;
    }
    TimeFields->Year = static_cast<CSHORT>(year);
    TimeFields->Month = static_cast<CSHORT>(month);
    TimeFields->Day = static_cast<CSHORT>(d + 1);
}

// FALSE (Time untouched) when a field is out of range; Weekday is ignored.
extern "C" BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time)
{
    const void *site = YK_CALLER();
    if (Time == nullptr || TimeFields == nullptr) {
        yk::verifier::Report(yk::verifier::Rule::NullParameter, site, "RtlTimeFieldsToTime: %s is NULL",
                             Time == nullptr ? "Time" : "TimeFields");
        return FALSE;
    }
    const TIME_FIELDS &f = *TimeFields;
    // The order matters: the month is tested before DaysInMonth uses it as an index.
    if (f.Year < 1601 || f.Year > kMaxYear || f.Month < 1 || f.Month > 12 || f.Day < 1 ||
        f.Day > DaysInMonth(f.Year, f.Month) || f.Hour < 0 || f.Hour > 23 || f.Minute < 0 || f.Minute > 59 ||
        f.Second < 0 || f.Second > 59 || f.Milliseconds < 0 || f.Milliseconds > 999) {
        return FALSE;
    }
    LONGLONG days = DaysBeforeYear(f.Year);
    // For March of a leap year this adds 31 + 29 = 60 days.
    for (int m = 1; m < f.Month; ++m) days += DaysInMonth(f.Year, m);
    days += f.Day - 1;
    LONGLONG ms = ((static_cast<LONGLONG>(f.Hour) * 60 + f.Minute) * 60 + f.Second) * 1000 + f.Milliseconds;
    LONGLONG ticks = days * kTicksPerDay + ms * kTicksPerMillisecond;
    if (ticks < 0) return FALSE;  // past the end of the LARGE_INTEGER range
    Time->QuadPart = ticks;
    return TRUE;
}
