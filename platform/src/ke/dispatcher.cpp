// The dispatcher: waits, signalling, timers, the clock (real or virtual) and
// the accounting of runnable threads that lets the virtual clock jump.
#include "internal/dispatcher.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>
#include <unordered_set>

#include "internal/object.h"
#include "internal/thread.h"
#include "internal/verifier.h"
#include "ke/ke_internal.h"
#include "yk/clock.hpp"
#include "yk/threads.hpp"

static KUSER_SHARED_DATA gSharedUserData;
extern "C" KUSER_SHARED_DATA *const YkSharedUserData = &gSharedUserData;

namespace yk::ke {

using Clock = std::chrono::steady_clock;
constexpr ULONGLONG kUnixEpochIn1601 = 116444736000000000ULL;

struct DpcItem {
    PKDPC dpc;
    std::function<void()> callback;
};

struct Dispatcher {
    std::mutex lock;
    std::atomic<yk::platform::ClockMode> mode{yk::platform::ClockMode::Real};
    std::atomic<ULONGLONG> virtualNow{0};
    Clock::time_point realStart = Clock::now();
    std::atomic<ULONGLONG> systemTimeBase{0};
    std::atomic<LONGLONG> biasMinutesEast{0};
    long runnable = 0;
    long outsideWaiters = 0;
    bool advancing = false;
    std::unordered_set<PKTHREAD> threads;
    std::set<std::pair<ULONGLONG, PKTIMER>> timers;
    std::set<std::pair<ULONGLONG, PKTHREAD>> timedWaits;
    std::condition_variable clockCv;
    std::deque<DpcItem> dpcQueue;
    KEVENT dpcWake;   // synchronization: work for the DPC thread
    KEVENT dpcIdle;   // notification: DPC queue empty and nothing running

    Dispatcher()
    {
        auto wall = std::chrono::system_clock::now().time_since_epoch();
        systemTimeBase = kUnixEpochIn1601 + std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() / 100;
        InitHeader(&dpcWake.Header, EventSynchronizationObject, 0);
        InitHeader(&dpcIdle.Header, EventNotificationObject, 1);
    }

