// Allocation failures on the way to a write: every allocation of an open
// failed in turn, then every allocation of the first write. Each run ends
// with a port that writes, or with a clean error status; never a hang, a
// lost byte or a leak (the pool is checked at the end of the test).
#include "write_port.hpp"

#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace ykwrite {
namespace {

// Writes `data` with the handle and returns the status, after checking
// that the request ended and that the device got the bytes exactly when
// it succeeded on a started port (an open port whose device is not started
// takes writes without sending them).
NTSTATUS WriteAndCheck(WritePort &port, yk::host::FileHandle handle, const Bytes &data)
{
    const bool started = (port.View().DeviceState & 0x4) != 0;
    size_t before = port.Received().size();
    auto kept = std::make_shared<Bytes>(data);
    yk::host::RequestPtr request = yk::host::StartWrite(handle, kept->data(), static_cast<ULONG>(kept->size()));
    EXPECT_TRUE(WaitUntil([&] { return request->Done(); })) << "the write ended";
    if (!request->Done()) {
        yk::host::CancelIo(handle);
    }
    yk::host::IoResult r = request->Wait();
    Bytes received = port.Received();
    if (r.status == STATUS_SUCCESS) {
        EXPECT_EQ(r.information, data.size());
        if (started) {
            EXPECT_EQ(Bytes(received.begin() + static_cast<long>(before), received.end()), data);
        } else {
            EXPECT_EQ(received.size(), before);
        }
    } else {
        EXPECT_EQ(r.information, 0u);
        EXPECT_EQ(received.size(), before) << "a failed write sent nothing";
    }
    return r.status;
}

TEST(WriteAllocationFailures, AtOpen)
{
    PortOptions options;
    options.open = false;
    WritePort port(options);
    int failedOpens = 0;
    int failedWrites = 0;
    int unstarted = 0;
    uint64_t n = 1;
    for (; n < 500; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const uint64_t injected = yk::platform::InjectedFailureCount();
        yk::platform::FailNthAllocation(n);
        yk::host::FileHandle handle = 0;
        NTSTATUS opened = yk::host::OpenFile(kComPort, &handle);
        yk::platform::ClearAllocationFaults();
        const bool hit = yk::platform::InjectedFailureCount() != injected;
        if (!NT_SUCCESS(opened)) {
            ++failedOpens;
        } else {
            NTSTATUS written = WriteAndCheck(port, handle, Pattern(100, static_cast<uint32_t>(n)));
            if (written != STATUS_SUCCESS) {
                ++failedWrites;
                // Once the allocation is possible again the port writes.
                EXPECT_EQ(WriteAndCheck(port, handle, Pattern(10, 1000)), STATUS_SUCCESS);
            }
            EXPECT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
        }
        ASSERT_TRUE(WaitUntil([&] { return port.View().ItemsInUse == 0 && port.View().Outstanding[2] == 0; }));
        if ((port.View().DeviceState & 0x4) == 0) {
            // A pipe reset of the open failed: the port stays unstarted
            // until the device is started again.
            ++unstarted;
            ASSERT_EQ(port.GetRig().Pnp().RequestStop(*port.GetPort().node), STATUS_SUCCESS);
            ASSERT_EQ(port.GetRig().Pnp().Start(*port.GetPort().node), STATUS_SUCCESS);
        }
        if (!hit) {
            break;  // the open ran without an injected failure: all were tried
        }
    }
    EXPECT_GT(n, 1u) << "the open allocates";
    RecordProperty("failedOpens", failedOpens);
    RecordProperty("failedWrites", failedWrites);
    RecordProperty("unstarted", unstarted);
    RecordProperty("openAllocations", static_cast<int>(n - 1));
}

TEST(WriteAllocationFailures, AtTheFirstWrite)
{
    WritePort port;
    const uint64_t injected = yk::platform::InjectedFailureCount();
    yk::platform::FailNthAllocation(1);
    EXPECT_EQ(WriteAndCheck(port, port.Handle(), Pattern(64, 1)), STATUS_NO_MEMORY) << "no item for the write";
    yk::platform::ClearAllocationFaults();
    ASSERT_EQ(yk::platform::InjectedFailureCount(), injected + 1);

    yk::platform::FailNthAllocation(2);
    EXPECT_EQ(WriteAndCheck(port, port.Handle(), Pattern(64, 2)), STATUS_SUCCESS);
    yk::platform::ClearAllocationFaults();
    EXPECT_EQ(yk::platform::InjectedFailureCount(), injected + 1)
        << "the first write allocates its item and nothing else";
    EXPECT_EQ(port.View().ItemsAllocated, 1);
}

}  // namespace
}  // namespace ykwrite
