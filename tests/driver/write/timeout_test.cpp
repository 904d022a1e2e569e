// The write total time-out (virtual clock): constant + multiplier x length,
// armed when the request is queued; expiry before the request's transfer
// and during it; no time-out arms and holds nothing.
#include "write_port.hpp"

#include <usb.h>

#include "yk/clock.hpp"
#include "yk/threads.hpp"

namespace ykwrite {
namespace {

// Milliseconds of virtual time since `start` (interrupt time).
uint64_t MsSince(uint64_t start)
{
    // Interrupt time counts units of 100 ns, 10,000 to the millisecond. The division rounds down,
    // so 2,009,999 units give 200 ms.
    return (yk::platform::InterruptTime() - start) / 10000;
}

struct TimeoutCase {
    const char *name;
    uint32_t multiplier, constant;
    size_t length;
    uint64_t expectedMs;
};

// Every form of the data path.
class WriteTimeout : public ykusb::EngineVariantTest {};

// The rows work out as 100 + 10 x 50 = 600, 250 whatever the length, and 2 x 300 = 600. A zero in
// one field alone does not switch the time-out off; NoTimeOutArmsNothingAndHoldsNothing covers
// both being zero.
const TimeoutCase kTimeoutCases[] = {
    {"10 x 50 bytes + 100", 10, 100, 50, 600},
    {"constant only", 0, 250, 1000, 250},
    {"multiplier only", 2, 0, 300, 600},
};

// The three cases run on one port, so each must give back its item, its timer reference and its
// transfer before the next begins.
TEST_P(WriteTimeout, ExpiresConstantPlusMultiplierTimesLengthAfterQueueing)
{
    WritePort port(OptionsFor(Variant()));
    for (const TimeoutCase &c : kTimeoutCases) {
        SCOPED_TRACE(c.name);
        YkWriteSetTimeouts(port.PortDO(), c.multiplier, c.constant);
        // The device never answers this transfer, which leaves the timer as the only thing in the
        // test that can end the write.
        port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::NeverComplete());
        // Taken before the write is queued, so the measured time cannot come out shorter than the
        // time-out. The 10 ms allowed above the expected value leaves room for scheduling steps.
        const uint64_t start = yk::platform::InterruptTime();
        Write w = port.Start(Pattern(c.length, 1));
        // Seeing the reference held first gives the later check for 0 its meaning: the timer was
        // really armed and then let go.
        ASSERT_TRUE(WaitUntil([&] { return port.View().ItemTimerRefs == 1; }));
        yk::host::IoResult r = w.Wait();
        const uint64_t elapsed = MsSince(start);
        EXPECT_EQ(r.status, STATUS_TIMEOUT);
        EXPECT_EQ(r.information, 0u);
        EXPECT_GE(elapsed, c.expectedMs);
        EXPECT_LT(elapsed, c.expectedMs + 10);
        // Polled rather than checked once, since the completed request alone does not promise that
        // its item has already been returned.
        ASSERT_TRUE(WaitUntil([&] { return port.View().ItemsInUse == 0; }));
        EXPECT_EQ(port.View().ItemTimerRefs, 0) << "the timer gave its reference back";
        EXPECT_EQ(port.Model().NeverPending(), 0u) << "the transfer was cancelled";
    }
}

TEST_P(WriteTimeout, ExpiresBeforeTheTransferAndTheWriteIsNeverSent)
{
    WritePort port(OptionsFor(Variant()));
    // Eight writes without a time-out fill the slots, or the one transfer
    // of the single-transfer thread and the queue ahead of the late write.
    const size_t inFlight = Variant().multiWrites ? 8 : 1;
    port.ScriptTransfers(static_cast<int>(inFlight), ScriptedModel::Response::HoldIt());
    std::vector<Write> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(port.Start(Pattern(10, static_cast<uint32_t>(i))));
    }
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == inFlight; }));
    // Set only after the eight writes were started: the time-out is armed at queueing, so they
    // keep none and only the late write gets one. With multiplier 0 its ten bytes add nothing to
    // the 200 ms.
    YkWriteSetTimeouts(port.PortDO(), 0, 200);
    const uint64_t start = yk::platform::InterruptTime();
    Write late = port.Start(Pattern(10, 99));
    yk::host::IoResult r = late.Wait();
    EXPECT_EQ(r.status, STATUS_TIMEOUT);
    EXPECT_EQ(r.information, 0u);
    EXPECT_GE(MsSince(start), 200u);
    EXPECT_LT(MsSince(start), 210u);
    // This is 8 - 8 = 0 with multiple writes and 8 - 1 = 7 with the single-transfer thread. A late
    // write still queued would make it 1 or 8.
    EXPECT_EQ(port.View().Queued, 8 - inFlight) << "only the late write left the queue";
    EXPECT_EQ(port.View().ItemTimerRefs, 0);

    // Repeats until ReleaseHeld returns false, so that the held transfers finish and the writes
    // behind them can go out.
    while (port.Model().ReleaseHeld(USBD_STATUS_SUCCESS)) {
    }
    for (Write &w : held) {
        EXPECT_EQ(w.Wait().status, STATUS_SUCCESS);
    }
    // Gives a late write that was wrongly kept 100 ms of virtual time to show up as a ninth
    // transfer.
    yk::platform::Sleep(100);
    EXPECT_EQ(port.Transfers().size(), 8u) << "the timed-out write never reached the device";
}

