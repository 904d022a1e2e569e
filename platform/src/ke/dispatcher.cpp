// The dispatcher: dispatcher objects, waits, and the accounting of runnable
// threads that lets the virtual clock jump when every thread is blocked.
#include "internal/dispatcher.h"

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

std::mutex &DispatcherLock() { return D().lock; }

// ---------------------------------------------------------------- virtual clock

static ULONGLONG NextDeadlineLocked()
{
    Dispatcher &d = D();
    ULONGLONG next = ~0ULL;
    if (!d.timers.empty()) {
        next = d.timers.begin()->first;
    }
    if (!d.timedWaits.empty() && d.timedWaits.begin()->first < next) {
        next = d.timedWaits.begin()->first;
    }
    return next;
}

void ExpireLocked(ULONGLONG now)
{
    Dispatcher &d = D();
    while (!d.timers.empty() && d.timers.begin()->first <= now) {
        ExpireOneTimerLocked(now);
    }
    while (!d.timedWaits.empty() && d.timedWaits.begin()->first <= now) {
        WakeThreadLocked(d.timedWaits.begin()->second, STATUS_TIMEOUT);
    }
}

static void ReportDeadlockLocked()
{
    Dispatcher &d = D();
    std::string who;
    for (PKTHREAD t : d.threads) {
        if (!who.empty()) {
            who += ", ";
        }
        who += t->Name.empty() ? std::string("thread") : t->Name;
    }
    yk::verifier::Report(yk::verifier::Rule::Deadlock, nullptr,
                         "every thread is blocked and no timer or timed wait is due; blocked: %s", who.c_str());
}

void CheckIdleLocked(bool fromWait)
{
    Dispatcher &d = D();
    if (d.mode.load() != yk::platform::ClockMode::Virtual || d.runnable > 0 || d.advancing) {
        return;
    }
    d.advancing = true;
    while (d.runnable == 0) {
        ULONGLONG next = NextDeadlineLocked();
        if (next == ~0ULL) {
            // Only a host thread (a test or tool) stuck in a kernel wait
            // makes this a deadlock; with every host thread gone, system
            // threads idling in their waits is just an idle system.
            bool hostWaiting = false;
            for (PKTHREAD t : d.threads) {
                hostWaiting = hostWaiting || t->Foreign;
            }
            if (fromWait && d.outsideWaiters == 0 && hostWaiting) {
                ReportDeadlockLocked();
            }
            break;
        }
        if (next > d.virtualNow.load()) {
            d.virtualNow = next;
            UpdateSharedUserData();
        }
        ExpireLocked(d.virtualNow.load());
    }
    d.advancing = false;
}

// ---------------------------------------------------------------- threads

void RegisterThreadLocked(PKTHREAD thread)
{
    Dispatcher &d = D();
    d.threads.insert(thread);
    ++d.runnable;
}

void UnregisterThreadLocked(PKTHREAD thread)
{
    Dispatcher &d = D();
    if (d.threads.erase(thread) != 0) {
        --d.runnable;
        CheckIdleLocked(false);
    }
}

void BeginOutsideWait()
{
    CurrentThread();
    std::lock_guard<std::mutex> guard(D().lock);
    --D().runnable;
    ++D().outsideWaiters;
    CheckIdleLocked(false);
}

void EndOutsideWait()
{
    std::lock_guard<std::mutex> guard(D().lock);
    ++D().runnable;
    --D().outsideWaiters;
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
    thread->WaitStatus = status;
    thread->WaitSatisfied = true;
    thread->State = ThreadState::Running;
    ++d.runnable;
    thread->WakeCv.notify_one();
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
                        PKWAIT_BLOCK waitBlocks)
{
    Dispatcher &d = D();
    PKTHREAD thread = CurrentThread();
    if (waitBlocks == nullptr) {
        waitBlocks = thread->WaitBlock;
    }
    std::unique_lock<std::mutex> lk(d.lock);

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

    ULONGLONG deadline = 0;
    if (timeout != nullptr) {
        LONGLONG q = timeout->QuadPart;
        ULONGLONG now = InterruptTime();
        if (q == 0) {
            return STATUS_TIMEOUT;
        }
        if (q < 0) {
            deadline = now + static_cast<ULONGLONG>(-q);
        } else {
            // Absolute system time.
            LONGLONG rel = q - static_cast<LONGLONG>(d.systemTimeBase.load() + now);
            if (rel <= 0) {
                return STATUS_TIMEOUT;
            }
            deadline = now + static_cast<ULONGLONG>(rel);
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
    thread->WaitDeadline = deadline;
    if (deadline != 0) {
        d.timedWaits.insert({deadline, thread});
    }
    --d.runnable;
    CheckIdleLocked(true);

    while (!thread->WaitSatisfied) {
        if (deadline != 0 && d.mode.load() == yk::platform::ClockMode::Real) {
            auto when = d.realStart + std::chrono::nanoseconds(static_cast<int64_t>(deadline) * 100);
            thread->WakeCv.wait_until(lk, when);
            if (!thread->WaitSatisfied && RealNow() >= deadline) {
                WakeThreadLocked(thread, STATUS_TIMEOUT);
            }
        } else {
            thread->WakeCv.wait(lk);
        }
    }
    return thread->WaitStatus;
}

}  // namespace yk::ke

namespace yk::platform {

OutsideWait::OutsideWait() { yk::ke::BeginOutsideWait(); }
OutsideWait::~OutsideWait() { yk::ke::EndOutsideWait(); }

}  // namespace yk::platform
