// The clock: real or virtual interrupt time, system time, the shared user
// data page, the thread that expires timers on time with the real clock, and
// the host side's clock controls.
#include <chrono>

#include "ke/dispatcher_state.h"
#include "ke/ke_internal.h"
#include "yk/clock.hpp"

static KUSER_SHARED_DATA gSharedUserData;
extern "C" KUSER_SHARED_DATA *const YkSharedUserData = &gSharedUserData;

namespace yk::ke {

ULONGLONG RealNow()
{
    return static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - D().realStart).count() / 100);
}

ULONGLONG InterruptTime()
{
    Dispatcher &d = D();
    return d.mode.load() == yk::platform::ClockMode::Virtual ? d.virtualNow.load() : RealNow();
}

ULONGLONG SystemTime() { return D().systemTimeBase.load() + InterruptTime(); }

LONGLONG TimeZoneBias100ns() { return D().biasMinutesEast.load() * 600000000LL; }

static void StoreSystemTime(volatile KSYSTEM_TIME *t, ULONGLONG value)
{
    // Writers store High2Time, LowPart, High1Time; readers re-read when the
    // two high parts differ.
    t->High2Time = static_cast<LONG>(value >> 32);
    t->LowPart = static_cast<ULONG>(value);
    t->High1Time = static_cast<LONG>(value >> 32);
}

ULONGLONG DeadlineAfter(ULONGLONG now, ULONGLONG interval)
{
    ULONGLONG due = now + interval;
    if (D().resolution.load() == yk::platform::TimerResolution::Tick) {
        due = (due + kTimeIncrement - 1) / kTimeIncrement * kTimeIncrement;
    }
    return due;
}

void UpdateSharedUserData()
{
    ULONGLONG now = InterruptTime();
    StoreSystemTime(&gSharedUserData.InterruptTime, now);
    StoreSystemTime(&gSharedUserData.SystemTime, D().systemTimeBase.load() + now);
    StoreSystemTime(&gSharedUserData.TimeZoneBias, static_cast<ULONGLONG>(-TimeZoneBias100ns()));
    gSharedUserData.TickCountMultiplier = 0x0FA00000;
    gSharedUserData.TickCountLowDeprecated = static_cast<ULONG>(now / kTimeIncrement);
}

void RealClockThreadBody()
{
    Dispatcher &d = D();
    std::unique_lock lk(d.lock);
    for (;;) {
        if (d.mode.load() == yk::platform::ClockMode::Real) {
            ULONGLONG now = RealNow();
            ExpireTimersRealLocked(now);
            UpdateSharedUserData();
            ULONGLONG next = d.timers.empty() ? ~0ULL : d.timers.begin()->first;
            ULONGLONG tick = now + 100000;  // keep the shared page fresh (10 ms)
            ULONGLONG wake = next < tick ? next : tick;
            d.clockWake = wake;
            d.clockCv.wait_until(lk, d.realStart + std::chrono::nanoseconds(static_cast<int64_t>(wake) * 100));
        } else {
            d.clockWake = ~0ULL;
            d.clockCv.wait(lk);
        }
    }
}

}  // namespace yk::ke

// ---------------------------------------------------------------- host clock API

namespace yk::platform {

void SetClockMode(ClockMode mode)
{
    auto &d = yk::ke::D();
    std::lock_guard guard(d.lock);
    if (mode == d.mode.load()) {
        return;
    }
    // Carry the current time over so that time never goes backwards.
    if (mode == ClockMode::Virtual) {
        d.virtualNow = yk::ke::RealNow();
    } else {
        d.realStart = yk::ke::Clock::now() - std::chrono::nanoseconds(static_cast<int64_t>(d.virtualNow.load()) * 100);
    }
    d.mode = mode;
    d.clockCv.notify_all();
}

ClockMode GetClockMode() { return yk::ke::D().mode.load(); }

void SetTimerResolution(TimerResolution resolution) { yk::ke::D().resolution = resolution; }

TimerResolution GetTimerResolution() { return yk::ke::D().resolution.load(); }

void SetStallBudget(uint64_t hundredNs) { yk::ke::D().stallBudget = hundredNs; }

uint64_t GetStallBudget() { return yk::ke::D().stallBudget.load(); }

uint64_t InterruptTime() { return yk::ke::InterruptTime(); }

void AdvanceClock(uint64_t hundredNs)
{
    // The caller sits out the interval in a timed wait: time then moves only
    // while every other thread is blocked too, so timers, DPCs and the
    // threads they wake run at the moments they fall due.
    if (yk::ke::D().mode.load() != ClockMode::Virtual || hundredNs == 0) {
        return;
    }
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(hundredNs);
    yk::ke::WaitForObjects(0, nullptr, WaitAny, &interval, nullptr, __builtin_return_address(0));
}

void SetTimeZoneBiasMinutes(int32_t minutesEastOfUtc)
{
    yk::ke::D().biasMinutesEast = minutesEastOfUtc;
    yk::ke::UpdateSharedUserData();
}

void SetSystemTimeBase(uint64_t systemTime)
{
    yk::ke::D().systemTimeBase = systemTime;
    yk::ke::UpdateSharedUserData();
}

}  // namespace yk::platform
