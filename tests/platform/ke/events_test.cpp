// Events and waits.
#include <gtest/gtest.h>
#include <wdm.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "yk/clock.hpp"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"
#include "ke_test_util.h"

namespace {

// Checks how events and semaphores release waiters: which wait status comes back, what a satisfied
// wait consumes and how many threads wake. Most time-outs here are virtual; steady_clock serves
// where real time matters, to prove that a long wait is instant or to bound a busy-wait. Tests
// with several threads first sleep on the virtual clock where they need the others blocked, since
// it advances only then. Misuse is provoked under a ViolationRecorder and read back by rule name,
// while the deadlock test runs without one in a child process and expects it to die.
TEST(Events, SixtySecondTimeoutUnderVirtualClockIsInstant)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    uint64_t before = yk::platform::InterruptTime();
    auto realStart = std::chrono::steady_clock::now();
    LARGE_INTEGER timeout = RelativeMs(60000);
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout));
    EXPECT_EQ(600000000ULL, yk::platform::InterruptTime() - before);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(1));
}

// The higher index is set first, so a wait that picked the event signalled earliest would return 2
// and fail; the position in the array decides.
TEST(Events, WaitAnyReturnsLowestSignalledIndex)
{
    KEVENT e[3];
    for (auto &ev : e) {
        KeInitializeEvent(&ev, NotificationEvent, FALSE);
    }
    KeSetEvent(&e[2], 0, FALSE);
    KeSetEvent(&e[1], 0, FALSE);
    PVOID objects[3] = {&e[0], &e[1], &e[2]};
    EXPECT_EQ(STATUS_WAIT_1, KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                                     nullptr));
}

// Both events start signalled, so neither wait blocks. The first wait takes the synchronization
// event's signal with it; the notification event keeps its signal until someone resets it.
TEST(Events, SatisfiedWaitResetsSynchronizationEventOnly)
{
    KEVENT sync, notif;
    KeInitializeEvent(&sync, SynchronizationEvent, TRUE);
    KeInitializeEvent(&notif, NotificationEvent, TRUE);
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, nullptr));
    EXPECT_EQ(0, KeReadStateEvent(&sync));
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&notif, Executive, KernelMode, FALSE, nullptr));
    EXPECT_EQ(1, KeReadStateEvent(&notif));
}

TEST(Events, SetWakesWaitingThread)
{
    KEVENT go, done;
    KeInitializeEvent(&go, SynchronizationEvent, FALSE);
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    yk::platform::HostThread t([&] {
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&done, 0, FALSE);
    });
    // This may run before the thread has begun to wait. The signal is not lost: the event stays
    // set until a wait consumes it.
    KeSetEvent(&go, 0, FALSE);
    // These 5 seconds are virtual and cannot pass while the other thread is able to run, so a slow
    // machine does not cause a time-out.
    LARGE_INTEGER timeout = RelativeMs(5000);
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout));
    t.Join();
}

