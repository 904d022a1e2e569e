// I/O work items.
#include <gtest/gtest.h>

#include "testdriver.h"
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
