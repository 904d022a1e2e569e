// Power manager calls: requested power IRPs and their callbacks, the
// recorded power states.
#include <gtest/gtest.h>

#include <chrono>

#include "testdriver.h"
#include "yk/iokernel.hpp"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

using yk::test::Complete;
using yk::test::TestDriver;

// Checks requested power IRPs from the call to the callback, and the power states recorded per
// device. PoRequestPowerIrp is given the lower device of a PowerStack, but the IRP enters at the
// upper one, which copies its stack location and passes it down. The lower device completes it at
// once, or holds a wait-wake IRP until the test completes or cancels it. Completion leads to
// PowerDone, which fills the Callback passed as context and sets its event; a test may read the
// fields without waiting only where completion happens inside its own call.
struct Callback {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    UCHAR minor = 0xFF;
    POWER_STATE state{};
    PVOID context = nullptr;
    IO_STATUS_BLOCK status{};
    KEVENT done;
    Callback() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
};

VOID PowerDone(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK status)
{
    auto *cb = static_cast<Callback *>(context);
    cb->calls++;
    cb->device = device;
    cb->minor = minor;
    cb->state = state;
    cb->context = context;
    // Copied by value, because the block belongs to the finished IRP, which is freed once the
    // callback has returned.
    cb->status = *status;
    KeSetEvent(&cb->done, IO_NO_INCREMENT, FALSE);
}

// A PDO that completes power IRPs (wait-wake is held until cancelled or
// completed by the test) and an FDO that passes them down.
struct PowerStack {
    TestDriver drv;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PIRP waitWake = nullptr;
    IO_STACK_LOCATION seenAtFdo{};

    PowerStack()
    {
        pdo = drv.AddDevice([this](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
            // Called while this driver's stack location is still current, and ahead of the
            // wait-wake branch, so a held IRP does not keep back later power IRPs.
            PoStartNextPowerIrp(irp);
            if (sp->MinorFunction == IRP_MN_WAIT_WAKE) {
                // Marking the IRP pending and returning STATUS_PENDING belong together; one
                // without the other breaks the completion rules.
                IoMarkIrpPending(irp);
                IoSetCancelRoutine(irp, CancelWake);
                waitWake = irp;
                return STATUS_PENDING;
            }
            Complete(irp, STATUS_SUCCESS);
            return STATUS_SUCCESS;
        });
        fdo = drv.AddDevice(
            [this](PDEVICE_OBJECT d, PIRP irp) {
                // Keeps a copy and not a pointer, since the IRP may be completed and freed before
                // the test looks at it.
                seenAtFdo = *IoGetCurrentIrpStackLocation(irp);
                PoStartNextPowerIrp(irp);
                // Has to follow PoStartNextPowerIrp, which works on the current location. Skipping
                // hands the same location to the lower driver, so it sees unchanged parameters.
                IoSkipCurrentIrpStackLocation(irp);
                return PoCallDriver(yk::test::LowerOf(d), irp);
            },
            pdo);
    }

    static VOID CancelWake(PDEVICE_OBJECT, PIRP irp)
    {
        // A cancel routine is entered with the cancel spin lock held. It is released, at the IRQL
        // saved in the IRP, before completion runs the requester's callback.
        IoReleaseCancelSpinLock(irp->CancelIrql);
        Complete(irp, STATUS_CANCELLED);
    }
};

TEST(Power, RequestedDeviceIrpGoesToTheTopOfTheStackAndCallsBack)
{
    PowerStack stack;
    Callback cb;
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    uint64_t startsBefore = yk::io::StartNextPowerIrpCount();
    // STATUS_PENDING is the success value even though this IRP completes before the call returns,
    // which is why the callback fields are checked without a wait.
    ASSERT_EQ(PoRequestPowerIrp(stack.pdo, IRP_MN_SET_POWER, d3, PowerDone, &cb, nullptr), STATUS_PENDING);
    EXPECT_EQ(stack.seenAtFdo.MajorFunction, IRP_MJ_POWER);
    EXPECT_EQ(stack.seenAtFdo.MinorFunction, IRP_MN_SET_POWER);
    EXPECT_EQ(stack.seenAtFdo.Parameters.Power.Type, DevicePowerState);
    EXPECT_EQ(stack.seenAtFdo.Parameters.Power.State.DeviceState, PowerDeviceD3);
    EXPECT_EQ(cb.calls, 1);
    EXPECT_EQ(cb.device, stack.pdo);
    EXPECT_EQ(cb.minor, IRP_MN_SET_POWER);
    EXPECT_EQ(cb.state.DeviceState, PowerDeviceD3);
    EXPECT_EQ(cb.context, &cb);
    EXPECT_EQ(cb.status.Status, STATUS_SUCCESS);
    // The counter is a running total, so only the difference counts: one start by the upper device
    // and one by the lower.
    EXPECT_EQ(yk::io::StartNextPowerIrpCount() - startsBefore, 2u);
}

