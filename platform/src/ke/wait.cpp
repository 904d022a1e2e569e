// Events, semaphores and the wait entry points.
#include "internal/apc.h"
#include "internal/inuse.h"
#include "internal/thread.h"
#include "internal/verifier.h"
#include "ke/ke_internal.h"

using namespace yk::ke;
using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace {

// Implements the event, semaphore, wait and delay calls on top of the dispatcher. A null object is
// reported to the verifier and ends the call. State changes happen under the dispatcher lock, and
// waiters are handled by SignalObjectLocked before that lock is released. Waits and delays
// validate their arguments here and then all go through WaitLettingApcsIn. The initializers take
// no lock, so they must finish before another thread can use the object.
bool CheckObject(PVOID object, const char *routine, const void *site)
{
    if (object == nullptr) {
        Report(Rule::NullParameter, site, "%s with a NULL object", routine);
        return false;
    }
    return true;
}

// A wait that can block (no timeout, or a non-zero one) is allowed only at
// or below APC_LEVEL.
bool CheckWaitIrql(PLARGE_INTEGER timeout, const char *routine, const void *site)
{
    KIRQL irql = CurrentThread()->Irql;
    // A null timeout waits without limit, while a zero one only polls, so polling passes this
    // check even at DISPATCH_LEVEL.
    bool blocking = timeout == nullptr || timeout->QuadPart != 0;
    if (blocking && irql > APC_LEVEL) {
        Report(Rule::IrqlBlockingWait, site, "%s may block but was called at IRQL %u", routine, irql);
        return false;
    }
    return true;
}

}  // namespace

extern "C" VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    if (!CheckObject(Event, "KeInitializeEvent", YK_CALLER())) {
        return;
    }
    // The type fixes how waits treat the event: a notification event stays signalled until it is
    // reset, a synchronization event releases one waiter and resets itself.
    Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    Event->Header.Absolute = 0;
    // The size is counted in LONGs, not bytes: a 24-byte KEVENT gives 6.
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State ? 1 : 0;
    // The list head must point to itself before the first wait or set. Initializing an event again
    // while threads wait on it would lose them from the list.
    InitializeListHead(&Event->Header.WaitListHead);
    yk::inuse::NoteObject(Event, yk::inuse::Kind::DispatcherObject);
}

extern "C" LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    (void)Increment;
    (void)Wait;  // the caller's next wait follows as usual
    CheckIrql(DISPATCH_LEVEL, "KeSetEvent", YK_CALLER());
    if (!CheckObject(Event, "KeSetEvent", YK_CALLER())) {
        return 0;
    }
    std::lock_guard guard(DispatcherLock());
    LONG previous = Event->Header.SignalState;
    // An event that is already signalled is left alone, so setting it twice before a wait counts
    // as one signal. The return value lets the caller tell the two cases apart.
    if (previous == 0) {
        Event->Header.SignalState = 1;
        SignalObjectLocked(&Event->Header);
    }
    return previous;
}

// Returns the state from before the reset, read and cleared under one hold of the lock, so a
// concurrent KeSetEvent falls wholly before or after it. KeClearEvent does the same without
// reporting the old state.
extern "C" LONG KeResetEvent(PRKEVENT Event)
{
    CheckIrql(DISPATCH_LEVEL, "KeResetEvent", YK_CALLER());
    if (!CheckObject(Event, "KeResetEvent", YK_CALLER())) {
        return 0;
    }
    std::lock_guard guard(DispatcherLock());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

extern "C" VOID KeClearEvent(PRKEVENT Event)
{
    if (!CheckObject(Event, "KeClearEvent", YK_CALLER())) {
        return;
    }
    std::lock_guard guard(DispatcherLock());
    Event->Header.SignalState = 0;
}

extern "C" LONG KeReadStateEvent(PRKEVENT Event)
{
    if (!CheckObject(Event, "KeReadStateEvent", YK_CALLER())) {
        return 0;
    }
    // The value is only a snapshot: another thread may set or reset the event as soon as the lock
    // is released.
    std::lock_guard guard(DispatcherLock());
    return Event->Header.SignalState;
}

extern "C" VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    if (!CheckObject(Semaphore, "KeInitializeSemaphore", YK_CALLER())) {
        return;
    }
    // A count equal to the limit is valid, as is 0 with limit 1. A limit of 0, or count 3 with
    // limit 2, is reported.
    if (Count < 0 || Limit <= 0 || Count > Limit) {
        Report(Rule::InvalidParameter, YK_CALLER(), "KeInitializeSemaphore count %d limit %d", Count, Limit);
    }
    Semaphore->Header.Type = SemaphoreObject;
    Semaphore->Header.SignalState = Count;
    InitializeListHead(&Semaphore->Header.WaitListHead);
    Semaphore->Limit = Limit;
    yk::inuse::NoteObject(Semaphore, yk::inuse::Kind::DispatcherObject);
}

