// The virtual clock: it moves only when no thread the platform knows can run,
// and a test that can never go on is reported (DEADLOCK, STALL) instead of
// hanging. Each case runs many times over: a scheduling-dependent clock or
// detection fails within a few rounds.
#include <gtest/gtest.h>
#include <wdm.h>

#include <atomic>
#include <functional>
#include <string>

#include "ke_test_util.h"
#include "yk/clock.hpp"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

// Drives the virtual clock with host threads, system threads, timers and DPCs, and compares
// InterruptTime with values worked out in 100 ns units. The first test checks that joining a
// running thread costs no virtual time. A table of stuck fragments then feeds one loop, which runs
// each under a fresh ViolationRecorder and matches the single report against the expected rule and
// the texts the fragment returns. The last part starts from a tick boundary, selects a resolution
// and checks where waits and timers end. Stall budget and resolution outlive a call, so scope
// objects put the old values back.
constexpr int kRounds = 1000;

// Sets the stall budget for the scope.
class StallBudget {
public:
    // The old budget is read in the initializer list, before the body replaces it; the other way
    // round the destructor would restore the new value.
    explicit StallBudget(uint64_t hundredNs) : saved_(yk::platform::GetStallBudget())
    {
        yk::platform::SetStallBudget(hundredNs);
    }
    ~StallBudget() { yk::platform::SetStallBudget(saved_); }

private:
    uint64_t saved_;
};

struct PeriodicTicker {
    KTIMER timer;
    KDPC dpc;
    std::atomic<int> fired{0};
};

VOID CountTick(PKDPC, PVOID context, PVOID, PVOID) { ++static_cast<PeriodicTicker *>(context)->fired; }

// The periodic timer is armed throughout but due only 1 ms ahead. If a join let the clock advance
// while the joined thread could still run, the clock would jump to that due time and both the time
// check and the firing count would show it.
TEST(VirtualClock, JoiningAThreadThatEndsDoesNotMoveTheClock)
{
    PeriodicTicker ticker;
    KeInitializeTimer(&ticker.timer);
    KeInitializeDpc(&ticker.dpc, CountTick, &ticker);
    KeSetTimerEx(&ticker.timer, RelativeMs(1), 1, &ticker.dpc);
    for (int round = 0; round < kRounds; ++round) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        uint64_t before = yk::platform::InterruptTime();
        // The thread uses this round's event by reference, so it has to be joined before the event
        // goes out of scope.
        yk::platform::HostThread thread([&] { KeSetEvent(&done, IO_NO_INCREMENT, FALSE); });
        thread.Join();
        ASSERT_EQ(before, yk::platform::InterruptTime()) << "round " << round;
        ASSERT_EQ(1, KeReadStateEvent(&done));
    }
    EXPECT_EQ(0, ticker.fired.load()) << "the timer never fell due";
    // The clock still moves once everybody waits.
    uint64_t before = yk::platform::InterruptTime();
    yk::platform::Sleep(3);
    // 3 ms are 3 * 10000 units. The timer falls due 1, 2 and 3 ms after the start, the last at the
    // very moment the sleep ends, hence three firings below.
    EXPECT_EQ(before + 30000, yk::platform::InterruptTime());
    KeCancelTimer(&ticker.timer);
    // The DPC of the third firing may still be queued when the sleep returns. Cancelling stops new
    // firings, and the flush then waits for the queued one, so the count is final and the ticker
    // on the stack is no longer in use.
    KeFlushQueuedDpcs();
    EXPECT_EQ(3, ticker.fired.load());
}

// ---------------------------------------------------------------- stuck tests

// The waits a stuck test blocks in; reports must name them.
[[gnu::noinline]] NTSTATUS WaitForever(PKEVENT event)
{
    // With no time-out the wait has no end of its own. The callers expect STATUS_TIMEOUT, which is
    // how the platform releases a wait it has reported as stuck.
    NTSTATUS status = KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    asm volatile("");  // keep the call out of tail position, so that it is this routine that waits
    return status;
}

[[gnu::noinline]] void JoinStuckThread(yk::platform::HostThread &thread)
{
    thread.Join();
    // Same barrier as in WaitForever: as a tail call, Join would replace this frame and the report
    // could not name JoinStuckThread.
    asm volatile("");
}

