// The modem control lines and the break: SET_CONTROL_LINE_STATE and
// SEND_BREAK on the wire of a CDC port, the lines remembered on the other
// port types, GET_DTRRTS, the handshake settings that raise the lines,
// the purge masks and the communication status.
#include "serial_port.hpp"

#include <functional>
#include <string>

#include "yk/threads.hpp"

namespace ykserial {
namespace {

struct LineStep {
    const char *name;
    ULONG code;
    uint16_t lines;  // the lines after the step: the request's wValue on a CDC port
};

// Every transition of the two lines; each request carries both.
const LineStep kLineSteps[] = {
    {"SET_DTR", IOCTL_SERIAL_SET_DTR, 1}, {"SET_RTS", IOCTL_SERIAL_SET_RTS, 3}, {"CLR_DTR", IOCTL_SERIAL_CLR_DTR, 2},
    {"SET_DTR", IOCTL_SERIAL_SET_DTR, 3}, {"SET_DTR", IOCTL_SERIAL_SET_DTR, 3}, {"CLR_RTS", IOCTL_SERIAL_CLR_RTS, 1},
    {"CLR_DTR", IOCTL_SERIAL_CLR_DTR, 0}, {"SET_RTS", IOCTL_SERIAL_SET_RTS, 2}, {"CLR_RTS", IOCTL_SERIAL_CLR_RTS, 0},
    {"CLR_RTS", IOCTL_SERIAL_CLR_RTS, 0},
};

ULONG DtrRts(SerialPort &port)
{
    yk::host::IoResult r;
    ULONG lines = port.Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS, &r);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    return lines;
}

void ExpectLineState(const ScriptedModel::Seen &seen, uint16_t value)
{
    EXPECT_EQ(seen.setup.bmRequestType, 0x21);
    EXPECT_EQ(seen.setup.bRequest, kSetControlLineState);
    EXPECT_EQ(seen.setup.wValue, value);
    EXPECT_EQ(seen.setup.wIndex, 0) << "the control interface";
    EXPECT_EQ(seen.setup.wLength, 0);
}

TEST(CdcControlLines, EachRequestCarriesBothLines)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    EXPECT_EQ(DtrRts(port), 0u);
    for (const LineStep &step : kLineSteps) {
        SCOPED_TRACE(step.name + std::string(" to ") + std::to_string(step.lines));
        size_t before = port.ClassRequests(kSetControlLineState).size();
        yk::host::IoResult r = port.Control(step.code);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 0u);
        auto seen = port.ClassRequests(kSetControlLineState);
        ASSERT_EQ(seen.size(), before + 1);
        ExpectLineState(seen.back(), step.lines);
        EXPECT_EQ(DtrRts(port), step.lines);
    }
}

// The lines as last set successfully: a request the device refuses leaves
// them where they were.
TEST(CdcControlLines, ARefusedRequestLeavesTheLinesAsTheyWere)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    ASSERT_EQ(port.Control(IOCTL_SERIAL_SET_DTR).status, STATUS_SUCCESS);
    for (ULONG code : {IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_CLR_DTR}) {
        port.model().QueueControl(kSetControlLineState, Response::StallIt(), 0x21);
        yk::host::IoResult r = port.Control(code);
        EXPECT_FALSE(NT_SUCCESS(r.status)) << std::hex << code;
        EXPECT_EQ(r.information, 0u);
        EXPECT_EQ(DtrRts(port), 1u);
    }
    ASSERT_EQ(port.Control(IOCTL_SERIAL_SET_RTS).status, STATUS_SUCCESS);
    EXPECT_EQ(DtrRts(port), 3u);
}

// A CDC device that is present but stopped: DTR is raised only on a started
// device; the other three requests still go out.
TEST(CdcControlLines, OnlyRaisingDtrWaitsForAStartedDevice)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    ASSERT_EQ(port.rig().Pnp().QueryStop(*port.port().node), STATUS_SUCCESS);
    YkSerialPortView view = port.View();
    ASSERT_EQ(view.DeviceType, 1);
    ASSERT_EQ(view.DeviceState & 0x5, 0x1) << "present, not started";

    size_t before = port.ClassRequests(kSetControlLineState).size();
    EXPECT_EQ(port.Control(IOCTL_SERIAL_SET_DTR).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(port.ClassRequests(kSetControlLineState).size(), before);
    EXPECT_EQ(port.Control(IOCTL_SERIAL_SET_RTS).status, STATUS_SUCCESS);
    auto seen = port.ClassRequests(kSetControlLineState);
    ASSERT_EQ(seen.size(), before + 1);
    ExpectLineState(seen.back(), 2);
    EXPECT_EQ(DtrRts(port), 2u);
    ASSERT_EQ(port.rig().Pnp().CancelStop(*port.port().node), STATUS_SUCCESS);
}

