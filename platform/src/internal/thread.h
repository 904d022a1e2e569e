// The platform's thread record and per-thread state.
#pragma once

#include <wdm.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace yk::ke {

struct HeldLock {
    const void *lock;
    const void *site;
};

// Thread states as the dispatcher sees them.
enum class ThreadState { Running, Waiting, Terminated };

}  // namespace yk::ke

// The kernel thread object. Its header makes it a dispatcher object that is
// signalled when the thread terminates.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    KPRIORITY Priority = 8;
    KIRQL Irql = PASSIVE_LEVEL;
    bool Foreign = false;          // a host thread that called into the kernel
    bool SystemThread = false;     // created by PsCreateSystemThread
    KPROCESSOR_MODE PreviousMode = KernelMode;
    std::string Name;
    // Wait state and clock accounting, guarded by the dispatcher lock. The
    // thread counts as runnable while it is registered, not waiting and not
    // in an outside wait.
    yk::ke::ThreadState State = yk::ke::ThreadState::Running;
    bool Registered = false;       // known to the dispatcher
    bool Counted = false;          // counted among the runnable threads
    bool Outside = false;          // blocked outside the kernel (OutsideWait)
    int NestedOutside = 0;         // outside waits opened inside that one (each reported)
    NTSTATUS WaitStatus = STATUS_SUCCESS;
    bool WaitSatisfied = false;
    ULONGLONG WaitDeadline = 0;    // interrupt time; 0 = none
    ULONGLONG WaitStart = 0;       // interrupt time the wait began
    ULONGLONG StallLimit = 0;      // host waits: interrupt time past which the wait stalls; 0 = none
    const void *WaitSite = nullptr;  // the routine that waits, when known
    PKWAIT_BLOCK WaitBlockList = nullptr;
    ULONG WaitCount = 0;
    WAIT_TYPE WaitType = WaitAny;
    KWAIT_BLOCK WaitBlock[THREAD_WAIT_OBJECTS + 1] = {};
    // Bumped under the dispatcher lock when the wait is satisfied; the thread
    // sleeps on it (a futex) without the lock.
    std::atomic<uint32_t> WakeWord{0};
    // Spin locks held, in acquisition order (for lock-order and IRQL rules).
    std::vector<yk::ke::HeldLock> Held;
    // Object manager bookkeeping.
    LONG_PTR References = 0;
};

namespace yk::ke {

// The calling thread's record; a host thread that has never called into the
// kernel is registered on first use (and counts as runnable from then on).
PKTHREAD CurrentThread();
// The calling thread's record, or NULL for a host thread that has never
// called into the kernel (it holds no spin lock).
PKTHREAD CurrentThreadIfKnown();

// Thrown by PsTerminateSystemThread and caught by the thread's start
// trampoline: it ends the thread without returning through the driver.
struct ThreadExit {
    NTSTATUS status;
};

// Makes the calling thread's previous mode `mode` for the scope (the I/O
// manager runs application requests in user mode).
class PreviousModeScope {
public:
    explicit PreviousModeScope(KPROCESSOR_MODE mode) : saved_(CurrentThread()->PreviousMode)
    {
        CurrentThread()->PreviousMode = mode;
    }
    ~PreviousModeScope() { CurrentThread()->PreviousMode = saved_; }

private:
    KPROCESSOR_MODE saved_;
};

// Number of spin locks the calling thread holds.
inline size_t SpinLocksHeld() { return CurrentThread()->Held.size(); }

}  // namespace yk::ke
