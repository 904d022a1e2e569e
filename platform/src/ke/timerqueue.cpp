// The timer queue: setting, cancelling and expiring kernel timers. Expired
// timers are signalled and queue their DPC; periodic ones are queued again.
#include "internal/thread.h"
#include "ke/dispatcher_state.h"
#include "ke/ke_internal.h"

namespace yk::ke {

// Keeps running timers in a set ordered by due time and timer pointer, guarded by the dispatcher
// lock. Setting or cancelling a timer removes its entry by that exact pair, so DueTime must not
// change while Inserted is true. Expiry takes the earliest entry, signals the timer, queues a
// periodic one again and then queues the DPC.
BOOLEAN SetTimer(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc)
{
    Dispatcher &d = D();
    if (dpc != nullptr) {
        EnsureSystemThreads();
    }
    std::lock_guard guard(d.lock);
    BOOLEAN wasInserted = timer->Header.Inserted;
    if (wasInserted) {
        d.timers.erase({timer->DueTime.QuadPart, timer});
    }
    ULONGLONG now = InterruptTime();
    ULONGLONG due;
    if (dueTime.QuadPart < 0) {
        // Negative due times are relative, in 100 ns units: -10000 means 1 ms from now.
        due = DeadlineAfter(now, static_cast<ULONGLONG>(-dueTime.QuadPart));
    } else {
        // Absolute system time; one already past expires at once.
        LONGLONG rel = dueTime.QuadPart - static_cast<LONGLONG>(d.systemTimeBase.load() + now);
        due = rel > 0 ? DeadlineAfter(now, static_cast<ULONGLONG>(rel)) : now;
    }
    timer->Header.SignalState = 0;
    timer->Dpc = dpc;
    timer->Period = period;
    timer->DueTime.QuadPart = due;
    timer->Header.Inserted = TRUE;
    d.timers.insert({due, timer});
    if (due <= now) {
        ExpireLocked(now);
    }
    // An earlier deadline than the one the clock sleeps towards must wake it, or this timer would
    // expire late.
    if (due < d.clockWake) {
        d.clockCv.notify_all();
    }
    return wasInserted;
}

BOOLEAN CancelTimer(PKTIMER timer)
{
    Dispatcher &d = D();
    std::lock_guard guard(d.lock);
    // A one-shot timer that has already expired is no longer queued, so cancelling it returns
    // FALSE and leaves its signal state as it is.
    if (!timer->Header.Inserted) {
        return FALSE;
    }
    d.timers.erase({timer->DueTime.QuadPart, timer});
    timer->Header.Inserted = FALSE;
    return TRUE;
}

void ExpireTimersRealLocked(ULONGLONG now)
{
    // Only timers: with the real clock, timed waits end in their own threads.
    Dispatcher &d = D();
    while (!d.timers.empty() && d.timers.begin()->first <= now) {
        ExpireOneTimerLocked(now);
    }
}

void ExpireOneTimerLocked(ULONGLONG now)
{
    Dispatcher &d = D();
    // This copies the pair, so due and timer stay valid after the erase.
    auto [due, timer] = *d.timers.begin();
    d.timers.erase(d.timers.begin());
    timer->Header.Inserted = FALSE;
    timer->Header.SignalState = 1;
    SignalObjectLocked(&timer->Header);
    if (timer->Period > 0) {
        // Period is in milliseconds: 50 becomes 500000 units. The next deadline counts from now,
        // not from the old due time, so a late expiry does not cause a burst of catch-up expiries.
        ULONGLONG nextDue = DeadlineAfter(now, static_cast<ULONGLONG>(timer->Period) * 10000ULL);
        timer->DueTime.QuadPart = nextDue;
        timer->Header.Inserted = TRUE;
        d.timers.insert({nextDue, timer});
    }
    if (timer->Dpc != nullptr) {
        // The DPC receives the due time that was reached, split into low and high halves:
        // 0x100000002 arrives as 2 and 1.
        InsertDpcLocked(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(due))),
                        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(due >> 32)));
    }
}

}  // namespace yk::ke
