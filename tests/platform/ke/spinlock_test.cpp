// Spin locks, IRQL and the lock-order verifier.
#include <gtest/gtest.h>
#include <wdm.h>

#include <chrono>
#include <thread>

#include "ke_test_util.h"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

// Checks spin locks at three levels: the IRQL they raise and restore, the exclusion they give to
// competing host threads, and the rules the verifier enforces on them. The order tests take two
// locks nested one way and then the other on a single thread, so an inversion is detected from the
// recorded order and no real deadlock is needed. Violations go to a ViolationRecorder, which lets
// the thread carry on, so the tests also have to leave IRQL and locks as they found them.
TEST(SpinLocks, AcquireRaisesToDispatchAndReleaseRestores)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(PASSIVE_LEVEL, old);
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
}

TEST(SpinLocks, ExcludeEachOther)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            // Read and write are separate steps so that two threads inside the lock together would
            // overwrite each other's result and leave the total below 40000.
            long v = counter;
            counter = v + 1;
            KeReleaseSpinLock(&lock, old);
        }
    };
    {
        // The counter is read only after this block: the check relies on both HostThread
        // destructors waiting for the work to end.
        yk::platform::HostThread a(work);
        yk::platform::HostThread b(work);
    }
    EXPECT_EQ(40000, counter);
}

// Holders that keep the lock a while (preempted at DISPATCH_LEVEL, as a
// host thread can be) send the others past their spinning to sleep: each
// must be woken, and the lock still excludes.
TEST(SpinLocks, WaitersThatSleepAreWokenAndExcluded)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long first = 0;
    long second = 0;
    bool torn = false;
    auto work = [&] {
        for (int i = 0; i < 3000; ++i) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            first = first + 1;
            // Every 16th turn sleeps with the lock held, 188 times in 3000, long enough for the
            // waiters to stop spinning. The sleep lies between the two increments, where a second
            // thread let in would be noticed.
            if (i % 16 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            // Under the lock the second counter is exactly one behind here; anything else means
            // another thread was inside. The flag is itself protected by the lock.
            torn = torn || second + 1 != first;
            second = second + 1;
            KeReleaseSpinLock(&lock, old);
        }
    };
    {
        yk::platform::HostThread a(work);
        yk::platform::HostThread b(work);
        yk::platform::HostThread c(work);
        yk::platform::HostThread d(work);
    }
    EXPECT_EQ(12000, first);
    EXPECT_EQ(12000, second);
    EXPECT_FALSE(torn);
    // The lock word is back to 0, so the last release left nothing behind that would make a later
    // acquire believe someone waits.
    EXPECT_EQ(0u, lock) << "released, no contention mark left";
}

TEST(SpinLocks, MisuseIsCaught)
{
    struct Case {
        const char *rule;
        void (*fragment)(PKSPIN_LOCK);
    } cases[] = {
        {"IRQL_NOT_DISPATCH_LEVEL",
         [](PKSPIN_LOCK l) {
             KeAcquireSpinLockAtDpcLevel(l);  // at PASSIVE_LEVEL
         }},
        {"SPIN_LOCK_ALREADY_OWNED",
         [](PKSPIN_LOCK l) {
             KIRQL old;
             KeAcquireSpinLock(l, &old);
             // The same thread already holds the lock, so plain spinning would never end; the call
             // has to report and return for the test to go on.
             KeAcquireSpinLockAtDpcLevel(l);
             KeReleaseSpinLock(l, old);
         }},
        {"SPIN_LOCK_NOT_OWNED",
         [](PKSPIN_LOCK l) {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeReleaseSpinLockFromDpcLevel(l);
             KeLowerIrql(old);
         }},
        {"IRQL_BAD_RAISE_OR_LOWER",
         [](PKSPIN_LOCK) {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeLowerIrql(old);
             // The thread is back at PASSIVE_LEVEL at this point, so the call would in fact raise
             // the level.
             KeLowerIrql(DISPATCH_LEVEL);  // lowering to a higher level
         }},
    };
    for (const auto &c : cases) {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        yk::platform::ViolationRecorder recorder;
        c.fragment(&lock);
        // Checks only that the expected rule is among the reports; a fragment may cause others as
        // well.
        EXPECT_TRUE(recorder.Saw(c.rule)) << c.rule;
        // Leave the thread clean for the next case.
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            // Some fragments end with the IRQL raised or the lock held, as the first does. Reports
            // from this tidying up go to the recorder, which is still in scope, after its contents
            // were checked.
            KeLowerIrql(PASSIVE_LEVEL);
        }
        if (lock != 0) {
            KeReleaseSpinLockFromDpcLevel(&lock);
        }
    }
}