// A thread readied by a spin lock's holder runs once the holder lets its
// last lock go, or sooner; one readied at DISPATCH_LEVEL with no lock held
// runs while its waker stays there, as on another processor. The waker here
// never waits in the kernel afterwards (a wait would wake the thread
// anyway): it polls what the woken thread does, so a path that forgot the
// thread would leave it asleep.
TEST(Events, ThreadReadiedAtRaisedIrqlWakesWhenItsWakerLetsGo)
{
    using Woke = std::atomic<bool>;
    struct Case {
        const char *how;
        void (*setAndLetGo)(PKEVENT go, Woke *woke);
    };
    // Static because the case routines are plain function pointers: a lambda that captures locals
    // does not convert to one. The same holds for the DPC and its flags below.
    static KSPIN_LOCK outer, inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    static Woke *dpcWoke;
    // Not atomic: the DPC writes it before it stores dpcDone, and the test reads it only after
    // seeing dpcDone set, which orders the two.
    static bool dpcSawIt;
    static std::atomic<bool> dpcDone;
    static KDPC dpc;
    // Sets the event and busy-waits, at DISPATCH_LEVEL, for the thread it
    // readied.
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
            // Real time bounds the spin, so a lost wake-up ends in a failed check after 5 seconds
            // and not in a hang.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!*dpcWoke && std::chrono::steady_clock::now() < until) {
            }
            dpcSawIt = *dpcWoke;
            dpcDone = true;
        },
        nullptr);
    const Case cases[] = {
        {"KeReleaseSpinLock of the outer of two locks",
         [](PKEVENT go, Woke *) {
             KIRQL old;
             KeAcquireSpinLock(&outer, &old);
             KeAcquireSpinLockAtDpcLevel(&inner);
             // Two locks are held here, so releasing the inner one is not yet the moment that
             // counts; the release of the outer lock also lowers the IRQL.
             KeSetEvent(go, 0, FALSE);
             KeReleaseSpinLockFromDpcLevel(&inner);
             KeReleaseSpinLock(&outer, old);
         }},
        {"KeReleaseSpinLockFromDpcLevel of the last lock, staying at DISPATCH_LEVEL",
         [](PKEVENT go, Woke *woke) {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeAcquireSpinLockAtDpcLevel(&inner);
             KeSetEvent(go, 0, FALSE);
             KeReleaseSpinLockFromDpcLevel(&inner);
             // Still at DISPATCH_LEVEL but with no lock held: the thread has to run now, before
             // KeLowerIrql gets a chance to wake it.
             auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             while (!*woke && std::chrono::steady_clock::now() < until) {
             }
             EXPECT_TRUE(*woke) << "the readied thread ran once the last lock went";
             KeLowerIrql(old);
         }},
        {"KeStallExecutionProcessor with the lock held, waiting for the readied thread",
         [](PKEVENT go, Woke *woke) {
             KIRQL old;
             KeAcquireSpinLock(&outer, &old);
             KeSetEvent(go, 0, FALSE);
             auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             while (!*woke && std::chrono::steady_clock::now() < until) {
                 // The lock is held during the whole loop, so neither a release nor a lowering can
                 // start the thread; the stall itself has to.
                 KeStallExecutionProcessor(10);
             }
             EXPECT_TRUE(*woke) << "the stall let the readied thread run";
             KeReleaseSpinLock(&outer, old);
         }},
        {"a DPC routine busy-waiting for the thread it readied",
         [](PKEVENT go, Woke *woke) {
             // The flags are shared by all rounds and must be reset before the DPC is queued. A
             // dpcDone left over from the last round would end the loop below at once, with the
             // routine still running.
             dpcWoke = woke;
             dpcSawIt = false;
             dpcDone = false;
             // Each round has its own event, so the context is replaced here; KeInitializeDpc ran
             // once, with none.
             dpc.DeferredContext = go;
             KeInsertQueueDpc(&dpc, nullptr, nullptr);
             // The routine is done with this round's flag before it goes.
             while (!dpcDone) {
                 std::this_thread::yield();
             }
             EXPECT_TRUE(dpcSawIt) << "the thread the DPC readied ran while the DPC waited for it";
         }},
    };
    for (const Case &c : cases) {
        for (int round = 0; round < 20; ++round) {
            KEVENT go;
            KeInitializeEvent(&go, SynchronizationEvent, FALSE);
            Woke woke{false};
            yk::platform::HostThread waiter([&] {
                KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
                woke = true;
            });
            // Returns once the waiter is blocked (the clock moves only then).
            yk::platform::Sleep(1);
            c.setAndLetGo(&go, &woke);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // Polls and yields without any kernel wait, which would wake the thread by itself and
            // hide a missed wake-up.
            while (!woke && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            EXPECT_TRUE(woke) << c.how << ", round " << round;
            if (!woke) {
                KeSetEvent(&go, 0, FALSE);  // lets the waiter end
            }
            waiter.Join();
        }
    }
}

// Set and reset both return the state before the call: the first set finds 0, the second finds 1,
// and so does the reset. KeClearEvent returns nothing, so a wait with a zero time-out checks its
// effect.
TEST(Events, SetEventReturnsPreviousStateAndResetClears)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(0, KeSetEvent(&event, 0, FALSE));
    EXPECT_EQ(1, KeSetEvent(&event, 0, FALSE));
    EXPECT_EQ(1, KeResetEvent(&event));
    EXPECT_EQ(0, KeReadStateEvent(&event));
    KeSetEvent(&event, 0, FALSE);
    KeClearEvent(&event);
    EXPECT_EQ(STATUS_TIMEOUT, WaitMs(&event, 0));
}

TEST(Events, NotificationWakesAllWaitersSynchronizationWakesOne)
{
    struct Case {
        EVENT_TYPE type;
        int expectedWoken;
    } cases[] = {{NotificationEvent, 3}, {SynchronizationEvent, 1}};
    for (const auto &c : cases) {
        KEVENT event;
        KeInitializeEvent(&event, c.type, FALSE);
        std::atomic<int> woken{0};
        std::vector<std::unique_ptr<yk::platform::HostThread>> threads;
        for (int i = 0; i < 3; ++i) {
            threads.push_back(std::make_unique<yk::platform::HostThread>([&] {
                // A waiter that is not woken gives up after 1000 ms of virtual time. In the
                // synchronization case two of the three end this way, which is what lets the joins
                // below finish.
                if (WaitMs(&event, 1000) == STATUS_SUCCESS) {
                    ++woken;
                }
            }));
        }
        // Let every waiter block: a 10 ms wait returns only once all others are blocked too.
        yk::platform::Sleep(10);
        KeSetEvent(&event, 0, FALSE);
        for (auto &t : threads) {
            t->Join();
        }
        EXPECT_EQ(c.expectedWoken, woken.load()) << "event type " << c.type;
    }
}

