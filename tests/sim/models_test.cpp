// Loopback and the built-in modem's function model.

#include "sim_fixture.hpp"
#include "yk/sim/device_file.hpp"
#include "yk/sim/loopback_model.hpp"
#include "yk/sim/modem_model.hpp"
#include "yk/sim/source_model.hpp"

namespace yk::sim {
namespace {

using namespace test;
using std::chrono::milliseconds;

// Submits USB transfers straight to simulated devices and checks how each one completes. The tests
// of single models build a SimDevice over this configuration, one interface with a bulk IN and a
// bulk OUT endpoint of 64-byte packets, while the modem tests share a fixture. Functions are
// configured before data moves, and simulated time passes only when a test advances the manual
// scheduler. A read ends when it is full or at a short packet, so many expected sizes follow from
// how the data was cut into packets.
Bytes LoopConfig()
{
    return ConfigBuilder().Interface(0, 0, 2).Endpoint(0x81, kBulk, 64).Endpoint(0x01, kBulk, 64).Build();
}

TEST(LoopbackModel, OutDataComesBackAfterTheLatencyWithTheWirePacketBoundaries)
{
    // A packet size of 0 keeps the packets as they were written; the 5 ms are the delay before
    // they can be read back.
    auto model = std::make_shared<LoopbackModel>(LoopbackModel::Options{0, milliseconds(5)});
    SimDevice d(LoopConfig(), DeviceDescriptor(), {model});
    d.Configure();
    auto in = BulkIn(0x81, 4096);
    d.F().Submit(in);
    d.F().Submit(BulkOut(0x01, Sequence(100)));  // packets 64 + 36
    d.scheduler.Advance(milliseconds(4));
    EXPECT_FALSE(in->Finished()) << "nothing before the latency";
    d.scheduler.Advance(milliseconds(1));
    ASSERT_TRUE(in->Finished());
    EXPECT_EQ(in->GetResult().data, Sequence(100));

    // 128 bytes: two full packets, then the writer's zero-length packet.
    auto second = BulkIn(0x81, 4096);
    d.F().Submit(second);
    // 128 is exactly 2 x 64, so no short packet marks the end and the read stays pending although
    // its data has come.
    d.F().Submit(BulkOut(0x01, Sequence(128, 1)));
    d.scheduler.Advance(milliseconds(5));
    EXPECT_FALSE(second->Finished()) << "full packets alone do not end the read";
    d.F().Submit(BulkOut(0x01, {}));
    d.scheduler.Advance(milliseconds(5));
    ASSERT_TRUE(second->Finished());
    EXPECT_EQ(second->GetResult().data, Sequence(128, 1));
    EXPECT_EQ(model->BytesLooped(), 228u);
    LoopbackModel::Received received = model->OutReceived();
    // Two packets for the 100 bytes, two for the 128 and the empty one, which adds nothing to the
    // 228 bytes.
    EXPECT_EQ(received.packets, 5u);
    EXPECT_EQ(received.zeroLength, 1u);
    EXPECT_EQ(received.bytes, 228u);
    Bytes all = Sequence(100);
    Bytes rest = Sequence(128, 1);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(received.last, all);
}

TEST(LoopbackModel, KeepsOnlyTheLastBytesReceived)
{
    auto model = std::make_shared<LoopbackModel>();
    SimDevice d(LoopConfig(), DeviceDescriptor(), {model});
    d.Configure();
    for (int i = 0; i < 100; ++i) {
        d.F().Submit(BulkOut(0x01, Sequence(64, static_cast<uint8_t>(i))));
    }
    LoopbackModel::Received received = model->OutReceived();
    EXPECT_EQ(received.bytes, 6400u);
    // The byte total keeps growing, but the kept data stops at kKeptBytes. Its tail must be the
    // newest write, so the oldest bytes are the ones dropped.
    ASSERT_EQ(received.last.size(), LoopbackModel::kKeptBytes);
    EXPECT_EQ(Bytes(received.last.end() - 64, received.last.end()), Sequence(64, 99));
}

TEST(LoopbackModel, SmallerPacketSizeEndsEachReadAtOnePacket)
{
    // 16 is below the endpoint's 64, so each looped packet is short and ends a read by itself: 40
    // bytes come back as 16, 16 and 8.
    auto model = std::make_shared<LoopbackModel>(LoopbackModel::Options{16, milliseconds(0)});
    SimDevice d(LoopConfig(), DeviceDescriptor(), {model});
    d.Configure();
    d.F().Submit(BulkOut(0x01, Sequence(40)));
    std::vector<size_t> sizes;
    Bytes all;
    for (int i = 0; i < 3; ++i) {
        auto in = BulkIn(0x81, 4096);
        d.F().Submit(in);
        ASSERT_TRUE(in->Finished());
        sizes.push_back(in->GetResult().actual);
        all.insert(all.end(), in->GetResult().data.begin(), in->GetResult().data.end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{16, 16, 8}));
    EXPECT_EQ(all, Sequence(40));
}

class BuiltinModem : public ::testing::Test {
protected:
    // Attaches the observer and scheduler first, then sends SET_CONFIGURATION with value 1 to each
    // function, as each is configured by its own control request.
    void SetUp() override
    {
        device = MakeBuiltinModem();
        device->SetHost(&observer, &scheduler);
        for (size_t i = 0; i < device->FunctionCount(); ++i) {
            auto t = Request(0x00, 0x09, 1, 0, 0);
            device->GetFunction(i).Submit(t);
            ASSERT_EQ(t->GetResult().usbdStatus, USBD_STATUS_SUCCESS);
        }
    }
    ModemModel &Model(size_t i) { return dynamic_cast<ModemModel &>(device->GetFunction(i).Model()); }
    // Expects the transfer to finish within Submit, since the scheduler is not advanced here; one
    // that has to wait must be submitted directly. ASSERT cannot be used in a function that
    // returns a value, hence EXPECT.
    TransferPtr Run(size_t function, TransferPtr t)
    {
        device->GetFunction(function).Submit(t);
        EXPECT_TRUE(t->Finished());
        return t;
    }

