// Timers and DPCs.
#include <gtest/gtest.h>
#include <wdm.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "ke_test_util.h"
#include "yk/clock.hpp"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

// Checks when timers fire, what the set, cancel and queue calls return, and how DPCs share two
// simulated processors. In the fixture's tests RecordDpc writes IRQL, time and run count into a
// DpcRecord and then sets its event, which the test waits on before it reads them. Due times run
// on the virtual clock in 100 ns units, so they are compared exactly. Tests that need two routines
// to overlap spin on atomics in host time instead, because a routine at DISPATCH_LEVEL must not
// block.
struct DpcRecord {
    KEVENT ran;
    std::atomic<int> count{0};
    std::atomic<KIRQL> irql{0xFF};
    std::atomic<uint64_t> at{0};
};

VOID RecordDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *r = static_cast<DpcRecord *>(context);
    r->irql = KeGetCurrentIrql();
    r->at = yk::platform::InterruptTime();
    ++r->count;
    // Comes last so that a woken test finds the IRQL, time and count of this run already stored.
    KeSetEvent(&r->ran, 0, FALSE);
}

class Timers : public testing::Test {
protected:
    void SetUp() override
    {
        // A synchronization event resets when a wait succeeds, so each wait in the periodic test
        // needs a DPC run of its own.
        KeInitializeEvent(&record.ran, SynchronizationEvent, FALSE);
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, RecordDpc, &record);
    }
    DpcRecord record;
    KTIMER timer;
    KDPC dpc;
};

TEST_F(Timers, DpcRunsAtDispatchLevelWhenDue)
{
    uint64_t start = yk::platform::InterruptTime();
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(5000), &dpc));
    EXPECT_EQ(STATUS_SUCCESS, WaitMs(&record.ran, 10000));
    EXPECT_EQ(DISPATCH_LEVEL, record.irql.load());
    // The DPC must see the due time itself, 5000 * 10000 = 50,000,000 units after start, and not
    // the 10000 ms limit of the wait.
    EXPECT_EQ(start + 5000ULL * 10000, record.at.load());
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer)) << "an expired timer is no longer queued";
}

TEST_F(Timers, SetAgainReArmsAndReportsQueued)
{
    uint64_t start = yk::platform::InterruptTime();
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(1000), &dpc));
    // Setting a queued timer replaces its due time: the 1000 ms expiry is dropped and the DPC runs
    // once, at 3000 ms.
    EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(3000), &dpc)) << "TRUE: it was still queued";
    EXPECT_EQ(STATUS_SUCCESS, WaitMs(&record.ran, 10000));
    EXPECT_EQ(start + 3000ULL * 10000, record.at.load());
    EXPECT_EQ(1, record.count.load());
}

TEST_F(Timers, CancelBeforeDueStopsTheDpc)
{
    KeSetTimer(&timer, RelativeMs(1000), &dpc);
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    // The wait runs well past the cancelled 1000 ms due time, so a DPC that was still pending
    // would show up here.
    EXPECT_EQ(STATUS_TIMEOUT, WaitMs(&record.ran, 5000));
    EXPECT_FALSE(KeReadStateTimer(&timer));
}

TEST_F(Timers, WaitOnTimerObjectAndAbsoluteDueTime)
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER due;
    due.QuadPart = now.QuadPart + 2000 * 10000LL;  // absolute: 2 s from now
    // A positive due time is absolute system time, a negative one relative. With no DPC given, the
    // expiry is seen by waiting on the timer object itself.
    KeSetTimer(&timer, due, nullptr);
    uint64_t start = yk::platform::InterruptTime();
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr));
    EXPECT_EQ(start + 2000ULL * 10000, yk::platform::InterruptTime());
}

TEST_F(Timers, PeriodicTimerFiresRepeatedly)
{
    KeSetTimerEx(&timer, RelativeMs(100), 100, &dpc);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(STATUS_SUCCESS, WaitMs(&record.ran, 1000));
    }
    EXPECT_TRUE(KeCancelTimer(&timer));
    // Another period may end before the cancel takes effect, so three runs are the minimum and not
    // an exact count.
    EXPECT_GE(record.count.load(), 3);
}

// Waits, in real time but bounded, until `ready` holds: a DPC waiting for
// something only another processor can do.
bool SpinUntil(const std::function<bool()> &ready)
{
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            // Giving up returns false instead of hanging, so a missed meeting shows as a failed
            // check in the test.
            return false;
        }
    }
    return true;
}

// Keeps the processor it runs on busy until released.
struct Blocker {
    KDPC dpc;
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
};

