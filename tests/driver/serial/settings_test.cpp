// Settings kept for the transfer engines and what the port reports about
// itself: time-outs with their read time-out class, special characters, the
// status-insertion escape, queue sizes, properties, statistics, the
// driver's own controls and the internal controls other drivers send.
#include "serial_port.hpp"

#include "probe.h"

#include <cstring>
#include <string>

namespace ykserial {
namespace {

// The tests put settings into an opened port through its device controls and check the returned
// status, the byte count and what a later control reads back. Values that no control reports, such
// as the read time-out class, are taken from the device extension with YkSerialView. A test builds
// its own SerialPort, so nothing carries over between tests, but inside one the steps build on the
// state left by earlier steps. Internal controls take another way: InternalControl hands an IRP
// straight to the top of the device stack.
constexpr ULONG kMax = 0xFFFFFFFF;

// The first three fields go in as the read half of SERIAL_TIMEOUTS and the last three are what the
// view must then show. The edges matter: with interval and multiplier at kMax, a constant of kMax
// - 1 is still class 5, while 0 and kMax both give class 6. An interval of kMax - 1 is an ordinary
// interval and lands in class 9, as 50 does.
struct TimeoutCase {
    ULONG interval, multiplier, constant;
    uint8_t mode, intervalOnly, returnOnAnyData;
};

// The first matching row of the read time-out classes, with the edges of
// each row.
const TimeoutCase kTimeoutCases[] = {
    {0, 0, 0, 1, 0, 0},          {0, kMax, 0, 2, 0, 0},        {0, 0, kMax, 2, 0, 0},
    {0, 10, 100, 3, 0, 0},       {kMax, 0, 0, 4, 0, 0},        {kMax, kMax, 100, 5, 0, 1},
    {kMax, kMax, 1, 5, 0, 1},    {kMax, kMax, kMax - 1, 5, 0, 1}, {kMax, kMax, 0, 6, 0, 0},
    {kMax, kMax, kMax, 6, 0, 0}, {kMax, 10, kMax, 7, 0, 0},    {kMax, 0, kMax, 7, 0, 0},
    {kMax, 10, 100, 8, 0, 0},    {kMax, 0, 100, 8, 0, 0},      {50, 0, 0, 9, 1, 0},
    {50, kMax, 0, 16, 1, 0},     {50, 0, kMax, 16, 1, 0},      {50, 10, 100, 17, 0, 0},
    {kMax - 1, 0, 0, 9, 1, 0},
};

TEST(Timeouts, AreKeptWholeAndClassifyTheReads)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    // The write time-outs change with each row, 1 and 2 for the first, 3 and 4 for the second, so
    // a driver that kept the write half of an older record would fail the comparison.
    ULONG write = 1;
    for (const TimeoutCase &c : kTimeoutCases) {
        SCOPED_TRACE(std::to_string(c.interval) + "/" + std::to_string(c.multiplier) + "/" +
                     std::to_string(c.constant));
        SERIAL_TIMEOUTS set{c.interval, c.multiplier, c.constant, write, write + 1};
        write += 2;
        yk::host::IoResult r = port.Set(IOCTL_SERIAL_SET_TIMEOUTS, set);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 20u);
        SERIAL_TIMEOUTS got = port.Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS, &r);
        EXPECT_EQ(r.information, 20u);
        // The record is five ULONGs, 20 bytes without padding, so comparing raw bytes compares
        // exactly the fields.
        EXPECT_EQ(std::memcmp(&got, &set, sizeof set), 0);
        YkSerialPortView view = port.View();
        EXPECT_EQ(view.ReadTimeoutMode, c.mode);
        EXPECT_EQ(view.ReadIntervalOnly, c.intervalOnly);
        EXPECT_EQ(view.ReadReturnOnAnyData, c.returnOnAnyData);
    }
    // A record of any other size changes nothing.
    SERIAL_TIMEOUTS kept = port.Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS);
    // Zeros are a telling input: if one of these records were taken, the time-outs would become
    // 0/0/0 and the class would turn to 1. The array has 24 bytes so that the longest length below
    // stays inside it.
    uint8_t bytes[24] = {};
    // 12 bytes hold just the three read fields, 19 and 21 lie one byte either side of the right
    // size, and 24 is one ULONG too many. Longer records are refused as well, not cut down to 20
    // bytes.
    for (ULONG length : {12u, 19u, 21u, 24u}) {
        yk::host::IoResult r = port.Control(IOCTL_SERIAL_SET_TIMEOUTS, bytes, length);
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER) << length;
        EXPECT_EQ(r.information, 0u);
    }
    SERIAL_TIMEOUTS after = port.Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS);
    EXPECT_EQ(std::memcmp(&after, &kept, sizeof kept), 0);
    // Class 9 belongs to the last row of the table, kMax - 1 with two zeros. A row added after it
    // changes the value expected here.
    EXPECT_EQ(port.View().ReadTimeoutMode, 9);
}

