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
