// Each I/O verifier rule: a deliberately wrong driver fragment is caught.
#include <gtest/gtest.h>

#include "testdriver.h"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

using yk::platform::ViolationRecorder;
using yk::test::Complete;
using yk::test::TestDriver;

// The allocating driver's own completion routine: the IRP is its own again.
NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

// Makes a request the test itself owns, with as many stack locations as the device stack under
// `top` needs. Since KeepIrp halts completion, the IRP is still valid after IoCallDriver, and the
// test must free it with IoFreeIrp.
PIRP NewIrp(PDEVICE_OBJECT top)
{
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    // A fresh IRP has no current location yet. IoCallDriver advances to the next one, so what is
    // written here is what the top driver reads as its own.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    // The three TRUE flags run KeepIrp on success, error and cancel alike, so the IRP comes back
    // whatever status the driver gives it.
    IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
    return irp;
}

TEST(IrpVerifier, CompletingTwiceIsCaught)
{
    TestDriver drv;
    PDEVICE_OBJECT dev = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        Complete(irp, STATUS_SUCCESS);  // wrong
        return STATUS_SUCCESS;
    });
    // Created before the request is sent, so that a violation raised inside IoCallDriver is
    // recorded.
    ViolationRecorder recorder;
    PIRP irp = NewIrp(dev);
    IoCallDriver(dev, irp);
    EXPECT_TRUE(recorder.Saw("IRP_COMPLETED_TWICE"));
    IoFreeIrp(irp);
}

// Serves as a non-null cancel routine. No test here cancels an IRP, so the empty body does not
// matter.
VOID NeverRuns(PDEVICE_OBJECT, PIRP) {}

TEST(IrpVerifier, CompletingWithACancelRoutineSetIsCaught)
{
    TestDriver drv;
    PDEVICE_OBJECT dev = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        IoSetCancelRoutine(irp, NeverRuns);
        Complete(irp, STATUS_SUCCESS);  // wrong: the routine is still set
        return STATUS_SUCCESS;
    });
    ViolationRecorder recorder;
    PIRP irp = NewIrp(dev);
    IoCallDriver(dev, irp);
    EXPECT_TRUE(recorder.Saw("IRP_COMPLETED_WITH_CANCEL_ROUTINE"));
    // The clearing also matters for the IoFreeIrp below: freeing an IRP with a cancel routine set
    // is a violation of its own.
    EXPECT_EQ(irp->CancelRoutine, nullptr) << "the verifier clears it to carry on safely";
    IoFreeIrp(irp);
}

TEST(IrpVerifier, CompletingUnderASpinLockIsCaught)
{
    TestDriver drv;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    PDEVICE_OBJECT dev = drv.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // KeepIrp runs inside this call, so with the lock held and at DISPATCH_LEVEL. A completion
        // routine that wanted the same lock would deadlock.
        Complete(irp, STATUS_SUCCESS);  // wrong
        KeReleaseSpinLock(&lock, old);
        return STATUS_SUCCESS;
    });
    ViolationRecorder recorder;
    PIRP irp = NewIrp(dev);
    IoCallDriver(dev, irp);
    EXPECT_TRUE(recorder.Saw("IRP_COMPLETED_UNDER_SPIN_LOCK"));
    IoFreeIrp(irp);
}

TEST(IrpVerifier, CallingADriverUnderASpinLockIsCaught)
{
    TestDriver drv;
    PDEVICE_OBJECT dev = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        // Completes inside the caller's IoCallDriver, so this too happens under the test's lock.
        // The test therefore asks for its one rule with Saw and does not demand that it be the
        // sole report.
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    });
    ViolationRecorder recorder;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    PIRP irp = NewIrp(dev);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    IoCallDriver(dev, irp);  // wrong
    KeReleaseSpinLock(&lock, old);
    EXPECT_TRUE(recorder.Saw("CALL_DRIVER_UNDER_SPIN_LOCK"));
    IoFreeIrp(irp);
}

TEST(IrpVerifier, FreeingAnIrpADriverStillHoldsIsCaught)
{
    TestDriver drv;
    PIRP held = nullptr;
    PDEVICE_OBJECT dev = drv.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    ViolationRecorder recorder;
    PIRP irp = NewIrp(dev);
    EXPECT_EQ(IoCallDriver(dev, irp), STATUS_PENDING);
    IoFreeIrp(irp);  // wrong: the driver has not completed it
    EXPECT_TRUE(recorder.Saw("IRP_FREED_IN_USE"));
    // Baseline for the last check: if one violation is on record here, there must still be one
    // after the proper completion and free.
    size_t reported = recorder.Take().size();
    // The IRP was not freed: finish it properly.
    Complete(held, STATUS_SUCCESS);
    IoFreeIrp(irp);
    EXPECT_EQ(recorder.Take().size(), reported);
}