TEST_P(WriteTimeout, ExpiresDuringTheTransferWithTheBytesAlreadySent)
{
    WritePort port(OptionsFor(Variant()));
    YkWriteSetTimeouts(port.PortDO(), 1, 200);
    // The device takes 100 of the 300 bytes and then holds the transfer. That point lies inside
    // the first transfer even for the single-transfer thread, which sends 256 bytes at a time. The
    // time-out is 200 + 1 x 300 = 500 ms.
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldAfter(100));
    Bytes data = Pattern(300, 7);
    const uint64_t start = yk::platform::InterruptTime();
    yk::host::IoResult r = port.Start(data).Wait();
    EXPECT_EQ(r.status, STATUS_TIMEOUT);
    EXPECT_EQ(r.information, 100u) << "what the device took before the time-out";
    EXPECT_GE(MsSince(start), 500u);
    EXPECT_LT(MsSince(start), 510u);
    EXPECT_EQ(port.Received(), Bytes(data.begin(), data.begin() + 100));

    // The port goes on writing.
    YkWriteSetTimeouts(port.PortDO(), 0, 0);
    EXPECT_EQ(port.Start(Pattern(30, 8)).Wait().status, STATUS_SUCCESS);
}

TEST_P(WriteTimeout, NoTimeOutArmsNothingAndHoldsNothing)
{
    WritePort port(OptionsFor(Variant()));
    YkWriteSetTimeouts(port.PortDO(), 0, 0);
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::NeverComplete());
    Write w = port.Start(Pattern(64, 1));
    // Waits until the transfer has reached the device, so the checks that follow are about a write
    // in flight and not one still queued.
    ASSERT_TRUE(WaitUntil([&] { return port.Model().NeverPending() == 1; }));
    EXPECT_EQ(port.View().ItemTimerRefs, 0);
    yk::platform::Sleep(10 * 60 * 1000);
    EXPECT_FALSE(w.Done()) << "ten minutes later the write still waits for the device";
    EXPECT_EQ(port.View().ItemTimerRefs, 0);

    // With no timer and a silent device, the write needs this cancel to end; without it the Wait
    // below would not return.
    ASSERT_EQ(yk::host::CancelIo(port.Handle()), STATUS_SUCCESS);
    yk::host::IoResult r = w.Wait();
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 0u);
}

// The length is the size of the control request's input buffer: 50 + 100 x 3 = 350 ms. Counting a
// single character would give 150 ms.
TEST_P(WriteTimeout, OfAnImmediateCharacterCountsItsBytes)
{
    WritePort port(OptionsFor(Variant()));
    YkWriteSetTimeouts(port.PortDO(), 100, 50);
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::NeverComplete());
    const uint64_t start = yk::platform::InterruptTime();
    yk::host::IoResult r = port.StartImmediate(Bytes{1, 2, 3}).Wait();
    EXPECT_EQ(r.status, STATUS_TIMEOUT);
    EXPECT_GE(MsSince(start), 350u);
    EXPECT_LT(MsSince(start), 360u);
}

INSTANTIATE_TEST_SUITE_P(Variants, WriteTimeout, ykusb::AllEngineVariants(), ykusb::EngineVariantName);

}  // namespace
}  // namespace ykwrite