TEST(SpecialCharacters, AreKeptAsGivenAndTheEscapeIsOnlyStored)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    // Get fills the record with 0xAB before the call, so six zeros prove that the driver wrote the
    // defaults and did not merely succeed.
    SERIAL_CHARS zero = port.Get<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS);
    EXPECT_EQ(std::memcmp(&zero, "\0\0\0\0\0\0", 6), 0);
    // The six values differ from one another, so two swapped fields would show, and the 0x00 in
    // the third place checks that a zero is stored like any other character.
    SERIAL_CHARS chars{0x1A, 0x3F, 0x00, 0x7E, 0x11, 0x13};
    yk::host::IoResult r = port.Set(IOCTL_SERIAL_SET_CHARS, chars);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 6u);
    SERIAL_CHARS got = port.Get<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS, &r);
    EXPECT_EQ(r.information, 6u);
    EXPECT_EQ(std::memcmp(&got, &chars, sizeof chars), 0);

    UCHAR escape = 0xE5;
    r = port.Set(IOCTL_SERIAL_LSRMST_INSERT, escape);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 1u);
    EXPECT_EQ(port.View().LsrMstEscapeChar, 0xE5);
    // An output buffer is no escape character.
    uint8_t out[4];
    // This buffered control has one system buffer for both directions, so a buffer is present here
    // although the input length is 0. The driver has to go by the input length, and the refused
    // call must leave the stored 0xE5 alone.
    r = port.Control(IOCTL_SERIAL_LSRMST_INSERT, nullptr, 0, out, sizeof out);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(port.View().LsrMstEscapeChar, 0xE5);

    SERIAL_QUEUE_SIZE sizes{65536, 4096};
    r = port.Set(IOCTL_SERIAL_SET_QUEUE_SIZE, sizes);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 8u);
    // Unlike the set controls above, which report the size of their input, this one succeeds with
    // an Information of 0.
    SERIAL_XOFF_COUNTER counter{1000, 10, 0x13};
    r = port.Set(IOCTL_SERIAL_XOFF_COUNTER, counter);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    for (ULONG code : {IOCTL_SERIAL_SET_XOFF, IOCTL_SERIAL_SET_XON}) {
        EXPECT_EQ(port.Control(code).status, STATUS_INVALID_PARAMETER);
    }
}

// The fixture is empty because the port depends on the parameter: the test body builds it from
// GetParam and runs once for each kind listed below.
class Properties : public testing::TestWithParam<PortKind> {};

