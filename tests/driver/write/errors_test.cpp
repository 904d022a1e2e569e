// What writes meet besides a working device: transmit errors counted up to
// the retry limit, after which the device is failed and an application
// waiting to be told learns it; EV_TXEMPTY once the queue drains, also
// after a failure; and the requests the port refuses, or takes without
// sending, by the state it is in.
#include "write_port.hpp"

#include <ntddser.h>
#include <usb.h>

#include <atomic>

#include "yk/host/pnp.hpp"
#include "yk/iokernel.hpp"
#include "yk/threads.hpp"

namespace ykwrite {
namespace {

constexpr uint32_t kMultiWriteConfig = 0x4000 | 0x8000;  // read array, multiple writes
constexpr uint32_t kContinueOnDataError = 0x2;

// A held IOCTL_WENXSER_WAIT_NOTIFY request and how it ended.
struct HeldNotify {
    ULONG value = 0;
    std::shared_ptr<std::atomic<NTSTATUS>> status = std::make_shared<std::atomic<NTSTATUS>>(STATUS_PENDING);
    std::shared_ptr<std::atomic<ULONG_PTR>> information = std::make_shared<std::atomic<ULONG_PTR>>(0);

    explicit HeldNotify(PDEVICE_OBJECT portDO)
    {
        PIRP irp = yk::io::AllocateIrp(portDO->StackSize);
        yk::io::SetIrpFinalizer(irp, [status = status, information = information](PIRP done) {
            *information = done->IoStatus.Information;
            *status = done->IoStatus.Status;
            IoFreeIrp(done);
        });
        EXPECT_EQ(YkWriteHoldNotify(portDO, irp, &value), STATUS_PENDING);
    }
};

struct ErrorCase {
    const char *name;
    std::map<std::string, uint32_t> driverValues;
    int extraFailures;  // failures beyond the retry limit
    bool failsDevice;
};

// With a retry limit L, the (L + 1)-th consecutive failure fails the device
// unless the port continues on data errors; a success between restarts the
// count. The default limit (500) is never passed: the 8-bit count wraps.
TEST(TransmitErrors, PastTheRetryLimitTheDeviceFailsAndTheWaitingApplicationIsTold)
{
    const ErrorCase cases[] = {
        {"limit from the registry", {{"YKDriverRetriesOnError", 6}}, 1, true},
        {"continue on data errors",
         {{"YKDriverRetriesOnError", 6}, {"YKDriverConfig", kMultiWriteConfig | kContinueOnDataError}},
         5,
         false},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        PortOptions options;
        options.driverValues = c.driverValues;
        WritePort port(options);
        const uint32_t limit = port.View().RetryLimit;
        ASSERT_GE(limit, 6u);
        HeldNotify notify(port.PortDO());

        auto failOnce = [&] {
            port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::Fail(USBD_STATUS_STALL_PID));
            yk::host::IoResult r = port.Start(Pattern(50, 1)).Wait();
            EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(r.information, 0u);
        };
        for (uint32_t i = 0; i < limit; ++i) {
            failOnce();
        }
        EXPECT_EQ(port.View().TxErrorCount, limit);
        EXPECT_EQ(port.Start(Pattern(10, 2)).Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(port.View().TxErrorCount, 0) << "a success restarts the count";

        for (uint32_t i = 0; i < limit + c.extraFailures; ++i) {
            failOnce();
        }
        YkWriteView v = port.View();
        if (c.failsDevice) {
            EXPECT_EQ(v.DeviceFailed, 1);
            EXPECT_EQ(v.DeviceState & 0x4, 0) << "no longer started";
            EXPECT_EQ(v.TxErrorCount, limit & 0xFF);
            ASSERT_TRUE(WaitUntil([&] { return *notify.status != STATUS_PENDING; }));
            EXPECT_EQ(*notify.status, STATUS_SUCCESS);
            EXPECT_EQ(*notify.information, 4u);
            EXPECT_EQ(notify.value, 1u) << "device failed";

            size_t before = port.Transfers().size();
            yk::host::IoResult r = port.Start(Pattern(10, 3)).Wait();
            EXPECT_EQ(r.status, STATUS_DELETE_PENDING);
            EXPECT_EQ(r.information, 0u);
            EXPECT_EQ(port.StartFlush().Wait().status, STATUS_DELETE_PENDING);
            EXPECT_EQ(port.StartImmediate(Bytes{1}).Wait().status, STATUS_DELETE_PENDING);
            EXPECT_EQ(port.Transfers().size(), before) << "nothing more is sent";
        } else {
            EXPECT_EQ(v.DeviceFailed, 0);
            EXPECT_EQ(v.TxErrorCount, limit + c.extraFailures);
            EXPECT_EQ(port.Start(Pattern(10, 4)).Wait().status, STATUS_SUCCESS) << "the port stays usable";
            EXPECT_EQ(*notify.status, STATUS_PENDING);
        }
    }
}

// After a failed transfer the thread gives the dispatch thread a moment to
// reset the pipe, which pauses the thread (ending what is in flight). A write
// that arrives in that moment is sent after the reset, not cancelled by it.
TEST(TransmitErrors, AWriteArrivingWhileThePipeIsResetIsSentAfterTheReset)
{
    WritePort port;
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::Fail(USBD_STATUS_STALL_PID));
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldIt());
    Write failing = port.Start(Pattern(40, 1));
    // The reset's pause is asked for while the thread is still in its
    // moment after the failure; the next write comes then.
    ASSERT_TRUE(WaitUntil([&] { return YkWritePauseAsked(port.PortDO()); }));
    Bytes data = Pattern(30, 2);
    Write next = port.Start(data);