    // Declared before the device, which is given pointers to both, so that the device is destroyed
    // first.
    ManualScheduler scheduler;
    RecordingObserver observer;
    std::unique_ptr<Device> device;
};

TEST_F(BuiltinModem, AnswersAndRecordsTheCdcRequestsOfItsModemPort)
{
    // The rate is little-endian, 0x00009600; then come 0 for one stop bit, 2 for even parity and 7
    // data bits.
    Bytes coding{0x00, 0x96, 0x00, 0x00, 0x00, 0x02, 0x07};  // 38400, 7E1
    // The order matters: the checks below pick recorded requests 0 and 4 by position.
    struct Case {
        const char *name;
        TransferPtr t;
        int32_t status;
    } cases[] = {
        {"SET_LINE_CODING", Request(0x21, 0x20, 0, 0, 7, coding), USBD_STATUS_SUCCESS},
        {"SET_CONTROL_LINE_STATE", Request(0x21, 0x22, 3, 0, 0), USBD_STATUS_SUCCESS},
        {"SEND_BREAK on", Request(0x21, 0x23, 0xFFFF, 0, 0), USBD_STATUS_SUCCESS},
        {"SET_COMM_FEATURE idle", Request(0x21, 0x02, 1, 0, 2, Bytes{1, 0}), USBD_STATUS_SUCCESS},
        {"SET_LINE_CODING short", Request(0x21, 0x20, 0, 0, 6, Bytes(6, 0)), USBD_STATUS_STALL_PID},
        {"other interface", Request(0x21, 0x22, 1, 1, 0), USBD_STATUS_STALL_PID},
        {"unknown request", Request(0x21, 0x42, 0, 0, 0), USBD_STATUS_STALL_PID},
        {"framing query", Request(0xC0, 0xFE, 0, 0, 4), USBD_STATUS_STALL_PID},
    };
    for (auto &c : cases) {
        EXPECT_EQ(Run(0, c.t)->GetResult().usbdStatus, c.status) << c.name;
    }
    // The refused six-byte request carried zeros; reading back the first coding shows that it
    // changed nothing.
    auto get = Run(0, Request(0xA1, 0x21, 0, 0, 7));
    EXPECT_EQ(get->GetResult().data, coding);
    auto feature = Run(0, Request(0xA1, 0x03, 1, 0, 2));
    EXPECT_EQ(feature->GetResult().data, (Bytes{1, 0}));

    ModemState::Port port = Model(0).State()->GetPort(0);
    EXPECT_EQ(port.controlLines, 3);
    EXPECT_EQ(port.breakState, 0xFFFF);
    EXPECT_EQ(port.abstractState, 1);
    auto requests = Model(0).State()->Requests();
    // Refused requests are recorded too, so eight cases and the two reads above make ten.
    ASSERT_EQ(requests.size(), std::size(cases) + 2);
    EXPECT_EQ(requests[0].setup.bRequest, 0x20);
    EXPECT_EQ(requests[0].data, coding);
    EXPECT_TRUE(requests[0].accepted);
    EXPECT_FALSE(requests[4].accepted);
}

TEST_F(BuiltinModem, ClockMessageIsTakenOnAnyFunctionAndRecordedOnce)
{
    // 15 March 2008 14:30:45 packed: year 28, month 3, day 15, hour 14, minute 30, second 45.
    uint32_t packed = (28u << 26) | (3u << 22) | (15u << 17) | (14u << 12) | (30u << 6) | 45u;
    Bytes data{static_cast<uint8_t>(packed), static_cast<uint8_t>(packed >> 8), static_cast<uint8_t>(packed >> 16),
               static_cast<uint8_t>(packed >> 24)};
    EXPECT_EQ(Run(2, Request(0x21, 0xFD, 0, 0, 4, data))->GetResult().usbdStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(Run(1, Request(0x21, 0xFD, 0, 0, 3, Bytes{1, 2, 3}))->GetResult().usbdStatus, USBD_STATUS_STALL_PID);
    // The message went to function 2 but is read through function 0. The three-byte one was
    // refused and leaves no entry.
    EXPECT_EQ(Model(0).State()->ClockMessages(), std::vector<uint32_t>{packed});
    EXPECT_EQ(Model(1).State(), Model(2).State()) << "one modem, one state";
}

TEST_F(BuiltinModem, TheModemPortAnswersTheDiagnosticPortLoopsAndSerialStateIsSent)
{
    auto answer = BulkIn(0x82, 4096);
    device->GetFunction(0).Submit(answer);
    const std::string at = "AT\r";
    Run(0, BulkOut(0x02, Bytes(at.begin(), at.end())));
    ASSERT_TRUE(answer->Finished());
    // The 3-byte echo and the 6-byte result must share one packet: an echo sent alone would be
    // short and end the read before the OK.
    const std::string ok = "AT\r\r\nOK\r\n";
    EXPECT_EQ(answer->GetResult().data, Bytes(ok.begin(), ok.end()));

    auto read = BulkIn(0x83, 4096);
    device->GetFunction(1).Submit(read);
    Run(1, BulkOut(0x03, Sequence(10, 1)));
    ASSERT_TRUE(read->Finished());
    EXPECT_EQ(read->GetResult().data, Sequence(10, 1));

    auto notify = BulkIn(0x81, 16);
    device->GetFunction(0).Submit(notify);
    Model(0).SendSerialState(0x0003);  // DCD, DSR
    ASSERT_TRUE(notify->Finished());
    // The 8-byte header ends with the length, 2; the state word follows low byte first, so 0x0003
    // arrives as 3, 0.
    EXPECT_EQ(notify->GetResult().data, (Bytes{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 3, 0}));
}

TEST_F(BuiltinModem, AskingForFramingItAnswersTheQueryAndLoopsTheDataOutOfItsFrames)
{
    Model(1).AskForFraming(true);
    auto query = Run(1, Request(0xC0, 0xFE, 0, 0, 4));
    EXPECT_EQ(query->GetResult().usbdStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(query->GetResult().data, (Bytes{'B', 'T', 'S', 'T'}));
    EXPECT_EQ(Run(0, Request(0xC0, 0xFE, 0, 0, 4))->GetResult().usbdStatus, USBD_STATUS_STALL_PID)
        << "only the function asked to";

    // 101 bytes (odd) then 30: 203 framed bytes end with a short packet.
    Bytes first = Sequence(101, 0xF8);
    Bytes second = Sequence(30, 7);
    Bytes looped;
    for (const Bytes &data : {first, second}) {
        Run(1, BulkOut(0x03, Frame(data)));
    }
    // Where reads end depends on the short packets, so bytes are collected until 101 + 30 = 131
    // have come. The limit of eight keeps missing data from looping for ever.
    for (int i = 0; i < 8 && looped.size() < 131; ++i) {
        auto read = BulkIn(0x83, 4096);
        Run(1, read);
        looped.insert(looped.end(), read->GetResult().data.begin(), read->GetResult().data.end());
    }
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(looped, expected);
    EXPECT_EQ(Model(1).FramingReport().malformed, 0u);
    EXPECT_EQ(Model(1).FramingReport().dataBytes, 131u);

    // Data sent without frames is reported.
    Run(1, BulkOut(0x03, Bytes{1, 2, 3, 4}));
    EXPECT_EQ(Model(1).FramingReport().malformed, 4u);
}

// The modem's line state: a SERIAL_STATE only when a level changes, a
// one-shot signal as the signal with the levels and then the levels alone,
// and the link-rate notification.
TEST_F(BuiltinModem, LineStateIsSentOnChangesAndSignalsAsTwoEdges)
{
    // The notifications the port has sent, which must be `n`.
    auto take = [&](size_t n) {
        std::vector<Bytes> packets;
        for (size_t i = 0; i < n; i++) {
            auto notify = BulkIn(0x81, 16);
            device->GetFunction(0).Submit(notify);
            EXPECT_TRUE(notify->Finished()) << "notification " << i;
            packets.push_back(notify->GetResult().data);
        }
        EXPECT_EQ(device->GetFunction(0).QueuedIn(0x81), 0u) << "nothing more";
        return packets;
    };
    auto state = [](uint16_t bits) {
        return Bytes{0xA1, 0x20, 0, 0, 0, 0, 2, 0, static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)};
    };
    Model(0).SetCarrier(true);
    Model(0).SetDsr(true);
    // The first argument raises lines and the second, used below, lowers them. Carrier is already
    // up, so two notifications are expected, not three.
    Model(0).SetLines(yk::sim::cdc::kStateDcd);  // no change: nothing sent
    EXPECT_EQ(take(2), (std::vector<Bytes>{state(0x0001), state(0x0003)}));
    EXPECT_EQ(Model(0).Lines(), 0x0003);

    // Only the ring bit is pulsed: 0x0003 | 0x0008 gives 0x000B, then the levels return to 0x0003.
    Model(0).Signal(yk::sim::cdc::kStateRing | yk::sim::cdc::kStateDsr);  // levels are no signal
    Model(0).SetLines(0, yk::sim::cdc::kStateDcd);
    Model(0).Signal(yk::sim::cdc::kStateParity);
    // Two for the ring, one for the dropped carrier and two for the parity error, sent with the
    // remaining DSR: 0x0002 | 0x0020 is 0x0022.
    EXPECT_EQ(take(5), (std::vector<Bytes>{state(0x000B), state(0x0003), state(0x0002), state(0x0022),
                                           state(0x0002)}));
    Model(0).SendSpeedChange(0x01020304, 0);
    // Two 32-bit rates follow the header, hence the length of 8, each low byte first. The 16 bytes
    // exactly fill the read that take submits.
    EXPECT_EQ(take(1), (std::vector<Bytes>{Bytes{0xA1, 0x2A, 0, 0, 0, 0, 8, 0, 4, 3, 2, 1, 0, 0, 0, 0}}));
    EXPECT_EQ(Model(1).Lines(), 0) << "each port has its own lines";
}

TEST(LoopbackModel, WithheldDataComesBackAllAtOnceInOrderOnRelease)
{
    auto model = std::make_shared<LoopbackModel>();
    SimDevice d(LoopConfig(), DeviceDescriptor(), {model});
    d.Configure();
    model->Withhold();
    d.F().Submit(BulkOut(0x01, Sequence(100)));
    // The first write is held as 64 + 36 bytes and this one as a single short packet, so they stay
    // two separate reads after the release.
    d.F().Submit(BulkOut(0x01, Sequence(30, 100)));
    auto in = BulkIn(0x81, 4096);
    d.F().Submit(in);
    EXPECT_FALSE(in->Finished()) << "nothing comes back while withheld";
    EXPECT_EQ(model->Withheld(), 130u);
    model->Release();
    EXPECT_EQ(model->Withheld(), 0u);
    ASSERT_TRUE(in->Finished());
    EXPECT_EQ(in->GetResult().data, Sequence(100)) << "the first transfer's packets, up to its short one";
    auto next = BulkIn(0x81, 4096);
    d.F().Submit(next);
    ASSERT_TRUE(next->Finished());
    EXPECT_EQ(next->GetResult().data, Sequence(30, 100));
    d.F().Submit(BulkOut(0x01, Sequence(5)));
    auto after = BulkIn(0x81, 4096);
    d.F().Submit(after);
    ASSERT_TRUE(after->Finished()) << "no longer withheld";
}

TEST(ScriptedModel, ScheduledInDataArrivesAtItsTimesInTheChosenPackets)
{
    SimDevice d(LoopConfig());
    d.Configure();
    // The third value is the packet size, where 0 cuts at the endpoint's 64 bytes. Two entries
    // share 20 ms and must arrive in the order listed.
    d.Script().ScheduleIn(0x81, {{milliseconds(10), Sequence(100), 30, true},
                                 {milliseconds(20), Sequence(128, 100), 0, true},
                                 {milliseconds(20), {}, 0, true}});
    std::vector<TransferPtr> reads;
    for (int i = 0; i < 8; ++i) {
        reads.push_back(BulkIn(0x81, 4096));
        d.F().Submit(reads.back());
    }
    // More reads than needed: four end at 10 ms and two at 20 ms, and the two left pending show
    // that no further packet came.
    EXPECT_EQ(d.Script().PendingIn(0x81), 8u);
    d.scheduler.Advance(milliseconds(9));
    EXPECT_FALSE(reads[0]->Finished());
    d.scheduler.Advance(milliseconds(1));
    // Packets of 30 bytes are short: each ends a transfer.
    std::vector<size_t> sizes;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(reads[i]->Finished());
        sizes.push_back(reads[i]->GetResult().actual);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{30, 30, 30, 10}));
    EXPECT_FALSE(reads[4]->Finished());
    d.scheduler.Advance(milliseconds(10));
    // Two full packets, then the zero-length packet that ends them, then
    // the empty chunk's own zero-length packet.
    ASSERT_TRUE(reads[4]->Finished());
    EXPECT_EQ(reads[4]->GetResult().data, Sequence(128, 100));
    ASSERT_TRUE(reads[5]->Finished());
    EXPECT_EQ(reads[5]->GetResult().actual, 0u);
    EXPECT_EQ(d.Script().PendingIn(0x81), 2u);
    EXPECT_EQ(d.Script().QueuedIn(0x81), 0u);
}

TEST(ScriptedModel, ActionsRunLaterOnTheScheduler)
{
    SimDevice d(LoopConfig());
    d.Configure();
    auto in = BulkIn(0x81, 64);
    d.F().Submit(in);
    // The action receives the model when its time comes, and the stall completes the read that is
    // already waiting.
    d.Script().After(milliseconds(5), [](ScriptedModel &m) { m.Stall(0x81); });
    d.scheduler.Advance(milliseconds(4));
    EXPECT_FALSE(in->Finished());
    d.scheduler.Advance(milliseconds(1));
    ASSERT_TRUE(in->Finished());
    EXPECT_EQ(in->GetResult().usbdStatus, USBD_STATUS_STALL_PID);
}

TEST(SourceModel, AnswersEveryBulkInTransferAtOnceWithTheNextBytesOfItsStream)
{
    auto model = std::make_shared<SourceModel>();
    SimDevice d(LoopConfig(), DeviceDescriptor(), {model});
    d.Configure();
    uint64_t offset = 0;
    // A multiple of the packet size, less than one packet, and a large read. The stream runs on
    // between them, so they start at offsets 0, 4096 and 4103.
    for (size_t capacity : {4096u, 7u, 65536u}) {
        auto in = BulkIn(0x81, capacity);
        d.F().Submit(in);
        ASSERT_TRUE(in->Finished());
        const Bytes &data = in->GetResult().data;
        ASSERT_EQ(data.size(), capacity);
        for (size_t i = 0; i < capacity; ++i) {
            ASSERT_EQ(data[i], SourceModel::StreamByte(offset + i));
        }
        offset += capacity;
    }
    EXPECT_EQ(model->BytesSent(), offset);
    // No short period: blocks of the stream differ.
    int same = 0;
    // A period that divides 4096 would match at each n. Unrelated bytes match about once in 256,
    // some 16 times here, so the limit of 100 leaves room for chance.
    for (uint64_t n = 0; n < 4096; ++n) {
        same += SourceModel::StreamByte(n) == SourceModel::StreamByte(n + 4096) ? 1 : 0;
    }
    EXPECT_LT(same, 100);
}

}  // namespace
}  // namespace yk::sim