extern "C" LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
    (void)Increment;
    (void)Wait;
    CheckIrql(DISPATCH_LEVEL, "KeReleaseSemaphore", YK_CALLER());
    if (!CheckObject(Semaphore, "KeReleaseSemaphore", YK_CALLER())) {
        return 0;
    }
    // Declared outside the locked block because the report below needs it after the lock is gone.
    LONG previous;
    {
        std::lock_guard guard(DispatcherLock());
        previous = Semaphore->Header.SignalState;
        // The sum is made in 64 bits so that a count near the LONG maximum cannot wrap and pass
        // the test. With count 3 and limit 5, an adjustment of 2 gives 5 and returns 3; an
        // adjustment of 3 would give 6, so the count stays at 3 and the call is reported.
        if (Adjustment > 0 && static_cast<LONGLONG>(previous) + Adjustment <= Semaphore->Limit) {
            Semaphore->Header.SignalState = previous + Adjustment;
            // The new count must be stored first, since this call works on the header's current
            // state.
            SignalObjectLocked(&Semaphore->Header);
            return previous;
        }
    }
    // Reported outside the dispatcher lock, like every verifier report.
    Report(Rule::InvalidParameter, YK_CALLER(), "KeReleaseSemaphore past its limit (%d + %d > %d)", previous,
           Adjustment, Semaphore->Limit);
    return previous;
}

extern "C" NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                          BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    if (!CheckObject(Object, "KeWaitForSingleObject", YK_CALLER())) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!CheckWaitIrql(Timeout, "KeWaitForSingleObject", YK_CALLER())) {
        // The wait never started, so the caller is told that it ended without the object being
        // signalled.
        return STATUS_TIMEOUT;
    }
    // The single object is passed as an array of one, using the address of the parameter itself,
    // which lives until the wait returns.
    return WaitLettingApcsIn(1, &Object, WaitAny, Timeout, nullptr, "KeWaitForSingleObject", YK_CALLER());
}

extern "C" NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                             KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                             PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray)
{
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    // This must come before the loop below, which reads Object[0] to Object[Count - 1].
    if (Object == nullptr || Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
        Report(Rule::InvalidParameter, YK_CALLER(), "KeWaitForMultipleObjects with %u objects", Count);
        return STATUS_INVALID_PARAMETER;
    }
    // A thread has THREAD_WAIT_OBJECTS built-in wait blocks, which is 3: three objects need no
    // array, a fourth does.
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr) {
        Report(Rule::WaitBlocksRequired, YK_CALLER(),
               "KeWaitForMultipleObjects on %u objects needs a caller-supplied wait block array (more than %d)",
               Count, THREAD_WAIT_OBJECTS);
        return STATUS_INVALID_PARAMETER;
    }
    // Each entry is checked before the wait begins, so a null one cannot leave a wait half set up.
    for (ULONG i = 0; i < Count; ++i) {
        if (!CheckObject(Object[i], "KeWaitForMultipleObjects", YK_CALLER())) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (!CheckWaitIrql(Timeout, "KeWaitForMultipleObjects", YK_CALLER())) {
        return STATUS_TIMEOUT;
    }
    return WaitLettingApcsIn(Count, Object, WaitType, Timeout, WaitBlockArray, "KeWaitForMultipleObjects",
                             YK_CALLER());
}

extern "C" NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    (void)WaitMode;
    (void)Alertable;
    if (Interval == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeDelayExecutionThread without an interval");
        return STATUS_INVALID_PARAMETER;
    }
    CheckIrql(APC_LEVEL, "KeDelayExecutionThread", YK_CALLER());
    // A zero interval returns after the IRQL check without entering the wait path.
    if (Interval->QuadPart == 0) {
        return STATUS_SUCCESS;
    }
    // With no objects to wait for, running out of time is the normal end of the delay, so
    // STATUS_TIMEOUT becomes STATUS_SUCCESS below. Another status is passed on unchanged.
    NTSTATUS status = WaitLettingApcsIn(0, nullptr, WaitAny, Interval, nullptr, "KeDelayExecutionThread", YK_CALLER());
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}