TEST(SpinLocks, FirstInversionOfTwoLocksIsReported)
{
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    yk::platform::ViolationRecorder recorder;
    KIRQL old;
    // Nesting b inside a records the order a before b. The reverse nesting further down
    // contradicts it.
    KeAcquireSpinLock(&a, &old);
    KeAcquireSpinLockAtDpcLevel(&b);
    KeReleaseSpinLockFromDpcLevel(&b);
    KeReleaseSpinLock(&a, old);
    EXPECT_TRUE(recorder.Take().empty()) << "one order is fine";
    KeAcquireSpinLock(&b, &old);
    KeAcquireSpinLockAtDpcLevel(&a);
    KeReleaseSpinLockFromDpcLevel(&a);
    KeReleaseSpinLock(&b, old);
    auto seen = recorder.Take();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("LOCK_ORDER_INVERSION", seen[0].rule);
    // Once reported, the same pair is not reported again.
    KeAcquireSpinLock(&b, &old);
    KeAcquireSpinLockAtDpcLevel(&a);
    KeReleaseSpinLockFromDpcLevel(&a);
    KeReleaseSpinLock(&b, old);
    // Take returns the reports without removing them, so 1 is still the report seen above and not
    // a new one.
    EXPECT_EQ(1u, recorder.Take().size());
}

TEST(SpinLocks, WithPerCallChecksOffNoOrderIsKept)
{
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    yk::platform::ViolationRecorder recorder;
    KIRQL old;
    // Switched while no lock is held, so each lock is acquired and released under the same
    // setting.
    yk::platform::SetPerCallChecks(false);
    KeAcquireSpinLock(&a, &old);
    KeAcquireSpinLockAtDpcLevel(&b);
    KeReleaseSpinLockFromDpcLevel(&b);
    KeReleaseSpinLock(&a, old);
    yk::platform::SetPerCallChecks(true);
    // With the first nesting unrecorded, b before a becomes the known order here, and it is the
    // later a before b that counts as the inversion.
    KeAcquireSpinLock(&b, &old);
    KeAcquireSpinLockAtDpcLevel(&a);
    KeReleaseSpinLockFromDpcLevel(&a);
    KeReleaseSpinLock(&b, old);
    EXPECT_TRUE(recorder.Take().empty()) << "the first order was taken while nothing was recorded";
    KeAcquireSpinLock(&a, &old);
    KeAcquireSpinLockAtDpcLevel(&b);
    KeReleaseSpinLockFromDpcLevel(&b);
    KeReleaseSpinLock(&a, old);
    auto seen = recorder.Take();
    ASSERT_EQ(1u, seen.size()) << "with the checks back on the inversion is seen";
    EXPECT_EQ("LOCK_ORDER_INVERSION", seen[0].rule);
}

// Orders are remembered for the locks' addresses, and the pool tends to hand a freed block of the
// same size out again. Freeing the memory must therefore drop the order, or unrelated new locks
// would inherit it.
TEST(SpinLocks, FreedLockForgetsItsOrder)
{
    auto *locks = static_cast<PKSPIN_LOCK>(ExAllocatePoolWithTag(NonPagedPool, 2 * sizeof(KSPIN_LOCK), 'tseT'));
    KeInitializeSpinLock(&locks[0]);
    KeInitializeSpinLock(&locks[1]);
    KIRQL old;
    KeAcquireSpinLock(&locks[0], &old);
    KeAcquireSpinLockAtDpcLevel(&locks[1]);
    KeReleaseSpinLockFromDpcLevel(&locks[1]);
    KeReleaseSpinLock(&locks[0], old);
    ExFreePoolWithTag(locks, 'tseT');
    // New locks at possibly the same addresses, taken the other way round.
    auto *again = static_cast<PKSPIN_LOCK>(ExAllocatePoolWithTag(NonPagedPool, 2 * sizeof(KSPIN_LOCK), 'tseT'));
    KeInitializeSpinLock(&again[0]);
    KeInitializeSpinLock(&again[1]);
    yk::platform::ViolationRecorder recorder;
    // If the order of the old pair had survived the free, this nesting of 1 before 0 would be
    // reported as an inversion.
    KeAcquireSpinLock(&again[1], &old);
    KeAcquireSpinLockAtDpcLevel(&again[0]);
    KeReleaseSpinLockFromDpcLevel(&again[0]);
    KeReleaseSpinLock(&again[1], old);
    EXPECT_TRUE(recorder.Take().empty());
    ExFreePoolWithTag(again, 'tseT');
}

}  // namespace
