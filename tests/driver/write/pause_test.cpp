// Writes through pauses and the device's departure: the upstream pause the
// device asks for (transfers aborted, resumed from their first unsent
// byte), the pause the driver takes to reset the pipe or power down, a
// cancel during a pause, and stop and surprise removal with writes queued
// and in flight. Every request completes once and nothing is left behind.
#include "write_port.hpp"

#include <usb.h>

#include "yk/host/pnp.hpp"
#include "yk/threads.hpp"
#include "yk/usbbus.hpp"

namespace ykwrite {
namespace {

// Until the upstream resume nothing more reaches the device.
void ExpectNothingSentFor(WritePort &port, uint64_t ms)
{
    size_t before = port.Transfers().size();
    yk::platform::Sleep(ms);
    EXPECT_EQ(port.Transfers().size(), before);
}

TEST(UpstreamPause, TransfersInFlightResumeFromTheirFirstUnsentByte)
{
    WritePort port;
    // Two writes go through; of the next the device takes 100 bytes before
    // it stops, so that eight transfers are in flight (a pipe moves the
    // oldest first: the others have sent nothing), and two more writes wait
    // behind them.
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::Ok());
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::Ok());
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldAfter(100));
    port.ScriptTransfers(7, ScriptedModel::Response::HoldIt());
    std::vector<Bytes> data;
    std::vector<Write> writes;
    for (int i = 0; i < 12; ++i) {
        data.push_back(Pattern(300, static_cast<uint32_t>(i)));
        writes.push_back(port.Start(data.back()));
    }
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 8 && port.View().Queued == 2; }));

    ASSERT_TRUE(YkWriteUplinkPause(port.PortDO())) << "acknowledged";
    YkWriteView v = port.View();
    EXPECT_EQ(v.BusySlots, 0u) << "the pipe was aborted";
    EXPECT_EQ(v.Queued, 10u) << "back at the head of the queue";
    EXPECT_EQ(v.PendingBytes, 10 * 300u - 100u);
    EXPECT_EQ(writes[1].Wait().status, STATUS_SUCCESS);
    for (size_t i = 2; i < writes.size(); ++i) {
        EXPECT_FALSE(writes[i].Done());
    }
    ExpectNothingSentFor(port, 1000);

    YkWriteUplinkResume(port.PortDO());
    for (size_t i = 0; i < writes.size(); ++i) {
        yk::host::IoResult r = writes[i].Wait();
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 300u);
    }
    EXPECT_EQ(port.Received(), Concat(data)) << "every byte once, in order";
    std::vector<Bytes> transfers = port.Transfers();
    ASSERT_EQ(transfers.size(), 20u) << "ten before the pause, ten after";
    EXPECT_EQ(transfers[10], Bytes(data[2].begin() + 100, data[2].end())) << "the rest of the cut write";
    for (size_t i = 11; i < 20; ++i) {
        EXPECT_EQ(transfers[i], data[i - 8]) << "transfer " << i;
    }
    EXPECT_EQ(port.View().PendingBytes, 0u);
}

TEST(UpstreamPause, WithNothingInFlightIsAcknowledgedAtOnceAndHoldsNewWrites)
{
    WritePort port;
    ASSERT_TRUE(YkWriteUplinkPause(port.PortDO()));
    Bytes data = Pattern(64, 1);
    Write w = port.Start(data);
    ExpectNothingSentFor(port, 1000);
    EXPECT_FALSE(w.Done());
    EXPECT_EQ(port.View().Queued, 1u);
    YkWriteUplinkResume(port.PortDO());
    EXPECT_EQ(w.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(port.Received(), data);
}

TEST(UpstreamPause, ACancelDuringThePauseCompletesWithTheBytesAlreadySent)
{
    WritePort port;
    const size_t taken[3] = {50, 0, 10};
    for (size_t k : taken) {
        port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldAfter(k));
    }
    std::vector<Write> writes = port.StartPatterns(3, 200);
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 3; }));
    ASSERT_TRUE(YkWriteUplinkPause(port.PortDO()));
    ASSERT_EQ(yk::host::CancelIo(port.Handle()), STATUS_SUCCESS);
    Bytes expected;
    for (size_t i = 0; i < 3; ++i) {
        yk::host::IoResult r = writes[i].Wait();
        EXPECT_EQ(r.status, STATUS_CANCELLED);
        EXPECT_EQ(r.information, taken[i]);
        expected.insert(expected.end(), writes[i].data->begin(), writes[i].data->begin() + static_cast<long>(taken[i]));
    }
    EXPECT_EQ(port.View().ItemsInUse, 0);
    YkWriteUplinkResume(port.PortDO());
    yk::platform::Sleep(1000);
    EXPECT_EQ(port.Received(), expected) << "nothing of the cancelled writes is sent after the resume";
    EXPECT_EQ(port.Start(Pattern(5, 9)).Wait().status, STATUS_SUCCESS);
}

