// Events and waits.
#include <gtest/gtest.h>
#include <wdm.h>

#include <atomic>

#include "yk/clock.hpp"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

LARGE_INTEGER RelativeMs(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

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
    KeSetEvent(&go, 0, FALSE);
    LARGE_INTEGER timeout = RelativeMs(5000);
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout));
    t.Join();
}

}  // namespace