struct ReArming {
    KTIMER timer;
    KDPC dpc;
    std::atomic<bool> stop{false};
};

// Each firing arms the next one 1 ms later until stop is set. Some timer is therefore due again
// and again, and the clock can keep moving without releasing the waiting host: a stall, not a
// deadlock.
VOID ReArm(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *r = static_cast<ReArming *>(context);
    if (!r->stop) {
        KeSetTimer(&r->timer, RelativeMs(1), &r->dpc);
    }
}

VOID ExitSoon(PVOID)
{
    // Returns once the host thread is blocked: only then can the clock move.
    LARGE_INTEGER oneMs = RelativeMs(1);
    KeDelayExecutionThread(KernelMode, FALSE, &oneMs);
}

// Runs the stuck fragment and says what the report must contain besides the
// rule (the object waited on and the routine that waits).
using StuckFragment = std::function<std::vector<std::string>(PKEVENT never)>;

struct StuckCase {
    const char *name;
    const char *rule;
    StuckFragment run;
};

// The text is searched for inside the report, so it must have the form the report gives to
// addresses. A 64-bit address needs at most 19 characters with prefix and terminator, well within
// the buffer.
std::string Pointer(const void *p)
{
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

const StuckCase kStuckCases[] = {
    {"the last system thread exits while a host thread waits", "DEADLOCK",
     [](PKEVENT never) -> std::vector<std::string> {
         HANDLE handle = nullptr;
         // At first the new thread's 1 ms delay is still due, so the host's wait is legitimate. It
         // becomes hopeless only when that thread exits, so the deadlock has to be noticed at a
         // thread's end and not just when a wait begins.
         EXPECT_EQ(STATUS_SUCCESS, PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                                        ExitSoon, nullptr));
         EXPECT_EQ(STATUS_TIMEOUT, WaitForever(never)) << "released once reported";
         ZwClose(handle);
         return {"no timer or timed wait is due", "waits on notification event " + Pointer(never), "WaitForever"};
     }},
    {"a host thread joins a thread stuck in a wait", "DEADLOCK",
     [](PKEVENT never) -> std::vector<std::string> {
         NTSTATUS stuck = STATUS_PENDING;
         // The result is written by the other thread and read only after the join, so a plain
         // variable is enough.
         yk::platform::HostThread thread([&] { stuck = WaitForever(never); });
         yk::platform::Sleep(1);  // the thread is blocked now: the clock moved
         JoinStuckThread(thread);
         EXPECT_EQ(STATUS_TIMEOUT, stuck);
         // Both links of the chain must be in the one report: this thread waiting for the other's
         // end, and the other waiting on the event.
         return {"waits on the end of host thread", "JoinStuckThread", "waits on notification event " + Pointer(never),
                 "WaitForever"};
     }},
    {"a DPC timer re-arms itself while the host waits for ever", "STALL",
     [](PKEVENT never) -> std::vector<std::string> {
         StallBudget budget(20 * 10000);  // 20 ms of virtual time
         ReArming r;
         KeInitializeTimer(&r.timer);
         KeInitializeDpc(&r.dpc, ReArm, &r);
         KeSetTimer(&r.timer, RelativeMs(1), &r.dpc);
         uint64_t start = yk::platform::InterruptTime();
         EXPECT_EQ(STATUS_TIMEOUT, WaitForever(never));
         // The clock stops exactly at the budget: 20 firings 1 ms apart make 200000 units, and the
         // wait is released there.
         EXPECT_EQ(start + 20 * 10000, yk::platform::InterruptTime());
         r.stop = true;
         // A DPC that read stop just before it was set can re-arm the timer after this first
         // cancel. The flush waits for that DPC, and the second cancel removes what it armed.
         // Without the second one, a timer on this stack frame could stay armed after the return.
         KeCancelTimer(&r.timer);
         KeFlushQueuedDpcs();
         KeCancelTimer(&r.timer);
         return {"armed timers:", "timer " + Pointer(&r.timer), "ReArm", "waits on notification event " + Pointer(never),
                 "WaitForever"};
     }},
    {"an outside wait begins inside another", "NESTED_OUTSIDE_WAIT",
     [](PKEVENT) -> std::vector<std::string> {
         yk::platform::OutsideWait outer;
         yk::platform::OutsideWait inner;
         return {"an outside wait begins"};
     }},
    {"a join inside an outside wait", "NESTED_OUTSIDE_WAIT",
     [](PKEVENT) -> std::vector<std::string> {
         yk::platform::HostThread thread([] {});
         yk::platform::OutsideWait outside;
         JoinStuckThread(thread);
         return {"a kernel wait begins", "JoinStuckThread"};
     }},
    {"an outside wait begins while a host thread waits for ever", "DEADLOCK",
     [](PKEVENT never) -> std::vector<std::string> {
         NTSTATUS stuck = STATUS_PENDING;
         yk::platform::HostThread thread([&] { stuck = WaitForever(never); });
         yk::platform::Sleep(1);
         {
             // The inner block ends the outside wait before the join. Join is a kernel wait, so
             // inside the outside wait it would add a NESTED_OUTSIDE_WAIT report and break the
             // rule of one report a round.
             yk::platform::OutsideWait outside;
         }
         thread.Join();
         EXPECT_EQ(STATUS_TIMEOUT, stuck);
         return {"waits outside the kernel", "waits on notification event " + Pointer(never), "WaitForever"};
     }},
};

