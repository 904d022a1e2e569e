// Reads across the life of the port: close, surprise removal and a Plug and
// Play stop with reads waiting and transfers in flight complete every read
// once and leave nothing behind; a reopened port reads fresh data; a
// stalled, failing or vanished bulk-in pipe ends reads with a status
// instead of hanging them.
#include "read_fixture.hpp"

#include <ntddser.h>
#include <usb.h>

#include "yk/iokernel.hpp"
#include "yk/usbbus.hpp"
#include "yk/threads.hpp"

namespace ykread {
namespace {

bool ComLinkExists(const char16_t *link)
{
    return yk::io::SymbolicLinkTarget(link).has_value();
}

struct Pending {
    Bytes buffer;
    yk::host::RequestPtr request;
};

std::vector<Pending> StartReads(ReadPort &port, size_t count, ULONG length)
{
    std::vector<Pending> reads(count);
    for (Pending &p : reads) {
        p.request = port.StartRead(p.buffer, length);
    }
    return reads;
}

TEST(ReadPortLife, CloseEndsWaitingReadsOnceAndAReopenedPortReadsFreshData)
{
    ReadPort port;
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    std::vector<Pending> reads = StartReads(port, 3, 100);
    port.Device().SendIn(kBulkIn, Stream(30));
    ASSERT_TRUE(port.WaitUntil([&] { return port.View().ReceivedCount == 30; }));
    ASSERT_GT(port.Device().PendingIn(kBulkIn), 0u) << "transfers in flight";
    // A full packet with nothing after it: a transfer holds it, unfinished.
    port.Device().SendIn(kBulkIn, Stream(64, 30), false);
    ASSERT_TRUE(port.WaitUntil([&] { return port.Device().QueuedIn(kBulkIn) == 0; }));

    ASSERT_EQ(port.Close(), STATUS_SUCCESS);
    yk::host::IoResult first = reads[0].request->Wait();
    EXPECT_EQ(first.status, STATUS_CANCELLED);
    EXPECT_EQ(first.information, 30u) << "the bytes it held";
    EXPECT_EQ(Bytes(reads[0].buffer.begin(), reads[0].buffer.begin() + 30), Stream(30));
    for (size_t i = 1; i < reads.size(); i++) {
        yk::host::IoResult r = reads[i].request->Wait();
        EXPECT_EQ(r.status, STATUS_CANCELLED);
        EXPECT_EQ(r.information, 0u);
    }
    YkReadView v = port.View();
    EXPECT_FALSE(v.L1Thread);
    EXPECT_FALSE(v.L2Thread);
    EXPECT_EQ(v.OutstandingRead, 0);
    EXPECT_EQ(v.ItemsInUse, 0);
    EXPECT_EQ(v.ItemTimerRefs, 0);
    EXPECT_EQ(v.RingLevel, 0u);
    EXPECT_EQ(port.Device().PendingIn(kBulkIn), 0u) << "every transfer was called back";

    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    port.Device().SendIn(kBulkIn, Stream(5, 100));
    ASSERT_EQ(port.SetTimeouts(0, 0, 200), STATUS_SUCCESS);
    EXPECT_EQ(port.Read(64), Stream(5, 100)) << "nothing from before the close";
}

// The device goes while reads wait: they end, the port stays open (a read
// with a time-out times out, one without waits for the close), and the
// close deletes the port.
TEST(ReadPortLife, SurpriseRemovalEndsWaitingReadsAndTheCloseEndsTheRest)
{
    ReadPort port;
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    std::vector<Pending> reads = StartReads(port, 2, 50);
    port.Device().SendIn(kBulkIn, Stream(20));
    ASSERT_TRUE(port.WaitUntil([&] { return port.View().ReceivedCount == 20; }));

    port.Rig().Pnp().Unplug(port.Port().node->deviceId);
    // With the status of the failed transfers, or cancelled by the stop of
    // the read threads, whichever comes first.
    yk::host::IoResult first = reads[0].request->Wait();
    EXPECT_FALSE(NT_SUCCESS(first.status));
    EXPECT_EQ(first.information, 20u);
    EXPECT_FALSE(NT_SUCCESS(reads[1].request->Wait().status));

    ASSERT_EQ(port.SetTimeouts(0, 0, 300), STATUS_SUCCESS);
    NTSTATUS status = STATUS_PENDING;
    EXPECT_TRUE(port.Read(10, &status).empty());
    EXPECT_EQ(status, STATUS_TIMEOUT);
    ASSERT_EQ(port.SetTimeouts(0, 0, 0), STATUS_SUCCESS);
    Bytes buffer;
    yk::host::RequestPtr last = port.StartRead(buffer, 10);
    yk::platform::Sleep(1000);
    EXPECT_FALSE(last->Done());
    ASSERT_EQ(port.Close(), STATUS_SUCCESS);
    EXPECT_TRUE(last->Done());
    EXPECT_FALSE(NT_SUCCESS(last->Result().status));
    EXPECT_FALSE(ComLinkExists(u"\\??\\COM5")) << "the close ended the port";
}

TEST(ReadPortLife, AStopEndsWaitingReadsAndTheStartReadsAgain)
{
    ReadPort port;
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    std::vector<Pending> reads = StartReads(port, 2, 50);
    ASSERT_EQ(port.Rig().Pnp().RequestStop(*port.Port().node), STATUS_SUCCESS);
    for (Pending &p : reads) {
        EXPECT_EQ(p.request->Wait().status, STATUS_CANCELLED);
    }
    EXPECT_FALSE(port.View().L1Thread);
    ASSERT_EQ(port.Rig().Pnp().Start(*port.Port().node), STATUS_SUCCESS);
    EXPECT_TRUE(port.View().L1Thread);
    port.Device().SendIn(kBulkIn, Stream(12));
    EXPECT_EQ(port.Read(12), Stream(12));
}

// A stalled pipe fails the read that was waiting; the driver resets the
// pipe, clearing the halt, and the data sent afterwards arrives.
TEST(ReadPortLife, AStalledPipeIsResetAndReadingGoesOn)
{
    ReadPort port;
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    Bytes buffer;
    yk::host::RequestPtr read = port.StartRead(buffer, 10);
    ASSERT_TRUE(port.WaitUntil([&] { return port.Device().PendingIn(kBulkIn) > 0; }));
    port.Device().Stall(kBulkIn);
    yk::host::IoResult r = read->Wait();
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    // Every failed transfer asks for a reset; once they are all done the
    // pipe is read again.
    yk::platform::Sleep(1000);
    EXPECT_GT(port.Device().PendingIn(kBulkIn), 0u) << "reading again";
    bool cleared = false;
    for (const auto &seen : port.Device().Log()) {
        cleared = cleared || (seen.kind == yk::sim::TransferKind::Control && seen.setup.bRequest == 0x01 &&
                              seen.setup.wIndex == kBulkIn);
    }
    EXPECT_TRUE(cleared) << "the halt was cleared";
    port.Device().SendIn(kBulkIn, Stream(10));
    EXPECT_EQ(port.Read(10), Stream(10));
    EXPECT_EQ(port.View().DeviceFailed, 0);
}

// Transfers that keep failing: each failure counts; past the retry limit
// the device is marked failed and reading stops, with every read ended.
TEST(ReadPortLife, FailingTransfersPastTheRetryLimitMarkTheDeviceFailed)
{
    ReadPort port({std::nullopt, std::nullopt, std::nullopt, 6});  // limit: 6 raised to L2 buffers + 8 = 14
    ASSERT_TRUE(port.Plugged());
    for (int i = 0; i < 40; i++) {
        port.Device().QueueTransfer(kBulkIn, ScriptedModel::Response::Fail(USBD_STATUS_CRC, STATUS_DEVICE_DATA_ERROR));
    }
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    ASSERT_TRUE(port.WaitUntil([&] { return port.View().DeviceFailed == 1; }, Ms(60000)));
    YkReadView v = port.View();
    EXPECT_EQ(v.DeviceState & 0x4, 0) << "no longer started";
    EXPECT_EQ(v.ReadErrorCount, 14);
    NTSTATUS status = STATUS_PENDING;
    port.Read(10, &status);
    EXPECT_FALSE(NT_SUCCESS(status)) << "no read is left waiting on a failed device";
    ASSERT_EQ(port.Close(), STATUS_SUCCESS);
    EXPECT_EQ(port.View().OutstandingRead, 0);
}

// A purge of received data drops the read being served with the data in
// flight; a read issued afterwards gets the data sent afterwards, and is
// not cancelled by the transfers the purge called back.
TEST(ReadPortLife, APurgeDropsTheReadBeingServedAndWhatIsInFlight)
{
    ReadPort port;
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    Bytes first;
    yk::host::RequestPtr a = port.StartRead(first, 10);
    port.Device().SendIn(kBulkIn, Stream(4));
    port.Device().SendIn(kBulkIn, Stream(64, 4), false);  // one full packet, the transfer still open
    ASSERT_TRUE(port.WaitUntil([&] { return port.View().ReceivedCount == 4 && port.Device().QueuedIn(kBulkIn) == 0; }));

    // Between two passes of the read thread the read is not its current
    // item for a moment: the purge is retried until it finds it there.
    ASSERT_TRUE(port.WaitUntil([&] { return YkReadPurgeCurrentRead(port.Port().portDO); }));
    yk::host::IoResult ra = a->Wait();
    EXPECT_EQ(ra.status, STATUS_CANCELLED);
    EXPECT_EQ(ra.information, 4u);

    Bytes second;
    yk::host::RequestPtr b = port.StartRead(second, 6);
    port.Device().SendIn(kBulkIn, Stream(6, 100));
    yk::host::IoResult rb = b->Wait();
    EXPECT_EQ(rb.status, STATUS_SUCCESS);
    EXPECT_EQ(second, Stream(6, 100)) << "nothing of what was in flight";
    EXPECT_EQ(port.View().ItemTimerRefs, 0);
}

// The device leaves the bus by itself in the middle of a transfer: the read
// ends with the failure; the system's surprise removal (run here once the
// bus has said so) and the close end the port.
TEST(ReadPortLife, ADeviceThatDisconnectsMidTransferEndsTheRead)
{
    ReadPort port;
    ASSERT_TRUE(port.Plugged());
    KEVENT gone;
    KeInitializeEvent(&gone, NotificationEvent, FALSE);
    yk::usbbus::SetRemovalHook(
        [&gone](yk::usbbus::DeviceId, const std::vector<PDEVICE_OBJECT> &) { KeSetEvent(&gone, 0, FALSE); });
    port.Device().QueueTransfer(kBulkIn, ScriptedModel::Response::Ok(Stream(8)));
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    ASSERT_EQ(port.SetTimeouts(kMax, kMax, 1000), STATUS_SUCCESS);
    EXPECT_EQ(port.Read(100), Stream(8));

    ASSERT_EQ(port.SetTimeouts(0, 0, 0), STATUS_SUCCESS);
    Bytes buffer;
    yk::host::RequestPtr read = port.StartRead(buffer, 100);
    port.Device().SendIn(kBulkIn, Stream(64, 8), false);  // a full packet: the transfer stays open
    port.Device().After(Ms(5), [](ScriptedModel &device) { device.Disconnect(); });
    yk::host::IoResult r = read->Wait();
    EXPECT_EQ(r.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.information, 0u);

    KeWaitForSingleObject(&gone, Executive, KernelMode, FALSE, nullptr);
    port.Rig().Pnp().Unplug(port.Port().node->deviceId);
    ASSERT_EQ(port.Close(), STATUS_SUCCESS);
    EXPECT_FALSE(ComLinkExists(u"\\??\\COM5"));
}

}  // namespace
}  // namespace ykread
