// Idle notification, device power and wait-wake.

#include <atomic>

#include "scripted_fixture.hpp"

namespace yk::usbbus::test {
namespace {

// Follows idle notification, wait-wake and device power requests on one scripted device, and shows
// how they end by cancellation, remote wakeup or disconnection. IdleContext carries what the
// callback saw to the waiting test. Each test must initialize its event before submitting the
// request, because the callback sets it. The irql field starts at 0xFF so that a callback that
// never ran cannot pass for one at PASSIVE_LEVEL.
struct IdleContext {
    std::atomic<int> calls{0};
    std::atomic<KIRQL> irql{0xFF};
    KEVENT called;
};

// The IRQL and the count are stored before the event is set, so a test that has waited on the
// event can read both.
VOID IdleCallback(PVOID context)
{
    auto *c = static_cast<IdleContext *>(context);
    c->irql = KeGetCurrentIrql();
    ++c->calls;
    KeSetEvent(&c->called, IO_NO_INCREMENT, FALSE);
}

TEST_F(ScriptedOnBus, IdleCallbackRunsAtPassiveLevelAndTheRequestEndsOnCancel)
{
    IdleContext context;
    // A notification event stays signalled once set, so the wait below succeeds even if the
    // callback has already run.
    KeInitializeEvent(&context.called, NotificationEvent, FALSE);
    USB_IDLE_CALLBACK_INFO info{IdleCallback, &context};
    Request idle(pdo);
    // Running the callback does not complete this request. It stays pending until something ends
    // it, here the Cancel below.
    ASSERT_EQ(idle.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info), STATUS_PENDING);
    KeWaitForSingleObject(&context.called, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(context.calls.load(), 1);
    EXPECT_EQ(context.irql.load(), PASSIVE_LEVEL);

    // One idle request may be outstanding per PDO. The refused one must not invoke the callback
    // either, which the final count of 1 confirms.
    Request second(pdo);
    EXPECT_EQ(second.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info),
              STATUS_DEVICE_BUSY);
    second.Wait();
    // The first request is still pending here, yet the answer is not STATUS_DEVICE_BUSY: a missing
    // callback is rejected ahead of the busy check.
    USB_IDLE_CALLBACK_INFO empty{nullptr, nullptr};
    Request bad(pdo);
    EXPECT_EQ(bad.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &empty, sizeof empty),
              STATUS_INVALID_PARAMETER);
    bad.Wait();

    EXPECT_FALSE(idle.Done());
    idle.Cancel();
    EXPECT_EQ(idle.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(context.calls.load(), 1);
}

TEST_F(ScriptedOnBus, SuspendHoldsTransfersAndRemoteWakeupEndsWaitWakeAndIdle)
{
    IdleContext context;
    KeInitializeEvent(&context.called, NotificationEvent, FALSE);
    USB_IDLE_CALLBACK_INFO info{IdleCallback, &context};
    Request idle(pdo);
    ASSERT_EQ(idle.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info), STATUS_PENDING);
    KeWaitForSingleObject(&context.called, Executive, KernelMode, FALSE, nullptr);

    Request wake(pdo);
    ASSERT_EQ(wake.SendPower(IRP_MN_WAIT_WAKE), STATUS_PENDING);
    // Wait-wake follows the same rule as idle notification, with one outstanding request per PDO.
    Request busy(pdo);
    EXPECT_EQ(busy.SendPower(IRP_MN_WAIT_WAKE), STATUS_DEVICE_BUSY);
    busy.Wait();

    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    Request down(pdo);
    down.SendPower(IRP_MN_SET_POWER, DevicePowerState, d2);
    EXPECT_EQ(down.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(PdoPowerState(pdo), PowerDeviceD2);
    EXPECT_EQ(io::RecordedDevicePowerState(pdo), PowerDeviceD2);

    // While suspended, a read does not move data.
    UCHAR buffer[64];
    Request read(pdo);
    Urb r = BulkRequest(in, buffer, 64, kReadFlags);
    ASSERT_EQ(read.SendUrb(r.get()), STATUS_PENDING);
    // The data is ready in the device while the read is pending, so only the suspend can be
    // holding the read back.
    Model().SendIn(0x82, sim::Bytes{4, 5});

    // The device wakes the host: wait-wake and idle end with success and
    // the function resumes.
    Request probe(pdo);  // a round trip through the bus thread: the suspend has been applied
    Urb status;
    USHORT bits = 0;
    UsbBuildGetStatusRequest(status.get(), URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, &bits, nullptr, nullptr);
    probe.SendUrb(status.get());
    EXPECT_EQ(probe.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(bits & USB_GETSTATUS_REMOTE_WAKEUP_ENABLED, USB_GETSTATUS_REMOTE_WAKEUP_ENABLED)
        << "wait-wake armed remote wakeup in the device";
    EXPECT_FALSE(read.Done());
    // One wake signal releases three requests: wait-wake, idle, and the held read. The read then
    // delivers the two bytes queued during the suspend, a short transfer for its 64-byte buffer.
    EXPECT_TRUE(Model().SignalWake());
    EXPECT_EQ(wake.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(idle.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(r->UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);

    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    Request up(pdo);
    up.SendPower(IRP_MN_SET_POWER, DevicePowerState, d0);
    EXPECT_EQ(up.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(PdoPowerState(pdo), PowerDeviceD0);
}

TEST_F(ScriptedOnBus, WaitWakeIsCancelledAndEndsWhenTheDeviceGoes)
{
    Request wake(pdo);
    ASSERT_EQ(wake.SendPower(IRP_MN_WAIT_WAKE), STATUS_PENDING);
    wake.Cancel();
    EXPECT_EQ(wake.Wait(), STATUS_CANCELLED);

    // A second wait-wake pends instead of returning STATUS_DEVICE_BUSY, which shows that
    // cancelling the first one freed its place.
    Request again(pdo);
    ASSERT_EQ(again.SendPower(IRP_MN_WAIT_WAKE), STATUS_PENDING);
    IdleContext context;
    KeInitializeEvent(&context.called, NotificationEvent, FALSE);
    USB_IDLE_CALLBACK_INFO info{IdleCallback, &context};
    Request idle(pdo);
    ASSERT_EQ(idle.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info), STATUS_PENDING);
    // Waiting for the callback first ensures that the disconnect meets an idle request whose
    // callback has already been called.
    KeWaitForSingleObject(&context.called, Executive, KernelMode, FALSE, nullptr);
    Model().Disconnect();
    // The same disconnect ends the two requests with different statuses, so a client cannot test
    // for a single code.
    EXPECT_EQ(again.Wait(), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(idle.Wait(), STATUS_DEVICE_NOT_CONNECTED);
}

}  // namespace
}  // namespace yk::usbbus::test