TEST_P(Properties, DescribeThePortAndItsRing)
{
    SerialPort port(GetParam());
    ASSERT_NE(port.handle(), 0u);
    // One byte less than the 64-byte record, which must be refused whole and not filled in part.
    uint8_t small[63];
    yk::host::IoResult r = port.Control(IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, small, sizeof small);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);

    SERIAL_COMMPROP prop = port.Get<SERIAL_COMMPROP>(IOCTL_SERIAL_GET_PROPERTIES, &r);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 64u);
    // The ring size comes from the extension because the receive queue fields must follow it. It
    // has to be above zero, or the two comparisons could pass with nothing set up.
    const uint32_t ring = port.View().ReadBufferSize;
    ASSERT_GT(ring, 0u);
    EXPECT_EQ(prop.PacketLength, 64);
    EXPECT_EQ(prop.PacketVersion, 2);
    EXPECT_EQ(prop.ServiceMask, 1u);
    // Because Get starts from 0xAB bytes, the zero fields checked here and below must have been
    // written by the driver.
    EXPECT_EQ(prop.Reserved1, 0u);
    EXPECT_EQ(prop.MaxTxQueue, 0u);
    EXPECT_EQ(prop.MaxRxQueue, ring);
    EXPECT_EQ(prop.MaxBaud, 0x10000000u);
    EXPECT_EQ(prop.ProvSubType, 1u);
    EXPECT_EQ(prop.ProvCapabilities, 0xCFu);
    EXPECT_EQ(prop.SettableParams, 0x7Fu);
    EXPECT_EQ(prop.SettableBaud, 0x1003FFFFu);
    EXPECT_EQ(prop.SettableData, 0x000F);
    EXPECT_EQ(prop.SettableStopParity, 0x1F07);
    EXPECT_EQ(prop.CurrentTxQueue, 0u);
    EXPECT_EQ(prop.CurrentRxQueue, ring);
    EXPECT_EQ(prop.ProvSpec1, 0u);
    EXPECT_EQ(prop.ProvSpec2, 0u);
    EXPECT_EQ(prop.ProvChar[0], 0);
}

// KindName supplies the last part of the test names. Google Test wants these unique and made of
// letters, digits or underscores, so a new PortKind needs such a name too.
INSTANTIATE_TEST_SUITE_P(Ports, Properties, testing::Values(PortKind::Cdc, PortKind::Serial, PortKind::Control),
                         [](const testing::TestParamInfo<PortKind> &info) { return KindName(info.param); });

TEST(Statistics, ReportTheCountersAndClearThem)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    // Six different numbers, so that a counter reported in the wrong place is noticed.
    // YkSerialSetStats writes them by field name, and the comparison below relies on the record
    // having its fields in that same order.
    const uint32_t counts[6] = {1000, 2000, 3, 4, 5, 6};
    YkSerialSetStats(port.port().portDO, counts);
    yk::host::IoResult r;
    SERIALPERF_STATS stats = port.Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS, &r);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 24u);
    EXPECT_EQ(std::memcmp(&stats, counts, sizeof counts), 0);
    EXPECT_EQ(port.Control(IOCTL_SERIAL_CLEAR_STATS).status, STATUS_SUCCESS);
    stats = port.Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS, &r);
    const uint32_t zero[6] = {};
    EXPECT_EQ(std::memcmp(&stats, zero, sizeof zero), 0);
}

// The reply has no terminator, so its length comes from Information. The buffer must hold at least
// that many bytes.
std::string DriverId(yk::host::IoResult r, const char *buffer)
{
    return std::string(buffer, r.information);
}

// The role string, ASCII and without a terminator, by port type.
TEST(DriverId, NamesThePortsRole)
{
    // The prefix is 39 characters, 38 for the braced GUID and one for the colon. A four-letter
    // role makes the reply 43 bytes, which is where the sizes 42 and 43 below come from.
    const std::string prefix = "{F6447613-A9C0-4df7-997C-0C8332BF642B}:";
    struct {
        PortKind kind;
        const char *role;
    } const roles[] = {{PortKind::Cdc, "DATA"}, {PortKind::Serial, "DIAG"}, {PortKind::Control, "DIAG"}};
    for (const auto &c : roles) {
        SCOPED_TRACE(KindName(c.kind));
        SerialPort port(c.kind);
        ASSERT_NE(port.handle(), 0u);
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        yk::host::IoResult r = port.Control(kDriverId, nullptr, 0, buffer, 42);
        EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(r.information, 0u);
        r = port.Control(kDriverId, nullptr, 0, buffer, 43);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(DriverId(r, buffer), prefix + c.role);
        r = port.Control(kDriverId, nullptr, 0, buffer, sizeof buffer);
        EXPECT_EQ(DriverId(r, buffer), prefix + c.role);
        // The reply fills indexes 0 to 42, so index 43 is the first byte behind it and must still
        // hold the filler.
        EXPECT_EQ(buffer[43], 'x') << "no terminator";
    }
    // A port that was never started has no type, so its role is the seven-letter UNKNOWN: 39 + 7 =
    // 46 bytes, and 45 is one too few.
    SerialPort unconfigured(PortKind::Cdc, kNotStarted);
    ASSERT_NE(unconfigured.handle(), 0u);
    char buffer[64];
    yk::host::IoResult r = unconfigured.Control(kDriverId, nullptr, 0, buffer, 45);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    r = unconfigured.Control(kDriverId, nullptr, 0, buffer, 46);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(DriverId(r, buffer), prefix + "UNKNOWN");
}

