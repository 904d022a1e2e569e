// The single-transfer write thread: writes cut into chunks of the write
// unit one transfer at a time; the framed form for a device that asked for
// it, whatever the port's write setting, with the application's byte count
// reported; a failed chunk sent once more when the port allows it.
#include "write_port.hpp"

#include <usb.h>

#include "counting_filter.hpp"
#include "yk/sim/framing.hpp"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace ykwrite {
namespace {

using yk::sim::Frame;

constexpr uint32_t kReadArray = 0x4000;
constexpr uint32_t kRetryOnTxError = 0x2000;

// Cuts `wire` into the transfers of the single-transfer thread.
std::vector<Bytes> Chunks(const Bytes &wire, size_t chunk)
{
    std::vector<Bytes> out;
    for (size_t at = 0; at < wire.size(); at += chunk) {
        out.emplace_back(wire.begin() + static_cast<long>(at),
                         wire.begin() + static_cast<long>(std::min(wire.size(), at + chunk)));
    }
    return out;
}

PortOptions FramingPort()
{
    PortOptions options;
    options.framing = true;  // multiple writes on, as by default
    return options;
}

TEST(SingleTransferWrite, OneChunkOfTheWriteUnitAtATime)
{
    PortOptions options;
    options.driverValues["YKDriverConfig"] = kReadArray;
    WritePort port(options);
    ASSERT_EQ(port.View().WriteChunkSize, 256u);
    port.ScriptTransfers(4, ScriptedModel::Response::HoldIt());
    Bytes data = Pattern(1000, 3);
    Write w = port.Start(data);
    for (size_t sent : {256u, 256u, 256u, 232u}) {
        ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 1; }));
        yk::platform::Sleep(20);
        EXPECT_EQ(port.Model().HeldCount(), 1u) << "one transfer at a time";
        EXPECT_EQ(port.Transfers().back().size(), sent);
        EXPECT_FALSE(w.Done());
        ASSERT_TRUE(port.Model().ReleaseHeld(USBD_STATUS_SUCCESS));
    }
    yk::host::IoResult r = w.Wait();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 1000u);
    EXPECT_EQ(port.Received(), data);
    yk::platform::Sleep(100);
    EXPECT_EQ(port.Transfers().size(), 4u) << "no zero-length packet";
}

TEST(FramedWrite, ThreeBytesGoOutAsSevenAndReportThree)
{
    WritePort port(FramingPort());
    ASSERT_EQ(port.View().WriteFraming, 1);
    yk::host::IoResult r = port.Start(Bytes{0x61, 0x62, 0x63}).Wait();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 3u);
    EXPECT_EQ(port.Transfers(), (std::vector<Bytes>{{0xFF, 0xFF, 0x61, 0x62, 0xFF, 0xFF, 0x63}}));
}

TEST(FramedWrite, OddAndEvenLengthsGoOutFramedInChunksAndReportTheirLength)
{
    WritePort port(FramingPort());
    const size_t chunk = port.View().WriteChunkSize;
    ASSERT_EQ(chunk, 256u);
    std::vector<Bytes> expected;
    Bytes wire;
    uint32_t seed = 0;
    for (size_t length : {1u, 2u, 63u, 64u, 127u, 128u, 129u, 1000u, 1001u, 2047u}) {
        SCOPED_TRACE(length);
        Bytes data = Pattern(length, seed++);
        yk::host::IoResult r = port.Start(data).Wait();
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, length);
        Bytes framed = Frame(data);
        EXPECT_EQ(framed.size(), 2 * length + length % 2);
        for (Bytes &c : Chunks(framed, chunk)) {
            expected.push_back(c);
        }
        wire.insert(wire.end(), framed.begin(), framed.end());
    }
    EXPECT_EQ(port.Transfers(), expected);
    EXPECT_EQ(port.Received(), wire);
    EXPECT_EQ(port.View().Transmitted, wire.size()) << "the statistics count bytes on the wire";
    EXPECT_EQ(port.View().PendingBytes, 0u);
}

