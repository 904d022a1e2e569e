// System time, the shared user data page, local time and callback IRQL checks.
#include <gtest/gtest.h>
#include <wdm.h>

#include "ke_test_util.h"
#include "yk/clock.hpp"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

// Checks that the time calls and the shared user data page agree on one virtual clock, that local
// time follows the configured zone, that the calendar can be moved, and that a DPC which returns
// at another IRQL is reported. The page holds each time as a low part between two copies of the
// high part, so ReadKSystemTime rereads until both copies match. Exact comparisons work because
// the clock does not move between neighbouring calls.
ULONGLONG ReadKSystemTime(volatile KSYSTEM_TIME *t)
{
    for (;;) {
        LONG high1 = t->High1Time;
        ULONG low = t->LowPart;
        LONG high2 = t->High2Time;
        if (high1 == high2) {
            // The cast to ULONG stops a negative high part from spreading ones when widened; high
            // 1 and low 2 give 0x100000002.
            return (static_cast<ULONGLONG>(static_cast<ULONG>(high1)) << 32) | low;
        }
    }
}

TEST(Time, SharedUserDataFollowsTheVirtualClock)
{
    LARGE_INTEGER before;
    KeQuerySystemTime(&before);
    yk::platform::Sleep(5000);
    LARGE_INTEGER after;
    KeQuerySystemTime(&after);
    EXPECT_EQ(5000 * 10000LL, after.QuadPart - before.QuadPart);
    EXPECT_EQ(static_cast<ULONGLONG>(after.QuadPart), ReadKSystemTime(&SharedUserData->SystemTime));
    EXPECT_EQ(KeQueryInterruptTime(), ReadKSystemTime(&SharedUserData->InterruptTime));
}

TEST(Time, LocalTimeUsesTheConfiguredZone)
{
    struct Case {
        int32_t minutesEast;
    } cases[] = {{0}, {60}, {-300}, {330}};
    for (const auto &c : cases) {
        yk::platform::SetTimeZoneBiasMinutes(c.minutesEast);
        LARGE_INTEGER system, local, back;
        KeQuerySystemTime(&system);
        ExSystemTimeToLocalTime(&system, &local);
        // A minute is 60 * 10,000,000 = 600,000,000 units, so 330 minutes east adds
        // 198,000,000,000.
        EXPECT_EQ(c.minutesEast * 600000000LL, local.QuadPart - system.QuadPart);
        ExLocalTimeToSystemTime(&local, &back);
        EXPECT_EQ(system.QuadPart, back.QuadPart);
    }
    yk::platform::SetTimeZoneBiasMinutes(0);
}

TEST(Time, SystemTimeBaseSetsTheCalendar)
{
    // 2044-01-01 00:00:00 UTC
    const uint64_t t2044 = 116444736000000000ULL + 2335219200ULL * 10000000ULL;
    // System time is this base plus interrupt time, so subtracting the latter makes the sum land
    // on t2044.
    yk::platform::SetSystemTimeBase(t2044 - KeQueryInterruptTime());
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    EXPECT_EQ(t2044, static_cast<uint64_t>(now.QuadPart));
}

VOID RaiseAndForget(PKDPC, PVOID context, PVOID, PVOID)
{
    KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);  // and never lowers it again
}

TEST(Callbacks, DpcThatChangesIrqlIsCaught)
{
    KEVENT ran;
    KeInitializeEvent(&ran, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, RaiseAndForget, &ran);
    yk::platform::ViolationRecorder recorder;
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_EQ(STATUS_SUCCESS, WaitMs(&ran, 1000));
    // The routine sets the event before it raises IRQL, so the wait alone does not show that it
    // has returned and been checked.
    KeFlushQueuedDpcs();
    auto seen = recorder.Take();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("IRQL_CHANGED_BY_CALLBACK", seen[0].rule);
    EXPECT_NE(std::string::npos, seen[0].message.find("RaiseAndForget")) << seen[0].message;
}

}  // namespace
