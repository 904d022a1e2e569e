// Timers and DPCs.
#include <gtest/gtest.h>
#include <wdm.h>

#include <atomic>

#include "ke_test_util.h"
#include "yk/clock.hpp"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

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
    KeSetEvent(&r->ran, 0, FALSE);
}

class Timers : public testing::Test {
protected:
    void SetUp() override
    {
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
    EXPECT_EQ(start + 5000ULL * 10000, record.at.load());
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer)) << "an expired timer is no longer queued";
}

TEST_F(Timers, SetAgainReArmsAndReportsQueued)
{
    uint64_t start = yk::platform::InterruptTime();
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(1000), &dpc));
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
    EXPECT_EQ(STATUS_TIMEOUT, WaitMs(&record.ran, 5000));
    EXPECT_FALSE(KeReadStateTimer(&timer));
}

TEST_F(Timers, WaitOnTimerObjectAndAbsoluteDueTime)
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER due;
    due.QuadPart = now.QuadPart + 2000 * 10000LL;  // absolute: 2 s from now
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
    EXPECT_GE(record.count.load(), 3);
}

std::atomic<bool> gReleaseBlocker{false};
std::atomic<bool> gBlockerRunning{false};

VOID BlockerDpc(PKDPC, PVOID, PVOID, PVOID)
{
    gBlockerRunning = true;
    while (!gReleaseBlocker) {
    }
}

TEST_F(Timers, DpcIsQueuedOnceUntilItRuns)
{
    KDPC blocker;
    KeInitializeDpc(&blocker, BlockerDpc, nullptr);
    KeInsertQueueDpc(&blocker, nullptr, nullptr);
    while (!gBlockerRunning) {
    }
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr)) << "already queued";
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    gReleaseBlocker = true;
    KeFlushQueuedDpcs();
    EXPECT_EQ(1, record.count.load());
}

TEST_F(Timers, AdvanceClockFiresTimersOnTheWay)
{
    uint64_t start = yk::platform::InterruptTime();
    KeSetTimer(&timer, RelativeMs(20000), &dpc);
    yk::platform::AdvanceClock(30000ULL * 10000);
    EXPECT_EQ(STATUS_SUCCESS, WaitMs(&record.ran, 1));  // the DPC thread runs before time moves on
    EXPECT_EQ(start + 20000ULL * 10000, record.at.load());
    EXPECT_EQ(start + 30000ULL * 10000, yk::platform::InterruptTime());
    EXPECT_EQ(1, record.count.load());
}

TEST_F(Timers, FreeingMemoryWithASetTimerIsCaught)
{
    auto *t = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), 'tseT'));
    KeInitializeTimer(t);
    KeSetTimer(t, RelativeMs(1000), nullptr);
    yk::platform::ViolationRecorder recorder;
    ExFreePoolWithTag(t, 'tseT');
    EXPECT_TRUE(recorder.Saw("POOL_FREED_ACTIVE_OBJECT"));
}

}  // namespace
