// Purging the receive side through IOCTL_SERIAL_PURGE on a port with reads
// waiting, data in the ring and data arriving: the reads a purge aborts
// complete cancelled, cleared data is gone, and reception goes on.
#include "read_fixture.hpp"

#include <ntddser.h>

#include <atomic>
#include <random>

#include "yk/host/iomanager.hpp"
#include "yk/threads.hpp"

namespace ykread {
namespace {

NTSTATUS Purge(ReadPort &port, ULONG mask)
{
    return yk::host::DeviceIoControl(port.Handle(), IOCTL_SERIAL_PURGE, &mask, sizeof mask, nullptr, 0).status;
}

ULONG InQueue(ReadPort &port)
{
    SERIAL_STATUS status{};
    yk::host::IoResult r =
        yk::host::DeviceIoControl(port.Handle(), IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    return status.AmountInInQueue;
}

// Three reads wait (the first is the one the engine serves): an abort ends
// all three, and a read made afterwards gets the data sent afterwards.
TEST(ReadPurge, AbortCancelsEveryWaitingReadAndReceptionGoesOn)
{
    ReadPort port;
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    Bytes buffers[3];
    yk::host::RequestPtr reads[3];
    for (int i = 0; i < 3; i++) {
        reads[i] = port.StartRead(buffers[i], 10);
    }
    ASSERT_EQ(Purge(port, SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
    for (int i = 0; i < 3; i++) {
        yk::host::IoResult r = reads[i]->Wait();
        EXPECT_EQ(r.status, STATUS_CANCELLED) << "read " << i;
        EXPECT_EQ(r.information, 0u) << "read " << i;
    }
    port.Device().SendIn(kBulkIn, Stream(20));
    EXPECT_EQ(port.Read(20), Stream(20));
    EXPECT_EQ(port.View().ItemTimerRefs, 0);
}

// Data waiting in the ring is what the input level counts; a clear drops it
// and the next read gets only what came after. (A clear empties the ring
// only: data still held in a receive buffer of the USB side stays.)
TEST(ReadPurge, ClearEmptiesTheRingAndOnlyLaterDataIsRead)
{
    ReadPort port;
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    port.Device().SendIn(kBulkIn, Stream(100));
    ASSERT_TRUE(port.WaitUntil([&] { return port.View().RingLevel == 100; }));
    EXPECT_EQ(InQueue(port), 100u);
    ASSERT_EQ(Purge(port, SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
    EXPECT_EQ(InQueue(port), 0u);
    port.Device().SendIn(kBulkIn, Stream(10, 100));
    EXPECT_EQ(port.Read(10), Stream(10, 100)) << "only what came after the purge";
}

// A purge from another thread lands anywhere around a read and the data
// for it: every read completes exactly once, successful or cancelled, and
// once the purging stops a stream goes through byte-exact.
TEST(ReadPurge, PurgesRacingDataArrivalLoseNoRequestAndLeaveThePortWorking)
{
    ReadPort port;
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    std::mt19937 random(12);
    size_t offset = 0;
    for (int iteration = 0; iteration < 300; iteration++) {
        Bytes buffer;
        yk::host::RequestPtr read = port.StartRead(buffer, 64);
        std::atomic<bool> go{false};
        unsigned spins = static_cast<unsigned>(random() % 4000);
        ULONG mask = (random() % 2 != 0 ? SERIAL_PURGE_RXABORT : 0) | SERIAL_PURGE_RXCLEAR;
        NTSTATUS purged = STATUS_PENDING;
        yk::platform::HostThread purger([&] {
            while (!go.load()) {
            }
            for (unsigned i = 0; i < spins; i++) {
                std::atomic_signal_fence(std::memory_order_seq_cst);
            }
            purged = Purge(port, mask);
        });
        size_t length = 1 + random() % 200;
        go.store(true);
        port.Device().SendIn(kBulkIn, Stream(length, offset));
        offset += length;
        purger.Join();
        ASSERT_EQ(purged, STATUS_SUCCESS) << "iteration " << iteration;
        // A read the purge left waiting for more ends with an abort.
        ASSERT_EQ(Purge(port, SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
        yk::host::IoResult r = read->Wait();
        ASSERT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_CANCELLED)
            << "iteration " << iteration << ": 0x" << std::hex << r.status;
        ASSERT_LE(r.information, 64u);
    }
    // Bytes of the race still on their way from the device may come first;
    // the stream sent now must follow them whole and in order.
    port.Device().SendIn(kBulkIn, Stream(300, 7));
    ASSERT_EQ(port.SetTimeouts(0, 0, 200), STATUS_SUCCESS);
    Bytes received;
    for (;;) {
        Bytes more = port.Read(1000);
        if (more.empty()) {
            break;
        }
        received.insert(received.end(), more.begin(), more.end());
    }
    ASSERT_GE(received.size(), 300u);
    EXPECT_EQ(Bytes(received.end() - 300, received.end()), Stream(300, 7));
    EXPECT_EQ(port.View().ItemTimerRefs, 0);
}

}  // namespace
}  // namespace ykread
