// Allocation failures where the read engine allocates - the open that
// starts the read threads and the first read that needs an item - end in a
// clear status and leave the port able to read once memory is back; steady
// reading allocates nothing.
#include "read_fixture.hpp"

#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace ykread {
namespace {

// Every allocation of the open failed in turn: the open either fails
// cleanly or gives a port on which a read, at the latest once memory is
// back, gets its data (or, when the pipes could not be reset, ends with
// its time-out on a port left stopped).
TEST(ReadAllocation, EachFailureAtTheOpenLeavesAPortThatReadsOnceMemoryIsBack)
{
    for (uint64_t n = 1;; n++) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " of the open fails");
        ReadPort port;
        ASSERT_TRUE(port.Plugged());
        uint64_t injected = yk::platform::InjectedFailureCount();
        yk::platform::FailNthAllocation(n);
        NTSTATUS opened = port.Open();
        yk::platform::ClearAllocationFaults();
        bool hit = yk::platform::InjectedFailureCount() != injected;
        if (!NT_SUCCESS(opened)) {
            EXPECT_TRUE(hit);
            continue;
        }
        ASSERT_EQ(port.SetTimeouts(0, 0, 2000), STATUS_SUCCESS);
        port.Device().SendIn(kBulkIn, Stream(16));
        NTSTATUS status = STATUS_PENDING;
        Bytes got = port.Read(16, &status);
        if (port.View().DeviceState & 0x4) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(got, Stream(16));
        } else {
            // The open could not reset the pipes and left the device
            // stopped until its next start: the read times out.
            EXPECT_EQ(status, STATUS_TIMEOUT);
            EXPECT_TRUE(got.empty());
        }
        ASSERT_EQ(port.Close(), STATUS_SUCCESS);
        if (!hit) {
            break;
        }
    }
}

TEST(ReadAllocation, AReadWithoutAnItemFailsWithNoMemoryAndTheNextOneReads)
{
    ReadPort port;
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    ASSERT_TRUE(port.WaitUntil([&] { return port.View().CurrentItem; })) << "the carrier is in the L1 thread's hands";
    yk::platform::FailNthAllocation(1);
    NTSTATUS status = STATUS_PENDING;
    EXPECT_TRUE(port.Read(10, &status).empty());
    yk::platform::ClearAllocationFaults();
    EXPECT_EQ(status, STATUS_NO_MEMORY);
    port.Device().SendIn(kBulkIn, Stream(10));
    EXPECT_EQ(port.Read(10), Stream(10));
    EXPECT_EQ(port.View().OutstandingRead, 0);
}

TEST(ReadAllocation, SteadyReadingAllocatesNothing)
{
    ReadPort port;
    ASSERT_TRUE(port.Plugged());
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    ASSERT_EQ(port.SetTimeouts(0, 0, 0), STATUS_SUCCESS);
    auto exchange = [&](size_t rounds, size_t first) {
        for (size_t i = 0; i < rounds; i++) {
            Bytes a;
            Bytes b;
            yk::host::RequestPtr ra = port.StartRead(a, 300);
            yk::host::RequestPtr rb = port.StartRead(b, 300);
            port.Device().SendIn(kBulkIn, Stream(600, first + i * 600));
            ASSERT_EQ(ra->Wait().status, STATUS_SUCCESS);
            ASSERT_EQ(rb->Wait().status, STATUS_SUCCESS);
            ASSERT_EQ(a, Stream(300, first + i * 600));
            ASSERT_EQ(b, Stream(300, first + i * 600 + 300));
        }
    };
    exchange(20, 0);  // items and everything else the data path needs
    uint64_t before = yk::platform::AllocationCount();
    exchange(200, 20 * 600);
    EXPECT_EQ(yk::platform::AllocationCount(), before) << "reading allocates nothing once it runs";
}

}  // namespace
}  // namespace ykread