VOID BlockerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *b = static_cast<Blocker *>(context);
    // Set from inside the routine, so seeing it proves that this DPC now occupies a processor.
    b->running = true;
    SpinUntil([b] { return b->release.load(); });
}

TEST_F(Timers, DpcIsQueuedOnceUntilItRuns)
{
    Blocker blockers[2];  // one per simulated processor
    for (Blocker &b : blockers) {
        KeInitializeDpc(&b.dpc, BlockerDpc, &b);
        KeInsertQueueDpc(&b.dpc, nullptr, nullptr);
    }
    for (Blocker &b : blockers) {
        // Both processors must be busy before the fixture's DPC is queued; a free one could run it
        // at once, and the second insert would then succeed.
        ASSERT_TRUE(SpinUntil([&b] { return b.running.load(); }));
    }
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr)) << "already queued";
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    for (Blocker &b : blockers) {
        // Released before the flush, which waits for the blockers too; otherwise they would spin
        // until their ten-second limit.
        b.release = true;
    }
    KeFlushQueuedDpcs();
    // Of the three inserts one was refused and one removed again, which leaves a single run.
    EXPECT_EQ(1, record.count.load());
}

// Two routines that each wait for the other to have started: they finish
// only if they run at the same time, on the two processors.
struct Rendezvous {
    std::atomic<int> started{0};
    std::atomic<int> met{0};
    std::atomic<int> runs{0};
};

VOID MeetTheOther(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *r = static_cast<Rendezvous *>(context);
    ++r->started;
    // The routine counts itself first, so the value reaches 2 only when the other has started as
    // well. If they ran one after the other, the first would time out and met would stay below 2.
    if (SpinUntil([r] { return r->started.load() >= 2; })) {
        ++r->met;
    }
}

TEST(Dpcs, TimerRoutinesOfDifferentTimersRunAtTheSameTime)
{
    Rendezvous r;
    KTIMER timers[2];
    KDPC dpcs[2];
    for (int i = 0; i < 2; ++i) {
        KeInitializeTimer(&timers[i]);
        KeInitializeDpc(&dpcs[i], MeetTheOther, &r);
        KeSetTimer(&timers[i], RelativeMs(10), &dpcs[i]);  // both due at the same moment
    }
    yk::platform::Sleep(20);
    KeFlushQueuedDpcs();
    EXPECT_EQ(2, r.met.load());
}

// Queues itself again on its first run and waits for the second run to start.
VOID RequeueAndMeet(PKDPC dpc, PVOID context, PVOID, PVOID)
{
    auto *r = static_cast<Rendezvous *>(context);
    // Only the run that raises the count to 1 queues the DPC again; the second gets 2 and does
    // not, so the chain ends after two runs.
    if (++r->runs == 1) {
        EXPECT_TRUE(KeInsertQueueDpc(dpc, nullptr, nullptr)) << "a running DPC is no longer queued";
    }
    MeetTheOther(dpc, context, nullptr, nullptr);
}

TEST(Dpcs, ADpcQueuedAgainWhileItRunsRunsAgainAtTheSameTime)
{
    Rendezvous r;
    KDPC dpc;
    KeInitializeDpc(&dpc, RequeueAndMeet, &r);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    EXPECT_EQ(2, r.runs.load());
    EXPECT_EQ(2, r.met.load());
}

TEST_F(Timers, AdvanceClockFiresTimersOnTheWay)
{
    uint64_t start = yk::platform::InterruptTime();
    KeSetTimer(&timer, RelativeMs(20000), &dpc);
    yk::platform::AdvanceClock(30000ULL * 10000);
    EXPECT_EQ(STATUS_SUCCESS, WaitMs(&record.ran, 1));  // the DPC thread runs before time moves on
    // The clock jumps 30000 ms in one call, yet the DPC must read 20000 ms: the advance stops at
    // each due time on its way.
    EXPECT_EQ(start + 20000ULL * 10000, record.at.load());
    EXPECT_EQ(start + 30000ULL * 10000, yk::platform::InterruptTime());
    EXPECT_EQ(1, record.count.load());
}

TEST_F(Timers, FreeingMemoryWithASetTimerIsCaught)
{
    auto *t = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), 'tseT'));
    KeInitializeTimer(t);
    // Leaves the timer queued for 1000 ms, so the pool block still holds an active object when it
    // is freed.
    KeSetTimer(t, RelativeMs(1000), nullptr);
    yk::platform::ViolationRecorder recorder;
    ExFreePoolWithTag(t, 'tseT');
    EXPECT_TRUE(recorder.Saw("POOL_FREED_ACTIVE_OBJECT"));
}

}  // namespace
