// Every device control the port knows, and some it does not, with buffers
// of no bytes, one byte short of the control's record, exactly the record
// and one byte more: the status and Information each answers. A set control
// is given the lengths as input (no output buffer), a get control as output
// (no input buffer), so a length of 0 means no buffer at all. Run on an open
// CDC port whose device answers no GET_LINE_CODING (the port's defaults
// serve).
#include "serial_port.hpp"

#include "probe.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace ykserial {
namespace {

enum class Shape {
    None,    // no record: every length gives the same answer
    Input,   // takes a record of `size` bytes
    Output,  // returns a record of `size` bytes
};

// The answer for one buffer length.
struct Answer {
    NTSTATUS status;
    ULONG_PTR information;
};

struct ControlCase {
    const char *name;
    ULONG code;
    Shape shape;
    ULONG size;
    // For lengths 0, size - 1, size and size + 1 (for Shape::None, the
    // same four runs with no buffer, 1, 2 and 3 input bytes).
    Answer answers[4];
    std::vector<uint8_t> record = {};  // valid input bytes (zeros otherwise)
};

constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kInvalid = STATUS_INVALID_PARAMETER;
constexpr NTSTATUS kSmall = STATUS_BUFFER_TOO_SMALL;

std::vector<ControlCase> Cases(ULONG serviceKeyLength)
{
    const ULONG key = serviceKeyLength;
    return {
        // Line settings.
        {"SET_BAUD_RATE", IOCTL_SERIAL_SET_BAUD_RATE, Shape::Input, 4,
         {{kInvalid, 0}, {kSmall, 0}, {kOk, 4}, {kOk, 4}}, {0x80, 0x25, 0, 0}},
        {"GET_BAUD_RATE", IOCTL_SERIAL_GET_BAUD_RATE, Shape::Output, 4,
         {{kSmall, 0}, {kSmall, 0}, {kOk, 4}, {kOk, 4}}},
        {"SET_LINE_CONTROL", IOCTL_SERIAL_SET_LINE_CONTROL, Shape::Input, 3,
         {{kInvalid, 0}, {kSmall, 0}, {kOk, 3}, {kOk, 3}}, {0, 0, 8}},
        {"GET_LINE_CONTROL", IOCTL_SERIAL_GET_LINE_CONTROL, Shape::Output, 3,
         {{kSmall, 0}, {kSmall, 0}, {kOk, 3}, {kOk, 3}}},
        {"RESET_DEVICE", IOCTL_SERIAL_RESET_DEVICE, Shape::None, 0, {{kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}}},
        // Handshake, flow and characters.
        {"SET_HANDFLOW", IOCTL_SERIAL_SET_HANDFLOW, Shape::Input, 16,
         {{kSmall, 0}, {kSmall, 0}, {kOk, 16}, {kOk, 16}}},
        {"GET_HANDFLOW", IOCTL_SERIAL_GET_HANDFLOW, Shape::Output, 16,
         {{kSmall, 0}, {kSmall, 0}, {kOk, 16}, {kOk, 16}}},
        {"SET_CHARS", IOCTL_SERIAL_SET_CHARS, Shape::Input, 6,
         {{kInvalid, 0}, {kSmall, 0}, {kOk, 6}, {kOk, 6}}, {0x1A, 0, 0, 0x0D, 0x11, 0x13}},
        {"GET_CHARS", IOCTL_SERIAL_GET_CHARS, Shape::Output, 6, {{kSmall, 0}, {kSmall, 0}, {kOk, 6}, {kOk, 6}}},
        // One byte: a short record is no record.
        {"LSRMST_INSERT", IOCTL_SERIAL_LSRMST_INSERT, Shape::Input, 1,
         {{kInvalid, 0}, {kInvalid, 0}, {kOk, 1}, {kOk, 1}}, {0xFF}},
        {"XOFF_COUNTER", IOCTL_SERIAL_XOFF_COUNTER, Shape::None, 0, {{kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}}},
        {"SET_XOFF", IOCTL_SERIAL_SET_XOFF, Shape::None, 0,
         {{kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}}},
        {"SET_XON", IOCTL_SERIAL_SET_XON, Shape::None, 0,
         {{kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}}},
        // Time-outs and queue sizes: exactly one time-out record.
        {"SET_TIMEOUTS", IOCTL_SERIAL_SET_TIMEOUTS, Shape::Input, 20,
         {{kInvalid, 0}, {kInvalid, 0}, {kOk, 20}, {kInvalid, 0}}},
        {"GET_TIMEOUTS", IOCTL_SERIAL_GET_TIMEOUTS, Shape::Output, 20,
         {{kSmall, 0}, {kSmall, 0}, {kOk, 20}, {kOk, 20}}},
        {"SET_QUEUE_SIZE", IOCTL_SERIAL_SET_QUEUE_SIZE, Shape::Input, 8, {{kOk, 8}, {kOk, 8}, {kOk, 8}, {kOk, 8}}},
        // Properties and statistics.
        {"GET_PROPERTIES", IOCTL_SERIAL_GET_PROPERTIES, Shape::Output, 64,
         {{kSmall, 0}, {kSmall, 0}, {kOk, 64}, {kOk, 64}}},
        {"GET_STATS", IOCTL_SERIAL_GET_STATS, Shape::Output, 24, {{kSmall, 0}, {kSmall, 0}, {kOk, 24}, {kOk, 24}}},
        {"CLEAR_STATS", IOCTL_SERIAL_CLEAR_STATS, Shape::None, 0, {{kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}}},
        // Control lines and break.
        {"SET_DTR", IOCTL_SERIAL_SET_DTR, Shape::None, 0, {{kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}}},
        {"CLR_DTR", IOCTL_SERIAL_CLR_DTR, Shape::None, 0, {{kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}}},
        {"SET_RTS", IOCTL_SERIAL_SET_RTS, Shape::None, 0, {{kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}}},
        {"CLR_RTS", IOCTL_SERIAL_CLR_RTS, Shape::None, 0, {{kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}}},
        {"GET_DTRRTS", IOCTL_SERIAL_GET_DTRRTS, Shape::Output, 4, {{kSmall, 0}, {kSmall, 0}, {kOk, 4}, {kOk, 4}}},
        {"SET_BREAK_ON", IOCTL_SERIAL_SET_BREAK_ON, Shape::None, 0, {{kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}}},
        {"SET_BREAK_OFF", IOCTL_SERIAL_SET_BREAK_OFF, Shape::None, 0, {{kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}}},
        // Purge and status.
        {"PURGE", IOCTL_SERIAL_PURGE, Shape::Input, 4, {{kInvalid, 0}, {kInvalid, 0}, {kOk, 0}, {kOk, 0}},
         {SERIAL_PURGE_RXCLEAR, 0, 0, 0}},
        {"GET_COMMSTATUS", IOCTL_SERIAL_GET_COMMSTATUS, Shape::Output, 20,
         {{kSmall, 0}, {kSmall, 0}, {kOk, 20}, {kOk, 20}}},
        // Refused.
        {"CONFIG_SIZE", IOCTL_SERIAL_CONFIG_SIZE, Shape::Output, 4,
         {{kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}}},
        {"GET_COMMCONFIG", IOCTL_SERIAL_GET_COMMCONFIG, Shape::Output, 4,
         {{kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}}},
        {"SET_COMMCONFIG", IOCTL_SERIAL_SET_COMMCONFIG, Shape::Input, 4,
         {{kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}}},
        {"GET_MODEM_CONTROL", IOCTL_SERIAL_GET_MODEM_CONTROL, Shape::Output, 4,
         {{kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}}},
        {"SET_MODEM_CONTROL", IOCTL_SERIAL_SET_MODEM_CONTROL, Shape::Input, 4,
         {{kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}}},
        {"SET_FIFO_CONTROL", IOCTL_SERIAL_SET_FIFO_CONTROL, Shape::Input, 4,
         {{kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}}},
        {"SERENUM_EXPOSE_HARDWARE", IOCTL_SERENUM_EXPOSE_HARDWARE, Shape::Input, 4,
         {{kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}}},
        {"SERENUM_REMOVE_HARDWARE", IOCTL_SERENUM_REMOVE_HARDWARE, Shape::Input, 4,
         {{kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}}},
        {"SERENUM_PORT_DESC", IOCTL_SERENUM_PORT_DESC, Shape::Output, 4,
         {{kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}}},
        {"SERENUM_GET_PORT_NAME", IOCTL_SERENUM_GET_PORT_NAME, Shape::Output, 4,
         {{kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}}},
        {"unknown serial function 40", CTL_CODE(FILE_DEVICE_SERIAL_PORT, 40, METHOD_BUFFERED, FILE_ANY_ACCESS),
         Shape::Input, 4, {{kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}}},
        {"GET_BAUD_RATE as direct I/O", CTL_CODE(FILE_DEVICE_SERIAL_PORT, 20, METHOD_OUT_DIRECT, FILE_ANY_ACCESS),
         Shape::Output, 4, {{kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}, {kInvalid, 0}}},
        // This driver's own.
        {"DRIVER_ID", kDriverId, Shape::Output, 43, {{kSmall, 0}, {kSmall, 0}, {kOk, 43}, {kOk, 43}}},
        {"GET_SERVICE_KEY", kServiceKey, Shape::Output, key + 1,
         {{kSmall, 0}, {kSmall, 0}, {kOk, key}, {kOk, key}}},
        {"WIN2K_DUN", kWin2kDun, Shape::None, 0,
         {{STATUS_NOT_SUPPORTED, 0}, {STATUS_NOT_SUPPORTED, 0}, {STATUS_NOT_SUPPORTED, 0}, {STATUS_NOT_SUPPORTED, 0}}},
        // The serial event controls. The mask set here is 0, so that the
        // wait on it is refused rather than held; the held waits and the
        // wait-notify request are the event tests' business.
        {"GET_WAIT_MASK", IOCTL_SERIAL_GET_WAIT_MASK, Shape::Output, 4, {{kSmall, 0}, {kSmall, 0}, {kOk, 4}, {kOk, 4}}},
        {"SET_WAIT_MASK", IOCTL_SERIAL_SET_WAIT_MASK, Shape::Input, 4, {{kSmall, 0}, {kSmall, 0}, {kOk, 0}, {kOk, 0}},
         {0, 0, 0, 0}},
        {"WAIT_ON_MASK", IOCTL_SERIAL_WAIT_ON_MASK, Shape::Output, 4,
         {{kInvalid, 0}, {kSmall, 0}, {kInvalid, 0}, {kInvalid, 0}}},
        {"GET_MODEMSTATUS", IOCTL_SERIAL_GET_MODEMSTATUS, Shape::Output, 4,
         {{kInvalid, 0}, {kInvalid, 0}, {kOk, 4}, {kOk, 4}}},
    };
}

constexpr uint8_t kFill = 0xAB;

TEST(ControlTable, EveryCodeAnswersEachBufferLengthWithItsStatusAndInformation)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    YkDriverView driver{};
    YkProbeDriver(&driver);
    const ULONG keyLength = driver.ServicePathLength / 2;
    ASSERT_GT(keyLength, 0u);