TEST(IrpVerifier, FreeingAnIrpWithACancelRoutineIsCaught)
{
    ViolationRecorder recorder;
    // This IRP is not sent to any driver, so the cancel routine alone makes it count as in use.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetCancelRoutine(irp, NeverRuns);
    IoFreeIrp(irp);  // wrong
    EXPECT_TRUE(recorder.Saw("IRP_FREED_IN_USE"));
    // The refused free left the IRP allocated. With the routine cleared, the second free is valid.
    IoSetCancelRoutine(irp, nullptr);
    IoFreeIrp(irp);
}

TEST(IrpVerifier, ForwardingPastTheLastStackLocationIsCaught)
{
    TestDriver drv;
    PDEVICE_OBJECT lower = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        ADD_FAILURE() << "the lower driver must not be reached";
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    });
    // Starts as a status the test does not expect, so the expected one can come only from the
    // inner IoCallDriver.
    NTSTATUS forwarded = STATUS_SUCCESS;
    PDEVICE_OBJECT upper = drv.AddDevice(
        [&](PDEVICE_OBJECT d, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            forwarded = IoCallDriver(yk::test::LowerOf(d), irp);
            return forwarded;
        },
        lower);
    ViolationRecorder recorder;
    // NewIrp would take the size from upper->StackSize, which is two. With one location, the call
    // to `upper` uses it up and the forward to `lower` finds none left.
    PIRP irp = IoAllocateIrp(1, FALSE);  // wrong: the stack needs two
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(upper, irp);
    EXPECT_TRUE(recorder.Saw("IRP_STACK_OVERRUN"));
    EXPECT_EQ(forwarded, STATUS_INVALID_DEVICE_REQUEST);
    // Neither handler sets this status: `upper` just forwards and `lower` is not reached. The
    // refused IoCallDriver has completed the IRP itself.
    EXPECT_EQ(irp->IoStatus.Status, STATUS_INVALID_DEVICE_REQUEST);
    IoFreeIrp(irp);
}

TEST(IrpVerifier, PendingWithoutMarkIsCaught)
{
    TestDriver drv;
    PIRP held = nullptr;
    PDEVICE_OBJECT dev = drv.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        held = irp;
        return STATUS_PENDING;  // wrong: IoMarkIrpPending missing
    });
    ViolationRecorder recorder;
    PIRP irp = NewIrp(dev);
    EXPECT_EQ(IoCallDriver(dev, irp), STATUS_PENDING);
    {
        // The inner block ends the completer's lifetime before the check and the IoFreeIrp, which
        // both need the completion to be over.
        yk::platform::HostThread completer([&] { Complete(held, STATUS_SUCCESS); });
    }
    EXPECT_TRUE(recorder.Saw("IRP_PENDING_NOT_MARKED"));
    IoFreeIrp(irp);
}

// Counterpart of the test before: the same pending handler with IoMarkIrpPending added must leave
// the recorder empty, which shows that the rule reacts to the missing mark and not to pending as
// such.
TEST(IrpVerifier, PendingMarkedIsAccepted)
{
    TestDriver drv;
    PIRP held = nullptr;
    PDEVICE_OBJECT dev = drv.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    ViolationRecorder recorder;
    PIRP irp = NewIrp(dev);
    EXPECT_EQ(IoCallDriver(dev, irp), STATUS_PENDING);
    Complete(held, STATUS_SUCCESS);
    EXPECT_TRUE(recorder.Take().empty());
    IoFreeIrp(irp);
}

TEST(IrpVerifier, DispatchRoutineChangingIrqlIsCaught)
{
    TestDriver drv;
    PDEVICE_OBJECT dev = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        // Completed before the raise, so completion runs at the caller's IRQL and the return is
        // the one wrong step.
        Complete(irp, STATUS_SUCCESS);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);  // wrong: returns raised
        return STATUS_SUCCESS;
    });
    ViolationRecorder recorder;
    PIRP irp = NewIrp(dev);
    IoCallDriver(dev, irp);
    EXPECT_TRUE(recorder.Saw("IRQL_CHANGED_BY_DISPATCH_ROUTINE"));
    // The handler's `old` is gone, so the test undoes the raise. Otherwise the teardown in
    // ~TestDriver would delete the device at DISPATCH_LEVEL.
    KeLowerIrql(PASSIVE_LEVEL);
    IoFreeIrp(irp);
}

// Stands in for KeepIrp, so it must also return STATUS_MORE_PROCESSING_REQUIRED to leave the IRP
// with the test.
NTSTATUS RaisingCompletion(PDEVICE_OBJECT, PIRP, PVOID)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);  // wrong
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST(IrpVerifier, CompletionRoutineChangingIrqlIsCaught)
{
    TestDriver drv;
    PDEVICE_OBJECT dev = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    });
    ViolationRecorder recorder;
    PIRP irp = NewIrp(dev);
    // A stack location holds one completion routine, so this replaces the KeepIrp that NewIrp set.
    IoSetCompletionRoutine(irp, RaisingCompletion, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(dev, irp);
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_TRUE(recorder.Saw("IRQL_CHANGED_BY_CALLBACK"));
    IoFreeIrp(irp);
}

}  // namespace
