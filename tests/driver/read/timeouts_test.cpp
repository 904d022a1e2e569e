// Serial read time-outs as an application sets them: each class of
// SERIAL_TIMEOUTS as one table driven by the virtual clock - when the data
// arrives, what the read asks for, and when it completes, with which status
// and which bytes - checked against what the Win32 COMMTIMEOUTS
// documentation says of ReadFile.
#include "read_fixture.hpp"

#include <ntddser.h>

#include <algorithm>
#include <cstring>

namespace ykread {
namespace {

struct Chunk {
    int atMs;
    size_t bytes;  // 0: a zero-length packet
};

struct TimeoutCase {
    const char *name;
    bool set;  // false: the port never had SET_TIMEOUTS
    ULONG interval, multiplier, constant;
    size_t before;  // bytes already received when the read starts
    ULONG length;
    std::vector<Chunk> chunks;  // after the read starts
    int doneAtMs;               // after the read starts
    NTSTATUS status;
    size_t bytes;
};

const TimeoutCase kCases[] = {
    // No total and no interval time-out: ReadFile returns when the buffer is
    // full.
    {"never set: waits until full", false, 0, 0, 0, 0, 10, {{10, 4}, {30, 6}}, 30, STATUS_SUCCESS, 10},
    {"all zero: waits until full", true, 0, 0, 0, 0, 10, {{10, 4}, {30, 6}}, 30, STATUS_SUCCESS, 10},
    {"constant MAX without interval: waits until full", true, 0, 0, kMax, 0, 10, {{10, 4}, {5000, 6}}, 5000,
     STATUS_SUCCESS, 10},
    {"multiplier MAX without interval: waits until full", true, 0, kMax, 0, 0, 10, {{10, 4}, {5000, 6}}, 5000,
     STATUS_SUCCESS, 10},
    // Total time-out = multiplier x bytes asked for + constant.
    {"total: ends with what arrived", true, 0, 10, 100, 0, 10, {{10, 4}}, 200, STATUS_TIMEOUT, 4},
    {"total: filled in time", true, 0, 10, 100, 0, 10, {{10, 4}, {150, 6}}, 150, STATUS_SUCCESS, 10},
    {"total: counts the bytes still wanted", true, 0, 10, 100, 3, 10, {}, 170, STATUS_TIMEOUT, 3},
    {"total with MAX interval", true, kMax, 10, 50, 0, 10, {{10, 4}}, 150, STATUS_TIMEOUT, 4},
    // Interval MAX, totals 0: return at once with what has been received,
    // even nothing.
    {"MAX interval, no total: at once, empty", true, kMax, 0, 0, 0, 100, {{10, 4}}, 0, STATUS_SUCCESS, 0},
    {"MAX interval, no total: at once, what is there", true, kMax, 0, 0, 10, 100, {}, 0, STATUS_SUCCESS, 10},
    // Interval and multiplier MAX, 0 < constant < MAX: return at once with
    // what is there; else at the first bytes; else time out after the
    // constant.
    {"MAX/MAX/constant: what is there", true, kMax, kMax, 500, 3, 10, {}, 0, STATUS_SUCCESS, 3},
    {"MAX/MAX/constant: the first bytes", true, kMax, kMax, 500, 0, 10, {{100, 4}, {200, 6}}, 100, STATUS_SUCCESS,
     4},
    {"MAX/MAX/constant: nothing in time", true, kMax, kMax, 500, 0, 10, {{600, 4}}, 500, STATUS_TIMEOUT, 0},
    {"MAX/MAX/0: at once", true, kMax, kMax, 0, 2, 10, {{10, 4}}, 0, STATUS_SUCCESS, 2},
    {"MAX interval, constant MAX: waits until full", true, kMax, 5, kMax, 0, 10, {{10, 4}, {3000, 6}}, 3000,
     STATUS_SUCCESS, 10},
    // Interval time-out: starts with the first byte, restarts with every
    // byte; without a total the read waits for the first byte for ever.
    {"interval: from the first byte", true, 50, 0, 0, 0, 10, {{1000, 2}, {1030, 2}}, 1080, STATUS_TIMEOUT, 4},
    {"interval: filled before a gap", true, 50, 0, 0, 0, 10, {{10, 5}, {40, 5}}, 40, STATUS_SUCCESS, 10},
    {"interval: bytes already there start it", true, 50, 0, 0, 3, 10, {}, 50, STATUS_TIMEOUT, 3},
    {"interval: an empty packet is no byte", true, 50, 0, 0, 0, 10, {{100, 2}, {130, 0}}, 150, STATUS_TIMEOUT, 2},
    {"interval with multiplier MAX: interval only", true, 50, kMax, 0, 0, 10, {{1000, 2}}, 1050, STATUS_TIMEOUT, 2},
    // Interval and total: the total until the first bytes, the interval
    // from then on.
    {"interval and total: nothing arrives", true, 50, 10, 100, 0, 10, {}, 200, STATUS_TIMEOUT, 0},
    {"interval and total: the interval after the first bytes", true, 50, 10, 100, 0, 10,
     {{150, 2}, {190, 2}, {230, 2}}, 280, STATUS_TIMEOUT, 6},
    {"zero-length read", true, 0, 0, 0, 0, 0, {{10, 4}}, 0, STATUS_SUCCESS, 0},
};

// Every form of the data path.
class ReadTimeoutClasses : public ykusb::EngineVariantTest {};

TEST_P(ReadTimeoutClasses, EachCompletesWhenAndHowTheDocumentationSays)
{
    for (const TimeoutCase &c : kCases) {
        SCOPED_TRACE(c.name);
        ReadPort port(SettingsFor(Variant()));
        ASSERT_TRUE(port.Plugged());
        ASSERT_EQ(port.Open(), STATUS_SUCCESS);
        if (c.set) {
            ASSERT_EQ(port.SetTimeouts(c.interval, c.multiplier, c.constant), STATUS_SUCCESS);
        }
        size_t sent = c.before;
        Bytes expected = Stream(c.before);
        if (c.before != 0) {
            port.Device().SendIn(kBulkIn, expected);
            ASSERT_TRUE(port.WaitUntil([&] { return port.View().RingLevel == c.before; }));
        }
        std::vector<ScriptedModel::InChunk> script;
        for (const Chunk &chunk : c.chunks) {
            Bytes data = Stream(chunk.bytes, sent);
            sent += chunk.bytes;
            expected.insert(expected.end(), data.begin(), data.end());
            script.push_back({Ms(chunk.atMs), data, 0, true});
        }

        uint64_t start = NowMs();
        port.Device().ScheduleIn(kBulkIn, script);
        Bytes buffer;
        yk::host::RequestPtr read = port.StartRead(buffer, c.length);
        yk::host::IoResult result = read->Wait();
        EXPECT_EQ(NowMs() - start, static_cast<uint64_t>(c.doneAtMs));
        EXPECT_EQ(result.status, c.status);
        ASSERT_EQ(result.information, c.bytes);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(c.bytes)),
                  Bytes(expected.begin(), expected.begin() + static_cast<long>(c.bytes)));
        EXPECT_EQ(port.View().ItemTimerRefs, 0) << "no timer left holding the port";
        ASSERT_EQ(port.Close(), STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, ReadTimeoutClasses, ykusb::AllEngineVariants(), ykusb::EngineVariantName);

struct ClassCase {
    ULONG interval, multiplier, constant;
    uint8_t mode;
};

const ClassCase kClasses[] = {
    {0, 0, 0, 1},          {0, kMax, 0, 2},        {0, 0, kMax, 2},         {0, 1, 0, 3},
    {0, 0, 1, 3},          {kMax, 0, 0, 4},        {kMax, kMax, 1, 5},      {kMax, kMax, kMax - 1, 5},
    {kMax, kMax, 0, 6},    {kMax, kMax, kMax, 6},  {kMax, 0, kMax, 7},      {kMax, 7, kMax, 7},
    {kMax, 1, 0, 8},       {kMax, 0, 1, 8},        {1, 0, 0, 9},            {kMax - 1, 0, 0, 9},
    {1, kMax, 0, 16},      {1, 0, kMax, 16},       {1, 1, 0, 17},           {1, 0, 1, 17},
};

TEST(ReadTimeouts, SetTimeoutsClassifiesTheReadValuesAndGetTimeoutsReturnsThem)
{
    ReadPort port;
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    EXPECT_EQ(port.View().TimeoutMode, 0) << "nothing set yet";
    for (const ClassCase &c : kClasses) {
        SCOPED_TRACE(testing::Message() << c.interval << "/" << c.multiplier << "/" << c.constant);
        ASSERT_EQ(port.SetTimeouts(c.interval, c.multiplier, c.constant), STATUS_SUCCESS);
        YkReadView v = port.View();
        EXPECT_EQ(v.TimeoutMode, c.mode);
        EXPECT_EQ(v.IntervalOnly, c.mode == 9 || c.mode == 16);
        EXPECT_EQ(v.ReturnOnAnyData, c.mode == 5);
        SERIAL_TIMEOUTS got{};
        yk::host::IoResult r =
            yk::host::DeviceIoControl(port.Handle(), IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &got, sizeof got);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, sizeof got);
        EXPECT_EQ(got.ReadIntervalTimeout, c.interval);
        EXPECT_EQ(got.ReadTotalTimeoutMultiplier, c.multiplier);
        EXPECT_EQ(got.ReadTotalTimeoutConstant, c.constant);
    }

    SERIAL_TIMEOUTS timeouts{1, 2, 3, 4, 5};
    for (ULONG size : {12u, 19u, 24u}) {
        uint8_t input[24] = {};
        std::memcpy(input, &timeouts, std::min<size_t>(size, sizeof timeouts));
        EXPECT_EQ(yk::host::DeviceIoControl(port.Handle(), IOCTL_SERIAL_SET_TIMEOUTS, input, size, nullptr, 0).status,
                  STATUS_INVALID_PARAMETER)
            << size << " input bytes";
    }
    EXPECT_EQ(port.View().TimeoutMode, 17) << "a refused record changes nothing";
    SERIAL_TIMEOUTS small{};
    EXPECT_EQ(
        yk::host::DeviceIoControl(port.Handle(), IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &small, 16).status,
        STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
}  // namespace ykread
