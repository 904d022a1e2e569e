// Baud rate and line control: on a CDC port the device's line coding is read
// with GET_LINE_CODING and written back with SET_LINE_CODING, byte for byte;
// on SERIAL and CONTROL ports nothing reaches the device and the driver
// keeps the settings; a port not configured yet has none.
#include "serial_port.hpp"

#include <string>

namespace ykserial {
namespace {

using yk::sim::Bytes;

Bytes Coding(uint32_t baud, uint8_t stop, uint8_t parity, uint8_t bits)
{
    return {static_cast<uint8_t>(baud), static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud >> 16),
            static_cast<uint8_t>(baud >> 24), stop, parity, bits};
}

void ExpectSetup(const ScriptedModel::Seen &seen, uint8_t type, uint8_t request)
{
    EXPECT_EQ(seen.setup.bmRequestType, type);
    EXPECT_EQ(seen.setup.bRequest, request);
    EXPECT_EQ(seen.setup.wValue, 0);
    EXPECT_EQ(seen.setup.wIndex, 0) << "the control interface";
    EXPECT_EQ(seen.setup.wLength, 7);
}

struct WireCase {
    uint32_t baud;
    uint8_t stop, parity, bits;
};

// Rates the device is left to judge (any value goes), every parity, every
// stop-bit code, both word lengths.
const WireCase kWireCases[] = {
    {9600, STOP_BIT_1, NO_PARITY, 8},         {115200, STOP_BIT_1, EVEN_PARITY, 7},
    {2400, STOP_BITS_2, ODD_PARITY, 8},       {921600, STOP_BITS_1_5, MARK_PARITY, 7},
    {3000000, STOP_BIT_1, SPACE_PARITY, 8},   {75, STOP_BITS_2, NO_PARITY, 7},
    {0xFFFFFFFF, STOP_BIT_1, NO_PARITY, 8},   {0, STOP_BIT_1, NO_PARITY, 8},
};

// Each set control reads the coding the device reports and sends it back
// with only its own fields changed.
TEST(CdcLineCoding, SetControlsSendTheReportedCodingWithTheirFieldsChanged)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    for (const WireCase &c : kWireCases) {
        SCOPED_TRACE(std::to_string(c.baud) + " " + std::to_string(c.bits) + "/" + std::to_string(c.parity) + "/" +
                     std::to_string(c.stop));
        size_t gets = port.ClassRequests(kGetLineCoding).size();
        size_t sets = port.ClassRequests(kSetLineCoding).size();

        // The device reports 19200 8N1; the rate changes alone.
        port.model().QueueControl(kGetLineCoding, Response::Ok(Coding(19200, 0, 0, 8)), 0xA1);
        SERIAL_BAUD_RATE rate{c.baud};
        yk::host::IoResult r = port.Set(IOCTL_SERIAL_SET_BAUD_RATE, rate);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 4u);
        // Then it reports the new rate with 7 data bits, mark parity and 2
        // stop bits; the line control changes alone.
        port.model().QueueControl(kGetLineCoding, Response::Ok(Coding(c.baud, 2, 3, 7)), 0xA1);
        SERIAL_LINE_CONTROL line{c.stop, c.parity, c.bits};
        r = port.Set(IOCTL_SERIAL_SET_LINE_CONTROL, line);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 3u);

        auto get = port.ClassRequests(kGetLineCoding);
        auto set = port.ClassRequests(kSetLineCoding);
        ASSERT_EQ(get.size(), gets + 2);
        ASSERT_EQ(set.size(), sets + 2);
        ExpectSetup(get[gets], 0xA1, kGetLineCoding);
        EXPECT_EQ(get[gets].inCapacity, 7u);
        ExpectSetup(set[sets], 0x21, kSetLineCoding);
        EXPECT_EQ(set[sets].out, Coding(c.baud, 0, 0, 8));
        ExpectSetup(set[sets + 1], 0x21, kSetLineCoding);
        EXPECT_EQ(set[sets + 1].out, Coding(c.baud, c.stop, c.parity, c.bits));
    }
}