    static void InitHeader(PDISPATCHER_HEADER h, UCHAR type, LONG state)
    {
        h->Type = type;
        h->SignalState = state;
        InitializeListHead(&h->WaitListHead);
    }
};

Dispatcher &D()
{
    static Dispatcher &d = *new Dispatcher;
    return d;
}

std::mutex &DispatcherLock() { return D().lock; }

// ---------------------------------------------------------------- clock

static ULONGLONG RealNow()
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

void UpdateSharedUserData()
{
    ULONGLONG now = InterruptTime();
    StoreSystemTime(&gSharedUserData.InterruptTime, now);
    StoreSystemTime(&gSharedUserData.SystemTime, D().systemTimeBase.load() + now);
    StoreSystemTime(&gSharedUserData.TimeZoneBias, static_cast<ULONGLONG>(-TimeZoneBias100ns()));
    gSharedUserData.TickCountMultiplier = 0x0FA00000;
    gSharedUserData.TickCountLowDeprecated = static_cast<ULONG>(now / 156250);
}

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

// Fires every timer and ends every timed wait due at `now`.
static void ExpireLocked(ULONGLONG now)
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

// ---------------------------------------------------------------- timers

BOOLEAN SetTimer(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc)
{
    Dispatcher &d = D();
    if (dpc != nullptr) {
        EnsureSystemThreads();
    }
    std::lock_guard<std::mutex> guard(d.lock);
    BOOLEAN wasInserted = timer->Header.Inserted;
    if (wasInserted) {
        d.timers.erase({timer->DueTime.QuadPart, timer});
    }
    ULONGLONG now = InterruptTime();
    ULONGLONG due;
    if (dueTime.QuadPart < 0) {
        due = now + static_cast<ULONGLONG>(-dueTime.QuadPart);
    } else {
        LONGLONG rel = dueTime.QuadPart - static_cast<LONGLONG>(d.systemTimeBase.load() + now);
        due = rel > 0 ? now + static_cast<ULONGLONG>(rel) : now;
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
    d.clockCv.notify_all();
    return wasInserted;
}

BOOLEAN CancelTimer(PKTIMER timer)
{
    Dispatcher &d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    if (!timer->Header.Inserted) {
        return FALSE;
    }
    d.timers.erase({timer->DueTime.QuadPart, timer});
    timer->Header.Inserted = FALSE;
    return TRUE;
}

// ---------------------------------------------------------------- DPCs

void InsertDpcLocked(PKDPC dpc, PVOID arg1, PVOID arg2)
{
    Dispatcher &d = D();
    if (dpc->DpcData != nullptr) {
        return;
    }
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    dpc->DpcData = &d.dpcQueue;
    d.dpcQueue.push_back(DpcItem{dpc, {}});
    d.dpcIdle.Header.SignalState = 0;
    d.dpcWake.Header.SignalState = 1;
    SignalObjectLocked(&d.dpcWake.Header);
}

BOOLEAN InsertQueueDpc(PKDPC dpc, PVOID arg1, PVOID arg2)
{
    EnsureSystemThreads();
    std::lock_guard<std::mutex> guard(D().lock);
    if (dpc->DpcData != nullptr) {
        return FALSE;
    }
    InsertDpcLocked(dpc, arg1, arg2);
    return TRUE;
}

BOOLEAN RemoveQueueDpc(PKDPC dpc)
{
    Dispatcher &d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    if (dpc->DpcData == nullptr) {
        return FALSE;
    }
    for (auto it = d.dpcQueue.begin(); it != d.dpcQueue.end(); ++it) {
        if (it->dpc == dpc) {
            d.dpcQueue.erase(it);
            break;
        }
    }
    dpc->DpcData = nullptr;
    return TRUE;
}

void QueueDispatchCallback(std::function<void()> callback)
{
    EnsureSystemThreads();
    Dispatcher &d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    d.dpcQueue.push_back(DpcItem{nullptr, std::move(callback)});
    d.dpcIdle.Header.SignalState = 0;
    d.dpcWake.Header.SignalState = 1;
    SignalObjectLocked(&d.dpcWake.Header);
}

void FlushQueuedDpcs()
{
    PVOID idle = &D().dpcIdle;
    WaitForObjects(1, &idle, WaitAny, nullptr, nullptr);
}

static void DpcThreadBody()
{
    Dispatcher &d = D();
    PVOID wake = &d.dpcWake;
    for (;;) {
        WaitForObjects(1, &wake, WaitAny, nullptr, nullptr);
        for (;;) {
            DpcItem item;
            {
                std::lock_guard<std::mutex> guard(d.lock);
                if (d.dpcQueue.empty()) {
                    d.dpcIdle.Header.SignalState = 1;
                    SignalObjectLocked(&d.dpcIdle.Header);
                    break;
                }
                item = std::move(d.dpcQueue.front());
                d.dpcQueue.pop_front();
                if (item.dpc != nullptr) {
                    item.dpc->DpcData = nullptr;
                }
            }
            PKTHREAD self = CurrentThread();
            self->Irql = DISPATCH_LEVEL;
            const void *routine;
            if (item.dpc != nullptr) {
                routine = reinterpret_cast<const void *>(item.dpc->DeferredRoutine);
                item.dpc->DeferredRoutine(item.dpc, item.dpc->DeferredContext, item.dpc->SystemArgument1,
                                          item.dpc->SystemArgument2);
            } else {
                routine = nullptr;
                item.callback();
            }
            CheckCallbackReturn(DISPATCH_LEVEL, "DPC routine", routine);
            self->Irql = PASSIVE_LEVEL;
        }
    }
}

// Shared check after a driver callback: same IRQL, no spin lock held.
void CheckCallbackReturn(KIRQL expected, const char *what, const void *routine)
{
    PKTHREAD self = CurrentThread();
    if (self->Irql != expected) {
        yk::verifier::Report(yk::verifier::Rule::IrqlChangedByCompletion, routine,
                             "%s returned at IRQL %u, entered at %u", what, self->Irql, expected);
        self->Irql = expected;
    }
    if (!self->Held.empty()) {
        yk::verifier::Report(yk::verifier::Rule::SpinLockHeldAtExit, routine,
                             "%s returned holding %zu spin lock(s)", what, self->Held.size());
    }
}

// ---------------------------------------------------------------- system threads

static void RealClockThreadBody()
{
    Dispatcher &d = D();
    std::unique_lock<std::mutex> lk(d.lock);
    for (;;) {
        if (d.mode.load() == yk::platform::ClockMode::Real) {
            ULONGLONG now = RealNow();
            ExpireTimersRealLocked(now);
            UpdateSharedUserData();
            ULONGLONG next = d.timers.empty() ? ~0ULL : d.timers.begin()->first;
            ULONGLONG tick = now + 100000;  // keep the shared page fresh (10 ms)
            ULONGLONG wake = next < tick ? next : tick;
            d.clockCv.wait_until(lk, d.realStart + std::chrono::nanoseconds(static_cast<int64_t>(wake) * 100));
        } else {
            d.clockCv.wait(lk);
        }
    }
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
    auto [due, timer] = *d.timers.begin();
    d.timers.erase(d.timers.begin());
    timer->Header.Inserted = FALSE;
    timer->Header.SignalState = 1;
    SignalObjectLocked(&timer->Header);
    if (timer->Period > 0) {
        ULONGLONG nextDue = now + static_cast<ULONGLONG>(timer->Period) * 10000ULL;
        timer->DueTime.QuadPart = nextDue;
        timer->Header.Inserted = TRUE;
        d.timers.insert({nextDue, timer});
    }
    if (timer->Dpc != nullptr) {
        InsertDpcLocked(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(due))),
                        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(due >> 32)));
    }
}

