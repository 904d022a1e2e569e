// System threads, handles and thread objects.
#include <gtest/gtest.h>
#include <wdm.h>

#include <atomic>

#include "ke_test_util.h"
#include "yk/clock.hpp"
#include "yk/verifier.hpp"

namespace {

// Checks how a system thread starts, is waited on and ends, how bad handles and arguments are
// refused, and how long a delay takes on the virtual clock. The thread test shares one
// ThreadContext on its own stack with the new thread: the thread stores its IRQL and priority,
// sets started and blocks until stop is set. The test must therefore see the thread object
// signalled before it returns, or the thread could touch a context that is gone.
struct ThreadContext {
    KEVENT started;
    KEVENT stop;
    std::atomic<KIRQL> irql{0xFF};
    std::atomic<KPRIORITY> priority{0};
    bool terminateExplicitly = false;
};

VOID ThreadMain(PVOID context)
{
    auto *c = static_cast<ThreadContext *>(context);
    c->irql = KeGetCurrentIrql();
    KeSetPriorityThread(KeGetCurrentThread(), 24);
    c->priority = KeQueryPriorityThread(KeGetCurrentThread());
    // Set after both values are stored, so a waiter never reads the initial 0xFF or 0.
    KeSetEvent(&c->started, 0, FALSE);
    KeWaitForSingleObject(&c->stop, Executive, KernelMode, FALSE, nullptr);
    // A plain return and an explicit termination must both signal the thread object; the test
    // parameter picks one.
    if (c->terminateExplicitly) {
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
}

class Threads : public testing::TestWithParam<bool> {};

TEST_P(Threads, StartHandshakeStopAndWaitOnThreadObject)
{
    ThreadContext c;
    c.terminateExplicitly = GetParam();
    KeInitializeEvent(&c.started, NotificationEvent, FALSE);
    KeInitializeEvent(&c.stop, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                                   ThreadMain, &c));
    // A referenced pointer keeps the thread object usable after ZwClose, until ObDereferenceObject
    // gives the reference back.
    PVOID thread = nullptr;
    ASSERT_EQ(STATUS_SUCCESS,
              ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr));
    EXPECT_EQ(KernelMode, ExGetPreviousMode());
    EXPECT_EQ(STATUS_SUCCESS, ZwClose(handle));
    EXPECT_EQ(STATUS_SUCCESS, WaitMs(&c.started, 1000));
    EXPECT_EQ(PASSIVE_LEVEL, c.irql.load());
    EXPECT_EQ(24, c.priority.load());
    EXPECT_EQ(STATUS_TIMEOUT, WaitMs(thread, 100)) << "a running thread is not signalled";
    KeSetEvent(&c.stop, 0, FALSE);
    EXPECT_EQ(STATUS_SUCCESS, WaitMs(thread, 1000));
    ObDereferenceObject(thread);
}

INSTANTIATE_TEST_SUITE_P(ReturnOrTerminate, Threads, testing::Bool());

TEST(Handles, BadHandlesAndTypesAreRefused)
{
    PVOID object = nullptr;
    yk::platform::ViolationRecorder recorder;
    EXPECT_EQ(STATUS_INVALID_HANDLE, ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x1234), 0, *PsThreadType,
                                                               KernelMode, &object, nullptr));
    EXPECT_EQ(STATUS_INVALID_HANDLE, ZwClose(reinterpret_cast<HANDLE>(0x1234)));
    EXPECT_TRUE(recorder.Saw("INVALID_HANDLE"));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PsCreateSystemThread(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(recorder.Saw("NULL_PARAMETER"));
}

TEST(Threads2, DelayExecutionUsesVirtualTime)
{
    uint64_t start = yk::platform::InterruptTime();
    LARGE_INTEGER interval = RelativeMs(20000);
    EXPECT_EQ(STATUS_SUCCESS, KeDelayExecutionThread(KernelMode, FALSE, &interval));
    // Interrupt time counts 100 ns units: 20000 ms * 10000 = 200,000,000.
    EXPECT_EQ(start + 20000ULL * 10000, yk::platform::InterruptTime());
}

}  // namespace
