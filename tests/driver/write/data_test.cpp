// Writes end to end: an application's writes reach the device's bulk-out
// pipe byte-exact and in order, one transfer per write with up to eight in
// flight, a zero-length packet ending every run of full packets when the
// path goes idle; flushes and immediate characters take their places in
// the queue; steady writing allocates nothing.
#include "write_port.hpp"

#include <ntddser.h>
#include <usb.h>

#include <algorithm>
#include <deque>
#include <random>

#include "yk/threads.hpp"
#include "yk/usbbus.hpp"
#include "yk/verifier.hpp"

namespace ykwrite {
namespace {

// Every write has completed and the thread has nothing left to send.
bool Idle(WritePort &port)
{
    YkWriteView v = port.View();
    return v.Queued == 0 && v.BusySlots == 0 && v.DoneSlots == 0 && v.ItemsInUse == 0;
}

// Checks the bulk-out transfers the device saw against the writes sent
// (their non-empty data, in order): one transfer per write, and a
// zero-length transfer only right after a transfer of whole packets, with
// one ending the stream exactly when its last run is whole packets.
void ExpectTransfersFor(const std::vector<Bytes> &transfers, const std::vector<Bytes> &writes, size_t packet)
{
    std::vector<Bytes> data;
    for (const Bytes &w : writes) {
        if (!w.empty()) {
            data.push_back(w);
        }
    }
    std::vector<Bytes> sent;
    for (size_t i = 0; i < transfers.size(); ++i) {
        if (!transfers[i].empty()) {
            sent.push_back(transfers[i]);
            continue;
        }
        ASSERT_GT(i, 0u) << "a zero-length packet with nothing before it";
        EXPECT_FALSE(transfers[i - 1].empty()) << "two zero-length packets in a row at " << i;
        EXPECT_EQ(transfers[i - 1].size() % packet, 0u) << "a zero-length packet after a short transfer at " << i;
    }
    ASSERT_EQ(sent.size(), data.size()) << "one transfer per write";
    for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(sent[i], data[i]) << "transfer " << i;
    }
    if (!data.empty()) {
        bool endsWhole = data.back().size() % packet == 0;
        EXPECT_EQ(transfers.back().empty(), endsWhole) << "the stream's end";
    }
}

// The single-transfer thread's transfers for the writes sent: each write
// cut into chunks of `chunk` bytes, in order, and nothing else.
void ExpectChunksFor(const std::vector<Bytes> &transfers, const std::vector<Bytes> &writes, size_t chunk)
{
    std::vector<Bytes> expected;
    for (const Bytes &w : writes) {
        for (size_t at = 0; at < w.size(); at += chunk) {
            expected.emplace_back(w.begin() + static_cast<long>(at),
                                  w.begin() + static_cast<long>(std::min(w.size(), at + chunk)));
        }
    }
    ASSERT_EQ(transfers.size(), expected.size()) << "one transfer per chunk, no zero-length packet";
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(transfers[i], expected[i]) << "transfer " << i;
    }
}

// Every form of the data path; with force-pending every transfer is pended
// and completed later on the bus thread, however the device answers it.
class RandomWrites : public ykusb::EngineVariantTest {};

TEST_P(RandomWrites, ArriveByteExactAndInOrderCutAsTheThreadSays)
{
    WritePort port(OptionsFor(Variant()));
    const uint32_t seed = 20240611;
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<Bytes> writes;
    for (int i = 0; i < 120; ++i) {
        size_t n;
        switch (random() % 5) {
        case 0:
            n = 64 * (random() % 40);  // whole packets, 0 included
            break;
        case 1:
            n = random() % 70001;
            break;
        case 2:
            n = 64 * (random() % 1094) + (random() % 3 == 0 ? 0 : random() % 64);  // up to 70,000
            break;
        default:
            n = random() % 700;
            break;
        }
        writes.push_back(Pattern(n, static_cast<uint32_t>(i)));
    }

    // Up to twelve writes outstanding at a time, as an application with
    // overlapped writes keeps them.
    std::deque<std::pair<Write, size_t>> inFlight;
    auto finishOldest = [&] {
        auto [w, n] = inFlight.front();
        inFlight.pop_front();
        yk::host::IoResult r = w.Wait();
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, n);
    };
    for (const Bytes &w : writes) {
        if (inFlight.size() == 12) {
            finishOldest();
        }
        inFlight.emplace_back(port.Start(w), w.size());
    }
    while (!inFlight.empty()) {
        finishOldest();
    }
    ASSERT_TRUE(WaitUntil([&] { return Idle(port); }));
    yk::platform::Sleep(100);  // a zero-length packet ending the stream has gone out

    EXPECT_EQ(port.Received(), Concat(writes));
    if (Variant().multiWrites) {
        ExpectTransfersFor(port.Transfers(), writes, 64);
    } else {
        ExpectChunksFor(port.Transfers(), writes, kCdcChunk);
    }
    YkWriteView v = port.View();
    EXPECT_EQ(v.Transmitted, Concat(writes).size());
    EXPECT_EQ(v.PendingBytes, 0u);
    EXPECT_EQ(v.Outstanding[2], 0);
}