// The device is the port's memory: a get reports what the device answers,
// converted to the two word lengths the port knows.
TEST(CdcLineCoding, GetControlsReportWhatTheDeviceAnswers)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    SERIAL_BAUD_RATE rate{9600};
    ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_BAUD_RATE, rate).status, STATUS_SUCCESS);

    port.model().QueueControl(kGetLineCoding, Response::Ok(Coding(57600, 0, 0, 8)), 0xA1);
    yk::host::IoResult r;
    EXPECT_EQ(port.Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE, &r).BaudRate, 57600u);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);

    struct {
        uint8_t bits, wordLength;
    } const words[] = {{7, 7}, {8, 8}, {6, 8}, {5, 8}, {16, 8}};
    for (const auto &w : words) {
        port.model().QueueControl(kGetLineCoding, Response::Ok(Coding(57600, 1, 2, w.bits)), 0xA1);
        SERIAL_LINE_CONTROL line = port.Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL, &r);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 3u);
        EXPECT_EQ(line.StopBits, 1);
        EXPECT_EQ(line.Parity, 2);
        EXPECT_EQ(line.WordLength, w.wordLength) << "device data bits " << int(w.bits);
    }
}

// A device that cannot tell its coding - it stalls the request, or answers
// with fewer than 7 bytes - gets the port's defaults, reported as success,
// and a set sends them with its own field changed.
TEST(CdcLineCoding, AnUnreadableCodingGivesTheDefaults)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    const Response unreadable[] = {Response::StallIt(), Response::Ok({0x80, 0x25, 0x00})};
    for (const Response &answer : unreadable) {
        port.model().QueueControl(kGetLineCoding, answer, 0xA1);
        yk::host::IoResult r;
        EXPECT_EQ(port.Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE, &r).BaudRate, 0x200000u);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        port.model().QueueControl(kGetLineCoding, answer, 0xA1);
        SERIAL_LINE_CONTROL line = port.Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL, &r);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(line.StopBits, 0);
        EXPECT_EQ(line.Parity, 0);
        EXPECT_EQ(line.WordLength, 8);
        port.model().QueueControl(kGetLineCoding, answer, 0xA1);
        SERIAL_LINE_CONTROL seven{0, 0, 7};
        ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_LINE_CONTROL, seven).status, STATUS_SUCCESS);
        EXPECT_EQ(port.ClassRequests(kSetLineCoding).back().out, Coding(0x200000, 0, 0, 7));
    }
}

// A device that stalls SET_LINE_CODING fails the control; a word length the
// port cannot send is refused after the coding was read, and nothing is
// sent.
TEST(CdcLineCoding, RefusedAndInvalidSetsReportTheirFailure)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    port.model().QueueControl(kSetLineCoding, Response::StallIt(), 0x21);
    SERIAL_BAUD_RATE rate{9600};
    yk::host::IoResult r = port.Set(IOCTL_SERIAL_SET_BAUD_RATE, rate);
    EXPECT_FALSE(NT_SUCCESS(r.status));
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(port.ClassRequests(kSetLineCoding).size(), 1u) << "the stalled request";

    for (uint8_t bits : {5, 6, 9, 0}) {
        size_t gets = port.ClassRequests(kGetLineCoding).size();
        SERIAL_LINE_CONTROL line{0, 0, bits};
        r = port.Set(IOCTL_SERIAL_SET_LINE_CONTROL, line);
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER) << int(bits);
        EXPECT_EQ(r.information, 0u);
        EXPECT_EQ(port.ClassRequests(kGetLineCoding).size(), gets + 1) << "the coding was read first";
        EXPECT_EQ(port.ClassRequests(kSetLineCoding).size(), 1u) << "nothing was sent";
    }
}

