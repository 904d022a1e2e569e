// Waits on the serial event mask: one held at a time, the mask controls,
// cancellation and close, events from real traffic, events gathered
// before the wait, removal; and the wait-notify request.
#include "event_port.hpp"

#include "yk/host/pnp.hpp"

namespace ykevents {
namespace {

TEST(WaitOnMask, OneWaitAtATimeAndANewMaskEndsTheHeldOne)
{
    EventPort port;
    ULONG mask = 0;
    yk::host::IoResult r = port.Control(IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(mask, 0xFFFFu) << "a new port's mask";

    ASSERT_EQ(port.SetMask(0), STATUS_SUCCESS);
    ULONG value = 0;
    EXPECT_EQ(port.Control(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &value, 4).status, STATUS_INVALID_PARAMETER)
        << "nothing to wait for";

    ASSERT_EQ(port.SetMask(SERIAL_EV_RXCHAR), STATUS_SUCCESS);
    Held first = port.StartWait();
    ASSERT_TRUE(WaitUntil([&] { return port.Events().WaitHeld; }));
    r = port.Control(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &value, 4);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER) << "a second wait";
    EXPECT_EQ(r.information, 0u);
    EXPECT_FALSE(first.Done()) << "the held wait is not disturbed";

    ASSERT_EQ(port.SetMask(SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
    ExpectCompleted(first, 0);
    r = port.Control(IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, 4);
    EXPECT_EQ(mask, static_cast<ULONG>(SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY));
}

TEST(WaitOnMask, CancelAndCloseEndTheHeldRequests)
{
    EventPort port;
    ASSERT_EQ(port.SetMask(SERIAL_EV_RXCHAR), STATUS_SUCCESS);
    Held wait = port.StartWait();
    ASSERT_TRUE(WaitUntil([&] { return port.Events().WaitHeld; }));
    ASSERT_EQ(yk::host::CancelIo(port.Handle()), STATUS_SUCCESS);
    yk::host::IoResult r = wait.Wait();
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 0u);
    EXPECT_FALSE(port.Events().WaitHeld);

    wait = port.StartWait();
    Held notify = port.StartWaitNotify();
    ASSERT_TRUE(WaitUntil([&] { return port.Events().WaitHeld && port.Events().NotifyHeld; }));
    ASSERT_EQ(port.Close(), STATUS_SUCCESS);
    EXPECT_EQ(wait.Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(notify.Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(notify.Wait().information, 0u);
}

// A write finishes while no wait is held: the transmit-empty event waits.
// A wait armed later is not completed by it alone; the next byte that
// arrives completes it with both.
TEST(WaitOnMask, EventsGatheredBeforeTheWaitAreReportedWithTheNextOne)
{
    EventPort port;
    ASSERT_EQ(port.SetMask(SERIAL_EV_TXEMPTY | SERIAL_EV_RXCHAR), STATUS_SUCCESS);
    ASSERT_EQ(port.Start(Pattern(100, 1)).Wait().status, STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return (port.Events().EventState & SERIAL_EV_TXEMPTY) != 0; }));
    Held wait = port.StartWait();
    ASSERT_TRUE(WaitUntil([&] { return port.Events().WaitHeld; }));
    yk::platform::Sleep(50);
    EXPECT_FALSE(wait.Done());
    port.Model().SendIn(kBulkIn, Bytes{'a'});
    ExpectCompleted(wait, SERIAL_EV_TXEMPTY | SERIAL_EV_RXCHAR);
    EXPECT_EQ(port.Events().EventState & ~0x1F8, 0) << "the reported events are consumed";
}

// Real traffic raises the events: a write that empties the queue, bytes
// arriving, the event character among them.
TEST(WaitOnMask, TrafficRaisesTransmitReceiveAndEventCharacterEvents)
{
    EventPort port;
    SERIAL_CHARS chars{};
    chars.EventChar = 'X';
    ASSERT_EQ(port.Control(IOCTL_SERIAL_SET_CHARS, &chars, sizeof chars, nullptr, 0).status, STATUS_SUCCESS);

    ASSERT_EQ(port.SetMask(SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
    Held wait = port.StartWait();
    ASSERT_TRUE(WaitUntil([&] { return port.Events().WaitHeld; }));
    ASSERT_EQ(port.Start(Pattern(300, 2)).Wait().status, STATUS_SUCCESS);
    ExpectCompleted(wait, SERIAL_EV_TXEMPTY);

    ASSERT_EQ(port.SetMask(SERIAL_EV_RXFLAG), STATUS_SUCCESS);
    wait = port.StartWait();
    ASSERT_TRUE(WaitUntil([&] { return port.Events().WaitHeld; }));
    port.Model().SendIn(kBulkIn, Bytes{'a', 'b', 'X', 'c'});
    ExpectCompleted(wait, SERIAL_EV_RXFLAG);

    // The bytes are read; a new byte raises RXCHAR.
    Bytes got(4);
    yk::host::IoResult r = yk::host::ReadFile(port.Handle(), got.data(), 4);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(got, (Bytes{'a', 'b', 'X', 'c'}));
    ASSERT_EQ(port.SetMask(SERIAL_EV_RXCHAR), STATUS_SUCCESS);
    wait = port.StartWait();
    ASSERT_TRUE(WaitUntil([&] { return port.Events().WaitHeld; }));
    port.Model().SendIn(kBulkIn, Bytes{'z'});
    ExpectCompleted(wait, SERIAL_EV_RXCHAR);
}

// Parity-error, error and the two private events never fire.
TEST(WaitOnMask, EventsWithNoSourceNeverFire)
{
    EventPort port;
    ASSERT_EQ(port.SetMask(SERIAL_EV_PERR | SERIAL_EV_ERR | SERIAL_EV_EVENT1 | SERIAL_EV_EVENT2), STATUS_SUCCESS);
    Held wait = port.StartWait();
    ASSERT_TRUE(WaitUntil([&] { return port.Events().WaitHeld; }));
    for (uint16_t bits : {0x0070, 0x0003, 0x007F, 0x0000}) {
        port.Notify(SerialState(bits));
    }
    port.Model().SendIn(kBulkIn, Bytes{1, 2, 3});
    ASSERT_EQ(port.Start(Pattern(10, 3)).Wait().status, STATUS_SUCCESS);
    yk::platform::Sleep(100);
    EXPECT_FALSE(wait.Done());
    ASSERT_EQ(yk::host::CancelIo(port.Handle()), STATUS_SUCCESS);
    EXPECT_EQ(wait.Wait().status, STATUS_CANCELLED);
}

// Surprise removal: the held wait ends with DSR dropping (its mask gains
// DSR), and the held wait-notify with the device-gone value. A second
// wait-notify is refused at once.
TEST(WaitOnMask, SurpriseRemovalReportsDsrAndTheDeviceGone)
{
    EventPort port;
    ASSERT_EQ(port.SetMask(SERIAL_EV_RXCHAR), STATUS_SUCCESS);
    Held wait = port.StartWait();
    Held notify = port.StartWaitNotify();
    ASSERT_TRUE(WaitUntil([&] { return port.Events().WaitHeld && port.Events().NotifyHeld; }));
    ULONG second = 0;
    yk::host::IoResult r = port.Control(kWaitNotify, nullptr, 0, &second, 4);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.information, 4u) << "the value 2, which the I/O manager does not copy back with an error";
    EXPECT_FALSE(notify.Done());

    port.GetRig().Pnp().Unplug(port.GetPort().node->deviceId);
    ExpectCompleted(wait, SERIAL_EV_DSR);
    ExpectCompleted(notify, 1);
    EXPECT_EQ(port.Events().WaitMask, static_cast<ULONG>(SERIAL_EV_RXCHAR | SERIAL_EV_DSR));
}

// Transmit errors past the retry limit fail the device: the application's
// wait-notify request learns it.
TEST(WaitNotify, TransmitErrorsPastTheLimitCompleteIt)
{
    PortOptions options;
    options.driverValues = {{"YKDriverRetriesOnError", 6}};
    EventPort port(options);
    Held notify = port.StartWaitNotify();
    ASSERT_TRUE(WaitUntil([&] { return port.Events().NotifyHeld; }));
    const uint32_t limit = port.View().RetryLimit;
    for (uint32_t i = 0; i <= limit && !notify.Done(); ++i) {
        EXPECT_EQ(port.View().DeviceFailed, 0) << "failed after " << i << " errors";
        port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::Fail(USBD_STATUS_STALL_PID));
        EXPECT_EQ(port.Start(Pattern(20, i)).Wait().status, STATUS_UNSUCCESSFUL);
        WaitUntil([&] { return notify.Done(); }, 10);
    }
    EXPECT_EQ(port.View().DeviceFailed, 1);
    ExpectCompleted(notify, 1);
}

}  // namespace
}  // namespace ykevents
