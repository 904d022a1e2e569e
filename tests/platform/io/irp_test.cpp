// IRP life cycle: allocation, sending, completion routines, pending
// propagation, reuse and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>

#include "testdriver.h"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

using yk::test::Complete;
using yk::test::TestDriver;

// IoAllocateIrp's pool blocks carry this tag, so the allocation test can make exactly those
// allocations fail.
constexpr ULONG kIrpTag = 0x49727020;  // 'Irp '

// The allocator's own completion routine: records what it saw and keeps the
// IRP (the test frees it).
struct TopSeen {
    bool called = false;
    // Starts as an impossible pointer, so a later null shows that the routine ran and was really
    // given no device.
    PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
    BOOLEAN pendingReturned = FALSE;
    NTSTATUS status = 0;
    // A notification event stays signalled, so a wait that starts after the completion still
    // returns.
    KEVENT done;
    TopSeen() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
};

// Returning STATUS_MORE_PROCESSING_REQUIRED ends the completion here, which is why a test may
// still read the IRP after IoCallDriver and must free it itself.
NTSTATUS TopCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto *seen = static_cast<TopSeen *>(context);
    seen->called = true;
    seen->device = device;
    // Copied while the routine runs, because IoReuseIrp resets the IRP and a later look would not
    // show what this completion carried.
    seen->pendingReturned = irp->PendingReturned;
    seen->status = irp->IoStatus.Status;
    // Signalled last: a thread that waits on the event may read the other fields as soon as it
    // wakes.
    KeSetEvent(&seen->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Allocates one location per driver in the stack and none for the test itself. The function code
// and TopCompletion go into the next location, the one the top driver will see as current. The
// caller keeps `seen` alive until the IRP has completed, since the routine writes through it.
PIRP NewIrp(PDEVICE_OBJECT top, TopSeen *seen)
{
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, TopCompletion, seen, TRUE, TRUE, TRUE);
    return irp;
}

TEST(Irp, AllocationLayoutAndFaultInjection)
{
    PIRP irp = IoAllocateIrp(3, FALSE);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(irp->Type, IO_TYPE_IRP);
    EXPECT_EQ(irp->Size, IoSizeOfIrp(3));
    EXPECT_EQ(irp->StackCount, 3);
    // A fresh IRP stands one past its last location: with three locations it starts at 4, and the
    // first IoCallDriver moves it to 3.
    EXPECT_EQ(irp->CurrentLocation, 4);
    EXPECT_FALSE(irp->Cancel);
    EXPECT_EQ(irp->CancelRoutine, nullptr);
    // The next location is the last of the three, directly below "current".
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    EXPECT_EQ(next + 1, irp->Tail.Overlay.CurrentStackLocation);
    EXPECT_EQ(next->MajorFunction, 0);
    IoFreeIrp(irp);

    // The fault stays armed until it is cleared, so it must be cleared before anything else
    // allocates an IRP.
    yk::platform::FailAllocationsWithTag(kIrpTag);
    EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
    yk::platform::ClearAllocationFaults();
    // The platform's own managers never see injected failures.
    yk::platform::FailAllocationsWithTag(kIrpTag);
    PIRP own = yk::io::AllocateIrp(2);
    yk::platform::ClearAllocationFaults();
    ASSERT_NE(own, nullptr);
    IoFreeIrp(own);
}

// With two devices the IRP starts at location 3. IoCallDriver moves it to 2 for the upper driver,
// and the upper driver's own call moves it to 1 for the lower one. Each call also writes the
// target device into the location it moves to.
TEST(Irp, CallDriverGivesEachDriverItsLocation)
{
    TestDriver drv;
    PIO_STACK_LOCATION lowerSeen = nullptr;
    PDEVICE_OBJECT lowerDevInLocation = nullptr;
    PDEVICE_OBJECT lower = drv.AddDevice([&](PDEVICE_OBJECT d, PIRP irp) {
        lowerSeen = IoGetCurrentIrpStackLocation(irp);
        lowerDevInLocation = lowerSeen->DeviceObject;
        EXPECT_EQ(irp->CurrentLocation, 1);
        EXPECT_EQ(lowerSeen->Parameters.DeviceIoControl.IoControlCode, 0x1234u);
        Complete(irp, STATUS_SUCCESS, 7);
        return STATUS_SUCCESS;
    });
    PDEVICE_OBJECT upper = drv.AddDevice(
        [&](PDEVICE_OBJECT d, PIRP irp) {
            EXPECT_EQ(irp->CurrentLocation, 2);
            EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, d);
            // This copy is what brings the control code 0x1234 down to the lower driver. It leaves
            // out the completion routine, so TopCompletion still runs just once.
            IoCopyCurrentIrpStackLocationToNext(irp);
            return IoCallDriver(yk::test::LowerOf(d), irp);
        },
        lower);
    EXPECT_EQ(upper->StackSize, 2);
    TopSeen seen;
    PIRP irp = NewIrp(upper, &seen);
    // Set before sending: IoCallDriver makes this next location the upper driver's current one.
    IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode = 0x1234;
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_SUCCESS);
    EXPECT_EQ(lowerDevInLocation, lower);
    EXPECT_TRUE(seen.called);
    EXPECT_EQ(seen.device, nullptr);  // the allocator's routine has no device
    EXPECT_EQ(seen.status, STATUS_SUCCESS);
    EXPECT_EQ(irp->IoStatus.Information, 7u);
    EXPECT_FALSE(seen.pendingReturned);
    IoFreeIrp(irp);
}

