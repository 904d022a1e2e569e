// No loss, no reordering: a long stream sent in chunks of random sizes, cut
// into packets of random sizes (short packets, full packets, zero-length
// packets after exact multiples), read with random lengths and time-outs,
// with pauses that let the ring fill, arrives byte-exact and in order. Two
// reads waiting together are served in order. The input queue level counts
// each byte once while bytes move from the bus to the ring and the reads.
#include "read_fixture.hpp"

#include <ntddser.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "yk/threads.hpp"
#include "yk/usbbus.hpp"

namespace ykread {
namespace {

// Every form of the data path; with the bus's force-pending mode every
// transfer completes later, from the bus thread, never in the call that
// submitted it.
class ReadStream : public ykusb::EngineVariantTest {};

TEST_P(ReadStream, ArrivesByteExactAndInOrder)
{
    std::mt19937 random(1234);
    ReadPort port(SettingsFor(Variant()));
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);

    // The device's side: chunks of 1 byte to 64 KiB (log-uniform), some
    // rounded to whole packets or whole transfers, at random gaps.
    const size_t total = 384 * 1024;
    Bytes sent(total);
    for (uint8_t &b : sent) {
        b = static_cast<uint8_t>(random());
    }
    std::vector<ScriptedModel::InChunk> script;
    int at = 0;
    for (size_t offset = 0; offset < total;) {
        size_t size = size_t{1} << std::uniform_int_distribution<int>(0, 16)(random);
        size += std::uniform_int_distribution<size_t>(0, size - 1)(random);
        switch (random() % 4) {
        case 0:
            size = (size + 63) / 64 * 64;  // whole packets: a zero-length packet ends them
            break;
        case 1:
            size = (size + 4095) / 4096 * 4096;  // whole transfers
            break;
        default:
            break;
        }
        size = std::min(size, total - offset);
        size_t packet = std::uniform_int_distribution<size_t>(1, 64)(random);
        packet = std::max(packet, std::min<size_t>(64, (size + 255) / 256));
        bool last = offset + size == total;
        script.push_back({Ms(at), Bytes(sent.begin() + static_cast<long>(offset),
                                        sent.begin() + static_cast<long>(offset + size)),
                          packet == 64 ? 0 : packet, last || random() % 4 != 0});
        offset += size;
        at += std::uniform_int_distribution<int>(0, 20)(random);
    }
    port.Device().ScheduleIn(kBulkIn, script);

    // The application's side.
    struct Mode {
        ULONG interval, multiplier, constant;
    };
    const Mode modes[] = {
        {kMax, kMax, 100},  // the first bytes
        {5, 0, 0},          // an interval
        {0, 1, 20},         // a total
        {kMax, 0, 0},       // what is there
        {0, 0, 0},          // exactly the length asked for
    };
    Bytes received;
    const uint64_t deadline = NowMs() + 600000;
    const size_t mostInFlight = Variant().readArray ? port.View().L2Buffers : 1;
    size_t inFlightSeen = 0;
    while (received.size() < total && NowMs() < deadline) {
        inFlightSeen = std::max(inFlightSeen, port.Device().PendingIn(kBulkIn));
        size_t choice = random() % std::size(modes);
        const Mode &mode = modes[choice];
        ASSERT_EQ(port.SetTimeouts(mode.interval, mode.multiplier, mode.constant), STATUS_SUCCESS);
        ULONG length = std::uniform_int_distribution<ULONG>(1, random() % 8 == 0 ? 65536 : 4096)(random);
        if (choice == 4) {
            length = std::min<ULONG>(length, static_cast<ULONG>(total - received.size()));
        }
        NTSTATUS status = STATUS_PENDING;
        Bytes got = port.Read(length, &status);
        ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_TIMEOUT) << std::hex << status;
        ASSERT_LE(got.size(), length);
        received.insert(received.end(), got.begin(), got.end());
        if (random() % 16 == 0) {
            yk::platform::Sleep(std::uniform_int_distribution<int>(20, 400)(random));  // the ring fills
        } else if (got.empty()) {
            yk::platform::Sleep(1);
        }
    }
    ASSERT_EQ(received.size(), total);
    EXPECT_TRUE(received == sent) << "the stream arrived changed";
    EXPECT_LE(inFlightSeen, mostInFlight) << "bulk-in transfers in flight at once";
    EXPECT_GE(inFlightSeen, 1u);

