// I/O work items.
#include <gtest/gtest.h>

#include <atomic>

#include "testdriver.h"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

struct Seen {
    KIRQL irql = 0xFF;
    PDEVICE_OBJECT device = nullptr;
    PVOID context = nullptr;
    bool deviceStillThere = false;
    PIO_WORKITEM item = nullptr;
    KEVENT done;
};

VOID WorkRoutine(PDEVICE_OBJECT device, PVOID context)
{
    auto *seen = static_cast<Seen *>(context);
    seen->irql = KeGetCurrentIrql();
    seen->device = device;
    seen->context = context;
    seen->deviceStillThere = device->Type == IO_TYPE_DEVICE;
    IoFreeWorkItem(seen->item);  // a routine may free its own item
    KeSetEvent(&seen->done, IO_NO_INCREMENT, FALSE);
}

TEST(WorkItem, RunsAtPassiveLevelWithTheDeviceReferenced)
{
    PDRIVER_OBJECT driver = yk::io::CreateDriverObject(u"wktest");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    Seen seen;
    KeInitializeEvent(&seen.done, NotificationEvent, FALSE);
    seen.item = IoAllocateWorkItem(device);
    ASSERT_NE(seen.item, nullptr);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from a DPC-like context
    IoQueueWorkItem(seen.item, WorkRoutine, DelayedWorkQueue, &seen);
    KeLowerIrql(old);
    // The device may be deleted meanwhile: the queued item keeps it.
    IoDeleteDevice(device);
    yk::test::Wait(&seen.done);
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    EXPECT_EQ(seen.device, device);
    EXPECT_EQ(seen.context, &seen);
    EXPECT_TRUE(seen.deviceStillThere);
    // The worker drops its reference after the routine returned; the virtual
    // clock only moves once every thread is blocked, so after this pause the
    // worker is done and the device memory is gone.
    LARGE_INTEGER pause;
    pause.QuadPart = -10000000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    EXPECT_TRUE(yk::io::IsDeleted(device));
    yk::io::DeleteDriverObject(driver);
}

// Delayed work items that wait for a critical one.
struct Relay {
    KEVENT release;
    KEVENT allDone;
    std::atomic<int> waiting{0};
    std::atomic<int> finished{0};
    int blocked = 0;
    PIO_WORKITEM items[4] = {};
};

VOID WaitForRelease(PDEVICE_OBJECT, PVOID context)
{
    auto *relay = static_cast<Relay *>(context);
    ++relay->waiting;
    KeWaitForSingleObject(&relay->release, Executive, KernelMode, FALSE, nullptr);
    if (++relay->finished == relay->blocked) {
        KeSetEvent(&relay->allDone, IO_NO_INCREMENT, FALSE);
    }
}

VOID Release(PDEVICE_OBJECT, PVOID context)
{
    KeSetEvent(&static_cast<Relay *>(context)->release, IO_NO_INCREMENT, FALSE);
}

TEST(WorkItem, BlockedItemsOfOneQueueDoNotHoldUpAnother)
{
    PDRIVER_OBJECT driver = yk::io::CreateDriverObject(u"wktest");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    Relay relay;
    KeInitializeEvent(&relay.release, NotificationEvent, FALSE);
    KeInitializeEvent(&relay.allDone, NotificationEvent, FALSE);
    for (auto &item : relay.items) {
        item = IoAllocateWorkItem(device);
        ASSERT_NE(item, nullptr);
    }
    // As many blocked delayed items as the delayed queue has workers (and
    // more than the critical queue has); the releasing item comes after.
    relay.blocked = 3;
    for (int i = 0; i < relay.blocked; ++i) {
        IoQueueWorkItem(relay.items[i], WaitForRelease, DelayedWorkQueue, &relay);
    }
    yk::platform::Sleep(1);  // every delayed worker is blocked now: the clock moved
    EXPECT_GE(relay.waiting.load(), 2);
    IoQueueWorkItem(relay.items[3], Release, CriticalWorkQueue, &relay);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000000LL;
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&relay.allDone, Executive, KernelMode, FALSE, &timeout));
    KeSetEvent(&relay.release, IO_NO_INCREMENT, FALSE);  // in case the critical item never ran
    KeWaitForSingleObject(&relay.allDone, Executive, KernelMode, FALSE, nullptr);
    yk::platform::Sleep(1);  // the workers drop their device references
    for (auto &item : relay.items) {
        IoFreeWorkItem(item);
    }
    IoDeleteDevice(device);
    yk::io::DeleteDriverObject(driver);
}

TEST(WorkItem, AllocationFailsByInjectionAndMisuseIsReported)
{
    PDRIVER_OBJECT driver = yk::io::CreateDriverObject(u"wktest");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    yk::platform::FailNthAllocation(1);
    EXPECT_EQ(IoAllocateWorkItem(device), nullptr);
    yk::platform::ClearAllocationFaults();
    yk::platform::ViolationRecorder recorder;
    EXPECT_EQ(IoAllocateWorkItem(nullptr), nullptr);
    EXPECT_TRUE(recorder.Saw("NULL_PARAMETER"));
    IoDeleteDevice(device);
    yk::io::DeleteDriverObject(driver);
}

}  // namespace