struct InvokeCase {
    const char *name;
    NTSTATUS status;
    // Sets the IRP's Cancel flag before completion, independently of the status.
    bool cancel;
    bool onSuccess, onError, onCancel;
    bool expectCalled;
};

class CompletionInvoke : public testing::TestWithParam<InvokeCase> {};

// Counts the call and lets the completion go on, so TopCompletion must run as well. It need not
// pass on a pending mark, because the lower driver here completes within its dispatch routine.
NTSTATUS CountingCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto *seen = static_cast<std::pair<int, PDEVICE_OBJECT> *>(context);
    seen->first++;
    seen->second = device;
    return STATUS_CONTINUE_COMPLETION;
}

TEST_P(CompletionInvoke, RoutineRunsAccordingToItsFlags)
{
    const InvokeCase &c = GetParam();
    TestDriver drv;
    PDEVICE_OBJECT lower = drv.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        if (c.cancel) {
            // Sets the flag directly instead of calling IoCancelIrp, since only the flag's effect
            // on the choice of routine matters here. With STATUS_SUCCESS and only onCancel set,
            // the routine still runs because of this flag.
            irp->Cancel = TRUE;
        }
        Complete(irp, c.status);
        return c.status;
    });
    // May live on the stack because the lower driver completes the IRP before IoCallDriver
    // returns.
    std::pair<int, PDEVICE_OBJECT> seen{0, nullptr};
    PDEVICE_OBJECT upper = drv.AddDevice(
        [&](PDEVICE_OBJECT d, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, CountingCompletion, &seen, c.onSuccess, c.onError, c.onCancel);
            return IoCallDriver(yk::test::LowerOf(d), irp);
        },
        lower);
    TopSeen top;
    PIRP irp = NewIrp(upper, &top);
    IoCallDriver(upper, irp);
    EXPECT_EQ(seen.first, c.expectCalled ? 1 : 0) << c.name;
    if (c.expectCalled) {
        EXPECT_EQ(seen.second, upper) << "a routine gets the device of the driver that set it";
    }
    // NewIrp asks for its routine on success, error and cancel, so it runs in each case, whether
    // or not the upper driver's routine was skipped.
    EXPECT_TRUE(top.called) << "completion always reaches the top";
    EXPECT_EQ(top.status, c.status);
    IoFreeIrp(irp);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, CompletionInvoke,
    testing::Values(InvokeCase{"success/on-success", STATUS_SUCCESS, false, true, false, false, true},
                    InvokeCase{"success/on-error only", STATUS_SUCCESS, false, false, true, true, false},
                    InvokeCase{"error/on-error", STATUS_UNSUCCESSFUL, false, false, true, false, true},
                    InvokeCase{"error/on-success only", STATUS_UNSUCCESSFUL, false, true, false, true, false},
                    InvokeCase{"warning counts as error", STATUS_BUFFER_OVERFLOW, false, false, true, false, true},
                    InvokeCase{"cancelled/on-cancel", STATUS_CANCELLED, true, false, false, true, true},
                    InvokeCase{"cancel flag with success", STATUS_SUCCESS, true, false, false, true, true},
                    InvokeCase{"cancelled/on-success only", STATUS_CANCELLED, true, true, false, false, false}),
    [](const testing::TestParamInfo<InvokeCase> &info) {
        // Test names may not contain slashes, blanks or hyphens, so only letters and digits are
        // kept: "error/on-error" becomes "erroronerror". Two cases that differ only in punctuation
        // would clash.
        std::string name;
        for (const char *p = info.param.name; *p != 0; ++p) {
            // The cast matters because isalnum is undefined for negative char values.
            if (std::isalnum(static_cast<unsigned char>(*p))) {
                name.push_back(*p);
            }
        }
        return name;
    });

