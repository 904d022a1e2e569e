// The dispatcher: the one lock that guards every dispatcher object's state
// and the wait lists, the set of runnable threads, the clock and the timer
// queue. Internal platform threads block only through it so that the
// virtual clock knows when every thread is blocked.
#pragma once

#include <wdm.h>

#include <functional>
#include <mutex>

namespace yk::ke {

// The dispatcher lock. Threads woken while it is held are told only once it
// is released (WakeThreadLocked defers the futex wake to unlock()), so that a
// woken thread does not run at once into the lock its waker still holds.
class DispatcherMutex {
public:
    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock();

private:
    std::mutex mutex_;
};

DispatcherMutex &DispatcherLock();

// Wakes the threads this thread readied while holding a spin lock: called
// once it holds none, and before it sleeps, busy-waits or ends.
void WakeDeferredThreads();

// Object type codes in DISPATCHER_HEADER.Type.
enum : UCHAR {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    SemaphoreObject = 5,
    ThreadObject = 6,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
};

// Current interrupt time (100-ns units since boot), virtual or real.
ULONGLONG InterruptTime();
// Current system time (100-ns units since 1601-01-01 UTC).
ULONGLONG SystemTime();

// Signals an object under the dispatcher lock and wakes the waiters it
// satisfies. The caller holds DispatcherLock().
void SignalObjectLocked(PDISPATCHER_HEADER header);

// Wait used by internal platform threads and by KeWaitFor*: same semantics.
// `site`: the routine that waits, named in deadlock and stall reports.
NTSTATUS WaitForObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, PLARGE_INTEGER timeout,
                        PKWAIT_BLOCK waitBlocks, const void *site = nullptr);

// Starts a platform-internal system thread (DPC, workers, bus). The routine
// runs at PASSIVE_LEVEL; it may raise as it needs.
PKTHREAD StartInternalThread(const char *name, KPRIORITY priority, std::function<void()> routine);

// Queues a callback that runs at DISPATCH_LEVEL on the DPC thread, as a DPC
// would (used by the USB bus for completions).
void QueueDispatchCallback(std::function<void()> callback);

// For the verifier's check of memory being freed, each about one object it
// knows lies there: a timer still set leaves the timer queue, a DPC still
// queued leaves the DPC queue (true when it was there), and threads waiting
// on the object are released with STATUS_ABANDONED_WAIT_0 (+ their wait key)
// so that none stays linked to freed memory (how many were).
bool DequeueTimerIfSet(PKTIMER timer);
bool DequeueDpcIfQueued(PKDPC dpc);
size_t AbandonWaiters(PDISPATCHER_HEADER object);

// After a driver callback (DPC, completion, cancel or work routine) returns:
// reports a changed IRQL or a spin lock still held, and repairs the IRQL.
void CheckCallbackReturn(KIRQL expected, const char *what, const void *routine);

}  // namespace yk::ke