class DriverKeptLines : public testing::TestWithParam<PortKind> {};

// SERIAL and CONTROL ports remember the lines and send nothing; a break
// does nothing and succeeds.
TEST_P(DriverKeptLines, AreRememberedAndNothingIsSent)
{
    SerialPort port(GetParam());
    ASSERT_NE(port.handle(), 0u);
    size_t before = port.ClassRequestCount();
    for (const LineStep &step : kLineSteps) {
        SCOPED_TRACE(step.name + std::string(" to ") + std::to_string(step.lines));
        EXPECT_EQ(port.Control(step.code).status, STATUS_SUCCESS);
        EXPECT_EQ(DtrRts(port), step.lines);
    }
    EXPECT_EQ(port.Control(IOCTL_SERIAL_SET_BREAK_ON).status, STATUS_SUCCESS);
    EXPECT_EQ(port.Control(IOCTL_SERIAL_SET_BREAK_OFF).status, STATUS_SUCCESS);
    EXPECT_EQ(port.ClassRequestCount(), before);
}

INSTANTIATE_TEST_SUITE_P(Ports, DriverKeptLines, testing::Values(PortKind::Serial, PortKind::Control),
                         [](const testing::TestParamInfo<PortKind> &info) { return KindName(info.param); });

// The break lasts from the on request (the longest duration) to the off
// request; a refused one reports the device's failure.
TEST(CdcBreak, OnAndOffReachTheDevice)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    ASSERT_EQ(port.Control(IOCTL_SERIAL_SET_BREAK_ON).status, STATUS_SUCCESS);
    ASSERT_EQ(port.Control(IOCTL_SERIAL_SET_BREAK_OFF).status, STATUS_SUCCESS);
    auto seen = port.ClassRequests(kSendBreak);
    ASSERT_EQ(seen.size(), 2u);
    const uint16_t values[] = {0xFFFF, 0};
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(seen[i].setup.bmRequestType, 0x21);
        EXPECT_EQ(seen[i].setup.wValue, values[i]);
        EXPECT_EQ(seen[i].setup.wIndex, 0);
        EXPECT_EQ(seen[i].setup.wLength, 0);
    }
    port.model().QueueControl(kSendBreak, Response::StallIt(), 0x21);
    yk::host::IoResult r = port.Control(IOCTL_SERIAL_SET_BREAK_ON);
    EXPECT_FALSE(NT_SUCCESS(r.status));
    EXPECT_EQ(r.information, 0u);
}

// A port not configured yet has neither lines nor break.
TEST(UnconfiguredPort, RefusesLinesAndBreak)
{
    SerialPort port(PortKind::Cdc, kNotStarted);
    ASSERT_NE(port.handle(), 0u);
    for (ULONG code : {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_CLR_RTS,
                       IOCTL_SERIAL_SET_BREAK_ON, IOCTL_SERIAL_SET_BREAK_OFF}) {
        EXPECT_EQ(port.Control(code).status, STATUS_UNSUCCESSFUL) << std::hex << code;
    }
    EXPECT_EQ(port.View().DtrRtsState, 0);
    EXPECT_EQ(port.ClassRequestCount(), 0u);
}

SERIAL_HANDFLOW HandFlow(ULONG control, ULONG flow, LONG xon = 100, LONG xoff = 200)
{
    return SERIAL_HANDFLOW{control, flow, xon, xoff};
}

bool SameHandFlow(const SERIAL_HANDFLOW &a, const SERIAL_HANDFLOW &b)
{
    return a.ControlHandShake == b.ControlHandShake && a.FlowReplace == b.FlowReplace && a.XonLimit == b.XonLimit &&
           a.XoffLimit == b.XoffLimit;
}