TEST(Events, MoreThanThreeObjectsNeedWaitBlocks)
{
    KEVENT e[4];
    PVOID objects[4];
    for (int i = 0; i < 4; ++i) {
        KeInitializeEvent(&e[i], NotificationEvent, FALSE);
        objects[i] = &e[i];
    }
    KeSetEvent(&e[3], 0, FALSE);
    {
        yk::platform::ViolationRecorder recorder;
        // Refused although the fourth event is already set: a thread has built-in wait blocks for
        // three objects only, and none were passed here.
        EXPECT_EQ(STATUS_INVALID_PARAMETER,
                  KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr));
        EXPECT_TRUE(recorder.Saw("WAIT_BLOCKS_REQUIRED"));
    }
    // One block per object, and they have to stay valid for the whole wait.
    KWAIT_BLOCK blocks[4];
    EXPECT_EQ(STATUS_WAIT_3,
              KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks));
}

// Only the first event is set, so the first wait times out after 100 ms and must leave it set:
// taking it early would lose a signal. Once the second is set too, one wait consumes both
// together.
TEST(Events, WaitAllNeedsEveryObject)
{
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, TRUE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    PVOID objects[2] = {&a, &b};
    LARGE_INTEGER t = RelativeMs(100);
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &t, nullptr));
    EXPECT_EQ(1, KeReadStateEvent(&a)) << "an unsatisfied wait-all consumes nothing";
    KeSetEvent(&b, 0, FALSE);
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &t, nullptr));
    EXPECT_EQ(0, KeReadStateEvent(&a));
    EXPECT_EQ(0, KeReadStateEvent(&b));
}

TEST(Events, BlockingWaitAtDispatchLevelIsCaught)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    yk::platform::ViolationRecorder recorder;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero{};
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero))
        << "a zero time-out poll is allowed at DISPATCH_LEVEL";
    EXPECT_FALSE(recorder.Saw("IRQL_BLOCKING_WAIT"));
    LARGE_INTEGER t = RelativeMs(10);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t);
    // Lowered before the first ASSERT, which would leave the function on failure and the thread at
    // DISPATCH_LEVEL for the tests that follow.
    KeLowerIrql(old);
    auto seen = recorder.Take();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("IRQL_BLOCKING_WAIT", seen[0].rule);
    EXPECT_NE(std::string::npos, seen[0].message.find("KeWaitForSingleObject"));
}

TEST(Events, SemaphoreCountsReleases)
{
    KSEMAPHORE sem;
    // Count 0, limit 2. Releasing 2 returns the former count 0 and allows exactly two waits. That
    // brings the count back to 0, so the later release of 3 exceeds the limit by itself.
    KeInitializeSemaphore(&sem, 0, 2);
    EXPECT_EQ(0, KeReleaseSemaphore(&sem, 0, 2, FALSE));
    EXPECT_EQ(STATUS_SUCCESS, WaitMs(&sem, 0));
    EXPECT_EQ(STATUS_SUCCESS, WaitMs(&sem, 0));
    EXPECT_EQ(STATUS_TIMEOUT, WaitMs(&sem, 0));
    yk::platform::ViolationRecorder recorder;
    KeReleaseSemaphore(&sem, 0, 3, FALSE);
    EXPECT_TRUE(recorder.Saw("INVALID_PARAMETER"));
}

TEST(Events, EveryThreadBlockedWithNothingDueIsADeadlock)
{
    // In this style the child process starts the test program afresh and does not fork a copy of a
    // process that already has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        },
        "VERIFIER STOP: DEADLOCK");
}

// The main thread waits without a time-out, as in the deadlock test, but the other thread's sleep
// is still due. The clock jumps the 1000 ms to it, the event is set, and no report may appear.
TEST(Events, PendingTimedWaitIsNotADeadlock)
{
    KEVENT later;
    KeInitializeEvent(&later, NotificationEvent, FALSE);
    yk::platform::ViolationRecorder recorder;
    yk::platform::HostThread rescuer([&] {
        yk::platform::Sleep(1000);  // due: the clock jumps here
        KeSetEvent(&later, 0, FALSE);
    });
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&later, Executive, KernelMode, FALSE, nullptr));
    rescuer.Join();
    EXPECT_TRUE(recorder.Take().empty());
}

}  // namespace