void EnsureSystemThreads()
{
    // The caller counts as runnable before the new threads can block.
    CurrentThread();
    static std::once_flag once;
    std::call_once(once, [] {
        StartInternalThread("DPC thread", 31, DpcThreadBody);
        StartWorkerThreads();
        std::thread(RealClockThreadBody).detach();
    });
}

// ---------------------------------------------------------------- memory checks

void ForgetTimersAndDpcsIn(const void *start, SIZE_T bytes, const void *site)
{
    Dispatcher &d = D();
    auto inside = [&](const void *p) {
        return p >= start && static_cast<const char *>(p) < static_cast<const char *>(start) + bytes;
    };
    std::unique_lock<std::mutex> lk(d.lock);
    for (auto it = d.timers.begin(); it != d.timers.end();) {
        if (inside(it->second)) {
            PKTIMER timer = it->second;
            it = d.timers.erase(it);
            timer->Header.Inserted = FALSE;
            lk.unlock();
            yk::verifier::Report(yk::verifier::Rule::PoolFreedActiveObject, site,
                                 "memory freed while it holds a timer (%p) that is still set", timer);
            lk.lock();
            it = d.timers.begin();
        } else {
            ++it;
        }
    }
    for (auto it = d.dpcQueue.begin(); it != d.dpcQueue.end();) {
        if (it->dpc != nullptr && inside(it->dpc)) {
            PKDPC dpc = it->dpc;
            it = d.dpcQueue.erase(it);
            lk.unlock();
            yk::verifier::Report(yk::verifier::Rule::PoolFreedActiveObject, site,
                                 "memory freed while it holds a queued DPC (%p)", dpc);
            lk.lock();
            it = d.dpcQueue.begin();
        } else {
            ++it;
        }
    }
}

}  // namespace yk::ke

// ---------------------------------------------------------------- host clock API

namespace yk::platform {

void SetClockMode(ClockMode mode)
{
    auto &d = yk::ke::D();
    std::lock_guard<std::mutex> guard(d.lock);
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
    yk::ke::WaitForObjects(0, nullptr, WaitAny, &interval, nullptr);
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

OutsideWait::OutsideWait() { yk::ke::BeginOutsideWait(); }
OutsideWait::~OutsideWait() { yk::ke::EndOutsideWait(); }

}  // namespace yk::platform
