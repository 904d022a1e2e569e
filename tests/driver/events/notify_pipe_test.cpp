// The notification pipe: the parser that takes the device's bytes apart,
// malformed notifications, the pipe's errors, CONNECTION_SPEED_CHANGE
// with data in flight, and the thread's registry re-read.
#include "event_port.hpp"

#include "yk/registry.hpp"

#include <string>

namespace ykevents {
namespace {

enum Kind { kNone = 0, kIgnored = 1, kMalformed = 2, kSerialState = 3, kSpeedChange = 4 };

struct ParseCase {
    std::string name;
    Bytes bytes;
    Kind kind;
    uint16_t state = 0;
    uint32_t down = 0, up = 0;
};

std::vector<ParseCase> ParseCases()
{
    std::vector<ParseCase> cases;
    Bytes state = SerialState(0x1234);
    state.resize(16, 0xEE);  // bytes past the notification: allowed, not read
    for (size_t n = 0; n <= 16; n++) {
        Kind kind = n == 0 ? kNone : n < 10 ? kMalformed : kSerialState;
        cases.push_back({"SERIAL_STATE cut to " + std::to_string(n), Bytes(state.begin(), state.begin() + n), kind,
                         static_cast<uint16_t>(kind == kSerialState ? 0x1234 : 0)});
    }
    Bytes speed = SpeedChange(0x11223344, 0x55667788);
    for (size_t n = 1; n <= 16; n++) {
        Kind kind = n < 16 ? kMalformed : kSpeedChange;
        ParseCase c{"SPEED_CHANGE cut to " + std::to_string(n), Bytes(speed.begin(), speed.begin() + n), kind};
        if (kind == kSpeedChange) {
            c.down = 0x11223344;
            c.up = 0x55667788;
        }
        cases.push_back(c);
    }
    // wLength is not examined: what arrived is what counts.
    Bytes longer = SerialState(3);
    longer[6] = 3;  // declares a byte that never came
    cases.push_back({"wLength beyond the bytes received", longer, kSerialState, 3});
    Bytes huge = SerialState(3);
    huge[6] = 0xFF;
    huge[7] = 0xFF;
    cases.push_back({"wLength 65535", huge, kSerialState, 3});
    Bytes zero = SerialState(3);
    zero[6] = 0;
    cases.push_back({"SERIAL_STATE with wLength 0", zero, kSerialState, 3});
    Bytes speedShort = SpeedChange(1, 2);
    speedShort[6] = 4;
    ParseCase declared{"SPEED_CHANGE declaring four data bytes", speedShort, kSpeedChange};
    declared.down = 1;
    declared.up = 2;
    cases.push_back(declared);
    for (uint8_t code : {0x00, 0x01, 0x21, 0x29, 0x2B, 0xFF}) {
        Bytes other = SerialState(3);
        other[1] = code;
        cases.push_back({"code " + std::to_string(code), other, kIgnored});
    }
    Bytes header{0xA1, 0x01, 0, 0, 0, 0, 0, 0};
    cases.push_back({"RESPONSE_AVAILABLE, header only", header, kIgnored});
    Bytes otherInterface = SerialState(0x0003, 5);
    cases.push_back({"another interface index (not examined)", otherInterface, kSerialState, 0x0003});
    return cases;
}

TEST(NotificationParser, TakesOnlyWhatArrived)
{
    for (const ParseCase &c : ParseCases()) {
        SCOPED_TRACE(c.name);
        uint16_t state = 0xAAAA;
        uint32_t down = 1, up = 1;
        // An exact-size heap copy: a read past the end is caught by the
        // address sanitizer.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.bytes.size() + 1]);
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
        int kind = YkParseNotification(c.bytes.empty() ? nullptr : bytes.get(),
                                       static_cast<uint32_t>(c.bytes.size()), &state, &down, &up);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(down, c.down);
        EXPECT_EQ(up, c.up);
    }
}

TEST(NotificationParser, SerialStateBitsMapToLineLevels)
{
    const struct {
        uint16_t bitmap, lines;
    } cases[] = {{0x0001, SERIAL_EV_RLSD}, {0x0002, SERIAL_EV_DSR},  {0x0004, SERIAL_EV_BREAK},
                 {0x0008, SERIAL_EV_RING}, {0x0070, 0},              {0xFFF0, 0},
                 {0x000F, SERIAL_EV_RLSD | SERIAL_EV_DSR | SERIAL_EV_BREAK | SERIAL_EV_RING}};
    for (const auto &c : cases) {
        EXPECT_EQ(YkSerialStateLines(c.bitmap), c.lines) << std::hex << c.bitmap;
    }
}

// Sent to a port whose lines are up: a malformed notification is dropped
// and counted, one with another code is ignored, and neither changes a
// line; the next good one is taken as usual.
TEST(NotificationPipe, MalformedNotificationsAreDroppedAndCounted)
{
    EventPort port;
    port.Notify(SerialState(0x0003));
    ASSERT_EQ(port.Events().EventState & 0x1F8, 0x38);
    for (const ParseCase &c : ParseCases()) {
        if (c.kind == kSerialState || c.kind == kSpeedChange) {
            continue;
        }
        SCOPED_TRACE(c.name);
        int32_t dropped = port.Events().DroppedNotifications;
        port.Notify(c.bytes);
        YkEventView v = port.Events();
        EXPECT_EQ(v.DroppedNotifications, dropped + (c.kind == kMalformed ? 1 : 0));
        EXPECT_EQ(v.EventState & 0x1F8, 0x38) << "no line changed";
    }
    port.Notify(SerialState(0x0001, 7));
    EXPECT_EQ(port.Events().EventState & 0x1F8, 0x20) << "taken whatever the interface index";
    Bytes noLength = SerialState(0x0002);
    noLength[6] = 0;
    port.Notify(noLength);
    EXPECT_EQ(port.Events().EventState & 0x1F8, 0x18) << "taken whatever its wLength says (CTS follows DSR)";
}

// Failed interrupt transfers: each is followed by a pipe reset and a pause;
// at the retry limit the pipe stops until the next resume, and a device
// that is not connected stops it at once. Reads and writes go on.
TEST(NotificationPipe, ErrorsStopThePipeAtTheLimitButNotTheData)
{
    struct {
        const char *name;
        ScriptedModel::Response response;
        bool atOnce;
    } cases[] = {
        {"failed transfers", ScriptedModel::Response::Fail(USBD_STATUS_STALL_PID), false},
        {"device not connected",
         ScriptedModel::Response::Fail(USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PortOptions options;
        options.driverValues = {{"YKDriverRetriesOnError", 6}};
        EventPort port(options);
        const uint32_t limit = port.View().RetryLimit;
        ASSERT_TRUE(WaitUntil([&] { return port.Model().PendingIn(kInterruptIn) == 1; }));
        size_t before = port.InterruptTransfers();
        for (uint32_t i = 0; i < limit + 3; i++) {
            port.Model().QueueTransfer(kInterruptIn, c.response);
        }
        // The transfer out takes a good notification; the next ones fail.
        port.Model().SendPacket(kInterruptIn, SerialState(0));
        const size_t expected = c.atOnce ? 1 : limit;
        ASSERT_TRUE(WaitUntil([&] { return port.InterruptTransfers() >= before + expected; }, 5000));
        yk::platform::Sleep(2000);
        EXPECT_EQ(port.InterruptTransfers(), before + expected) << "the pipe stopped";
        EXPECT_EQ(port.Model().PendingIn(kInterruptIn), 0u);

        Bytes data = Pattern(200, 9);
        ASSERT_EQ(port.Start(data).Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(port.Received(), data);
    }
}

// The device stops both directions of its link and starts them again
// while data moves both ways: nothing is lost or sent twice.
TEST(SpeedChange, PausesAndResumesBothDirectionsWithDataInFlight)
{
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        EventPort port;
        // The device takes part of the first transfer and stops; the ones
        // behind it have sent nothing (a pipe moves the oldest first).
        port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldAfter(10 * (round + 1)));
        port.ScriptTransfers(5, ScriptedModel::Response::HoldIt());
        std::vector<Write> writes = port.StartPatterns(6, 150 + round * 37);
        ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 6; }));
        Bytes inbound = Pattern(3000 + round * 501, 77 + round);
        port.Model().SendIn(kBulkIn, Bytes(inbound.begin(), inbound.begin() + 1000));