    EXPECT_EQ(failing.Wait().status, STATUS_UNSUCCESSFUL);
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 1 || next.Done(); }));
    ASSERT_FALSE(next.Done()) << "completed with status " << std::hex << next.Wait().status;
    ASSERT_TRUE(port.Model().ReleaseHeld(USBD_STATUS_SUCCESS));
    yk::host::IoResult r = next.Wait();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, data.size());
    ASSERT_FALSE(port.Transfers().empty());
    EXPECT_EQ(port.Transfers().back(), data);
    EXPECT_EQ(port.View().TxErrorCount, 0) << "the success restarts the count";
}

TEST(TransmitErrors, TheDefaultLimitIsNeverPassed)
{
    WritePort port;
    ASSERT_GE(port.View().RetryLimit, 256u);
    for (int i = 0; i < 300; ++i) {
        port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::Fail(USBD_STATUS_STALL_PID));
        ASSERT_EQ(port.Start(Pattern(8, 1)).Wait().status, STATUS_UNSUCCESSFUL);
    }
    EXPECT_EQ(port.View().TxErrorCount, 300 % 256) << "the 8-bit count wrapped";
    EXPECT_EQ(port.View().DeviceFailed, 0);
    EXPECT_EQ(port.Start(Pattern(8, 2)).Wait().status, STATUS_SUCCESS);
}

