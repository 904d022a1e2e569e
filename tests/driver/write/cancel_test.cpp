// Cancellation of writes: queued, in flight, and racing the transfer's
// completion. Every request completes exactly once (the verifier stops the
// test otherwise) and reports the bytes that reached the device, so that
// what the device received is exactly what the requests say was sent.
#include "write_port.hpp"

#include <usb.h>

#include <atomic>
#include <deque>

#include "yk/threads.hpp"

namespace ykwrite {
namespace {

TEST(WriteCancel, QueuedWritesReportNothingAndWritesInFlightWhatWentOut)
{
    WritePort port;
    const size_t accepted[8] = {30, 0, 64, 0, 99, 0, 0, 1};
    for (size_t k : accepted) {
        port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldAfter(k));
    }
    // CancelIo cancels the requests one by one, oldest first: a slot freed
    // by the cancel of a transfer may carry a queued write before that
    // write's own cancel comes. The device holds such a transfer, taking
    // nothing, so the write reports nothing sent either way.
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldIt());
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldIt());
    std::vector<Write> writes = port.StartPatterns(10, 100);
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 8 && port.View().Queued == 2; }));

    ASSERT_EQ(yk::host::CancelIo(port.Handle()), STATUS_SUCCESS);
    Bytes expected;
    for (size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        yk::host::IoResult r = writes[i].Wait();
        EXPECT_EQ(r.status, STATUS_CANCELLED);
        size_t sent = i < 8 ? accepted[i] : 0;
        EXPECT_EQ(r.information, sent);
        expected.insert(expected.end(), writes[i].data->begin(), writes[i].data->begin() + static_cast<long>(sent));
    }
    EXPECT_EQ(port.Received(), expected);
    ASSERT_TRUE(WaitUntil([&] { return port.View().ItemsInUse == 0 && port.View().FreeSlots == 8; }));
    EXPECT_EQ(port.View().Outstanding[2], 0);

    // The port goes on writing (the device ends a transfer it holds for a
    // response left unused above). The cancelled transfers leave the model.
    while (port.Model().HeldCount() > 0) {
        EXPECT_FALSE(port.Model().ReleaseHeld(USBD_STATUS_SUCCESS)) << "every held transfer was cancelled";
    }
    Write last = port.Start(Pattern(10, 42));
    ASSERT_TRUE(WaitUntil([&] { return last.Done() || port.Model().HeldCount() == 1; }));
    if (!last.Done()) {
        ASSERT_TRUE(port.Model().ReleaseHeld(USBD_STATUS_SUCCESS));
    }
    yk::host::IoResult r = last.Wait();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 10u);
}

TEST(WriteCancel, TimedOutRequestCancelledInFlightReportsTheCancel)
{
    // A request cancelled by the application while its transfer is in
    // flight reports STATUS_CANCELLED, also when its time-out is armed.
    WritePort port;
    YkWriteSetTimeouts(port.PortDO(), 0, 60000);
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldAfter(5));
    Write w = port.Start(Pattern(20, 3));
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 1; }));
    ASSERT_EQ(yk::host::CancelIo(port.Handle()), STATUS_SUCCESS);
    yk::host::IoResult r = w.Wait();
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 5u);
    ASSERT_TRUE(WaitUntil([&] { return port.View().ItemTimerRefs == 0; }));
}

// The device completes the transfer while the application cancels the
// request, from two threads at once, many times over.
TEST(WriteCancel, RacingTheTransferCompletionEndsEachRequestOnce)
{
    WritePort port;
    size_t sentTotal = 0;
    Bytes expected;
    int cancelled = 0;
    for (int i = 0; i < 200; ++i) {
        port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldIt());
        Write w = port.Start(Pattern(100, static_cast<uint32_t>(i)));
        ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 1; }));
        std::atomic<int> ready{0};
        {
            yk::platform::HostThread canceller([&] {
                ready++;
                while (ready.load() < 2) {
                }
                yk::host::CancelIo(port.Handle());
            });
            yk::platform::HostThread device([&] {
                ready++;
                while (ready.load() < 2) {
                }
                // Staggered so that either side wins often.
                for (int spin = 0; spin < (i % 20) * 20000; ++spin) {
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                }
                port.Model().ReleaseHeld(USBD_STATUS_SUCCESS);
            });
        }
        yk::host::IoResult r = w.Wait();
        ASSERT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_CANCELLED) << std::hex << r.status;
        if (r.status == STATUS_SUCCESS) {
            EXPECT_EQ(r.information, 100u);
        } else {
            ++cancelled;
            EXPECT_TRUE(r.information == 0 || r.information == 100) << r.information;
        }
        sentTotal += r.information;
        expected.insert(expected.end(), w.data->begin(), w.data->begin() + static_cast<long>(r.information));
    }
    EXPECT_EQ(port.Received().size(), sentTotal);
    EXPECT_EQ(port.Received(), expected);
    ASSERT_TRUE(WaitUntil([&] { return port.View().ItemsInUse == 0; }));
    EXPECT_EQ(port.View().Outstanding[2], 0);
    RecordProperty("cancelled", cancelled);
}

// An application writing from one thread while another cancels its I/O
// over and over: each request ends once, and the device received exactly
// the bytes each request reports, in order.
TEST(WriteCancel, CancelStormWhileWritingKeepsTheByteCountsTrue)
{
    WritePort port;
    std::atomic<bool> writing{true};
    yk::platform::HostThread canceller([&] {
        while (writing.load()) {
            yk::host::CancelIo(port.Handle());
            yk::platform::Sleep(1);
        }
    });
    std::deque<Write> inFlight;
    Bytes expected;
    auto finishOldest = [&] {
        Write w = inFlight.front();
        inFlight.pop_front();
        yk::host::IoResult r = w.Wait();
        ASSERT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_CANCELLED) << std::hex << r.status;
        if (r.status == STATUS_SUCCESS) {
            EXPECT_EQ(r.information, w.data->size());
        }
        ASSERT_LE(r.information, w.data->size());
        expected.insert(expected.end(), w.data->begin(), w.data->begin() + static_cast<long>(r.information));
    };
    for (int i = 0; i < 400; ++i) {
        if (inFlight.size() == 10) {
            finishOldest();
        }
        inFlight.push_back(port.Start(Pattern(1 + (i * 37) % 300, static_cast<uint32_t>(i))));
    }
    while (!inFlight.empty()) {
        finishOldest();
    }
    writing = false;
    canceller.Join();
    ASSERT_TRUE(WaitUntil([&] { return port.View().ItemsInUse == 0 && port.View().FreeSlots == 8; }));
    EXPECT_EQ(port.Received(), expected);
    EXPECT_EQ(port.View().Outstanding[2], 0);
}

}  // namespace
}  // namespace ykwrite