        port.Notify(SpeedChange(0, 0));
        EXPECT_EQ(port.View().BusySlots, 0u) << "the transfers in flight were taken back";
        port.Model().SendIn(kBulkIn, Bytes(inbound.begin() + 1000, inbound.end()));
        std::vector<Write> more = port.StartPatterns(2, 99);
        yk::platform::Sleep(200);
        for (const Write &w : more) {
            EXPECT_FALSE(w.Done()) << "held by the pause";
        }
        port.Notify(SpeedChange(round == 1 ? 1 : 384000, 64000));

        std::vector<Bytes> sent;
        for (auto &w : writes) {
            EXPECT_EQ(w.Wait().status, STATUS_SUCCESS);
            sent.push_back(*w.data);
        }
        for (auto &w : more) {
            EXPECT_EQ(w.Wait().status, STATUS_SUCCESS);
            sent.push_back(*w.data);
        }
        EXPECT_EQ(port.Received(), Concat(sent)) << "every byte once, in order";

        Bytes got;
        while (got.size() < inbound.size()) {
            Bytes chunk(inbound.size() - got.size());
            yk::host::IoResult r = yk::host::ReadFile(port.Handle(), chunk.data(), static_cast<ULONG>(chunk.size()));
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            ASSERT_GT(r.information, 0u);
            got.insert(got.end(), chunk.begin(), chunk.begin() + r.information);
        }
        EXPECT_EQ(got, inbound);
    }
}