TEST(Power, WaitWakeCompletesWhenTheBusDoesOrIsCancelled)
{
    PowerStack stack;
    POWER_STATE s3;
    s3.SystemState = PowerSystemSleeping3;
    // Completed by the bus (remote wake-up).
    Callback woke;
    PIRP irp = nullptr;
    ASSERT_EQ(PoRequestPowerIrp(stack.pdo, IRP_MN_WAIT_WAKE, s3, PowerDone, &woke, &irp), STATUS_PENDING);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(irp, stack.waitWake);
    EXPECT_EQ(stack.seenAtFdo.Parameters.WaitWake.PowerState, PowerSystemSleeping3);
    EXPECT_EQ(woke.calls, 0);
    {
        yk::platform::HostThread bus([&] {
            // Removes the cancel routine before completing, so that a cancel cannot run CancelWake
            // on an IRP that is already being completed.
            IoSetCancelRoutine(stack.waitWake, nullptr);
            Complete(stack.waitWake, STATUS_SUCCESS);
        });
    }
    // The completion comes from another thread, so the result is read only after the event is set.
    yk::test::Wait(&woke.done);
    EXPECT_EQ(woke.status.Status, STATUS_SUCCESS);
    EXPECT_EQ(woke.minor, IRP_MN_WAIT_WAKE);
    EXPECT_EQ(woke.state.SystemState, PowerSystemSleeping3);

    // Cancelled by its owner through the IRP pointer it got back.
    Callback cancelled;
    ASSERT_EQ(PoRequestPowerIrp(stack.pdo, IRP_MN_WAIT_WAKE, s3, PowerDone, &cancelled, &irp), STATUS_PENDING);
    // The cancel calls CancelWake, which completes the IRP within this call, so the callback has
    // already run when it returns.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(cancelled.calls, 1);
    EXPECT_EQ(cancelled.status.Status, STATUS_CANCELLED);
}

// A driver's callback that lets its owner go on (the owner may then delete
// its device and be unloaded) and returns a moment later: the pool check of
// an unload that waits for the power manager to free the IRP finds nothing.
VOID SignalThenLinger(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < until) {
    }
}

TEST(Power, AnUnloadWaitsForTheRequestedIrpToBeFreedAfterItsCallback)
{
    PowerStack stack;
    KEVENT signalled;
    KeInitializeEvent(&signalled, NotificationEvent, FALSE);
    POWER_STATE s3;
    s3.SystemState = PowerSystemSleeping3;
    PIRP irp = nullptr;
    ASSERT_EQ(PoRequestPowerIrp(stack.pdo, IRP_MN_WAIT_WAKE, s3, SignalThenLinger, &signalled, &irp), STATUS_PENDING);
    // Counted while the wait-wake IRP is still allocated, so freeing it must leave exactly one
    // block fewer.
    auto before = yk::platform::OutstandingPool().size();
    yk::platform::HostThread bus([&] {
        IoSetCancelRoutine(stack.waitWake, nullptr);
        Complete(stack.waitWake, STATUS_SUCCESS);
    });
    yk::test::Wait(&signalled);
    // The event is set about 50 ms before the callback returns, so the IRP can still be allocated
    // at this point. Without this call the count below would race with the free.
    yk::io::WaitForPowerRequestsFreed();
    EXPECT_EQ(yk::platform::OutstandingPool().size(), before - 1) << "the IRP is freed once the callback returns";
}

TEST(Power, RequestFailures)
{
    PowerStack stack;
    Callback cb;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    // Only wait-wake, query and set can be requested, so another power minor code is refused as a
    // bad second parameter.
    EXPECT_EQ(PoRequestPowerIrp(stack.pdo, IRP_MN_POWER_SEQUENCE, d0, PowerDone, &cb, nullptr),
              STATUS_INVALID_PARAMETER_2);
    // Armed after the stack is built, so that the failing allocation is the request's own. It is
    // cleared afterwards to keep later allocations working.
    yk::platform::FailNthAllocation(1);
    EXPECT_EQ(PoRequestPowerIrp(stack.pdo, IRP_MN_SET_POWER, d0, PowerDone, &cb, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    yk::platform::ClearAllocationFaults();
    EXPECT_EQ(cb.calls, 0) << "no callback for a request that was never sent";
}

TEST(Power, SetPowerStateRecordsAndReturnsThePreviousState)
{
    PowerStack stack;
    EXPECT_EQ(yk::io::RecordedDevicePowerState(stack.fdo), PowerDeviceD0);
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    EXPECT_EQ(PoSetPowerState(stack.fdo, DevicePowerState, d2).DeviceState, PowerDeviceD0);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    // Each call returns the state it replaces: D0 when D2 is set, then D2 when D0 is set again.
    EXPECT_EQ(PoSetPowerState(stack.fdo, DevicePowerState, d0).DeviceState, PowerDeviceD2);
    POWER_STATE s4;
    s4.SystemState = PowerSystemHibernate;
    // The system state is kept apart from the device state, so the first system call returns
    // PowerSystemWorking whatever was set above.
    EXPECT_EQ(PoSetPowerState(stack.fdo, SystemPowerState, s4).SystemState, PowerSystemWorking);
    EXPECT_EQ(yk::io::RecordedSystemPowerState(stack.fdo), PowerSystemHibernate);
    EXPECT_EQ(yk::io::RecordedDevicePowerState(stack.pdo), PowerDeviceD0) << "states are per device";
}

}  // namespace