struct HandFlowCase {
    const char *name;
    ULONG control, flow;
    NTSTATUS status;
    std::vector<uint16_t> lineRequests;  // wValue of each SET_CONTROL_LINE_STATE, from both lines down
};

const HandFlowCase kHandFlowCases[] = {
    {"nothing", 0, 0, STATUS_SUCCESS, {}},
    {"DTR handshake", SERIAL_DTR_HANDSHAKE, 0, STATUS_SUCCESS, {1}},
    {"RTS handshake", 0, SERIAL_RTS_HANDSHAKE, STATUS_SUCCESS, {2}},
    {"both handshakes, RTS first", SERIAL_DTR_HANDSHAKE, SERIAL_RTS_HANDSHAKE, STATUS_SUCCESS, {2, 3}},
    {"transmit toggle", 0, SERIAL_TRANSMIT_TOGGLE, STATUS_SUCCESS, {2}},
    {"DTR and RTS control only", SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, STATUS_SUCCESS, {}},
    {"every valid bit", 0x8000007B, 0x800000DF, STATUS_SUCCESS, {2, 3}},
    {"control bit 0x04", 0x04, 0, STATUS_INVALID_PARAMETER, {}},
    {"control bit 0x80", SERIAL_DTR_HANDSHAKE | 0x80, 0, STATUS_INVALID_PARAMETER, {}},
    {"control bit 0x40000000", 0x40000000, 0, STATUS_INVALID_PARAMETER, {}},
    {"flow bit 0x20", 0, SERIAL_RTS_HANDSHAKE | 0x20, STATUS_INVALID_PARAMETER, {}},
    {"flow bit 0x100", 0, 0x100, STATUS_INVALID_PARAMETER, {}},
};

// SET_HANDFLOW keeps a valid record whole and raises the lines of its
// handshakes (it never drops one); an invalid record changes nothing.
TEST(HandFlow, ValidRecordsAreKeptAndRaiseTheirHandshakeLines)
{
    for (const HandFlowCase &c : kHandFlowCases) {
        SCOPED_TRACE(c.name);
        SerialPort port(PortKind::Cdc);
        ASSERT_NE(port.handle(), 0u);
        SERIAL_HANDFLOW before = HandFlow(SERIAL_DTR_CONTROL, SERIAL_AUTO_RECEIVE, 7, 9);
        ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_HANDFLOW, before).status, STATUS_SUCCESS);

        SERIAL_HANDFLOW record = HandFlow(c.control, c.flow);
        yk::host::IoResult r = port.Set(IOCTL_SERIAL_SET_HANDFLOW, record);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, NT_SUCCESS(c.status) ? 16u : 0u);
        SERIAL_HANDFLOW now = port.Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW, &r);
        EXPECT_EQ(r.information, 16u);
        EXPECT_TRUE(SameHandFlow(now, NT_SUCCESS(c.status) ? record : before));

        auto seen = port.ClassRequests(kSetControlLineState);
        ASSERT_EQ(seen.size(), c.lineRequests.size());
        for (size_t i = 0; i < seen.size(); i++) {
            ExpectLineState(seen[i], c.lineRequests[i]);
        }
        EXPECT_EQ(DtrRts(port), c.lineRequests.empty() ? 0u : c.lineRequests.back());
    }
}

TEST(HandFlow, LinesAreNeverDroppedAndTheirFailureIsNotTheRequests)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    // The device refuses the line request: the settings stand, the line
    // stays down.
    port.model().QueueControl(kSetControlLineState, Response::StallIt(), 0x21);
    SERIAL_HANDFLOW dtr = HandFlow(SERIAL_DTR_HANDSHAKE, 0);
    yk::host::IoResult r = port.Set(IOCTL_SERIAL_SET_HANDFLOW, dtr);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 16u);
    EXPECT_EQ(DtrRts(port), 0u);
    EXPECT_TRUE(SameHandFlow(port.Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW), dtr));

    ASSERT_EQ(port.Control(IOCTL_SERIAL_SET_DTR).status, STATUS_SUCCESS);
    ASSERT_EQ(port.Control(IOCTL_SERIAL_SET_RTS).status, STATUS_SUCCESS);
    size_t before = port.ClassRequests(kSetControlLineState).size();
    SERIAL_HANDFLOW none = HandFlow(0, 0);
    EXPECT_EQ(port.Set(IOCTL_SERIAL_SET_HANDFLOW, none).status, STATUS_SUCCESS);
    EXPECT_EQ(port.ClassRequests(kSetControlLineState).size(), before) << "nothing dropped";
    EXPECT_EQ(DtrRts(port), 3u);
}

