// The dispatcher's state, shared by the kernel-core sources that make up the
// dispatcher (waits, idle check, clock, timer queue, DPC queue, memory
// checks). Every field not atomic is guarded by `lock`.
#pragma once

#include <wdm.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_set>

#include "internal/dispatcher.h"
#include "yk/clock.hpp"

namespace yk::ke {

using Clock = std::chrono::steady_clock;
constexpr ULONGLONG kUnixEpochIn1601 = 116444736000000000ULL;

struct DpcItem {
    PKDPC dpc;
    std::function<void()> callback;
};

struct Dispatcher {
    DispatcherMutex lock;
    // The clock.
    std::atomic<yk::platform::ClockMode> mode{yk::platform::ClockMode::Real};
    std::atomic<yk::platform::TimerResolution> resolution{yk::platform::TimerResolution::Exact};
    std::atomic<ULONGLONG> virtualNow{0};
    Clock::time_point realStart = Clock::now();
    std::atomic<ULONGLONG> systemTimeBase{0};
    std::atomic<LONGLONG> biasMinutesEast{0};
    std::atomic<ULONGLONG> stallBudget{yk::platform::kDefaultStallBudget};
    std::condition_variable_any clockCv;
    // The interrupt time the real clock's thread sleeps until (~0: until told);
    // a timer due earlier must wake it.
    ULONGLONG clockWake = 0;
    // Threads: every registered thread, how many can run.
    long runnable = 0;
    std::unordered_set<PKTHREAD> threads;
    // Deadlines: timers, timed waits, and the moment each host wait stalls.
    std::set<std::pair<ULONGLONG, PKTIMER>> timers;
    std::set<std::pair<ULONGLONG, PKTHREAD>> timedWaits;
    std::set<std::pair<ULONGLONG, PKTHREAD>> stallLimits;
    // DPCs: one queue served by one thread per simulated processor.
    std::deque<DpcItem> dpcQueue;
    int dpcRunning = 0;  // routines running on the DPC threads now
    KEVENT dpcWake;      // synchronization: work for a DPC thread
    KEVENT dpcIdle;      // notification: DPC queue empty and nothing running

    Dispatcher();
    static void InitHeader(PDISPATCHER_HEADER h, UCHAR type, LONG state);
};

Dispatcher &D();

// Real interrupt time since the platform started.
ULONGLONG RealNow();

// Fires every timer and ends every timed wait due at `now`.
void ExpireLocked(ULONGLONG now);

// The real clock's thread routine.
void RealClockThreadBody();

}  // namespace yk::ke
