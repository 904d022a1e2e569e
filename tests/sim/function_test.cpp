// The function engine: USB packet rules on bulk pipes, halts, aborts,
// disconnects, standard requests and suspend.

#include "sim_fixture.hpp"
#include "yk/sim/sink_model.hpp"

namespace yk::sim {
namespace {

using namespace test;

// One interface with an interrupt IN, a bulk IN and a bulk OUT endpoint, 9 + 9 + 3 * 7 = 39 bytes
// in all. The packet size applies to the two bulk endpoints. Attributes 0xA0 announce remote
// wakeup, which the standard request test relies on.
Bytes DataConfig(uint16_t mps = 64)
{
    return ConfigBuilder(1, 0xA0)
        .Interface(0, 0, 3)
        .Endpoint(0x81, kInterrupt, 16, 5)
        .Endpoint(0x82, kBulk, mps)
        .Endpoint(0x02, kBulk, mps)
        .Build();
}

TEST(FunctionEngine, BulkInTransfersEndOnShortPacketFullBufferOrOverrun)
{
    // A status of -1 marks the case in which the transfer must still be waiting; its actual and
    // leftover values are not checked.
    struct Case {
        const char *name;
        size_t capacity;
        bool shortOk;
        std::vector<size_t> packets;
        int32_t status;
        size_t actual;
        // In the first case 64 + 10 bytes arrive, and the 10-byte packet ends the transfer below
        // its capacity, so the third packet stays queued. In the overrun case 36 bytes of room are
        // left for a 64-byte packet: the transfer gets its 100 bytes, and the remaining 28 are
        // dropped, not queued.
        size_t leftover;  // bytes still queued afterwards
    } cases[] = {
        {"short packet ends", 256, true, {64, 10, 64}, USBD_STATUS_SUCCESS, 74, 64},
        {"full buffer ends", 128, true, {64, 64, 64}, USBD_STATUS_SUCCESS, 128, 64},
        {"zero-length packet ends", 256, true, {64, 0, 64}, USBD_STATUS_SUCCESS, 64, 64},
        {"packet larger than room", 100, true, {64, 64}, USBD_STATUS_BUFFER_OVERRUN, 100, 0},
        {"short without short-ok", 128, false, {10}, USBD_STATUS_DATA_UNDERRUN, 10, 0},
        {"no data yet", 128, true, {64}, -1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case keeps leftover packets from one case out of the next.
        SimDevice d(DataConfig());
        d.Configure();
        auto t = BulkIn(0x82, c.capacity, c.shortOk);
        // The transfer is submitted before any packet is sent, so these cases cover data that
        // arrives for a waiting transfer. The next test covers the opposite order.
        d.F().Submit(t);
        EXPECT_FALSE(t->Finished());
        Bytes all;
        uint8_t next = 0;
        for (size_t n : c.packets) {
            Bytes p = Sequence(n, next);
            // The start value runs on from packet to packet, so lost or reordered bytes show up
            // when the data is compared.
            next = static_cast<uint8_t>(next + n);
            all.insert(all.end(), p.begin(), p.end());
            d.Script().SendPacket(0x82, p);
        }
        if (c.status == -1) {
            EXPECT_FALSE(t->Finished()) << "a full packet does not end a transfer";
            EXPECT_EQ(t->Delivered(), 64u);
            continue;
        }
        ASSERT_TRUE(t->Finished());
        EXPECT_EQ(t->GetResult().usbdStatus, c.status);
        EXPECT_EQ(t->GetResult().actual, c.actual);
        EXPECT_EQ(t->GetResult().data, Bytes(all.begin(), all.begin() + static_cast<long>(c.actual)));
        // Bytes that arrived after the transfer had ended must wait for the next one.
        EXPECT_EQ(d.F().QueuedIn(0x82), c.leftover);
    }
}

TEST(FunctionEngine, QueuedPacketsServeLaterTransfersInOrder)
{
    SimDevice d(DataConfig());
    d.Configure();
    d.Script().SendIn(0x82, Sequence(150), true);  // 64 + 64 + 22
    // 128 is an exact multiple of 64, so no short packet marks the end. The last argument asks for
    // the closing empty packet, without which the second transfer, with room for 4096 bytes, would
    // go on waiting.
    d.Script().SendIn(0x82, Sequence(128, 150), true);  // 64 + 64 + zero-length packet
    std::vector<Bytes> got;
    for (int i = 0; i < 2; ++i) {
        auto t = BulkIn(0x82, 4096);
        d.F().Submit(t);
        ASSERT_TRUE(t->Finished());
        got.push_back(t->GetResult().data);
    }
    EXPECT_EQ(got[0], Sequence(150));
    EXPECT_EQ(got[1], Sequence(128, 150)) << "the zero-length packet ended the second transfer";
    EXPECT_EQ(d.F().QueuedIn(0x82), 0u);
    // Had the empty packet been left in the queue, this transfer would end at once with no data.
    auto third = BulkIn(0x82, 4096);
    d.F().Submit(third);
    EXPECT_FALSE(third->Finished());
}

TEST(FunctionEngine, OutTransfersReachTheModelAsWirePackets)
{
    // A transfer of 128 bytes is sent as two full packets with no empty one added, while a
    // transfer of length 0 becomes one empty packet. The device is shared by the cases, so the
    // packet sizes add up to 64, 64, 22, 64, 64, 0, 64.
    struct Case {
        size_t length;
        std::vector<size_t> packets;
    } cases[] = {{150, {64, 64, 22}}, {128, {64, 64}}, {0, {0}}, {64, {64}}};
    SimDevice d(DataConfig());
    d.Configure();
    std::vector<size_t> expected;
    for (const auto &c : cases) {
        auto t = BulkOut(0x02, Sequence(c.length));
        d.F().Submit(t);
        ASSERT_TRUE(t->Finished());
        EXPECT_EQ(t->GetResult().usbdStatus, USBD_STATUS_SUCCESS);
        EXPECT_EQ(t->GetResult().actual, c.length);
        expected.insert(expected.end(), c.packets.begin(), c.packets.end());
    }
    std::vector<size_t> sizes;
    for (const auto &p : d.Script().OutPackets(0x02)) {
        sizes.push_back(p.size());
    }
    EXPECT_EQ(sizes, expected);
}

TEST(FunctionEngine, HaltedEndpointStallsUntilTheHostClearsTheHalt)
{
    SimDevice d(DataConfig());
    d.Configure();
    auto pending = BulkIn(0x82, 64);
    d.F().Submit(pending);
    // The halt ends the transfer that is already waiting, and it also ends a later one as soon as
    // it is submitted, until the host clears it.
    d.Script().Stall(0x82);
    ASSERT_TRUE(pending->Finished());
    EXPECT_EQ(pending->GetResult().usbdStatus, USBD_STATUS_STALL_PID);

    auto again = BulkIn(0x82, 64);
    d.F().Submit(again);
    ASSERT_TRUE(again->Finished());
    EXPECT_EQ(again->GetResult().usbdStatus, USBD_STATUS_STALL_PID);

    // Bit 0 of the two status bytes is the halt flag, so {1, 0} means halted. The request itself
    // succeeds because it goes over the control pipe, which the halt of 0x82 does not touch.
    auto status = Request(0x82, 0x00, 0, 0x82, 2);  // GET_STATUS(endpoint)
    d.F().Submit(status);
    EXPECT_EQ(status->GetResult().data, (Bytes{1, 0}));

    // The endpoint to clear is named by its address in wIndex, direction bit included, so 0x82 and
    // 0x02 are halted and cleared separately.
    auto clear = Request(0x02, 0x01, 0, 0x82, 0);  // CLEAR_FEATURE(ENDPOINT_HALT)
    d.F().Submit(clear);
    EXPECT_EQ(clear->GetResult().usbdStatus, USBD_STATUS_SUCCESS);

    auto after = BulkIn(0x82, 64);
    d.F().Submit(after);
    // A packet of one byte is short, so it ends the transfer although 63 bytes of room are left.
    d.Script().SendPacket(0x82, Bytes{7});
    ASSERT_TRUE(after->Finished());
    EXPECT_EQ(after->GetResult().usbdStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(after->GetResult().data, Bytes{7});

    // A stalled OUT endpoint takes no data.
    d.Script().Stall(0x02);
    auto out = BulkOut(0x02, Bytes{1, 2, 3});
    d.F().Submit(out);
    EXPECT_EQ(out->GetResult().usbdStatus, USBD_STATUS_STALL_PID);
    EXPECT_EQ(out->GetResult().actual, 0u);
    EXPECT_TRUE(d.Script().OutPackets(0x02).empty());
}

TEST(FunctionEngine, AbortedTransferLeavesLaterDataForTheNextTransfer)
{
    SimDevice d(DataConfig());
    d.Configure();
    auto first = BulkIn(0x82, 128);
    d.F().Submit(first);
    EXPECT_TRUE(first->Abort(USBD_STATUS_CANCELED));
    // A transfer finishes once. The first of Abort and Complete decides the status and returns
    // true; the later call returns false and changes nothing, so code that completes transfers has
    // to expect that.
    EXPECT_FALSE(first->Complete(USBD_STATUS_SUCCESS)) << "the abort won";
    EXPECT_EQ(first->GetResult().usbdStatus, USBD_STATUS_CANCELED);

    // If the engine still held the aborted transfer, these bytes would go to it and be lost. They
    // have to be queued for the next one instead.
    d.Script().SendIn(0x82, Bytes{1, 2, 3});
    auto second = BulkIn(0x82, 128);
    d.F().Submit(second);
    ASSERT_TRUE(second->Finished());
    EXPECT_EQ(second->GetResult().data, (Bytes{1, 2, 3}));
}

TEST(FunctionEngine, DisconnectInTheMiddleOfATransferFailsItAndEverythingAfter)
{
    SimDevice d(DataConfig());
    d.Configure();
    // The helper for bulk transfers is used here on the interrupt endpoint.
    auto waiting = BulkIn(0x81, 16);  // an interrupt transfer waiting in the engine
    d.F().Submit(waiting);
    // The model's answer is queued first and takes effect when the next transfer on 0x82 is
    // submitted: it hands over 40 bytes and then drops the device. The waiting interrupt transfer
    // must fail as well, although the script did not name it.
    d.Script().QueueTransfer(0x82, ScriptedModel::Response::Disconnect(Sequence(40)));
    auto t = BulkIn(0x82, 512);
    d.F().Submit(t);
    ASSERT_TRUE(t->Finished());
    EXPECT_EQ(t->GetResult().usbdStatus, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(t->GetResult().data, Sequence(40)) << "bytes moved before the disconnect are reported";
    ASSERT_TRUE(waiting->Finished());
    EXPECT_EQ(waiting->GetResult().usbdStatus, USBD_STATUS_DEVICE_GONE);
    EXPECT_FALSE(d.dev->Connected());
    EXPECT_EQ(d.observer.disconnects, 1);

    // After the disconnect even a control request for the device descriptor is answered with
    // device gone.
    auto late = Request(0x80, 0x06, 0x0100, 0, 18);
    d.F().Submit(late);
    EXPECT_EQ(late->GetResult().usbdStatus, USBD_STATUS_DEVICE_GONE);
    // Disconnecting again must be harmless, without a second notice to the observer.
    d.dev->Disconnect();
    EXPECT_EQ(d.observer.disconnects, 1) << "the host is told once";
}

TEST(FunctionEngine, StandardRequestsFollowTheDescriptorsAndConfigurationState)
{
    Bytes config = DataConfig();
    SimDevice d(config);
    auto device = Request(0x80, 0x06, 0x0100, 0, 8);  // first 8 bytes only
    d.F().Submit(device);
    EXPECT_EQ(device->GetResult().data, Bytes(d.dev->Info().deviceBytes.begin(), d.dev->Info().deviceBytes.begin() + 8));
    // The host may ask for more than there is: the answer is cut to the 39 bytes of the
    // configuration, just as the first request was cut to the 8 bytes asked for.
    auto full = Request(0x80, 0x06, 0x0200, 0, 0xFFFF);
    d.F().Submit(full);
    EXPECT_EQ(full->GetResult().data, config);
    // The low byte of wValue is the configuration's index, and this device has no index 1.
    auto missing = Request(0x80, 0x06, 0x0201, 0, 9);
    d.F().Submit(missing);
    EXPECT_EQ(missing->GetResult().usbdStatus, USBD_STATUS_STALL_PID);

    // No endpoints before SET_CONFIGURATION.
    auto early = BulkIn(0x82, 64);
    d.F().Submit(early);
    EXPECT_EQ(early->GetResult().usbdStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
    // A configuration value that no descriptor carries is stalled, which leaves the device
    // unconfigured.
    auto wrongValue = Request(0x00, 0x09, 7, 0, 0);
    d.F().Submit(wrongValue);
    EXPECT_EQ(wrongValue->GetResult().usbdStatus, USBD_STATUS_STALL_PID);

    d.Configure();
    EXPECT_EQ(d.F().Configuration(), 1);
    auto pending = BulkIn(0x82, 64);
    d.F().Submit(pending);
    // Value 0 takes the device back to the unconfigured state. Its endpoints go away, so a
    // transfer still waiting on one has to be cancelled or it would never end.
    auto unconfigure = Request(0x00, 0x09, 0, 0, 0);
    d.F().Submit(unconfigure);
    EXPECT_EQ(pending->GetResult().usbdStatus, USBD_STATUS_CANCELED);
    EXPECT_EQ(d.F().Configuration(), 0);
    EXPECT_FALSE(d.F().Endpoint(0x82).has_value());

    // Remote wakeup: enabled by SET_FEATURE, signalled only while suspended.
    d.Configure();
    // At this point the feature is off and the device is awake, so the signal is refused. It goes
    // through once both the request and the suspend have been made.
    EXPECT_FALSE(d.Script().SignalWake());
    auto wake = Request(0x00, 0x03, 1, 0, 0);
    d.F().Submit(wake);
    EXPECT_EQ(wake->GetResult().usbdStatus, USBD_STATUS_SUCCESS);
    EXPECT_TRUE(d.F().RemoteWakeupEnabled());
    d.F().SetSuspended(true);
    EXPECT_TRUE(d.Script().SignalWake());
    // The observer gets the index of the function that woke, here 0, and the refused attempt
    // before it left no entry.
    EXPECT_EQ(d.observer.wakes, std::vector<size_t>{0});

    // The scripted model saw every request, standard ones included.
    EXPECT_GE(d.Script().Log().size(), 9u);
    EXPECT_EQ(d.Script().Log()[0].setup.bRequest, 0x06);
}

TEST(FunctionEngine, RemoteWakeupFeatureIsRefusedWhenTheConfigurationLacksIt)
{
    // Attributes 0x80 lack bit 5, the remote wakeup capability, so the request to enable it must
    // be stalled.
    SimDevice d(ConfigBuilder(1, 0x80).Interface(0, 0, 0).Build());
    auto wake = Request(0x00, 0x03, 1, 0, 0);
    d.F().Submit(wake);
    EXPECT_EQ(wake->GetResult().usbdStatus, USBD_STATUS_STALL_PID);
}

// A suspended function refuses data: bulk transfers stay pending with
// nothing reaching the model, a transfer the host ends meanwhile sends
// nothing after the resume, control requests are still answered, and the
// bulk transfers offered while suspended are counted.
TEST(FunctionEngine, SuspendedFunctionRefusesDataUntilResume)
{
    SimDevice d(DataConfig());
    d.Configure();
    d.F().SetSuspended(true);
    auto in = BulkIn(0x82, 64);
    d.F().Submit(in);
    // The model may send during the suspend; the bytes are kept and reach the waiting transfer on
    // resume.
    d.Script().SendIn(0x82, Bytes{9, 9}, true);
    auto out = BulkOut(0x02, Bytes{1});
    d.F().Submit(out);
    auto ended = BulkOut(0x02, Bytes{7, 7, 7});
    d.F().Submit(ended);
    auto control = Request(0x80, 0x00, 0, 0, 2);  // GET_STATUS
    d.F().Submit(control);
    EXPECT_EQ(control->GetResult().usbdStatus, USBD_STATUS_SUCCESS);
    EXPECT_FALSE(in->Finished());
    EXPECT_FALSE(out->Finished());
    EXPECT_TRUE(d.Script().OutPackets(0x02).empty());
    // Three bulk transfers were offered: one IN and two OUT. The control request is not counted.
    EXPECT_EQ(d.F().SubmittedWhileSuspended(), 3u);
    // This abort has to come before the resume, because it must keep the three 7s from being sent
    // when the engine takes up its waiting transfers again.
    EXPECT_TRUE(ended->Abort(USBD_STATUS_CANCELED));

    // The waiting transfers are finished by the time this call returns, as the checks right after
    // it do not wait for anything.
    d.F().SetSuspended(false);
    ASSERT_TRUE(in->Finished());
    EXPECT_EQ(in->GetResult().data, (Bytes{9, 9}));
    ASSERT_TRUE(out->Finished());
    EXPECT_EQ(ended->GetResult().usbdStatus, USBD_STATUS_CANCELED);
    EXPECT_EQ(d.Script().OutData(0x02), Bytes{1});
    auto after = BulkOut(0x02, Bytes{2});
    // Shows that a transfer submitted after the resume goes out at once and behind the earlier
    // data, and that it does not raise the count of those submitted while suspended.
    d.F().Submit(after);
    EXPECT_TRUE(after->Finished());
    EXPECT_EQ(d.Script().OutData(0x02), (Bytes{1, 2}));
    EXPECT_EQ(d.F().SubmittedWhileSuspended(), 3u);
}

TEST(ScriptedModel, ControlResponsesHoldsAndNeverCompletingTransfers)
{
    SimDevice d(DataConfig());
    d.Configure();
    ScriptedModel &s = d.Script();
    // Answers to control requests are queued by bRequest, and each is used up by one request: the
    // second 0x22 below is acknowledged, because the hold was spent on the first.
    s.QueueControl(0x21, ScriptedModel::Response::Ok(Bytes{0x80, 0x25, 0, 0, 0, 0, 8}));
    s.QueueControl(0x20, ScriptedModel::Response::StallIt());
    s.QueueControl(0x22, ScriptedModel::Response::HoldIt());
    // The second value is an NTSTATUS that travels with the USB status. It is negative as a signed
    // number, hence the cast in the check.
    s.QueueControl(0x23, ScriptedModel::Response::Fail(USBD_STATUS_DEV_NOT_RESPONDING, 0xC000009C));
    s.QueueTransfer(0x82, ScriptedModel::Response::NeverComplete());

    auto get = Request(0xA1, 0x21, 0, 0, 7);
    d.F().Submit(get);
    EXPECT_EQ(get->GetResult().data, (Bytes{0x80, 0x25, 0, 0, 0, 0, 8}));
    auto set = Request(0x21, 0x20, 0, 0, 7, Bytes(7, 0));
    d.F().Submit(set);
    EXPECT_EQ(set->GetResult().usbdStatus, USBD_STATUS_STALL_PID);
    auto held = Request(0x21, 0x22, 3, 0, 0);
    d.F().Submit(held);
    EXPECT_FALSE(held->Finished());
    EXPECT_EQ(s.HeldCount(), 1u);
    auto failed = Request(0x21, 0x23, 0xFFFF, 0, 0);
    d.F().Submit(failed);
    EXPECT_EQ(failed->GetResult().usbdStatus, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(failed->GetResult().ntStatus, std::optional<int32_t>(static_cast<int32_t>(0xC000009C)));
    // Unscripted: OUT acknowledged, IN stalled.
    auto plainOut = Request(0x21, 0x22, 1, 0, 0);
    d.F().Submit(plainOut);
    EXPECT_EQ(plainOut->GetResult().usbdStatus, USBD_STATUS_SUCCESS);
    auto plainIn = Request(0xC0, 0xFE, 0, 0, 4);
    d.F().Submit(plainIn);
    EXPECT_EQ(plainIn->GetResult().usbdStatus, USBD_STATUS_STALL_PID);

    // Releasing finishes the held request with the given status and returns true. With none left
    // to release, the next call returns false.
    EXPECT_TRUE(s.ReleaseHeld(USBD_STATUS_SUCCESS));
    EXPECT_EQ(held->GetResult().usbdStatus, USBD_STATUS_SUCCESS);
    EXPECT_FALSE(s.ReleaseHeld(USBD_STATUS_SUCCESS));

    auto never = BulkIn(0x82, 64);
    d.F().Submit(never);
    s.SendIn(0x82, Bytes{1});  // the engine does not own it: the data waits
    EXPECT_FALSE(never->Finished());
    EXPECT_EQ(s.NeverPending(), 1u);
    // The aborted transfer leaves the count of pending ones, and the byte sent in the meantime
    // stays queued for a later transfer.
    EXPECT_TRUE(never->Abort(USBD_STATUS_CANCELED));
    EXPECT_EQ(s.NeverPending(), 0u);
    EXPECT_EQ(d.F().QueuedIn(0x82), 1u);

    auto log = s.Log();
    ASSERT_GE(log.size(), 8u);
    // Entry 0 is the SET_CONFIGURATION from Configure and entry 1 the 0x21 request, so the 0x20
    // request is entry 2, with its seven bytes of OUT data.
    EXPECT_EQ(log[2].setup.bRequest, 0x20);
    EXPECT_EQ(log[2].out, Bytes(7, 0));
    EXPECT_EQ(log.back().kind, TransferKind::Bulk);
    EXPECT_EQ(log.back().inCapacity, 64u);
}

// The scripted model as the peer of a writer: how many bytes of an OUT
// transfer the device takes before it ends, holds or drops it, and what
// the host then sees.
TEST(ScriptedModel, OutTransfersTakenInPartThenEndedHeldOrDropped)
{
    SimDevice d(DataConfig());
    d.Configure();
    ScriptedModel &s = d.Script();
    // The answers are used in the order queued, one for each OUT transfer submitted to 0x02, so
    // the order of the transfers below has to match. The last transfer finds the queue empty.
    s.QueueTransfer(0x02, ScriptedModel::Response::Partial(100, USBD_STATUS_DEV_NOT_RESPONDING));
    s.QueueTransfer(0x02, ScriptedModel::Response::Fail(USBD_STATUS_STALL_PID));
    s.QueueTransfer(0x02, ScriptedModel::Response::HoldAfter(64));
    s.QueueTransfer(0x02, ScriptedModel::Response::HoldAfter(10));
    s.QueueTransfer(0x02, ScriptedModel::Response::NeverAfter(3));

    auto partial = BulkOut(0x02, Sequence(150));
    d.F().Submit(partial);
    ASSERT_TRUE(partial->Finished());
    EXPECT_EQ(partial->GetResult().usbdStatus, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(partial->GetResult().actual, 100u);

    auto failed = BulkOut(0x02, Sequence(20, 1));
    d.F().Submit(failed);
    EXPECT_EQ(failed->GetResult().actual, 0u) << "a failed transfer took nothing";

    auto cancelled = BulkOut(0x02, Sequence(200, 2));
    d.F().Submit(cancelled);
    EXPECT_FALSE(cancelled->Finished());
    // The count of bytes taken before the hold must survive the abort, so that a writer knows 64
    // of its 200 bytes are already out.
    EXPECT_TRUE(cancelled->Abort(USBD_STATUS_CANCELED));
    EXPECT_EQ(cancelled->GetResult().actual, 64u) << "what the device took before the cancel counts";

    auto released = BulkOut(0x02, Sequence(30, 3));
    d.F().Submit(released);
    // The cancelled transfer is still first in line. This call removes it and returns false,
    // because it was already finished; the next call then reaches the one meant.
    EXPECT_FALSE(s.ReleaseHeld(USBD_STATUS_SUCCESS)) << "the oldest held one was cancelled";
    EXPECT_TRUE(s.ReleaseHeld(USBD_STATUS_SUCCESS));
    // 10 bytes were taken before the hold. Releasing it with success moves the other 20, which
    // explains the packets of 10 and 20 in the list below.
    EXPECT_EQ(released->GetResult().actual, 30u);

    auto never = BulkOut(0x02, Sequence(5, 4));
    d.F().Submit(never);
    EXPECT_EQ(s.NeverPending(), 1u);
    EXPECT_TRUE(never->Abort(USBD_STATUS_CANCELED));
    EXPECT_EQ(never->GetResult().actual, 3u);

    auto zlp = BulkOut(0x02, {});
    d.F().Submit(zlp);  // unscripted: moved as usual

    Bytes expected = Sequence(100);
    for (const Bytes &part : {Sequence(64, 2), Sequence(30, 3), Sequence(3, 4)}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(s.OutData(0x02), expected) << "only the bytes the device took arrived";
    std::vector<size_t> packets;
    for (const Bytes &p : s.OutPackets(0x02)) {
        packets.push_back(p.size());
    }
    // 64 and 36 are the 100 bytes of the partial transfer, 64 comes from the cancelled one, 10 and
    // 20 from the released one, 3 from the one that never completed, and 0 is the empty transfer.
    // The failed transfer adds no packet, though it does appear among the offered transfers.
    EXPECT_EQ(packets, (std::vector<size_t>{64, 36, 64, 10, 20, 3, 0}));
    std::vector<size_t> transfers;
    for (const Bytes &t : s.OutTransfers(0x02)) {
        transfers.push_back(t.size());
    }
    EXPECT_EQ(transfers, (std::vector<size_t>{150, 20, 200, 30, 5, 0})) << "every transfer offered is logged";
}

TEST(ScriptedModel, OutTransferDroppedByADisconnectKeepsWhatTheDeviceTook)
{
    SimDevice d(DataConfig());
    d.Configure();
    // The device takes 40 of the 100 bytes and then goes away. The host must see both the device
    // gone status and the 40, and the model keeps exactly those bytes.
    d.Script().QueueTransfer(0x02, ScriptedModel::Response::DisconnectAfter(40));
    auto t = BulkOut(0x02, Sequence(100));
    d.F().Submit(t);
    ASSERT_TRUE(t->Finished());
    EXPECT_EQ(t->GetResult().usbdStatus, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(t->GetResult().actual, 40u);
    EXPECT_EQ(d.Script().OutData(0x02), Sequence(40));
    EXPECT_FALSE(d.dev->Connected());
}

TEST(SinkModel, CompletesEveryOutTransferAtOnceAndCountsItsBytes)
{
    // The test keeps its own pointer to the sink so that it can read the counters; the device gets
    // the same object in place of a scripted model.
    auto sink = std::make_shared<SinkModel>();
    SimDevice d(DataConfig(), DeviceDescriptor(), {sink});
    d.Configure();
    for (size_t n : {0u, 64u, 4096u, 65536u}) {
        auto t = BulkOut(0x02, Sequence(n));
        d.F().Submit(t);
        ASSERT_TRUE(t->Finished());
        EXPECT_EQ(t->GetResult().usbdStatus, USBD_STATUS_SUCCESS);
        EXPECT_EQ(t->GetResult().actual, n);
    }
    EXPECT_EQ(sink->Bytes(), 64u + 4096u + 65536u);
    // The transfer of length 0 adds nothing to the 69696 bytes, but it counts as a transfer.
    EXPECT_EQ(sink->Transfers(), 4u);
    // Class requests without data for the host are acknowledged, so setting the control lines
    // works, while a request that wants data back is stalled because the sink has none to give.
    auto setup = Request(0x21, 0x22, 3, 0, 0);
    d.F().Submit(setup);
    EXPECT_EQ(setup->GetResult().usbdStatus, USBD_STATUS_SUCCESS);
    auto query = Request(0xA1, 0x21, 0, 0, 7);
    d.F().Submit(query);
    EXPECT_EQ(query->GetResult().usbdStatus, USBD_STATUS_STALL_PID);
}

}  // namespace
}  // namespace yk::sim