// On a port that keeps its lines the handshakes raise them there.
TEST(HandFlow, RaisesTheLinesTheDriverKeeps)
{
    SerialPort port(PortKind::Serial);
    ASSERT_NE(port.handle(), 0u);
    size_t before = port.ClassRequestCount();
    SERIAL_HANDFLOW both = HandFlow(SERIAL_DTR_HANDSHAKE, SERIAL_RTS_HANDSHAKE);
    EXPECT_EQ(port.Set(IOCTL_SERIAL_SET_HANDFLOW, both).status, STATUS_SUCCESS);
    EXPECT_EQ(DtrRts(port), 3u);
    EXPECT_EQ(port.ClassRequestCount(), before);
}

struct PurgeCase {
    const char *name;
    std::vector<uint8_t> input;
    NTSTATUS status;
};

std::vector<uint8_t> MaskBytes(ULONG mask, size_t length = sizeof(ULONG))
{
    std::vector<uint8_t> bytes(sizeof(ULONG) + 1, 0);
    std::memcpy(bytes.data(), &mask, sizeof mask);
    bytes.resize(length);
    return bytes;
}

const PurgeCase kPurgeCases[] = {
    {"no mask", {}, STATUS_INVALID_PARAMETER},
    {"three bytes", MaskBytes(SERIAL_PURGE_RXCLEAR, 3), STATUS_INVALID_PARAMETER},
    {"mask 0", MaskBytes(0), STATUS_INVALID_PARAMETER},
    {"bit 0x10", MaskBytes(0x10), STATUS_INVALID_PARAMETER},
    {"bit 0x80000000 with RXCLEAR", MaskBytes(0x80000000 | SERIAL_PURGE_RXCLEAR), STATUS_INVALID_PARAMETER},
    {"TXABORT", MaskBytes(SERIAL_PURGE_TXABORT), STATUS_SUCCESS},
    {"RXABORT", MaskBytes(SERIAL_PURGE_RXABORT), STATUS_SUCCESS},
    {"TXCLEAR", MaskBytes(SERIAL_PURGE_TXCLEAR), STATUS_SUCCESS},
    {"RXCLEAR", MaskBytes(SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS},
    {"all four, five bytes", MaskBytes(0xF, 5), STATUS_SUCCESS},
};

// Every purge, refused or done, takes one purge number and sends nothing to
// the device; the port goes on answering.
TEST(Purge, MasksAreCheckedAndEachPurgeIsNumberedOnce)
{
    for (PortKind kind : {PortKind::Cdc, PortKind::Serial}) {
        SerialPort port(kind);
        ASSERT_NE(port.handle(), 0u);
        const size_t before = port.ClassRequestCount();
        int32_t number = port.View().PurgeSequence;
        for (const PurgeCase &c : kPurgeCases) {
            SCOPED_TRACE(std::string(KindName(kind)) + ", " + c.name);
            std::vector<uint8_t> in = c.input;
            yk::host::IoResult r = port.Control(IOCTL_SERIAL_PURGE, in.empty() ? nullptr : in.data(),
                                                static_cast<ULONG>(in.size()));
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.information, 0u);
            EXPECT_EQ(port.View().PurgeSequence, ++number);
        }
        EXPECT_EQ(port.ClassRequestCount(), before);
        EXPECT_EQ(DtrRts(port), 0u);
    }
}

bool Within(const std::function<bool()> &done, int ms)
{
    for (int i = 0; i < ms && !done(); i++) {
        yk::platform::Sleep(1);
    }
    return done();
}