    const int32_t purgesBefore = port.View().PurgeSequence;
    int32_t purges = 0;
    for (const ControlCase &c : Cases(keyLength)) {
        purges += c.code == IOCTL_SERIAL_PURGE ? 4 : 0;
        const ULONG lengths[4] = {0, c.size == 0 ? 1 : c.size - 1, c.size == 0 ? 2 : c.size, c.size == 0 ? 3 : c.size + 1};
        for (int row = 0; row < 4; row++) {
            const ULONG length = lengths[row];
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(length) + " bytes");
            std::vector<uint8_t> in(length + 1, 0);
            std::copy_n(c.record.begin(), std::min<size_t>(c.record.size(), length), in.begin());
            std::vector<uint8_t> out(length + 8, kFill);
            yk::host::IoResult r;
            if (c.shape == Shape::Output) {
                r = port.Control(c.code, nullptr, 0, length ? out.data() : nullptr, length);
            } else {
                r = port.Control(c.code, length ? in.data() : nullptr, length);
            }
            EXPECT_EQ(r.status, c.answers[row].status);
            EXPECT_EQ(r.information, c.answers[row].information);
            if (c.shape == Shape::Output) {
                for (size_t i = r.information; i < out.size(); i++) {
                    ASSERT_EQ(out[i], kFill) << "byte " << i << " past the answer was written";
                }
            }
        }
    }
    EXPECT_EQ(port.View().PurgeSequence, purgesBefore + purges) << "each purge takes one number";
}

// A set control answers with the size of its record; when the caller also
// gave a smaller output buffer, no more than that buffer is copied back.
TEST(ControlTable, InformationNeverExceedsTheCallersOutputBuffer)
{
    SerialPort port(PortKind::Cdc);
    ASSERT_NE(port.handle(), 0u);
    ULONG baud = 9600;
    uint8_t out[2] = {kFill, kFill};
    yk::host::IoResult r = port.Control(IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud, out, sizeof out);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 2u);

    out[0] = out[1] = kFill;
    SERIAL_QUEUE_SIZE sizes{4096, 4096};
    r = port.Control(IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes, sizeof sizes, out, 1);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 1u);
    EXPECT_EQ(out[1], kFill);
}

}  // namespace
}  // namespace ykserial
