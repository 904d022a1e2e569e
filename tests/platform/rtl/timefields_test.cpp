// RtlTimeToTimeFields / RtlTimeFieldsToTime against the C++ calendar.
#include <gtest/gtest.h>

#include <wdm.h>

#include <chrono>

namespace {

namespace chr = std::chrono;

// Checks the conversion between 64-bit times and calendar fields in both directions, with
// std::chrono as the independent reference. Times are counts of 100 ns ticks since 1601-01-01, so
// a day is 86400 * 10000000 ticks. Ticks and Weekday build expected values from the standard
// calendar, fixed cases cover the calendar's edges, and a sweep walks every day across four
// centuries. The final test checks that refused fields leave the output untouched.
constexpr LONGLONG kTicksPerDay = 864000000000LL;
// There are 369 * 365 + 89 leap days = 134774 days between the two epochs, and 134774 *
// 864000000000 gives this value.
constexpr LONGLONG kUnixEpoch = 116444736000000000LL;  // 1970-01-01 in 1601 ticks

// Independent computation of a time from the standard library's calendar.
LONGLONG Ticks(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int ms = 0)
{
    // The count is relative to 1970 and negative for earlier dates, so 1604 or 1900 lands below
    // kUnixEpoch with no special case.
    auto days = chr::sys_days{chr::year{y} / chr::month{m} / chr::day{d}}.time_since_epoch().count();
    // The 60LL factor makes the time-of-day arithmetic 64-bit. Seconds scale by 10000000 ticks and
    // milliseconds by 10000.
    return kUnixEpoch + days * kTicksPerDay + ((hh * 60LL + mm) * 60 + ss) * 10000000LL + ms * 10000LL;
}

// c_encoding numbers the days from Sunday 0 to Saturday 6, the same numbering as
// TIME_FIELDS::Weekday.
int Weekday(int y, unsigned m, unsigned d)
{
    return static_cast<int>(chr::weekday{chr::sys_days{chr::year{y} / chr::month{m} / chr::day{d}}}.c_encoding());
}

TEST(TimeFields, KnownInstants)
{
    struct Case {
        LONGLONG ticks;
        CSHORT y, mo, d, h, mi, s, ms, wd;
    };
    // The year-end cases catch block arithmetic that runs one step too far. 2000-12-31 is day
    // 146096 counted from 1601, and 146096 / 36524 is exactly 4, which would name a fifth century
    // in a cycle of four. 1604-12-31 does the same with 1460 / 365 in a four-year block.
    const Case cases[] = {
        {0, 1601, 1, 1, 0, 0, 0, 0, 1},                        // the epoch was a Monday
        {kUnixEpoch, 1970, 1, 1, 0, 0, 0, 0, 4},               // Thursday
        {Ticks(2000, 2, 29, 23, 59, 59, 999), 2000, 2, 29, 23, 59, 59, 999, 2},
        {Ticks(2000, 12, 31), 2000, 12, 31, 0, 0, 0, 0, 0},   // last day of a 400-year cycle
        {Ticks(1900, 3, 1), 1900, 3, 1, 0, 0, 0, 0, 4},       // 1900 had no Feb 29
        {Ticks(2024, 2, 29, 12, 34, 56, 789), 2024, 2, 29, 12, 34, 56, 789, 4},
        {Ticks(1604, 12, 31, 1, 2, 3, 4), 1604, 12, 31, 1, 2, 3, 4, 5},
    };
    for (const auto &c : cases) {
        LARGE_INTEGER t;
        t.QuadPart = c.ticks;
        TIME_FIELDS f{};
        RtlTimeToTimeFields(&t, &f);
        EXPECT_EQ(f.Year, c.y) << c.ticks;
        EXPECT_EQ(f.Month, c.mo) << c.ticks;
        EXPECT_EQ(f.Day, c.d) << c.ticks;
        EXPECT_EQ(f.Hour, c.h) << c.ticks;
        EXPECT_EQ(f.Minute, c.mi) << c.ticks;
        EXPECT_EQ(f.Second, c.s) << c.ticks;
        EXPECT_EQ(f.Milliseconds, c.ms) << c.ticks;
        EXPECT_EQ(f.Weekday, c.wd) << c.ticks;
        LARGE_INTEGER back{};
        ASSERT_TRUE(RtlTimeFieldsToTime(&f, &back));
        // The way back is exact because each case holds whole milliseconds.
        EXPECT_EQ(back.QuadPart, c.ticks);
    }
}

TEST(TimeFields, RoundTripOverFourCenturiesOfDays)
{
    // Every day of 1896..2304 (leap days, century years and 400-year edges),
    // at a time of day that varies with the day.
    auto first = chr::sys_days{chr::year{1896} / 1 / 1};
    auto last = chr::sys_days{chr::year{2304} / 12 / 31};
    for (auto day = first; day <= last; day += chr::days{1}) {
        chr::year_month_day ymd{day};
        LONGLONG n = day.time_since_epoch().count();
        // Multiplying by 7919 scatters the time of day from one date to the next. For dates before
        // 1970 the remainder is zero or negative and one day is added to a negative one: day -1
        // gives -7919, then 86392081.
        int ms = static_cast<int>((n * 7919) % 86400000);
        if (ms < 0) ms += 86400000;
        // 1234 ticks is less than the 10000 in a millisecond, so it cannot change any field and
        // must simply be dropped.
        LONGLONG ticks = kUnixEpoch + n * kTicksPerDay + ms * 10000LL + 1234;  // sub-millisecond part too
        LARGE_INTEGER t;
        t.QuadPart = ticks;
        TIME_FIELDS f{};
        RtlTimeToTimeFields(&t, &f);
        // ASSERT stops at the first wrong day; otherwise one calendar error could repeat over
        // roughly 149000 days.
        ASSERT_EQ(f.Year, static_cast<int>(ymd.year()));
        ASSERT_EQ(f.Month, static_cast<int>(static_cast<unsigned>(ymd.month())));
        ASSERT_EQ(f.Day, static_cast<int>(static_cast<unsigned>(ymd.day())));
        ASSERT_EQ(f.Weekday, Weekday(f.Year, f.Month, f.Day));
        // Recombining the four time fields checks them together against the single millisecond
        // count they came from.
        ASSERT_EQ(((f.Hour * 60 + f.Minute) * 60 + f.Second) * 1000 + f.Milliseconds, ms);
        LARGE_INTEGER back{};
        ASSERT_TRUE(RtlTimeFieldsToTime(&f, &back));
        ASSERT_EQ(back.QuadPart, ticks - 1234);  // fields hold whole milliseconds
    }
}

TEST(TimeFields, InvalidFieldsAreRefusedAndLeaveTheTimeAlone)
{
    struct Case {
        const char *what;
        TIME_FIELDS f;
        bool valid;
    };
    // Fields run year, month, day, hour, minute, second, milliseconds, weekday. 1900 divides by
    // 100 but not by 400, so it has no February 29, while 2000 has one. The 1600 date is the day
    // before tick 0. Year 30827 still fits, since a signed 64-bit tick count runs out during
    // 30828.
    const Case cases[] = {
        {"1900-02-29", {1900, 2, 29, 0, 0, 0, 0, 0}, false},
        {"2000-02-29", {2000, 2, 29, 0, 0, 0, 0, 0}, true},
        {"2023-02-29", {2023, 2, 29, 0, 0, 0, 0, 0}, false},
        {"month 13", {2020, 13, 1, 0, 0, 0, 0, 0}, false},
        {"month 0", {2020, 0, 1, 0, 0, 0, 0, 0}, false},
        {"day 0", {2020, 1, 0, 0, 0, 0, 0, 0}, false},
        {"April 31", {2020, 4, 31, 0, 0, 0, 0, 0}, false},
        {"hour 24", {2020, 1, 1, 24, 0, 0, 0, 0}, false},
        {"minute 60", {2020, 1, 1, 0, 60, 0, 0, 0}, false},
        {"second 60", {2020, 1, 1, 0, 0, 60, 0, 0}, false},
        {"ms 1000", {2020, 1, 1, 0, 0, 0, 1000, 0}, false},
        {"negative ms", {2020, 1, 1, 0, 0, 0, -1, 0}, false},
        {"year 1600", {1600, 12, 31, 0, 0, 0, 0, 0}, false},
        {"weekday is ignored", {2020, 1, 1, 0, 0, 0, 0, 6}, true},
        {"year 30827", {30827, 12, 31, 23, 59, 59, 999, 0}, true},
    };
    for (const auto &c : cases) {
        TIME_FIELDS f = c.f;
        LARGE_INTEGER t;
        // No valid case produces -7, so finding it afterwards shows that a refused conversion
        // wrote nothing.
        t.QuadPart = -7;
        EXPECT_EQ(RtlTimeFieldsToTime(&f, &t) != FALSE, c.valid) << c.what;
        if (!c.valid) {
            EXPECT_EQ(t.QuadPart, -7) << c.what;
        }
    }
}

}  // namespace