INSTANTIATE_TEST_SUITE_P(Variants, RandomWrites, ykusb::AllEngineVariants(), ykusb::EngineVariantName);

struct ZlpCase {
    const char *name;
    std::vector<size_t> writes;  // sent together, all in flight at once
    uint16_t packet;
    bool zlp;                    // a zero-length packet ends them
};

const ZlpCase kZlpCases[] = {
    {"one full packet", {64}, 64, true},
    {"one byte short", {63}, 64, false},
    {"two half packets", {32, 32}, 64, false},
    {"two full packets in two writes", {64, 64}, 64, true},
    {"full, short, full", {64, 10, 64}, 64, true},
    {"full then short", {128, 100}, 64, false},
    {"10,000 bytes", {10000}, 64, false},
    {"6,400 bytes", {6400}, 64, true},
    {"512-byte packets, 1,024 bytes", {1024}, 512, true},
    {"512-byte packets, 1,000 bytes", {1000}, 512, false},
};

TEST(ZeroLengthPacket, EndsARunOfFullPacketsWhenThePathGoesIdle)
{
    for (const ZlpCase &c : kZlpCases) {
        SCOPED_TRACE(c.name);
        PortOptions options;
        options.serialPacket = c.packet == 64 ? 0 : c.packet;
        WritePort port(options);
        ASSERT_EQ(port.View().BulkOutMaxPacketSize, c.packet);
        for (size_t i = 0; i < c.writes.size(); ++i) {
            port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldIt());
        }
        std::vector<Write> started;
        std::vector<Bytes> data;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            data.push_back(Pattern(c.writes[i], static_cast<uint32_t>(i)));
            started.push_back(port.Start(data.back()));
        }
        ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == c.writes.size(); }));
        for (size_t i = 0; i < c.writes.size(); ++i) {
            ASSERT_TRUE(port.Model().ReleaseHeld(USBD_STATUS_SUCCESS));
        }
        for (size_t i = 0; i < started.size(); ++i) {
            EXPECT_EQ(started[i].Wait().information, c.writes[i]);
        }
        ASSERT_TRUE(WaitUntil([&] { return Idle(port); }));
        yk::platform::Sleep(100);
        std::vector<Bytes> transfers = port.Transfers();
        ASSERT_EQ(transfers.size(), c.writes.size() + (c.zlp ? 1 : 0));
        EXPECT_EQ(transfers.back().empty(), c.zlp);
        ExpectTransfersFor(transfers, data, c.packet);
    }
}

