// Flow control: a reader that stops reading lets the ring fill to 90 %, and
// from then on the device is held off on the bus (no bulk-in transfer in
// flight, its data waits in the device) instead of having data dropped;
// reading again lets it flow. With ContinueOnOverflow the port keeps
// taking data and drops what no longer fits, as an overrun.
#include "read_fixture.hpp"

#include <ntddser.h>

#include <random>

#include "yk/threads.hpp"

namespace ykread {
namespace {

Bytes RandomBytes(size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes bytes(length);
    for (uint8_t &b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

// Reads everything there is (and what arrives within `quietMs`).
Bytes Drain(ReadPort &port, int quietMs)
{
    EXPECT_EQ(port.SetTimeouts(0, 0, static_cast<ULONG>(quietMs)), STATUS_SUCCESS);
    Bytes all;
    for (;;) {
        Bytes got = port.Read(8192);
        if (got.empty()) {
            return all;
        }
        all.insert(all.end(), got.begin(), got.end());
    }
}

// Sends 160 KiB to a port whose reader does not read: the ring fills to
// 90 %, the device is held off, and draining gives every byte back.
void ExpectHeldOffAndNothingLost(const PortSettings &settings)
{
    ReadPort port(settings);
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    const Bytes sent = RandomBytes(160 * 1024, 5);
    port.Device().SendIn(kBulkIn, sent);

    YkReadView v = port.View();
    ASSERT_TRUE(port.WaitUntil([&] {
        v = port.View();
        // Every L2 buffer full, none in the L1 thread's hands.
        return v.InputLevel >= v.Ring90Pct && v.L2Completed == v.L2Buffers && !v.CurrentItem && v.QueueLength == 0;
    })) << "input " << v.InputLevel << " of " << v.RingSize;
    uint32_t held = v.InputLevel;
    size_t waiting = port.Device().QueuedIn(kBulkIn);
    yk::platform::Sleep(500);
    v = port.View();
    EXPECT_EQ(port.Device().PendingIn(kBulkIn), 0u) << "no transfer in flight while held off";
    EXPECT_EQ(v.InputLevel, held) << "the level stays where it was";
    EXPECT_EQ(port.Device().QueuedIn(kBulkIn), waiting) << "the rest waits in the device";
    EXPECT_GT(waiting, 0u);
    EXPECT_LE(v.RingLevel, v.RingSize);
    EXPECT_EQ(v.Errors & SERIAL_ERROR_QUEUEOVERRUN, 0u);
    EXPECT_EQ(v.BufferOverrunErrorCount, 0u);

    Bytes received = Drain(port, 200);
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the data arrived changed";
    EXPECT_GT(port.Device().PendingIn(kBulkIn), 0u) << "reading goes on";
    EXPECT_EQ(port.View().Errors & SERIAL_ERROR_QUEUEOVERRUN, 0u);
}

// Above 80 % the port asks for short transfers, as long as a bulk-out
// packet; a device may declare one longer than the transfer size, and a
// short transfer must still fit its buffer.
TEST(ReadFlowControl, AReaderThatStopsHoldsTheDeviceOffAndLosesNothing)
{
    struct {
        const char *name;
        PortSettings settings;
    } cases[] = {
        {"defaults", {}},
        {"bulk-out packet above the transfer size", {.maxTransfer = 1024, .bulkOutPacket = 2000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectHeldOffAndNothingLost(c.settings);
    }
}

TEST(ReadFlowControl, WithContinueOnOverflowTheExcessIsDroppedAsAnOverrun)
{
    ReadPort port({kContinueOnOverflow | kUseReadArray | kUseMultiWrites});
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    const Bytes sent = RandomBytes(160 * 1024, 6);
    port.Device().SendIn(kBulkIn, sent);

    YkReadView v = port.View();
    ASSERT_TRUE(port.WaitUntil(
        [&] {
            v = port.View();
            // Everything taken from the device, and every buffer waiting
            // for more.
            return port.Device().QueuedIn(kBulkIn) == 0 && port.Device().PendingIn(kBulkIn) == v.L2Buffers &&
                   v.L2Completed == 0;
        },
        Ms(60000)))
        << "the device is never held off";
    EXPECT_GT(v.RingLevel, v.Ring90Pct);
    EXPECT_LE(v.RingLevel, v.RingSize);
    EXPECT_NE(v.Errors & SERIAL_ERROR_QUEUEOVERRUN, 0u);
    // The application learns of the overrun once, with the real input level.
    SERIAL_STATUS status{};
    yk::host::IoResult r = yk::host::DeviceIoControl(port.Handle(), IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status,
                                                     sizeof status);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_NE(status.Errors & SERIAL_ERROR_QUEUEOVERRUN, 0u);
    EXPECT_EQ(status.AmountInInQueue, v.RingLevel);
    EXPECT_EQ(status.AmountInOutQueue, 0u);
    r = yk::host::DeviceIoControl(port.Handle(), IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(status.Errors & SERIAL_ERROR_QUEUEOVERRUN, 0u) << "reported once";

    Bytes received = Drain(port, 50);
    ASSERT_EQ(received.size(), v.RingLevel);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), sent.begin())) << "what was kept is the start";
}

}  // namespace
}  // namespace ykread
