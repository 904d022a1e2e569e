// System time, interrupt time, tick count and the local time zone.
#include <chrono>
#include <thread>

#include "internal/thread.h"
#include "internal/verifier.h"
#include "ke/ke_internal.h"
#include "yk/clock.hpp"

using yk::verifier::Report;
using yk::verifier::Rule;

using yk::ke::kTimeIncrement;

extern "C" VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    if (CurrentTime == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeQuerySystemTime(NULL)");
        return;
    }
    CurrentTime->QuadPart = static_cast<LONGLONG>(yk::ke::SystemTime());
}

extern "C" ULONGLONG KeQueryInterruptTime(VOID) { return yk::ke::InterruptTime(); }

extern "C" VOID KeQueryTickCount(PLARGE_INTEGER TickCount)
{
    if (TickCount == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeQueryTickCount(NULL)");
        return;
    }
    // A tick is 156250 units of 100 ns, or 15.625 ms, and a part of a tick is dropped: an
    // interrupt time of 1000000 gives 6.
    TickCount->QuadPart = static_cast<LONGLONG>(yk::ke::InterruptTime() / kTimeIncrement);
}

extern "C" ULONG KeQueryTimeIncrement(VOID) { return kTimeIncrement; }

extern "C" VOID KeStallExecutionProcessor(ULONG MicroSeconds)
{
    // A busy wait: with the virtual clock no time passes while a thread runs.
    // Whoever the caller readied may be what it waits for.
    yk::ke::WakeDeferredThreads();
    // In real mode this spins without giving up the processor, on a clock that changes to the
    // system time do not move. In virtual mode it returns at once.
    if (yk::platform::GetClockMode() == yk::platform::ClockMode::Real) {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
}

extern "C" VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime)
{
    if (SystemTime == nullptr || LocalTime == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "ExSystemTimeToLocalTime with a NULL time");
        return;
    }
    // The bias is what local time is ahead of system time, so one hour ahead adds 36000000000.
    // Both pointers may name the same variable.
    LocalTime->QuadPart = SystemTime->QuadPart + yk::ke::TimeZoneBias100ns();
}

extern "C" VOID ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime)
{
    if (SystemTime == nullptr || LocalTime == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "ExLocalTimeToSystemTime with a NULL time");
        return;
    }
    // The bias is fetched anew, so a round trip gives back the same time only if it has not
    // changed in between.
    SystemTime->QuadPart = LocalTime->QuadPart - yk::ke::TimeZoneBias100ns();
}