TEST(FramedWrite, ALargeWriteGrowsTheBufferAndAFailedGrowthFailsOnlyThatWrite)
{
    WritePort port(FramingPort());
    EXPECT_EQ(port.View().FramingBufferSize, 4096u);
    Bytes large = Pattern(5000, 1);
    yk::host::IoResult r = port.Start(large).Wait();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 5000u);
    EXPECT_EQ(port.Received(), Frame(large));
    EXPECT_EQ(port.View().FramingBufferSize, 10002u);

    // The item is reused: the larger buffer is the only allocation.
    const size_t before = port.Transfers().size();
    const uint64_t injected = yk::platform::InjectedFailureCount();
    yk::platform::FailNthAllocation(1);
    r = port.Start(Pattern(6000, 2)).Wait();
    ASSERT_EQ(yk::platform::InjectedFailureCount(), injected + 1);
    EXPECT_EQ(r.status, STATUS_NO_MEMORY);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(port.View().FramingBufferSize, 0u);
    EXPECT_EQ(port.Transfers().size(), before) << "nothing of it was sent";

    // The next framed write gets a buffer again.
    Bytes small = Pattern(11, 3);
    r = port.Start(small).Wait();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 11u);
    EXPECT_EQ(port.Transfers().back(), Frame(small));
    EXPECT_EQ(port.View().FramingBufferSize, 24u);
}

// The device takes part of a chunk and the time-out ends the write: the
// count is the data bytes whose groups reached the device, wherever in a
// group the device stopped.
struct PartialCase {
    size_t taken;  // framed bytes the device took
    size_t data;   // data bytes reported
};

TEST(FramedWrite, ATimeOutInsideAGroupReportsTheDataBytesThatWentOut)
{
    const PartialCase cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 2}, {6, 2}, {7, 3}, {8, 4}, {20, 10}};
    WritePort port(FramingPort());
    YkWriteSetTimeouts(port.PortDO(), 0, 100);
    for (const PartialCase &c : cases) {
        SCOPED_TRACE(c.taken);
        Bytes data = Pattern(11, static_cast<uint32_t>(c.taken));
        const size_t before = port.Received().size();
        port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldAfter(c.taken));
        yk::host::IoResult r = port.Start(data).Wait();
        EXPECT_EQ(r.status, STATUS_TIMEOUT);
        EXPECT_EQ(r.information, c.data);
        Bytes received = port.Received();
        Bytes framed = Frame(data);
        EXPECT_EQ(Bytes(received.begin() + static_cast<long>(before), received.end()),
                  Bytes(framed.begin(), framed.begin() + static_cast<long>(c.taken)));
        ASSERT_TRUE(WaitUntil([&] { return port.View().ItemsInUse == 0; }));
    }
}

// A failed chunk is sent once more with RetryOnTxError: a second failure
// in a row ends the write with its status and the bytes already sent.
struct RetryCase {
    const char *name;
    bool retry;
    std::vector<ScriptedModel::Response> script;  // for the chunks of a 600-byte write
    NTSTATUS status;
    size_t information;
    size_t transfers;
};

TEST(SingleTransferWrite, AFailedChunkIsRetriedOnceWhenThePortAllowsIt)
{
    using R = ScriptedModel::Response;
    const RetryCase cases[] = {
        {"fails once, retried", true, {R::Ok(), R::Fail(USBD_STATUS_STALL_PID)}, STATUS_SUCCESS, 600, 4},
        {"fails twice", true, {R::Ok(), R::Fail(USBD_STATUS_STALL_PID), R::Fail(USBD_STATUS_STALL_PID)},
         STATUS_UNSUCCESSFUL, 256, 3},
        {"no retry", false, {R::Ok(), R::Fail(USBD_STATUS_STALL_PID)}, STATUS_UNSUCCESSFUL, 256, 2},
        {"part taken, then the rest", true, {R::Partial(100, USBD_STATUS_STALL_PID)}, STATUS_SUCCESS, 600, 4},
        {"fails, retried, fails again after a success", true,
         {R::Fail(USBD_STATUS_STALL_PID), R::Ok(), R::Fail(USBD_STATUS_STALL_PID)}, STATUS_SUCCESS, 600, 5},
    };
    for (const RetryCase &c : cases) {
        SCOPED_TRACE(c.name);
        PortOptions options;
        options.driverValues["YKDriverConfig"] = kReadArray | (c.retry ? kRetryOnTxError : 0);
        WritePort port(options);
        for (const R &response : c.script) {
            port.Model().QueueTransfer(kBulkOut, response);
        }
        Bytes data = Pattern(600, 5);
        yk::host::IoResult r = port.Start(data).Wait();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, c.information);
        EXPECT_EQ(port.Transfers().size(), c.transfers);
        EXPECT_EQ(port.Received(), Bytes(data.begin(), data.begin() + static_cast<long>(c.information)))
            << "every byte once, in order";
        // The port goes on writing.
        Bytes next = Pattern(10, 6);
        EXPECT_EQ(port.Start(next).Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(port.Transfers().back(), next);
    }
}