// Stops the completion at the driver that set it. The IRP then stays at that driver's location
// until it completes the IRP a second time.
NTSTATUS KeepIrp(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto *kept = static_cast<std::pair<int, PDEVICE_OBJECT> *>(context);
    kept->first++;
    kept->second = device;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST(Irp, MoreProcessingRequiredHandsTheRequestBack)
{
    TestDriver drv;
    PDEVICE_OBJECT lower = drv.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    });
    std::pair<int, PDEVICE_OBJECT> kept{0, nullptr};
    PDEVICE_OBJECT upper = drv.AddDevice(
        [&](PDEVICE_OBJECT d, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, KeepIrp, &kept, TRUE, TRUE, TRUE);
            // The returned status can be ignored only because the lower driver completes at once.
            // Had it returned STATUS_PENDING, the upper driver would have to wait for KeepIrp
            // before touching the IRP.
            IoCallDriver(yk::test::LowerOf(d), irp);
            // The request is ours again: finish it with our own status.
            EXPECT_EQ(kept.first, 1);
            // Resumes from the upper driver's location, so KeepIrp is not called again and
            // TopCompletion sees the new status. The dispatch routine returns that same status.
            Complete(irp, STATUS_DEVICE_BUSY, 3);
            return STATUS_DEVICE_BUSY;
        },
        lower);
    TopSeen top;
    PIRP irp = NewIrp(upper, &top);
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_DEVICE_BUSY);
    EXPECT_EQ(kept.second, upper);
    EXPECT_TRUE(top.called);
    EXPECT_EQ(top.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(irp->IoStatus.Information, 3u);
    IoFreeIrp(irp);
}

TEST(Irp, PendingPropagatesUpThroughDriversWithoutRoutines)
{
    TestDriver drv;
    PIRP held = nullptr;
    PDEVICE_OBJECT lower = drv.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        // Marks the lower location before returning STATUS_PENDING; the two must go together.
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    // Copies its location down, sets no routine and returns the lower
    // status: the I/O manager marks its location pending for it.
    PDEVICE_OBJECT upper = drv.AddDevice(
        [&](PDEVICE_OBJECT d, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            return IoCallDriver(yk::test::LowerOf(d), irp);
        },
        lower);
    yk::platform::ViolationRecorder recorder;
    TopSeen top;
    PIRP irp = NewIrp(upper, &top);
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
    EXPECT_FALSE(top.called);
    ASSERT_EQ(held, irp);
    {
        // Completes from another thread after both dispatch routines have returned, so the pending
        // mark has to travel up through the IRP itself.
        yk::platform::HostThread completer([&] { Complete(held, STATUS_SUCCESS, 5); });
    }
    yk::test::Wait(&top.done);
    // The mark set at location 1 is carried to location 2, where no routine is set, and from there
    // to TopCompletion as PendingReturned.
    EXPECT_TRUE(top.pendingReturned);
    EXPECT_EQ(top.status, STATUS_SUCCESS);
    EXPECT_TRUE(recorder.Take().empty());
    IoFreeIrp(irp);
}

TEST(Irp, ReuseResetsTheRequestButKeepsTheAllocation)
{
    TestDriver drv;
    int calls = 0;
    PDEVICE_OBJECT dev = drv.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        ++calls;
        EXPECT_FALSE(irp->Cancel);
        Complete(irp, STATUS_SUCCESS, 9);
        return STATUS_SUCCESS;
    });
    TopSeen top;
    PIRP irp = NewIrp(dev, &top);
    UCHAR flags = irp->AllocationFlags;
    IoCallDriver(dev, irp);
    // Dirties the flag on purpose, so that the checks after IoReuseIrp and in the second dispatch
    // show that it was cleared.
    irp->Cancel = TRUE;
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->AllocationFlags, flags);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Information, 0u);
    EXPECT_FALSE(irp->Cancel);
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->CompletionRoutine, nullptr);
    // Sent again, completing it again is no double completion.
    yk::platform::ViolationRecorder recorder;
    // Reuse wiped the stack locations, so the function code and the completion routine must both
    // be set again before the IRP is sent.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, TopCompletion, &top, TRUE, TRUE, TRUE);
    IoCallDriver(dev, irp);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(recorder.Take().empty());
    IoFreeIrp(irp);
}

struct CancelSeen {
    int calls = 0;
    KIRQL irqlInRoutine = 0;
    // No real IRQL has this value, so finding PASSIVE_LEVEL (0) later proves that the routine
    // stored it.
    KIRQL cancelIrql = 0xFF;
    BOOLEAN cancelFlag = FALSE;
    PDEVICE_OBJECT device = nullptr;
    bool routineCleared = false;
};
// Global because a cancel routine gets no context pointer. Nothing resets it, so another test that
// used it would have to clear it first or count from the old value.
CancelSeen gCancel;