// The pause the dispatch thread takes before a pipe reset and the power
// code before the device powers down: no new transfer, those in flight
// cancelled (not sent again); queued writes wait for the resume.
TEST(WriteThreadPause, CancelsTransfersInFlightAndHoldsTheQueueUntilTheResume)
{
    WritePort port;
    EXPECT_EQ(YkWritePauseThread(port.PortDO()), STATUS_SUCCESS) << "nothing in flight: granted at once";
    YkWriteResumeThread(port.PortDO());

    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldAfter(20));
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldIt());
    Write first = port.Start(Pattern(100, 1));
    Write second = port.Start(Pattern(100, 2));
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 2; }));
    EXPECT_EQ(YkWritePauseThread(port.PortDO()), STATUS_SUCCESS);
    yk::host::IoResult r = first.Wait();
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 20u);
    r = second.Wait();
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 0u);

    Bytes data = Pattern(40, 3);
    Write third = port.Start(data);
    ExpectNothingSentFor(port, 500);
    EXPECT_FALSE(third.Done());
    YkWriteResumeThread(port.PortDO());
    EXPECT_EQ(third.Wait().status, STATUS_SUCCESS);
    Bytes received = port.Received();
    ASSERT_EQ(received.size(), 60u);
    EXPECT_EQ(Bytes(received.begin() + 20, received.end()), data);
}

// Two stops at once (close and a power-down, say): the second waits for
// the first; the thread ends once, its transfers cancelled. A later write
// finds no thread and has the dispatch thread start one.
TEST(WriteThreadStop, TwoStopsAtOnceReturnOnceTheThreadHasEnded)
{
    WritePort port;
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::NeverComplete());
    Write held = port.Start(Pattern(100, 1));
    ASSERT_TRUE(WaitUntil([&] { return port.Model().NeverPending() == 1; }));
    NTSTATUS first = STATUS_PENDING;
    NTSTATUS second = STATUS_PENDING;
    {
        yk::platform::HostThread a([&] { first = YkWriteStopThread(port.PortDO()); });
        yk::platform::HostThread b([&] { second = YkWriteStopThread(port.PortDO()); });
    }
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(second, STATUS_SUCCESS);
    EXPECT_FALSE(port.View().Thread);
    EXPECT_EQ(held.Wait().status, STATUS_CANCELLED);

    Bytes data = Pattern(30, 2);
    EXPECT_EQ(port.Start(data).Wait().status, STATUS_SUCCESS);
    // The dispatch thread records the new thread's object only after the
    // thread exists, and the thread may finish the write before that.
    EXPECT_TRUE(WaitUntil([&] { return port.View().Thread; })) << "started again for the write";
    EXPECT_EQ(port.Received(), data);
}