TEST(WriteQueue, TenWritesKeepEightTransfersInFlight)
{
    WritePort port;
    port.ScriptTransfers(10, ScriptedModel::Response::HoldIt());
    std::vector<Bytes> data;
    std::vector<Write> writes;
    for (int i = 0; i < 10; ++i) {
        data.push_back(Pattern(100, static_cast<uint32_t>(i)));
        writes.push_back(port.Start(data.back()));
    }
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 8; }));
    yk::platform::Sleep(50);
    YkWriteView v = port.View();
    EXPECT_EQ(port.Model().HeldCount(), 8u) << "no more than eight in flight";
    EXPECT_EQ(v.BusySlots, 8u);
    EXPECT_EQ(v.Queued, 2u);
    EXPECT_EQ(v.PendingBytes, 1000u) << "in flight and queued";
    EXPECT_EQ(v.WriteInFlight, 1);

    // Each completion frees a slot for the next write.
    ASSERT_TRUE(port.Model().ReleaseHeld(USBD_STATUS_SUCCESS));
    ASSERT_TRUE(WaitUntil([&] { return port.View().Queued == 1 && port.Model().HeldCount() == 8; }));
    EXPECT_TRUE(writes[0].Done() || WaitUntil([&] { return writes[0].Done(); }));
    ASSERT_TRUE(port.Model().ReleaseHeld(USBD_STATUS_SUCCESS));
    ASSERT_TRUE(WaitUntil([&] { return port.View().Queued == 0 && port.Model().HeldCount() == 8; }));
    EXPECT_EQ(port.View().PendingBytes, 800u);
    while (port.Model().ReleaseHeld(USBD_STATUS_SUCCESS)) {
    }
    for (Write &w : writes) {
        yk::host::IoResult r = w.Wait();
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 100u);
    }
    EXPECT_EQ(port.Received(), Concat(data));
    ASSERT_TRUE(WaitUntil([&] { return Idle(port); }));
    EXPECT_EQ(port.View().PendingBytes, 0u);
    EXPECT_EQ(port.View().WriteInFlight, 0);
}

// The transmit purges leave the writes alone: with eight in flight and two
// queued, TXABORT and TXCLEAR succeed, GET_COMMSTATUS shows the bytes still
// to send, and every write then reaches the device whole and in order.
TEST(WriteQueue, TransmitPurgesLeaveQueuedAndInFlightWritesGoingOn)
{
    WritePort port;
    port.ScriptTransfers(10, ScriptedModel::Response::HoldIt());
    std::vector<Bytes> data;
    std::vector<Write> writes;
    for (int i = 0; i < 10; ++i) {
        data.push_back(Pattern(100, static_cast<uint32_t>(i)));
        writes.push_back(port.Start(data.back()));
    }
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 8 && port.View().Queued == 2; }));
    ULONG mask = SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR;
    EXPECT_EQ(yk::host::DeviceIoControl(port.Handle(), IOCTL_SERIAL_PURGE, &mask, sizeof mask, nullptr, 0).status,
              STATUS_SUCCESS);
    SERIAL_STATUS status{};
    ASSERT_EQ(yk::host::DeviceIoControl(port.Handle(), IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status)
                  .status,
              STATUS_SUCCESS);
    EXPECT_EQ(status.AmountInOutQueue, 1000u) << "in flight and queued";
    for (const Write &w : writes) {
        EXPECT_FALSE(w.Done());
    }
    // The two queued writes are held in their turn once slots free up.
    ASSERT_TRUE(WaitUntil([&] {
        while (port.Model().ReleaseHeld(USBD_STATUS_SUCCESS)) {
        }
        return std::all_of(writes.begin(), writes.end(), [](const Write &w) { return w.Done(); });
    }));
    for (Write &w : writes) {
        yk::host::IoResult r = w.Wait();
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 100u);
    }
    EXPECT_EQ(port.Received(), Concat(data));
}

TEST(WriteQueue, FlushCompletesOnceEveryWriteBeforeItHasBeenTakenForSending)
{
    WritePort port;
    // Three writes in flight: a flush behind them completes at once.
    port.ScriptTransfers(3, ScriptedModel::Response::HoldIt());
    std::vector<Write> writes = port.StartPatterns(3, 40);
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 3; }));
    yk::host::IoResult flushed = port.StartFlush().Wait();
    EXPECT_EQ(flushed.status, STATUS_SUCCESS);
    EXPECT_EQ(flushed.information, 0u);
    for (Write &w : writes) {
        EXPECT_FALSE(w.Done()) << "the writes are still in flight";
    }

    // All slots busy and a write queued: the flush waits for it.
    port.ScriptTransfers(6, ScriptedModel::Response::HoldIt());
    for (int i = 3; i < 9; ++i) {
        writes.push_back(port.Start(Pattern(40, static_cast<uint32_t>(i))));
    }
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 8 && port.View().Queued == 1; }));
    Write flush = port.StartFlush();
    yk::platform::Sleep(100);
    EXPECT_FALSE(flush.Done()) << "a write before it is still queued";
    // The queued write takes the freed slot; the flush, like any item,
    // waits for a slot of its own.
    ASSERT_TRUE(port.Model().ReleaseHeld(USBD_STATUS_SUCCESS));
    ASSERT_TRUE(WaitUntil([&] { return port.View().Queued == 1 && port.Model().HeldCount() == 8; }));
    EXPECT_FALSE(flush.Done());
    ASSERT_TRUE(port.Model().ReleaseHeld(USBD_STATUS_SUCCESS));
    ASSERT_TRUE(WaitUntil([&] { return flush.Done(); }));
    EXPECT_EQ(flush.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(port.View().Queued, 0u);
    EXPECT_EQ(port.Model().HeldCount(), 7u) << "sent nothing";
    while (port.Model().ReleaseHeld(USBD_STATUS_SUCCESS)) {
    }
    for (Write &w : writes) {
        EXPECT_EQ(w.Wait().status, STATUS_SUCCESS);
    }

    // With nothing queued a flush completes as soon as the thread sees it.
    EXPECT_EQ(port.StartFlush().Wait().status, STATUS_SUCCESS);
}