// Entered with the cancel spin lock held and the IRP's CancelRoutine already cleared. Everything
// is recorded before the completion, after which the IRP is no longer this routine's to read.
VOID TestCancelRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    gCancel.calls++;
    gCancel.irqlInRoutine = KeGetCurrentIrql();
    gCancel.cancelIrql = irp->CancelIrql;
    gCancel.cancelFlag = irp->Cancel;
    gCancel.device = device;
    gCancel.routineCleared = irp->CancelRoutine == nullptr;
    // Releases the lock before completing, so that completion routines don't run under it. The
    // IRQL to go back to is the one IoCancelIrp saved in the IRP.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED);
}

TEST(Irp, CancelCallsTheRoutineUnderTheCancelLock)
{
    TestDriver drv;
    PIRP queued = nullptr;
    PDEVICE_OBJECT dev = drv.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        // Marked pending before the cancel routine is set: from then on a cancel may complete the
        // IRP at any moment.
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, TestCancelRoutine);
        queued = irp;
        return STATUS_PENDING;
    });
    TopSeen top;
    PIRP irp = NewIrp(dev, &top);
    EXPECT_EQ(IoCallDriver(dev, irp), STATUS_PENDING);
    // Runs the cancel routine before it returns, so its results can be checked without a wait.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(gCancel.calls, 1);
    EXPECT_EQ(gCancel.irqlInRoutine, DISPATCH_LEVEL);
    EXPECT_EQ(gCancel.cancelIrql, PASSIVE_LEVEL);
    EXPECT_TRUE(gCancel.cancelFlag);
    EXPECT_TRUE(gCancel.routineCleared);
    EXPECT_EQ(gCancel.device, dev);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(top.called);
    EXPECT_EQ(top.status, STATUS_CANCELLED);
    EXPECT_TRUE(top.pendingReturned);

    // Without a cancel routine: only the flag is set.
    IoReuseIrp(irp, STATUS_SUCCESS);
    // False means that no routine was there to call. The IRP is not completed by this and still
    // belongs to the test.
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    EXPECT_EQ(gCancel.calls, 1);
    IoFreeIrp(irp);
}

TEST(Irp, AnIrpInTheDriversOwnMemory)
{
    TestDriver drv;
    PDEVICE_OBJECT lower = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS, 4);
        return STATUS_SUCCESS;
    });
    PDEVICE_OBJECT upper = drv.AddDevice(
        [](PDEVICE_OBJECT d, PIRP irp) {
            // Skipping hands the upper driver's own location to the lower driver, with
            // TopCompletion still in it. One of the two locations therefore stays unused.
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(yk::test::LowerOf(d), irp);
        },
        lower);
    // Sized from the top device's StackSize, because IoInitializeIrp checks that the packet has
    // room for that many locations.
    USHORT size = IoSizeOfIrp(upper->StackSize);
    auto *irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, 0x74736554 /* 'Test' */));
    ASSERT_NE(irp, nullptr);
    IoInitializeIrp(irp, size, upper->StackSize);
    EXPECT_EQ(irp->Type, IO_TYPE_IRP);
    EXPECT_EQ(irp->Size, size);
    EXPECT_EQ(irp->CurrentLocation, upper->StackSize + 1);
    TopSeen top;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, TopCompletion, &top, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_SUCCESS);
    EXPECT_TRUE(top.called);
    EXPECT_EQ(irp->IoStatus.Information, 4u);
    // Not an IoAllocateIrp IRP: IoFreeIrp refuses it, the driver frees its memory.
    yk::platform::ViolationRecorder recorder;
    IoFreeIrp(irp);
    EXPECT_TRUE(recorder.Saw("INVALID_PARAMETER"));
    // The memory is still allocated after the refused IoFreeIrp, so it goes back to the pool under
    // the tag it was allocated with.
    ExFreePoolWithTag(irp, 0x74736554);
    // A packet too small for the stack is refused.
    char small[sizeof(IRP)];
    // A buffer of sizeof(IRP) holds the header but none of the two stack locations asked for.
    IoInitializeIrp(reinterpret_cast<PIRP>(small), sizeof small, 2);
    EXPECT_TRUE(recorder.Saw("INVALID_PARAMETER"));
}

// Acquiring raises the IRQL to DISPATCH_LEVEL and hands back the previous one; releasing with that
// value restores it.
TEST(Irp, CancelSpinLockIsARealSpinLock)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    EXPECT_EQ(irql, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    IoReleaseCancelSpinLock(irql);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