// A transmit error resets the bulk-out pipe (the host side only, no stall
// cleared) before the write completes; a cancelled chunk does not.
TEST(SingleTransferWrite, ATransmitErrorResetsTheBulkOutPipe)
{
    using R = ScriptedModel::Response;
    std::unique_ptr<ykusb::CountingFilter> below;
    PortOptions options;
    options.driverValues["YKDriverConfig"] = kReadArray | kRetryOnTxError;
    options.beforeAddDevice = [&](yk::host::DevNode &node) {
        below = std::make_unique<ykusb::CountingFilter>(node.pdo);
    };
    {
        WritePort port(options);
        ASSERT_NE(below, nullptr);
        auto resets = [&] { return below->Urb(URB_FUNCTION_SYNC_RESET_PIPE); };
        const int before = resets();

        port.ScriptTransfers(2, R::Fail(USBD_STATUS_STALL_PID));
        EXPECT_EQ(port.Start(Pattern(20, 1)).Wait().status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(resets(), before + 1) << "after the retry failed too";

        // The next failure is retried again only once a transfer has
        // succeeded.
        port.ScriptTransfers(1, R::Fail(USBD_STATUS_STALL_PID));
        EXPECT_EQ(port.Start(Pattern(20, 2)).Wait().status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(resets(), before + 2);
        EXPECT_EQ(port.Start(Pattern(20, 3)).Wait().status, STATUS_SUCCESS);
        port.ScriptTransfers(1, R::Fail(USBD_STATUS_STALL_PID));
        EXPECT_EQ(port.Start(Pattern(20, 4)).Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(resets(), before + 2) << "the retry went through";

        port.ScriptTransfers(1, R::NeverComplete());
        Write w = port.Start(Pattern(20, 5));
        ASSERT_TRUE(WaitUntil([&] { return port.Model().NeverPending() == 1; }));
        ASSERT_EQ(yk::host::CancelIo(port.Handle()), STATUS_SUCCESS);
        EXPECT_EQ(w.Wait().status, STATUS_CANCELLED);
        EXPECT_EQ(resets(), before + 2) << "a cancel is no transmit error, and is not retried";
        EXPECT_EQ(port.Model().NeverPending(), 0u);
        port.Remove();
    }
    below->Detach();
}

// The request of the item being sent, cancelled or timed out while one of
// its chunks is in flight, completes with the bytes that went out; the
// port goes on writing.
TEST(SingleTransferWrite, CancelAndTimeOutInTheMiddleOfAChunk)
{
    PortOptions options;
    options.driverValues["YKDriverConfig"] = kReadArray | kRetryOnTxError;
    WritePort port(options);
    Bytes data = Pattern(1000, 7);

    // Cancelled: the first chunk went out, the device took 40 bytes of the
    // second.
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::Ok());
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::NeverAfter(40));
    Write w = port.Start(data);
    ASSERT_TRUE(WaitUntil([&] { return port.Model().NeverPending() == 1; }));
    EXPECT_EQ(port.View().PendingBytes, 1000u - 256u) << "the bytes of the chunk in flight still count";
    ASSERT_EQ(yk::host::CancelIo(port.Handle()), STATUS_SUCCESS);
    yk::host::IoResult r = w.Wait();
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 296u);
    EXPECT_EQ(port.Received(), Bytes(data.begin(), data.begin() + 296));

    // Timed out the same way.
    YkWriteSetTimeouts(port.PortDO(), 0, 300);
    const size_t before = port.Received().size();
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::Ok());
    port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldAfter(10));
    r = port.Start(data).Wait();
    EXPECT_EQ(r.status, STATUS_TIMEOUT);
    EXPECT_EQ(r.information, 266u);
    EXPECT_EQ(port.Received().size(), before + 266);
    ASSERT_TRUE(WaitUntil([&] { return port.View().ItemsInUse == 0; }));
    EXPECT_EQ(port.View().ItemTimerRefs, 0);
    EXPECT_FALSE(port.View().CurrentItem);

    YkWriteSetTimeouts(port.PortDO(), 0, 0);
    Bytes next = Pattern(300, 8);
    EXPECT_EQ(port.Start(next).Wait().information, 300u);
    EXPECT_EQ(port.Transfers().back(), Bytes(next.begin() + 256, next.end()));
}