TEST(WriteQueue, ImmediateCharactersGoAheadOfQueuedWritesButDoNotInterruptATransfer)
{
    WritePort port;
    port.ScriptTransfers(8, ScriptedModel::Response::HoldIt());
    std::vector<Write> writes = port.StartPatterns(10, 20);
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 8 && port.View().Queued == 2; }));
    Write immediate = port.StartImmediate(Bytes{'X', 'Y', 'Z'});
    ASSERT_TRUE(WaitUntil([&] { return port.View().Queued == 3; }));
    EXPECT_EQ(port.View().PendingBytes, 8 * 20u + 2 * 20u + 3u);
    EXPECT_FALSE(immediate.Done());

    ASSERT_TRUE(port.Model().ReleaseHeld(USBD_STATUS_SUCCESS));
    yk::host::IoResult r = immediate.Wait();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u) << "a buffered control without an output buffer reports no bytes";
    while (port.Model().ReleaseHeld(USBD_STATUS_SUCCESS)) {
    }
    for (Write &w : writes) {
        EXPECT_EQ(w.Wait().status, STATUS_SUCCESS);
    }
    std::vector<Bytes> transfers = port.Transfers();
    ASSERT_GE(transfers.size(), 11u);
    EXPECT_EQ(transfers[8], (Bytes{'X', 'Y', 'Z'})) << "all three characters, ahead of the queued writes";
    EXPECT_EQ(transfers[9], *writes[8].data);
    EXPECT_EQ(transfers[10], *writes[9].data);
}

TEST(WriteQueue, ZeroLengthWriteCompletesAtOnceAndSendsNothing)
{
    WritePort port;
    yk::host::IoResult r = port.Start(Bytes{}).Wait();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    yk::platform::Sleep(100);
    EXPECT_TRUE(port.Transfers().empty());
    EXPECT_EQ(port.View().ItemsInUse, 0);
}

TEST(WriteQueue, SteadyWritingAllocatesNothingFromThePool)
{
    WritePort port;
    const size_t chunk = 4096;
    const int window = 8;
    auto writeMiB = [&](int mebibytes) {
        std::deque<Write> inFlight;
        const int count = mebibytes * (1 << 20) / static_cast<int>(chunk);
        for (int i = 0; i < count; ++i) {
            if (inFlight.size() == window) {
                EXPECT_EQ(inFlight.front().Wait().status, STATUS_SUCCESS);
                inFlight.pop_front();
            }
            inFlight.push_back(port.Start(Pattern(chunk, static_cast<uint32_t>(i))));
        }
        while (!inFlight.empty()) {
            EXPECT_EQ(inFlight.front().Wait().status, STATUS_SUCCESS);
            inFlight.pop_front();
        }
    };
    writeMiB(1);  // items allocated on the way up to the window
    ASSERT_TRUE(WaitUntil([&] { return Idle(port); }));
    const int32_t items = port.View().ItemsAllocated;
    const uint64_t before = yk::platform::AllocationCount();
    const int mebibytes = 4;
    writeMiB(mebibytes);
    ASSERT_TRUE(WaitUntil([&] { return Idle(port); }));
    const uint64_t perMiB = (yk::platform::AllocationCount() - before) / mebibytes;
    EXPECT_EQ(perMiB, 0u) << "allocations per MiB written";
    EXPECT_EQ(port.View().ItemsAllocated, items) << "items are reused";
    EXPECT_LE(items, window + 1);
    EXPECT_EQ(port.Received().size(), 5u << 20);
}

}  // namespace
}  // namespace ykwrite