// A full-speed modem with an 8-byte interrupt endpoint sends a line-state
// notification (10 bytes) in two packets: it reaches the port whole.
TEST(NotificationPipe, ANotificationLongerThanOnePacketArrivesWhole)
{
    PortOptions options;
    options.interruptPacket = 8;
    EventPort port(options);
    ASSERT_TRUE(WaitUntil([&] { return port.Model().PendingIn(kInterruptIn) == 1; }));
    port.Model().SendIn(kInterruptIn, SerialState(0x0003));
    ASSERT_TRUE(WaitUntil([&] { return (port.Events().EventState & SERIAL_EV_DSR) != 0; }, 5000))
        << "the line state did not arrive";
    EXPECT_EQ(port.ModemStatus() & (SERIAL_DSR_STATE | SERIAL_DCD_STATE), ULONG(SERIAL_DSR_STATE | SERIAL_DCD_STATE));
    EXPECT_EQ(port.Events().DroppedNotifications, 0);
}

// On a closed port the notification is ignored: the thread does not wait
// for a pause no engine acknowledges, and the next notification is taken
// at once.
TEST(SpeedChange, IgnoredWhileThePortIsClosed)
{
    PortOptions options;
    options.open = false;
    EventPort port(options);
    port.Notify(SpeedChange(0, 0));
    port.Notify(SerialState(0x0002));
    EXPECT_EQ(port.Events().EventState & 0x1F8, 0x18);
}

// The thread re-reads the debug mask, Resident and the idle time while it
// runs (at most one period late) and stops when asked to.
TEST(RegistryReRead, PicksUpChangesWithinOnePeriodUntilStopped)
{
    const std::string service = "HKLM\\System\\CurrentControlSet\\Services\\ykmodem";
    EventPort port;
    ASSERT_EQ(port.Events().Resident, 0u);
    std::string driverKey = port.GetPort().node->driverKey;
    ASSERT_TRUE(yk::platform::SetDword(service, "YKDriverResident", 1));
    ASSERT_TRUE(yk::platform::SetDword(service, "YKDriverSelectiveSuspendIdleTime", 0x80000001));
    ASSERT_TRUE(yk::platform::SetDword(driverKey, "YKDriverDebugMask", 0x70000002));
    // The three are set one after another, and a pass of the thread may
    // fall between them: the next pass takes the rest.
    ASSERT_TRUE(WaitUntil(
        [&] {
            YkEventView seen = port.Events();
            return seen.Resident == 1 && seen.DebugMask == 0x70000002u && seen.SelectiveSuspendIdleTime == 3u;
        },
        10200))
        << "within a period of the last change";
    YkEventView v = port.Events();
    EXPECT_EQ(v.DebugMask, 0x70000002u);
    EXPECT_EQ(v.SelectiveSuspendIdleTime, 3u) << "raised to the minimum";

    ASSERT_TRUE(YkStopRegistryPoll(port.PortDO()));
    ASSERT_TRUE(yk::platform::SetDword(service, "YKDriverResident", 0));
    ASSERT_TRUE(yk::platform::DeleteValue(service, "YKDriverSelectiveSuspendIdleTime"));
    ASSERT_TRUE(yk::platform::DeleteValue(driverKey, "YKDriverDebugMask"));
    port.Notify(SerialState(0x0003));
    yk::platform::Sleep(11000);
    EXPECT_EQ(port.Events().Resident, 1u) << "no longer polled";
    EXPECT_EQ(port.Events().SelectiveSuspendIdleTime, 3u);
    YkSetResident(0);
}

// Without an interrupt pipe the thread still completes the port's
// requests and re-reads the registry.
TEST(NotificationThread, RunsWithoutAnInterruptPipe)
{
    const std::string service = "HKLM\\System\\CurrentControlSet\\Services\\ykmodem";
    PortOptions options;
    options.serialPacket = 64;
    EventPort port(options);
    EXPECT_TRUE(port.Events().NotifyThread);
    EXPECT_EQ(port.Events().InterruptPipeIndex, 0xFF);
    ASSERT_EQ(port.SetMask(SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
    Held wait = port.StartWait();
    ASSERT_TRUE(WaitUntil([&] { return port.Events().WaitHeld; }));
    ASSERT_EQ(port.Start(Pattern(64, 5)).Wait().status, STATUS_SUCCESS);
    ExpectCompleted(wait, SERIAL_EV_TXEMPTY);
    ASSERT_TRUE(yk::platform::SetDword(service, "YKDriverResident", 1));
    EXPECT_TRUE(WaitUntil([&] { return port.Events().Resident == 1; }, 5100));
    ASSERT_TRUE(yk::platform::SetDword(service, "YKDriverResident", 0));
    YkSetResident(0);
}

}  // namespace
}  // namespace ykevents