// The service key path as bytes with a terminator the buffer must hold but
// the length does not count; the dial-up control is not supported.
TEST(ServiceKey, IsTheDriversRegistryPath)
{
    SerialPort port(PortKind::Serial);
    ASSERT_NE(port.handle(), 0u);
    // The expected path is asked of the loaded driver. The search for the service name below keeps
    // the test from comparing two equally wrong strings.
    YkDriverView driver{};
    YkProbeDriver(&driver);
    const std::string path = driver.ServicePath;
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path.find("ykmodem"), std::string::npos);

    std::vector<char> buffer(path.size() + 8, 'x');
    // Exactly the path's length is one byte short, since the terminator needs room too. With one
    // byte more the call succeeds, yet Information is still the bare length.
    yk::host::IoResult r = port.Control(kServiceKey, nullptr, 0, buffer.data(), static_cast<ULONG>(path.size()));
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
    r = port.Control(kServiceKey, nullptr, 0, buffer.data(), static_cast<ULONG>(path.size() + 1));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, path.size());
    EXPECT_EQ(std::string(buffer.data(), r.information), path);

    r = port.Control(kWin2kDun, nullptr, 0, buffer.data(), 16);
    EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(r.information, 0u);
}

// An internal device control as another kernel driver sends it: straight
// to the top of the port's stack, with a chosen Information.
IO_STATUS_BLOCK InternalControl(PDEVICE_OBJECT top, ULONG code, ULONG_PTR information)
{
    // The IRP gets as many stack locations as the stack is deep. The next location is filled in
    // because the top driver will see it as its current one.
    PIRP irp = yk::io::AllocateIrp(top->StackSize);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    // These presets show through when a driver completes the request without changing them, which
    // is how the test below tells an untouched Information from one set to 0.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = information;
    return yk::io::CallDriverAndWait(top, irp);
}

TEST(InternalControls, NoSettingsAreSavedOrRestored)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    PDEVICE_OBJECT top = port.port().node->top;
    // The first two codes must come back with the 77 that was sent, the others with an Information
    // of 0. The last row shows that an ordinary serial control is refused when it arrives as an
    // internal one.
    struct {
        ULONG code;
        NTSTATUS status;
        ULONG_PTR information;
    } const cases[] = {
        {IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, STATUS_NOT_SUPPORTED, 77},
        {IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, STATUS_NOT_SUPPORTED, 77},
        {IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, STATUS_INVALID_PARAMETER, 0},
        {CTL_CODE(FILE_DEVICE_SERIAL_PORT, 5, METHOD_BUFFERED, FILE_ANY_ACCESS), STATUS_INVALID_PARAMETER, 0},
        {IOCTL_SERIAL_GET_BAUD_RATE, STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto &c : cases) {
        IO_STATUS_BLOCK result = InternalControl(top, c.code, 77);
        EXPECT_EQ(result.Status, c.status) << std::hex << c.code;
        EXPECT_EQ(result.Information, c.information) << std::hex << c.code;
    }
    // Only a started port takes them.
    ASSERT_EQ(port.rig().Pnp().QueryStop(*port.port().node), STATUS_SUCCESS);
    // After the query-stop the port is no longer in its started state, so the code that gave
    // STATUS_NOT_SUPPORTED above now fails earlier with another status. The cancel-stop that
    // follows brings the port back before its handle is closed.
    EXPECT_EQ(InternalControl(top, IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, 77).Status, STATUS_DELETE_PENDING);
    ASSERT_EQ(port.rig().Pnp().CancelStop(*port.port().node), STATUS_SUCCESS);
}

}  // namespace
}  // namespace ykserial