// The single-transfer thread leaves the upstream pause to the multi-transfer
// thread: it does not acknowledge it, and goes on writing.
TEST(SingleTransferWrite, DoesNotAcknowledgeAnUpstreamPause)
{
    PortOptions options;
    options.driverValues["YKDriverConfig"] = kReadArray;
    WritePort port(options);
    EXPECT_FALSE(YkWriteUplinkPause(port.PortDO()));
    Bytes data = Pattern(100, 9);
    EXPECT_EQ(port.Start(data).Wait().status, STATUS_SUCCESS);
    YkWriteUplinkResume(port.PortDO());
    EXPECT_EQ(port.Received(), data);
}

// The thread forms follow YKDriverConfig when the device is plugged in
// again: one bulk-in transfer or one per L2 buffer in flight, a write in
// chunks or in one transfer, the data whole either way.
TEST(ThreadForms, FollowTheRegistryWhenTheDeviceIsPluggedInAgain)
{
    struct Step {
        uint32_t config;
        size_t writeTransfers;  // for a 1000-byte write
        bool readArray;
    };
    const Step steps[] = {{0x0000, 4, false}, {0xC000, 1, true}, {0x4000, 4, true}, {0x8000, 1, false}};
    ykusb::Rig rig;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.config);
        ykusb::FunctionPlan plan;
        plan.driverConfig = step.config;
        std::vector<ykusb::Port> ports = rig.Plug(ykusb::CdcDevice(), {ykusb::CdcTwoInterfaceConfig()}, {plan});
        ASSERT_EQ(ports.size(), 1u);
        ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
        ScriptedModel &model = *ports[0].model;
        yk::host::FileHandle handle = 0;
        ASSERT_EQ(yk::host::OpenFile(kComPort, &handle), STATUS_SUCCESS);

        YkWriteView v{};
        YkWriteViewOf(ports[0].portDO, &v);
        const size_t inFlight = step.readArray ? 6 : 1;
        ASSERT_TRUE(WaitUntil([&] { return model.PendingIn(0x81) == inFlight; }));
        yk::platform::Sleep(20);
        EXPECT_EQ(model.PendingIn(0x81), inFlight) << "bulk-in transfers in flight";

        Bytes data = Pattern(1000, step.config);
        yk::host::IoResult w = yk::host::WriteFile(handle, data.data(), static_cast<ULONG>(data.size()));
        EXPECT_EQ(w.status, STATUS_SUCCESS);
        EXPECT_EQ(w.information, 1000u);
        EXPECT_EQ(model.OutData(kBulkOut), data);
        EXPECT_EQ(model.OutTransfers(kBulkOut).size(), step.writeTransfers);

        Bytes in = Pattern(300, step.config + 1);
        model.SendIn(0x81, in);
        Bytes got(300);
        yk::host::IoResult r = yk::host::ReadFile(handle, got.data(), 300);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(r.information, 300u);
        EXPECT_EQ(got, in);

        EXPECT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
        ASSERT_EQ(rig.Pnp().RequestRemove(*ports[0].node), STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace ykwrite
