// Cancelling a read before, while and after its data arrives: the read
// completes once, with the bytes it holds, and no byte is lost or doubled,
// also when the cancel races the L1 thread's delivery.
#include "read_fixture.hpp"

#include <ntddser.h>

#include <optional>
#include <random>

#include "yk/threads.hpp"

namespace ykread {
namespace {

// Every form of the data path.
class ReadCancel : public ykusb::EngineVariantTest {
protected:
    void SetUp() override
    {
        ykusb::EngineVariantTest::SetUp();
        port_.emplace(SettingsFor(Variant()));
        ASSERT_TRUE(port_->Plugged());
        ASSERT_EQ(port_->Open(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        port_.reset();
        ykusb::EngineVariantTest::TearDown();
    }
    std::optional<ReadPort> port_;
};

TEST_P(ReadCancel, BeforeItsDataTheReadEndsEmptyAndTheDataGoesToTheNext)
{
    Bytes buffer;
    yk::host::RequestPtr read = port_->StartRead(buffer, 10);
    yk::platform::Sleep(20);
    EXPECT_EQ(yk::host::CancelIo(port_->Handle()), STATUS_SUCCESS);
    yk::host::IoResult r = read->Wait();
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 0u);
    port_->Device().SendIn(kBulkIn, Stream(10));
    EXPECT_EQ(port_->Read(10), Stream(10));
    YkReadView v = port_->View();
    EXPECT_EQ(v.OutstandingRead, 0);
    EXPECT_EQ(v.ItemTimerRefs, 0);
}

// The bytes a read already holds have left the ring: cancelled, the read
// still returns them.
TEST_P(ReadCancel, AfterPartOfItsDataTheReadReturnsTheBytesItHolds)
{
    ASSERT_EQ(port_->SetTimeouts(0, 100, 0), STATUS_SUCCESS);  // 1 s for 10 bytes
    Bytes buffer;
    yk::host::RequestPtr read = port_->StartRead(buffer, 10);
    port_->Device().SendIn(kBulkIn, Stream(4));
    ASSERT_TRUE(port_->WaitUntil([&] { return port_->View().ReceivedCount == 4; }));
    yk::platform::Sleep(10);
    EXPECT_EQ(yk::host::CancelIo(port_->Handle()), STATUS_SUCCESS);
    yk::host::IoResult r = read->Wait();
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    ASSERT_EQ(r.information, 4u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), Stream(4));
    port_->Device().SendIn(kBulkIn, Stream(6, 4));
    EXPECT_EQ(port_->Read(6), Stream(6, 4)) << "nothing lost, nothing doubled";
    EXPECT_EQ(port_->View().ItemTimerRefs, 0) << "the cancel stopped the timer";
}

TEST_P(ReadCancel, AfterItCompletedTheCancelChangesNothing)
{
    port_->Device().SendIn(kBulkIn, Stream(10));
    Bytes buffer;
    yk::host::RequestPtr read = port_->StartRead(buffer, 10);
    yk::host::IoResult r = read->Wait();
    EXPECT_EQ(yk::host::CancelIo(port_->Handle()), STATUS_SUCCESS);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(buffer, Stream(10));
}

// The device's data and the application's cancel fall due in the same
// virtual millisecond often enough for the L1 thread's delivery and the
// cancel routine to race. Whatever wins, every read completes once with
// the bytes it holds, and the stream read back is exactly the one sent.
TEST_P(ReadCancel, RacingTheDeliveryNeverLosesOrDoublesAByte)
{
    std::mt19937 random(99);
    ASSERT_EQ(port_->SetTimeouts(0, 0, 0), STATUS_SUCCESS);
    Bytes received;
    size_t sent = 0;
    int cancelled = 0;
    for (int i = 0; i < 150; i++) {
        size_t size = std::uniform_int_distribution<size_t>(1, 200)(random);
        ULONG length = std::uniform_int_distribution<ULONG>(1, 200)(random);
        int dataAt = std::uniform_int_distribution<int>(0, 2)(random);
        int cancelAt = std::uniform_int_distribution<int>(0, 2)(random);
        port_->Device().ScheduleIn(kBulkIn, {{Ms(dataAt), Stream(size, sent), 0, true}});
        sent += size;
        Bytes buffer;
        yk::host::RequestPtr read = port_->StartRead(buffer, length);
        yk::platform::Sleep(cancelAt);
        yk::host::CancelIo(port_->Handle());
        yk::host::IoResult r = read->Wait();
        ASSERT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_CANCELLED) << std::hex << r.status;
        ASSERT_LE(r.information, length);
        cancelled += r.status == STATUS_CANCELLED ? 1 : 0;
        received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<long>(r.information));
        // The device sends this chunk before the next iteration's.
        ASSERT_TRUE(port_->WaitUntil([&] { return port_->View().ReceivedCount == sent; }));
    }
    ASSERT_EQ(port_->SetTimeouts(kMax, 0, 0), STATUS_SUCCESS);
    Bytes rest = port_->Read(static_cast<ULONG>(sent));
    received.insert(received.end(), rest.begin(), rest.end());
    EXPECT_EQ(received, Stream(sent));
    EXPECT_GT(cancelled, 0);
    YkReadView v = port_->View();
    EXPECT_EQ(v.OutstandingRead, 0);
    EXPECT_EQ(v.ItemTimerRefs, 0);
    EXPECT_LE(v.ItemsAllocated, 3);
}

INSTANTIATE_TEST_SUITE_P(Variants, ReadCancel, ykusb::AllEngineVariants(), ykusb::EngineVariantName);

}  // namespace
}  // namespace ykread