TEST(VirtualClock, AStuckTestIsReportedNotLeftHanging)
{
    for (const StuckCase &c : kStuckCases) {
        for (int round = 0; round < kRounds; ++round) {
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            // The recorder must be in place before the fragment runs, since it collects the report
            // and lets the test go on after it.
            yk::platform::ViolationRecorder recorder;
            std::vector<std::string> named = c.run(&never);
            auto seen = recorder.Take();
            // Exactly one: none means the stuck wait went unnoticed, two mean that one cause was
            // reported twice.
            ASSERT_EQ(1u, seen.size()) << c.name << ", round " << round;
            ASSERT_EQ(c.rule, seen[0].rule) << c.name << ": " << seen[0].message;
            for (const std::string &text : named) {
                ASSERT_NE(std::string::npos, seen[0].message.find(text))
                    << c.name << ": no \"" << text << "\" in " << seen[0].message;
            }
            // The EXPECT checks inside a fragment do not end the test by themselves; this stops at
            // the first bad round and avoids a thousand copies of the failure.
            if (HasFailure()) {
                return;
            }
        }
    }
}

// ---------------------------------------------------------------- clock tick

constexpr uint64_t kTick = 156250;  // 15.625 ms

// Sets the timer resolution for the scope.
class Resolution {
public:
    explicit Resolution(yk::platform::TimerResolution r) : saved_(yk::platform::GetTimerResolution())
    {
        yk::platform::SetTimerResolution(r);
    }
    ~Resolution() { yk::platform::SetTimerResolution(saved_); }

private:
    yk::platform::TimerResolution saved_;
};

// Moves the clock to a tick boundary and returns it.
uint64_t NextTickBoundary()
{
    Resolution tick(yk::platform::TimerResolution::Tick);
    yk::platform::Sleep(1);
    return yk::platform::InterruptTime();
}

struct Expiry {
    KEVENT ran;
    std::atomic<uint64_t> at{0};
    std::atomic<int64_t> ticks{0};
};

// Time and tick count are stored before the event is set, because the thread that the event wakes
// reads them at once.
VOID RecordExpiry(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *e = static_cast<Expiry *>(context);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    e->at = yk::platform::InterruptTime();
    e->ticks = ticks.QuadPart;
    KeSetEvent(&e->ran, IO_NO_INCREMENT, FALSE);
}

struct TickCase {
    const char *what;
    uint64_t startAfter;  // past a tick boundary
    uint64_t interval;
    uint64_t exactEnd;    // past the boundary
    uint64_t tickEnd;
};

// Tick ends are rounded up to whole ticks. For 13 ms from 3 ms past a tick, 30000 + 130000 =
// 160000 lies beyond 156250, so the wait ends at 312500. For 100 ms, 1030000 is about 6.6 ticks,
// so it ends at the seventh, 1093750. An end that falls on a tick is not pushed further.
const TickCase kTickCases[] = {
    {"1 ms from a tick", 0, 10000, 10000, kTick},
    {"one tick from a tick", 0, kTick, kTick, kTick},
    {"16 ms from a tick", 0, 160000, 160000, 2 * kTick},
    {"1 ms from 3 ms past a tick", 30000, 10000, 40000, kTick},
    {"13 ms from 3 ms past a tick", 30000, 130000, 160000, 2 * kTick},
    {"100 ms from 3 ms past a tick", 30000, 1000000, 1030000, 7 * kTick},
};

