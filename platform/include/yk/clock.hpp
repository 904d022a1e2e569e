// Clock control for the host side (tests, tools, benchmarks).
#pragma once

#include <cstdint>

namespace yk::platform {

enum class ClockMode { Real, Virtual };

// Chooses the clock. Virtual: time stands still while any platform thread can
// run and jumps to the next deadline (timer or timed wait) when every thread
// the platform knows is blocked. Choose before the first kernel call.
void SetClockMode(ClockMode mode);
ClockMode GetClockMode();

// When timers and timed waits expire. Exact: at the moment they name. Tick:
// on the first clock tick (KeQueryTimeIncrement, 15.625 ms) at or after it,
// as on Windows, so a 1 ms wait lasts up to a tick and KeQueryTickCount
// reads the tick that expired it. Applies to deadlines set from then on;
// works with either clock.
enum class TimerResolution { Exact, Tick };
void SetTimerResolution(TimerResolution resolution);
TimerResolution GetTimerResolution();

// Virtual clock: how much virtual time one wait of a host thread may last
// before the verifier reports STALL (a timer that keeps re-arming would
// otherwise carry the clock on for ever). 0: no limit. Applies to waits that
// begin from then on.
constexpr uint64_t kDefaultStallBudget = 10ULL * 60 * 10000000;  // 10 minutes
void SetStallBudget(uint64_t hundredNs);
uint64_t GetStallBudget();

// Interrupt time in 100-ns units since the platform started.
uint64_t InterruptTime();
// Moves the virtual clock forward by letting the calling thread wait that
// long: timers, DPCs and timed waits falling due on the way run at their
// moments. Ignored with the real clock.
void AdvanceClock(uint64_t hundredNs);

// Local time zone used by ExSystemTimeToLocalTime: local = UTC + bias.
void SetTimeZoneBiasMinutes(int32_t minutesEastOfUtc);
// System time (100-ns units since 1601) the clock reads at interrupt time 0.
void SetSystemTimeBase(uint64_t systemTime);

}  // namespace yk::platform