    YkReadView v = port.View();
    EXPECT_EQ(v.Errors & SERIAL_ERROR_QUEUEOVERRUN, 0u) << "nothing was dropped";
    EXPECT_EQ(v.BufferOverrunErrorCount, 0u);
    EXPECT_EQ(v.ReceivedCount, total);
    EXPECT_EQ(v.OutstandingRead, 0);
    EXPECT_EQ(v.ItemTimerRefs, 0);
    EXPECT_LE(v.ItemsAllocated, 3) << "items are reused";
}

INSTANTIATE_TEST_SUITE_P(Variants, ReadStream, ykusb::AllEngineVariants(), ykusb::EngineVariantName);

TEST(ReadOrder, TwoWaitingReadsAreServedInOrder)
{
    ReadPort port;
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    Bytes first;
    Bytes second;
    yk::host::RequestPtr a = port.StartRead(first, 10);
    yk::host::RequestPtr b = port.StartRead(second, 10);
    port.Device().SendIn(kBulkIn, Stream(15));
    yk::host::IoResult ra = a->Wait();
    EXPECT_EQ(ra.status, STATUS_SUCCESS);
    EXPECT_EQ(first, Stream(10));
    yk::platform::Sleep(100);
    EXPECT_FALSE(b->Done()) << "the second read waits for its last five bytes";
    port.Device().SendIn(kBulkIn, Stream(5, 15));
    yk::host::IoResult rb = b->Wait();
    EXPECT_EQ(rb.status, STATUS_SUCCESS);
    EXPECT_EQ(second, Stream(10, 10));
}

// Bytes arrive with no read waiting, so that they go to the ring, while
// another thread asks for the level without a pause; now and then the test
// reads them all. At every answer the level is at most what the device had
// sent by then less what the reads had returned before the question.
TEST(ReadLevel, CountsEachByteOnceWhileBytesMove)
{
    std::mt19937 random(77);
    ReadPort port;
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    ASSERT_EQ(port.SetTimeouts(0, 0, 200), STATUS_SUCCESS);
    Bytes sent(512 * 1024);
    for (uint8_t &b : sent) {
        b = static_cast<uint8_t>(random());
    }
    std::atomic<size_t> sentSoFar{0};
    std::atomic<size_t> receivedSoFar{0};
    std::atomic<bool> asking{true};
    size_t questions = 0;
    std::string overCount;
    std::thread asker([&] {
        while (asking.load() && overCount.empty()) {
            const size_t before = receivedSoFar.load();
            SERIAL_STATUS status{};
            yk::host::IoResult r = yk::host::DeviceIoControl(port.Handle(), IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0,
                                                             &status, sizeof status);
            const size_t bound = sentSoFar.load() - before;
            if (r.status != STATUS_SUCCESS || status.AmountInInQueue > bound) {
                overCount = "status " + std::to_string(r.status) + ", level " +
                            std::to_string(status.AmountInInQueue) + " with at most " + std::to_string(bound) +
                            " bytes in the port";
            }
            questions++;
        }
    });
    Bytes received;
    for (size_t offset = 0; offset < sent.size() && received.size() == offset;) {
        // Up to 4 KiB at a time, well below where the port holds the
        // device off.
        for (size_t burst = 0; burst < 4096 && offset < sent.size();) {
            size_t size = std::min(std::uniform_int_distribution<size_t>(1, 700)(random), sent.size() - offset);
            sentSoFar.store(offset + size);
            port.Device().SendIn(kBulkIn, Bytes(sent.begin() + static_cast<long>(offset),
                                                sent.begin() + static_cast<long>(offset + size)));
            offset += size;
            burst += size;
        }
        while (received.size() < offset) {
            Bytes got = port.Read(static_cast<ULONG>(offset - received.size()));
            if (got.empty()) {
                break;  // lost: the loop ends, and the comparison below fails
            }
            received.insert(received.end(), got.begin(), got.end());
            receivedSoFar.store(received.size());
        }
    }
    asking.store(false);
    asker.join();
    EXPECT_EQ(overCount, "");
    EXPECT_GT(questions, 100u);
    EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size();
}

}  // namespace
}  // namespace ykread