// A receive abort ends every read queued before it was dispatched, however
// the purge before it ended: cancelled while it waited behind a control the
// device holds, or done after sparing a read issued while it waited.
TEST(Purge, AnAbortEndsEveryReadQueuedBeforeItWhateverTheLastPurgeDid)
{
    for (bool cancelFirst : {true, false}) {
        SCOPED_TRACE(cancelFirst ? "first purge cancelled in the queue" : "read issued while the first purge waited");
        SerialPort port(PortKind::Cdc);
        ASSERT_NE(port.handle(), 0u);
        port.model().QueueControl(kSetControlLineState, Response::HoldIt(), 0x21);
        yk::host::RequestPtr dtr =
            yk::host::StartDeviceIoControl(port.handle(), IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0);
        ASSERT_TRUE(Within([&] { return port.model().HeldCount() == 1; }, 5000));
        ULONG mask = SERIAL_PURGE_RXABORT;
        yk::host::RequestPtr first =
            yk::host::StartDeviceIoControl(port.handle(), IOCTL_SERIAL_PURGE, &mask, sizeof mask, nullptr, 0);
        uint8_t buffer[10];
        yk::host::RequestPtr read;
        if (cancelFirst) {
            ASSERT_EQ(yk::host::CancelIo(port.handle()), STATUS_SUCCESS);
            EXPECT_EQ(first->Wait().status, STATUS_CANCELLED);
            ASSERT_TRUE(port.model().ReleaseHeld(0));
            EXPECT_EQ(dtr->Wait().status, STATUS_SUCCESS);
            read = yk::host::StartRead(port.handle(), buffer, sizeof buffer);
        } else {
            read = yk::host::StartRead(port.handle(), buffer, sizeof buffer);
            ASSERT_TRUE(port.model().ReleaseHeld(0));
            EXPECT_EQ(dtr->Wait().status, STATUS_SUCCESS);
            EXPECT_EQ(first->Wait().status, STATUS_SUCCESS);
            yk::platform::Sleep(50);
            EXPECT_FALSE(read->Done()) << "issued after the first purge was dispatched: not its to end";
        }
        EXPECT_EQ(port.Control(IOCTL_SERIAL_PURGE, &mask, sizeof mask).status, STATUS_SUCCESS);
        bool ended = Within([&] { return read->Done(); }, 2000);
        EXPECT_TRUE(ended) << "the abort succeeded and the read still waits";
        if (!ended) {
            yk::host::CancelIo(port.handle());
        }
        EXPECT_EQ(read->Wait().status, STATUS_CANCELLED);
    }
}

SERIAL_STATUS CommStatus(SerialPort &port)
{
    yk::host::IoResult r;
    SERIAL_STATUS status = port.Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS, &r);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, sizeof(SERIAL_STATUS));
    return status;
}

// The errors the engines noted are reported once, with the end of input;
// nothing is queued either way on an idle port.
TEST(CommStatus, ReportsNotedErrorsOnceAndThenClearsThem)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    SERIAL_STATUS idle = CommStatus(port);
    EXPECT_EQ(idle.Errors, 0u);
    EXPECT_FALSE(idle.EofReceived);
    EXPECT_EQ(idle.AmountInInQueue, 0u);
    EXPECT_EQ(idle.AmountInOutQueue, 0u);
    EXPECT_EQ(idle.HoldReasons, 0u);

    YkSerialNoteCommErrors(port.port().portDO, SERIAL_ERROR_QUEUEOVERRUN | SERIAL_ERROR_OVERRUN, true);
    SERIAL_STATUS noted = CommStatus(port);
    EXPECT_EQ(noted.Errors, ULONG(SERIAL_ERROR_QUEUEOVERRUN | SERIAL_ERROR_OVERRUN));
    EXPECT_TRUE(noted.EofReceived);
    EXPECT_EQ(noted.HoldReasons, 0u);

    SERIAL_STATUS after = CommStatus(port);
    EXPECT_EQ(after.Errors, 0u);
    EXPECT_FALSE(after.EofReceived);
}

// A port whose device was never started reports every error and the end
// of its input, and keeps doing so.
TEST(CommStatus, APortNotStartedReportsEveryError)
{
    SerialPort port(PortKind::Cdc, kNotStarted);
    ASSERT_NE(port.handle(), 0u);
    for (int query = 0; query < 2; query++) {
        SERIAL_STATUS status = CommStatus(port);
        EXPECT_EQ(status.Errors, 0x1Fu);
        EXPECT_TRUE(status.EofReceived);
        EXPECT_EQ(status.AmountInInQueue, 0u);
        EXPECT_EQ(status.AmountInOutQueue, 0u);
    }
}

}  // namespace
}  // namespace ykserial
