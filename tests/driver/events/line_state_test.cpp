// The modem lines as the device reports them in SERIAL_STATE: the line
// levels and changes a port keeps, the modem status an application reads,
// and the line events a held wait reports.
#include "event_port.hpp"

#include <string>

namespace ykevents {
namespace {

constexpr ULONG kLineEvents = SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_BREAK | SERIAL_EV_RING;

struct LineStep {
    uint16_t bitmap;     // SERIAL_STATE sent
    uint16_t levels;     // the port's line levels after it
    uint8_t modem;       // modem status with its change bits
    ULONG reported;      // line events a held wait reports (0: it stays held)
};

// One port, opened (its line levels stale), a wait on every line event
// always held. CTS follows DSR; the error and reserved bits count for
// nothing; a ring and a break are reported on both edges.
const LineStep kSteps[] = {
    {0x0003, 0x38, 0xBB, 0x38},   // first report after the open: DCD and DSR (with CTS) come up
    {0x0003, 0x38, 0xBB, 0},      // the same again: no change
    {0x0013, 0x38, 0xBB, 0},      // framing error bit: ignored
    {0x0001, 0x20, 0x83, 0x18},   // DSR drops, CTS with it
    {0x0009, 0x120, 0xC4, 0x100}, // ring rises
    {0x0001, 0x20, 0x84, 0x100},  // ring falls
    {0x0005, 0x60, 0x80, 0x40},   // break
    {0x0000, 0x00, 0x08, 0x60},   // break ends, carrier drops
    {0xFFF0, 0x00, 0x08, 0},      // only bits the port ignores
    {0x0002, 0x18, 0x33, 0x18},   // DSR alone
};

TEST(SerialState, EachNotificationMapsToLevelsModemStatusAndEvents)
{
    EventPort port;
    ASSERT_NE(port.Handle(), 0u);
    EXPECT_NE(port.Events().DeviceState & 0x20, 0) << "open marks the levels stale";
    ASSERT_EQ(port.SetMask(kLineEvents), STATUS_SUCCESS);
    Held wait = port.StartWait();
    for (const LineStep &step : kSteps) {
        SCOPED_TRACE("bitmap 0x" + std::to_string(step.bitmap));
        port.Notify(SerialState(step.bitmap));
        YkEventView v = port.Events();
        EXPECT_EQ(v.EventState & 0x1F8, step.levels);
        EXPECT_EQ(v.ModemStatus, step.modem);
        EXPECT_EQ(v.DeviceState & 0x20, 0) << "the first report made the levels current";
        if (step.reported == 0) {
            EXPECT_FALSE(wait.Done());
            continue;
        }
        ExpectCompleted(wait, step.reported);
        wait = port.StartWait();
        ASSERT_TRUE(WaitUntil([&] { return port.Events().WaitHeld; }));
    }
    // The application reads the levels only; the change bits are cleared.
    EXPECT_EQ(port.ModemStatus(), 0x30u);
    EXPECT_EQ(port.Events().ModemStatus, 0x30);
    ASSERT_EQ(yk::host::CancelIo(port.Handle()), STATUS_SUCCESS);
    EXPECT_EQ(wait.Wait().status, STATUS_CANCELLED);
}

// Line changes are reported by the notification that makes them and not
// remembered: two that cancel out while no wait is held leave nothing for
// the next wait.
TEST(SerialState, ChangesThatCancelOutLeaveNothingPending)
{
    EventPort port;
    ASSERT_EQ(port.SetMask(kLineEvents), STATUS_SUCCESS);
    port.Notify(SerialState(0x0003));
    port.Notify(SerialState(0x0000));
    port.Notify(SerialState(0x0003));
    port.Notify(SerialState(0x0000));
    Held wait = port.StartWait();
    ASSERT_TRUE(WaitUntil([&] { return port.Events().WaitHeld; }));
    port.Notify(SerialState(0x0000));
    EXPECT_FALSE(wait.Done());
    EXPECT_EQ(port.ModemStatus(), 0u);
    port.Notify(SerialState(0x0001));
    ExpectCompleted(wait, SERIAL_EV_RLSD);
}

// DSR and DCD up: the modem status reads 0xB0. A port opened again with
// the lines unchanged re-reports every asserted line: the levels read the
// same, and the first wait or query sees them as changes.
TEST(SerialState, StatusRefreshAfterAReopenReportsTheAssertedLinesAgain)
{
    EventPort port;
    port.Notify(SerialState(0x0003));
    EXPECT_EQ(port.ModemStatus(), 0xB0u);
    EXPECT_EQ(port.ModemStatus(), 0xB0u) << "a second read: the same levels";
    ASSERT_EQ(port.Close(), STATUS_SUCCESS);

    yk::host::FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile(kComPort, &handle), STATUS_SUCCESS);
    EXPECT_NE(port.Events().DeviceState & 0x20, 0);
    ULONG mask = SERIAL_EV_DSR | SERIAL_EV_RLSD;
    ASSERT_EQ(yk::host::DeviceIoControl(handle, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4, nullptr, 0).status,
              STATUS_SUCCESS);
    ULONG value = 0;
    yk::host::RequestPtr wait =
        yk::host::StartDeviceIoControl(handle, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &value, 4);
    ASSERT_TRUE(WaitUntil([&] { return port.Events().WaitHeld; }));
    YkEventView v = port.Events();
    EXPECT_EQ(v.DeviceState & 0x20, 0) << "the wait refreshed the levels";
    EXPECT_EQ(v.ModemStatus, 0xBB) << "every asserted line counts as changed";
    EXPECT_FALSE(wait->Done()) << "arming a wait reports nothing by itself";

    ULONG status = 0;
    yk::host::IoResult r = yk::host::DeviceIoControl(handle, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(status, 0xB0u);
    ASSERT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
    EXPECT_EQ(wait->Wait().status, STATUS_CANCELLED);

    // Closed and opened again: now the query refreshes, and a wait armed
    // later sees no change.
    ASSERT_EQ(yk::host::OpenFile(kComPort, &handle), STATUS_SUCCESS);
    r = yk::host::DeviceIoControl(handle, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, 4);
    EXPECT_EQ(status, 0xB0u);
    EXPECT_EQ(port.Events().DeviceState & 0x20, 0);
    ASSERT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
}

// The simulated modem's own line state: levels sent only when they
// change, a ring as a rising and a falling edge.
TEST(SerialState, ARingCompletesTwoWaitsAndMarksTheChangeOnBothEdges)
{
    EventPort port;
    ASSERT_EQ(port.SetMask(SERIAL_EV_RING), STATUS_SUCCESS);
    Held wait = port.StartWait();
    port.Notify(SerialState(0x0008));
    EXPECT_EQ(port.Events().ModemStatus & 0x44, 0x44);
    ExpectCompleted(wait, SERIAL_EV_RING);
    wait = port.StartWait();
    ASSERT_TRUE(WaitUntil([&] { return port.Events().WaitHeld; }));
    port.Notify(SerialState(0x0000));
    EXPECT_EQ(port.Events().ModemStatus & 0x44, 0x04);
    ExpectCompleted(wait, SERIAL_EV_RING);
}

}  // namespace
}  // namespace ykevents
