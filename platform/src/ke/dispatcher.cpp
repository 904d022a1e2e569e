// The dispatcher: dispatcher objects, waits, and the accounting of runnable
// threads that lets the virtual clock jump when every thread is blocked.
#include "internal/dispatcher.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "internal/thread.h"
#include "internal/verifier.h"
#include "ke/dispatcher_state.h"
#include "ke/ke_internal.h"
#include "yk/clock.hpp"
#include "yk/threads.hpp"

namespace yk::ke {

Dispatcher::Dispatcher()
{
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    systemTimeBase = kUnixEpochIn1601 + std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() / 100;
    InitHeader(&dpcWake.Header, EventSynchronizationObject, 0);
    InitHeader(&dpcIdle.Header, EventNotificationObject, 1);
}

void Dispatcher::InitHeader(PDISPATCHER_HEADER h, UCHAR type, LONG state)
{
    h->Type = type;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

Dispatcher &D()
{
    static Dispatcher &d = *new Dispatcher;
    return d;
}

DispatcherMutex &DispatcherLock() { return D().lock; }

// ---------------------------------------------------------------- wake-ups

namespace {

// Threads woken by the lock's holder, told once it lets the lock go.
struct PendingWakes {
    static constexpr int kMax = 16;
    std::atomic<uint32_t> *words[kMax];
    int count = 0;
};
thread_local PendingWakes tPending;

void FutexWake(std::atomic<uint32_t> *word)
{
    // Only the address reaches the kernel: a thread that has meanwhile seen
    // its wake-up, returned and gone leaves at worst a spurious wake-up of
    // whoever sleeps on that address now, which every futex user tolerates.
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps while *word == seen, until `until` (steady clock) if given.
void FutexWait(std::atomic<uint32_t> *word, uint32_t seen, const Clock::time_point *until)
{
    timespec ts{};
    if (until != nullptr) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch()).count();
        if (ns < 0) {
            ns = 0;
        }
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, the steady clock's.
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_BITSET_PRIVATE, seen,
            until != nullptr ? &ts : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Threads readied while this thread held a spin lock, told once it holds none.
// On Windows a spin lock's holder runs at DISPATCH_LEVEL and is not preempted
// by the thread it readied; here, waking at once let the woken thread
// preempt the holder and run into the lock it still held (a completion
// routine setting an event under the lock its waiter takes next), and sleep
// on it again. Threads readied without a lock held are woken at once: another
// processor may run them while their waker stays at DISPATCH_LEVEL.
struct DeferredWakes {
    static constexpr int kMax = 32;
    std::atomic<uint32_t> *words[kMax];
    int count = 0;
};
thread_local DeferredWakes tDeferred;

}  // namespace

void DispatcherMutex::unlock()
{
    PendingWakes &pending = tPending;
    int count = pending.count;
    std::atomic<uint32_t> *words[PendingWakes::kMax];
    for (int i = 0; i < count; ++i) {
        words[i] = pending.words[i];
    }
    pending.count = 0;
    mutex_.unlock();
    if (count == 0) {
        return;
    }
    // The record is looked up without creating it: a host thread new to the
    // kernel holds no spin lock, and creating its record takes this lock.
    PKTHREAD self = CurrentThreadIfKnown();
    DeferredWakes &deferred = tDeferred;
    bool holding = self != nullptr && !self->Held.empty();
    for (int i = 0; i < count; ++i) {
        if (holding && deferred.count < DeferredWakes::kMax) {
            deferred.words[deferred.count++] = words[i];
        } else {
            FutexWake(words[i]);
        }
    }
}

void WakeDeferredThreads()
{
    DeferredWakes &deferred = tDeferred;
    for (int i = 0; i < deferred.count; ++i) {
        FutexWake(deferred.words[i]);
    }
    deferred.count = 0;
}

// ---------------------------------------------------------------- accounting

void CountThreadLocked(PKTHREAD thread)
{
    bool runnable = thread->Registered && thread->State == ThreadState::Running && !thread->Outside;
    if (runnable != thread->Counted) {
        thread->Counted = runnable;
        D().runnable += runnable ? 1 : -1;
    }
}

void RegisterThreadLocked(PKTHREAD thread)
{
    D().threads.insert(thread);
    thread->Registered = true;
    CountThreadLocked(thread);
}

IdleFinding UnregisterThreadLocked(PKTHREAD thread)
{
    if (!thread->Registered) {
        return {};
    }
    D().threads.erase(thread);
    thread->Registered = false;
    CountThreadLocked(thread);
    return CheckIdleLocked();
}

// An outside wait inside another, or a kernel wait inside one, would leave the
// clock free to move while the thread runs: reported, and not counted again.
static void ReportNestedOutsideWait(const char *what, const void *site)
{
    yk::verifier::Report(yk::verifier::Rule::NestedOutsideWait, site,
                         "%s while the thread is already in an outside wait", what);
}

void BeginOutsideWait(const void *site)
{
    WakeDeferredThreads();
    PKTHREAD thread = CurrentThread();
    bool nested = false;
    IdleFinding finding;
    {
        std::lock_guard guard(D().lock);
        if (thread->Outside) {
            nested = true;
            ++thread->NestedOutside;
        } else {
            thread->Outside = true;
            CountThreadLocked(thread);
            finding = CheckIdleLocked();
        }
    }
    if (nested) {
        ReportNestedOutsideWait("an outside wait begins", site);
    }
    ReportIdleFinding(finding);
}

void EndOutsideWait()
{
    PKTHREAD thread = CurrentThread();
    std::lock_guard guard(D().lock);
    if (thread->NestedOutside > 0) {
        --thread->NestedOutside;
        return;
    }
    thread->Outside = false;
    CountThreadLocked(thread);
}

// ---------------------------------------------------------------- objects

static bool IsSignaled(PDISPATCHER_HEADER h) { return h->SignalState > 0; }

static void SatisfyLocked(PDISPATCHER_HEADER h)
{
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        break;
    case SemaphoreObject:
        --h->SignalState;
        break;
    default:
        break;  // notification events and timers, threads: stay signalled
    }
}

void WakeThreadLocked(PKTHREAD thread, NTSTATUS status)
{
    Dispatcher &d = D();
    for (ULONG i = 0; i < thread->WaitCount; ++i) {
        RemoveEntryList(&thread->WaitBlockList[i].WaitListEntry);
    }
    thread->WaitCount = 0;
    if (thread->WaitDeadline != 0) {
        d.timedWaits.erase({thread->WaitDeadline, thread});
        thread->WaitDeadline = 0;
    }
    if (thread->StallLimit != 0) {
        d.stallLimits.erase({thread->StallLimit, thread});
        thread->StallLimit = 0;
    }
    thread->WaitStatus = status;
    thread->WaitSatisfied = true;
    thread->State = ThreadState::Running;
    CountThreadLocked(thread);
    thread->WakeWord.fetch_add(1, std::memory_order_release);
    PendingWakes &pending = tPending;
    if (pending.count < PendingWakes::kMax) {
        pending.words[pending.count++] = &thread->WakeWord;
    } else {
        FutexWake(&thread->WakeWord);
    }
}

static bool AllSignaledLocked(PKTHREAD thread)
{
    for (ULONG i = 0; i < thread->WaitCount; ++i) {
        if (!IsSignaled(static_cast<PDISPATCHER_HEADER>(thread->WaitBlockList[i].Object))) {
            return false;
        }
    }
    return true;
}

void SignalObjectLocked(PDISPATCHER_HEADER header)
{
    PLIST_ENTRY entry = header->WaitListHead.Flink;
    while (header->SignalState > 0 && entry != &header->WaitListHead) {
        PKWAIT_BLOCK block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
        PKTHREAD thread = block->Thread;
        if (block->WaitType == WaitAny) {
            SatisfyLocked(header);
            WakeThreadLocked(thread, STATUS_WAIT_0 + block->WaitKey);
            entry = header->WaitListHead.Flink;
        } else if (AllSignaledLocked(thread)) {
            for (ULONG i = 0; i < thread->WaitCount; ++i) {
                SatisfyLocked(static_cast<PDISPATCHER_HEADER>(thread->WaitBlockList[i].Object));
            }
            WakeThreadLocked(thread, STATUS_WAIT_0);
            entry = header->WaitListHead.Flink;
        } else {
            entry = entry->Flink;
        }
    }
}

NTSTATUS WaitForObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, PLARGE_INTEGER timeout,
                        PKWAIT_BLOCK waitBlocks, const void *site)
{
    Dispatcher &d = D();
    PKTHREAD thread = CurrentThread();
    if (waitBlocks == nullptr) {
        waitBlocks = thread->WaitBlock;
    }
    if (thread->Outside && (timeout == nullptr || timeout->QuadPart != 0)) {
        ReportNestedOutsideWait("a kernel wait begins", site);
    }
    std::unique_lock lk(d.lock);

    // Satisfied at once?
    if (waitType == WaitAny) {
        for (ULONG i = 0; i < count; ++i) {
            auto *h = static_cast<PDISPATCHER_HEADER>(objects[i]);
            if (IsSignaled(h)) {
                SatisfyLocked(h);
                return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            }
        }
    } else if (count > 0) {
        bool all = true;
        for (ULONG i = 0; i < count && all; ++i) {
            all = IsSignaled(static_cast<PDISPATCHER_HEADER>(objects[i]));
        }
        if (all) {
            for (ULONG i = 0; i < count; ++i) {
                SatisfyLocked(static_cast<PDISPATCHER_HEADER>(objects[i]));
            }
            return STATUS_WAIT_0;
        }
    }

    ULONGLONG now = InterruptTime();
    ULONGLONG deadline = 0;
    if (timeout != nullptr) {
        LONGLONG q = timeout->QuadPart;
        if (q == 0) {
            return STATUS_TIMEOUT;
        }
        if (q < 0) {
            deadline = DeadlineAfter(now, static_cast<ULONGLONG>(-q));
        } else {
            // Absolute system time.
            LONGLONG rel = q - static_cast<LONGLONG>(d.systemTimeBase.load() + now);
            if (rel <= 0) {
                return STATUS_TIMEOUT;
            }
            deadline = DeadlineAfter(now, static_cast<ULONGLONG>(rel));
        }
    }

    for (ULONG i = 0; i < count; ++i) {
        PKWAIT_BLOCK block = &waitBlocks[i];
        block->Thread = thread;
        block->Object = objects[i];
        block->WaitKey = static_cast<USHORT>(i);
        block->WaitType = static_cast<UCHAR>(waitType);
        block->NextWaitBlock = (i + 1 < count) ? &waitBlocks[i + 1] : &waitBlocks[0];
        InsertTailList(&static_cast<PDISPATCHER_HEADER>(objects[i])->WaitListHead, &block->WaitListEntry);
    }
    thread->WaitBlockList = waitBlocks;
    thread->WaitCount = count;
    thread->WaitType = waitType;
    thread->WaitSatisfied = false;
    thread->State = ThreadState::Waiting;
    thread->WaitSite = site;
    thread->WaitStart = now;
    thread->WaitDeadline = deadline;
    if (deadline != 0) {
        d.timedWaits.insert({deadline, thread});
    }
    // A host wait may last its virtual-time budget; one that times out
    // earlier cannot stall.
    ULONGLONG budget = d.stallBudget.load();
    if (thread->Foreign && budget != 0 && (deadline == 0 || deadline - now > budget)) {
        thread->StallLimit = now + budget;
        d.stallLimits.insert({thread->StallLimit, thread});
    }
    CountThreadLocked(thread);
    IdleFinding finding = CheckIdleLocked();
    if (finding.found) {
        lk.unlock();
        ReportIdleFinding(finding);
        lk.lock();
    }

    while (!thread->WaitSatisfied) {
        uint32_t seen = thread->WakeWord.load(std::memory_order_acquire);
        bool timed = deadline != 0 && d.mode.load() == yk::platform::ClockMode::Real;
        Clock::time_point when{};
        if (timed) {
            when = d.realStart + std::chrono::nanoseconds(static_cast<int64_t>(deadline) * 100);
        }
        lk.unlock();
        WakeDeferredThreads();
        FutexWait(&thread->WakeWord, seen, timed ? &when : nullptr);
        lk.lock();
        if (timed && !thread->WaitSatisfied && RealNow() >= deadline) {
            WakeThreadLocked(thread, STATUS_TIMEOUT);
        }
    }
    return thread->WaitStatus;
}

}  // namespace yk::ke

namespace yk::platform {

OutsideWait::OutsideWait() { yk::ke::BeginOutsideWait(__builtin_return_address(0)); }
OutsideWait::~OutsideWait() { yk::ke::EndOutsideWait(); }

}  // namespace yk::platform