TEST(PortDeparture, SurpriseRemovalWithWritesQueuedAndInFlight)
{
    WritePort port;
    for (int i = 0; i < 8; ++i) {
        port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldAfter(static_cast<size_t>(i)));
    }
    std::vector<Write> writes = port.StartPatterns(10, 100);
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 8 && port.View().Queued == 2; }));
    port.GetRig().Pnp().Unplug(port.GetPort().node->deviceId);

    // The transfers in flight end with the device; the queued writes end
    // as they reach the gone device, or at the latest when the port is
    // closed.
    for (int i = 0; i < 8; ++i) {
        yk::host::IoResult r = writes[i].Wait();
        EXPECT_TRUE(r.status == STATUS_CANCELLED || r.status == STATUS_DEVICE_NOT_CONNECTED) << std::hex << r.status;
        EXPECT_EQ(r.information, static_cast<ULONG_PTR>(i)) << "what the device took";
    }
    EXPECT_EQ(port.Start(Pattern(5, 1)).Wait().status, STATUS_DELETE_PENDING) << "the device is gone";
    ASSERT_EQ(port.Close(), STATUS_SUCCESS);
    for (int i = 8; i < 10; ++i) {
        yk::host::IoResult r = writes[i].Wait();
        EXPECT_TRUE(r.status == STATUS_CANCELLED || r.status == STATUS_DEVICE_NOT_CONNECTED ||
                    r.status == STATUS_DELETE_PENDING)
            << std::hex << r.status;
        EXPECT_EQ(r.information, 0u);
    }
}

TEST(PortDeparture, StopWithWritesQueuedAndInFlightCancelsThem)
{
    WritePort port;
    port.ScriptTransfers(8, ScriptedModel::Response::HoldIt());
    std::vector<Write> writes = port.StartPatterns(10, 100);
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 8 && port.View().Queued == 2; }));
    ASSERT_EQ(port.GetRig().Pnp().RequestStop(*port.GetPort().node), STATUS_SUCCESS);
    for (Write &w : writes) {
        yk::host::IoResult r = w.Wait();
        EXPECT_EQ(r.status, STATUS_CANCELLED);
        EXPECT_EQ(r.information, 0u);
    }
    YkWriteView v = port.View();
    EXPECT_EQ(v.ItemsInUse, 0);
    EXPECT_EQ(v.FreeSlots, 8u);
    EXPECT_FALSE(v.Thread) << "the write thread was stopped";

    ASSERT_EQ(port.GetRig().Pnp().Start(*port.GetPort().node), STATUS_SUCCESS);
    Bytes data = Pattern(64, 77);
    EXPECT_EQ(port.Start(data).Wait().status, STATUS_SUCCESS);
    Bytes received = port.Received();
    ASSERT_GE(received.size(), data.size());
    EXPECT_EQ(Bytes(received.end() - 64, received.end()), data);
}

TEST(PortDeparture, CloseWithWritesQueuedAndInFlightEndsThemAll)
{
    WritePort port;
    port.ScriptTransfers(8, ScriptedModel::Response::NeverComplete());
    std::vector<Write> writes = port.StartPatterns(12, 100);
    ASSERT_TRUE(WaitUntil([&] { return port.Model().NeverPending() == 8 && port.View().Queued == 4; }));
    ASSERT_EQ(port.Close(), STATUS_SUCCESS);
    for (Write &w : writes) {
        EXPECT_EQ(w.Wait().status, STATUS_CANCELLED);
    }
    YkWriteView v = port.View();
    EXPECT_EQ(v.ItemsInUse, 0);
    EXPECT_EQ(v.Outstanding[2], 0);
    EXPECT_EQ(port.Model().NeverPending(), 0u);
}

TEST(PortDeparture, DeviceDisconnectingInTheMiddleOfATransfer)
{
    WritePort port;
    // The system is told of the removal from this thread, once the write
    // has ended.
    yk::usbbus::SetRemovalHook([](yk::usbbus::DeviceId, const std::vector<PDEVICE_OBJECT> &) {});
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::DisconnectAfter(70));
    Bytes data = Pattern(200, 5);
    yk::host::IoResult r = port.Start(data).Wait();
    EXPECT_EQ(r.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.information, 70u) << "what the device took before it left";
    EXPECT_EQ(port.Received(), Bytes(data.begin(), data.begin() + 70));

    ASSERT_EQ(port.GetRig().Pnp().SurpriseRemoval(*port.GetPort().node), STATUS_SUCCESS);
    EXPECT_EQ(port.View().DeviceFailed, 1);
    EXPECT_EQ(port.Start(Pattern(5, 1)).Wait().status, STATUS_DELETE_PENDING);
}

}  // namespace
}  // namespace ykwrite