class ClockTick : public testing::TestWithParam<yk::platform::TimerResolution> {};

TEST_P(ClockTick, TimedWaitsAndTimersExpireOnTheTickInTickMode)
{
    bool tickMode = GetParam() == yk::platform::TimerResolution::Tick;
    EXPECT_EQ(kTick, KeQueryTimeIncrement());
    for (const TickCase &c : kTickCases) {
        for (bool timer : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (timer ? ", timer" : ", timed wait"));
            uint64_t boundary = NextTickBoundary();
            ASSERT_EQ(0u, boundary % kTick);
            if (c.startAfter != 0) {
                yk::platform::AdvanceClock(c.startAfter);
            }
            // Selected only after the start position is set up, so both resolutions start from the
            // same offset past a tick.
            Resolution resolution(GetParam());
            uint64_t end = boundary + (tickMode ? c.tickEnd : c.exactEnd);
            if (timer) {
                Expiry e;
                KeInitializeEvent(&e.ran, NotificationEvent, FALSE);
                KTIMER t;
                KDPC dpc;
                KeInitializeTimer(&t);
                KeInitializeDpc(&dpc, RecordExpiry, &e);
                LARGE_INTEGER due;
                // A negative due time is relative to now; a positive one would be an absolute
                // system time.
                due.QuadPart = -static_cast<LONGLONG>(c.interval);
                KeSetTimer(&t, due, &dpc);
                KeWaitForSingleObject(&e.ran, Executive, KernelMode, FALSE, nullptr);
                EXPECT_EQ(end, e.at.load());
                // Whole ticks passed: the division rounds down. In Exact mode 1030000 past the
                // boundary adds 6 ticks, in Tick mode 1093750 adds 7.
                EXPECT_EQ(static_cast<int64_t>(end / kTick), e.ticks.load());
            } else {
                KEVENT never;
                KeInitializeEvent(&never, NotificationEvent, FALSE);
                LARGE_INTEGER timeout;
                timeout.QuadPart = -static_cast<LONGLONG>(c.interval);
                EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout));
                EXPECT_EQ(end, yk::platform::InterruptTime());
            }
            LARGE_INTEGER ticks;
            KeQueryTickCount(&ticks);
            EXPECT_EQ(static_cast<LONGLONG>(end / kTick), ticks.QuadPart);
        }
    }
}

TEST_P(ClockTick, PeriodicTimerFiresOnTicksInTickMode)
{
    bool tickMode = GetParam() == yk::platform::TimerResolution::Tick;
    uint64_t boundary = NextTickBoundary();
    Resolution resolution(GetParam());
    Expiry e;
    // A synchronization event, so that each wait uses up one firing. A notification event would
    // stay set and let the second and third waits return at once with the old time.
    KeInitializeEvent(&e.ran, SynchronizationEvent, FALSE);
    KTIMER t;
    KDPC dpc;
    KeInitializeTimer(&t);
    KeInitializeDpc(&dpc, RecordExpiry, &e);
    KeSetTimerEx(&t, RelativeMs(10), 10, &dpc);
    for (uint64_t n = 1; n <= 3; ++n) {
        KeWaitForSingleObject(&e.ran, Executive, KernelMode, FALSE, nullptr);
        // Exact mode gives 100000, 200000 and 300000. In Tick mode the firings are 156250, 312500
        // and 468750: one per tick, although a third due time counted strictly from the start,
        // 300000, would already have passed by the second tick.
        EXPECT_EQ(boundary + n * (tickMode ? kTick : 100000), e.at.load()) << "firing " << n;
    }
    // Timer, DPC and record live on this stack frame, so the timer is cancelled first and then any
    // DPC still queued is waited for.
    KeCancelTimer(&t);
    KeFlushQueuedDpcs();
}

INSTANTIATE_TEST_SUITE_P(Resolutions, ClockTick,
                         testing::Values(yk::platform::TimerResolution::Exact, yk::platform::TimerResolution::Tick),
                         [](const testing::TestParamInfo<yk::platform::TimerResolution> &info) {
                             return info.param == yk::platform::TimerResolution::Tick ? "Tick" : "Exact";
                         });

}  // namespace