TEST(TransmitEmpty, RaisedWhenTheQueueDrainsAlsoAfterAFailure)
{
    WritePort port;
    YkWriteTakeEvents(port.PortDO());

    // The first completion leaves a write queued: not empty yet.
    port.ScriptTransfers(9, ScriptedModel::Response::HoldIt());
    std::vector<Write> writes = port.StartPatterns(9, 16);
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 8 && port.View().Queued == 1; }));
    EXPECT_EQ(YkWriteTakeEvents(port.PortDO()) & SERIAL_EV_TXEMPTY, 0);
    ASSERT_TRUE(port.Model().ReleaseHeld(USBD_STATUS_SUCCESS));
    writes[0].Wait();
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 8 && port.View().Queued == 0; }));
    EXPECT_EQ(YkWriteTakeEvents(port.PortDO()) & SERIAL_EV_TXEMPTY, 0) << "a write was still queued";
    while (port.Model().ReleaseHeld(USBD_STATUS_SUCCESS)) {
    }
    for (Write &w : writes) {
        w.Wait();
    }
    EXPECT_EQ(YkWriteTakeEvents(port.PortDO()) & SERIAL_EV_TXEMPTY, SERIAL_EV_TXEMPTY);

    // The last write fails.
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldIt());
    Write failing = port.Start(Pattern(16, 20));
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 1; }));
    yk::platform::Sleep(50);
    EXPECT_EQ(YkWriteTakeEvents(port.PortDO()) & SERIAL_EV_TXEMPTY, 0) << "nothing completed yet";
    ASSERT_TRUE(port.Model().ReleaseHeld(USBD_STATUS_STALL_PID));
    EXPECT_EQ(failing.Wait().status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(YkWriteTakeEvents(port.PortDO()) & SERIAL_EV_TXEMPTY, SERIAL_EV_TXEMPTY);

    // The last write times out.
    YkWriteSetTimeouts(port.PortDO(), 0, 100);
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::NeverComplete());
    EXPECT_EQ(port.Start(Pattern(16, 21)).Wait().status, STATUS_TIMEOUT);
    EXPECT_EQ(YkWriteTakeEvents(port.PortDO()) & SERIAL_EV_TXEMPTY, SERIAL_EV_TXEMPTY);
}

TEST(WriteAdmission, ClosedAndControlOnlyPortsRefuseWrites)
{
    {
        SCOPED_TRACE("closed port");
        WritePort port;
        ASSERT_EQ(port.Close(), STATUS_SUCCESS);
        Bytes data = Pattern(10, 1);
        IO_STATUS_BLOCK r = WriteTo(port.PortDO(), data);
        EXPECT_EQ(r.Status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(r.Information, 0u);
        EXPECT_EQ(port.View().Outstanding[2], 0);
    }
    {
        SCOPED_TRACE("control-only port");
        PortOptions options;
        options.controlOnly = true;
        WritePort port(options);
        yk::host::IoResult r = port.Start(Pattern(10, 1)).Wait();
        EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(r.information, 0u);
        EXPECT_EQ(port.View().ItemsInUse, 0);
        EXPECT_EQ(port.View().Outstanding[2], 0);
    }
}

TEST(WriteAdmission, WriteToThePortDeviceObjectTravelsTheFdoStack)
{
    WritePort port;
    Bytes data = Pattern(70, 5);
    IO_STATUS_BLOCK r = WriteTo(port.PortDO(), data);
    EXPECT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.Information, 70u);
    EXPECT_EQ(port.Received(), data);

    // A request that says it carries bytes but has no buffer.
    r = WriteTo(port.PortDO(), nullptr, 10);
    EXPECT_EQ(r.Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.Information, 0u);
    EXPECT_EQ(port.Received(), data);
    EXPECT_EQ(port.View().ItemsInUse, 0);
}

TEST(WriteAdmission, StoppedDeviceWithThePortOpenTakesWritesWithoutSendingThem)
{
    WritePort port;
    ASSERT_EQ(port.GetRig().Pnp().RequestStop(*port.GetPort().node), STATUS_SUCCESS);
    yk::host::IoResult r = port.Start(Pattern(100, 1)).Wait();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 100u) << "the whole length, as if written";
    EXPECT_EQ(port.StartFlush().Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(port.StartImmediate(Bytes{1, 2}).Wait().status, STATUS_SUCCESS);
    yk::platform::Sleep(100);
    EXPECT_TRUE(port.Transfers().empty()) << "nothing was sent";

    ASSERT_EQ(port.GetRig().Pnp().Start(*port.GetPort().node), STATUS_SUCCESS);
    Bytes data = Pattern(33, 2);
    r = port.Start(data).Wait();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(port.Received(), data) << "sent again once the device is back";
}

}  // namespace
}  // namespace ykwrite
