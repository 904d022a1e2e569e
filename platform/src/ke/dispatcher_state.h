// The dispatcher's state, shared by the kernel-core sources that make up the
// dispatcher (waits, clock, timer queue, DPC queue, memory checks). Every
// field not atomic is guarded by `lock`.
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

#include "yk/clock.hpp"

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
    KEVENT dpcWake;  // synchronization: work for the DPC thread
    KEVENT dpcIdle;  // notification: DPC queue empty and nothing running

    Dispatcher();
    static void InitHeader(PDISPATCHER_HEADER h, UCHAR type, LONG state);
};

Dispatcher &D();

// Real interrupt time since the platform started.
ULONGLONG RealNow();

// Fires every timer and ends every timed wait due at `now`.
void ExpireLocked(ULONGLONG now);

// The DPC thread's routine and the real clock's thread routine.
void DpcThreadBody();
void RealClockThreadBody();

}  // namespace yk::ke