// A port that is open while its device went away reaches no device.
TEST(CdcLineCoding, APortWithoutItsDeviceSendsNothing)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    ASSERT_EQ(port.rig().Pnp().SurpriseRemoval(*port.port().node), STATUS_SUCCESS);
    size_t before = port.ClassRequestCount();
    SERIAL_BAUD_RATE rate{9600};
    yk::host::IoResult r = port.Set(IOCTL_SERIAL_SET_BAUD_RATE, rate);
    EXPECT_EQ(r.status, STATUS_DELETE_PENDING);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(port.Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE, &r).BaudRate, 0x200000u);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(port.ClassRequestCount(), before);
}

class DriverKeptLineCoding : public testing::TestWithParam<PortKind> {};

// SERIAL and CONTROL ports: the driver keeps the coding, the device sees no
// class request, and a reset forgets the coding.
TEST_P(DriverKeptLineCoding, SettingsReadBackAndResetForgetsThem)
{
    SerialPort port(GetParam());
    ASSERT_NE(port.handle(), 0u);
    ASSERT_EQ(port.View().DeviceType, GetParam() == PortKind::Serial ? 3 : 4);
    size_t before = port.ClassRequestCount();

    yk::host::IoResult r;
    EXPECT_EQ(port.Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE, &r).BaudRate, 115200u);
    SERIAL_LINE_CONTROL line = port.Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL, &r);
    EXPECT_EQ(line.StopBits, 0);
    EXPECT_EQ(line.Parity, 0);
    EXPECT_EQ(line.WordLength, 8);

    for (const WireCase &c : kWireCases) {
        SERIAL_BAUD_RATE rate{c.baud};
        SERIAL_LINE_CONTROL set{c.stop, c.parity, c.bits};
        ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_BAUD_RATE, rate).status, STATUS_SUCCESS);
        ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_LINE_CONTROL, set).status, STATUS_SUCCESS);
        EXPECT_EQ(port.Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE, &r).BaudRate, c.baud);
        line = port.Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL, &r);
        EXPECT_EQ(line.StopBits, c.stop);
        EXPECT_EQ(line.Parity, c.parity);
        EXPECT_EQ(line.WordLength, c.bits);
    }
    SERIAL_LINE_CONTROL bad{0, 0, 6};
    EXPECT_EQ(port.Set(IOCTL_SERIAL_SET_LINE_CONTROL, bad).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port.Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL, &r).WordLength, 8) << "kept";
    EXPECT_EQ(port.View().CachedLineCodingValid, 1);

    r = port.Control(IOCTL_SERIAL_RESET_DEVICE);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(port.View().CachedLineCodingValid, 0);
    EXPECT_EQ(port.Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE, &r).BaudRate, 115200u);
    EXPECT_EQ(port.Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL, &r).WordLength, 8);
    EXPECT_EQ(port.ClassRequestCount(), before) << "nothing reached the device";
}

INSTANTIATE_TEST_SUITE_P(Ports, DriverKeptLineCoding, testing::Values(PortKind::Serial, PortKind::Control),
                         [](const testing::TestParamInfo<PortKind> &info) { return KindName(info.param); });

// A port whose device was never configured has no line coding: its gets
// fail rather than report a coding from nowhere, and its sets fail.
TEST(UnconfiguredPort, HasNoLineCoding)
{
    SerialPort port(PortKind::Cdc, kNotStarted);
    ASSERT_NE(port.handle(), 0u);
    ASSERT_EQ(port.View().DeviceType, 0);

    ULONG baud = 0xABABABAB;
    yk::host::IoResult r = port.Control(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, 4);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.information, 0u);
    SERIAL_LINE_CONTROL line{};
    r = port.Control(IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &line, sizeof line);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    baud = 9600;
    r = port.Control(IOCTL_SERIAL_SET_BAUD_RATE, &baud, 4);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    line = {0, 0, 8};
    r = port.Control(IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(port.Control(IOCTL_SERIAL_RESET_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(port.ClassRequestCount(), 0u);
}

}  // namespace
}  // namespace ykserial
