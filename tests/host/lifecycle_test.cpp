// A driver's whole life under the host managers: load, add, start, open,
// read/write, close, surprise removal, removal and unload.
#include <cstring>

#include "hostfixture.h"
#include "yk/iokernel.hpp"
#include "yk/registry.hpp"
#include "yk/threads.hpp"

namespace hosttest {
namespace {

using yk::host::DevState;
using yk::host::FileHandle;

// Drives the recording test driver through the host's file calls and the Plug and Play manager,
// using a simulated modem with three functions, each with its own node and device stack. The tests
// compare three views of the same event: the request's result, the node's state and the counters
// in Recorded(). This class runs its test once with direct and once with buffered transfers.
// Counters start at zero in SetUp and add up through a test, so the expected numbers depend on the
// order of the steps.
class Lifecycle : public HostTest, public testing::WithParamInterface<bool> {
protected:
    // SetUp calls this after Reset, which would clear the flag, and before any AddDevice, where
    // the driver turns it into the device's transfer mode.
    void Configure() override { Recorded().directIo = GetParam(); }
};

TEST_P(Lifecycle, LoadStartOpenTransferCloseRemoveUnload)
{
    EXPECT_EQ(Recorded().entries, 1);
    EXPECT_EQ(Recorded().registryPath, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hosttest");
    EXPECT_TRUE(yk::platform::KeyExists(driver_->RegistryPath()));

    auto nodes = pnp_->Plug(Modem(true));
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(Recorded().addDevices, 3);
    EXPECT_EQ(Recorded().starts, 3);
    for (const auto &node : nodes) {
        EXPECT_EQ(node->state, DevState::Started) << yk::host::DevStateName(node->state);
        EXPECT_TRUE(node->capabilities.has_value());
    }
    EXPECT_EQ(nodes[0]->comName, "COM5");
    EXPECT_EQ(nodes[0]->setupClass, "Modem");
    EXPECT_EQ(nodes[2]->comName, "COM7");
    EXPECT_EQ(Recorded().className, "Ports");  // the last AddDevice was the third function
    EXPECT_EQ(Recorded().portName, "COM7");

    FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM5", &handle), STATUS_SUCCESS);
    EXPECT_EQ(Recorded().creates, 1);
    const char text[] = "hello, modem";
    // The length leaves out the terminating zero: 12 bytes go in, the read of 5 takes "hello", and
    // 7 remain for the next read.
    yk::host::IoResult w = yk::host::WriteFile(handle, text, sizeof text - 1);
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, sizeof text - 1);
    char back[32] = {};
    yk::host::IoResult r = yk::host::ReadFile(handle, back, 5);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, 5u);
    EXPECT_EQ(std::string(back, 5), "hello");
    // A read larger than what is there gets the rest.
    r = yk::host::ReadFile(handle, back, sizeof back);
    EXPECT_EQ(std::string(back, r.information), ", modem");

    Stats stats{};
    yk::host::IoResult c = yk::host::DeviceIoControl(handle, kIoctlGetStats, nullptr, 0, &stats, sizeof stats);
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_EQ(c.information, sizeof stats);
    // The driver's total counts bytes accepted and is not lowered by reads, so it is still 12
    // after both reads emptied the ring.
    EXPECT_EQ(stats.bytesWritten, sizeof text - 1);
    EXPECT_EQ(stats.opens, 1u);
    EXPECT_EQ(yk::host::FlushFile(handle).status, STATUS_SUCCESS);

    EXPECT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
    // One CloseFile produces both a cleanup and a close request, and each reaches the driver once.
    EXPECT_EQ(Recorded().cleanups, 1);
    EXPECT_EQ(Recorded().closes, 1);
    EXPECT_EQ(yk::host::CloseFile(handle), STATUS_INVALID_HANDLE);

    // The three functions share one device id, so unplugging by the first node's id takes all of
    // them out.
    pnp_->Unplug(nodes[0]->deviceId);
    for (const auto &node : nodes) {
        EXPECT_EQ(node->state, DevState::Removed);
    }
    EXPECT_EQ(Recorded().surpriseRemovals, 3);
    EXPECT_EQ(Recorded().removes, 3);
    // The last device gone, the driver was unloaded (leak check included).
    EXPECT_EQ(Recorded().unloads, 1);
    EXPECT_FALSE(driver_->Loaded());
    // The driver deletes its COM link while handling the surprise removal, so the name no longer
    // leads to a device.
    EXPECT_EQ(yk::io::ReferenceDeviceByName(u"\\\\.\\COM5"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(BufferedAndDirect, Lifecycle, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "DirectIo" : "BufferedIo");
                         });

TEST_F(HostTest, SurpriseRemovalWithAnOpenHandleWaitsForTheCloseBeforeRemoval)
{
    auto nodes = pnp_->Plug(Modem(true));
    FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM6", &handle), STATUS_SUCCESS);
    char buffer[8];
    // Nothing has been written, so the driver queues the read and the call returns with the
    // request still open.
    yk::host::RequestPtr read = yk::host::StartRead(handle, buffer, sizeof buffer);
    EXPECT_FALSE(read->Done());

    pnp_->Unplug(nodes[0]->deviceId);
    // The read ended with the device; the stack with the open handle waits.
    EXPECT_EQ(read->Wait().status, STATUS_DELETE_PENDING);
    EXPECT_EQ(nodes[1]->state, DevState::SurpriseRemoved);
    EXPECT_EQ(nodes[0]->state, DevState::Removed);
    EXPECT_EQ(nodes[2]->state, DevState::Removed);
    EXPECT_EQ(Recorded().removes, 2);
    // Node 1 still has its device object, which keeps the driver loaded until the handle is
    // closed.
    EXPECT_EQ(Recorded().unloads, 0);
    // Requests on the handle fail now.
    EXPECT_EQ(yk::host::WriteFile(handle, "x", 1).status, STATUS_DELETE_PENDING);

    // Closing the last handle lets the delayed removal run before CloseFile returns, which is why
    // the state can be checked at once.
    EXPECT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
    EXPECT_EQ(nodes[1]->state, DevState::Removed);
    EXPECT_EQ(Recorded().removes, 3);
    EXPECT_EQ(Recorded().unloads, 1);
}

// A close under way still holds the stack: the removal of a device unplugged
// meanwhile waits for the close to reach the driver.
TEST_F(HostTest, ARemovalWaitsForACloseUnderWay)
{
    auto nodes = pnp_->Plug(Modem(true));
    FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM6", &handle), STATUS_SUCCESS);
    // The driver is given pointers to these stack events, so the closing thread must be joined
    // before the test leaves this scope.
    KEVENT entered, release;
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    Recorded().cleanupEntered = &entered;
    Recorded().cleanupRelease = &release;
    // The close needs its own thread because the driver's cleanup blocks until release is set.
    yk::platform::HostThread closer([&] { EXPECT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS); });
    // Once this wait ends, the close is known to be inside the driver's cleanup and its
    // IRP_MJ_CLOSE has not been sent, so the unplug falls between the two.
    KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, nullptr);

    pnp_->Unplug(nodes[0]->deviceId);
    EXPECT_EQ(nodes[1]->state, DevState::SurpriseRemoved) << "its removal waits for the close";
    EXPECT_EQ(Recorded().removes, 2);
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    closer.Join();
    Recorded().cleanupEntered = nullptr;
    EXPECT_EQ(nodes[1]->state, DevState::Removed);
    EXPECT_EQ(Recorded().removes, 3);
    // Each removal overwrites this value. The two removals during the pause stored 0; the last one
    // stores 1 because the close was counted first.
    EXPECT_EQ(Recorded().closesAtRemove, 1) << "the close came before the removal";
}

TEST_F(HostTest, CancelIoEndsThePendingReadsOfItsHandleOnly)
{
    auto nodes = pnp_->Plug(Modem(true));
    FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM7", &handle), STATUS_SUCCESS);
    // Both reads are outstanding together, so each needs its own buffer that outlives it.
    char a[4], b[4];
    auto first = yk::host::StartRead(handle, a, sizeof a);
    auto second = yk::host::StartRead(handle, b, sizeof b);
    Stats stats{};
    yk::host::DeviceIoControl(handle, kIoctlGetStats, nullptr, 0, &stats, sizeof stats);
    EXPECT_EQ(stats.readsPending, 2u);
    EXPECT_EQ(yk::host::CancelIo(handle), STATUS_SUCCESS);
    EXPECT_EQ(first->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(second->Wait().status, STATUS_CANCELLED);
    // A cancelled read is completed with the default byte count of zero.
    EXPECT_EQ(first->Result().information, 0u);
    yk::host::DeviceIoControl(handle, kIoctlGetStats, nullptr, 0, &stats, sizeof stats);
    EXPECT_EQ(stats.readsPending, 0u);
    // A read still waiting at close is ended by the cleanup.
    auto third = yk::host::StartRead(handle, a, sizeof a);
    EXPECT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
    // Result is read without a wait: the cleanup completes the read before CloseFile returns.
    EXPECT_EQ(third->Result().status, STATUS_CANCELLED);
}

TEST_F(HostTest, OpenRulesAndAccess)
{
    pnp_->Plug(Modem(true));
    FileHandle handle = 0, second = 0;
    EXPECT_EQ(yk::host::OpenFile("\\\\.\\COM9", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    // Read access alone is requested, which the refused write below depends on.
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM5", &handle, GENERIC_READ), STATUS_SUCCESS);
    // The port is exclusive.
    EXPECT_EQ(yk::host::OpenFile("\\\\.\\COM5", &second), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Recorded().creates, 1) << "the I/O manager refuses before the driver sees it";
    // Opened for reading only.
    EXPECT_EQ(yk::host::WriteFile(handle, "x", 1).status, STATUS_ACCESS_DENIED);
    // Too small an output buffer is the driver's answer.
    Stats stats{};
    // Four bytes cannot hold the three counters of Stats, and the driver checks the length before
    // it copies.
    EXPECT_EQ(yk::host::DeviceIoControl(handle, kIoctlGetStats, nullptr, 0, &stats, 4).status,
              STATUS_BUFFER_TOO_SMALL);
    // The driver compares the control code before it looks at lengths, so the missing output
    // buffer plays no part in this answer.
    EXPECT_EQ(yk::host::DeviceIoControl(handle, 0x1234, nullptr, 0, nullptr, 0).status,
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
    // Closed, it opens again.
    ASSERT_EQ(yk::host::OpenFile("\\??\\COM5", &second), STATUS_SUCCESS);
    EXPECT_EQ(yk::host::CloseFile(second), STATUS_SUCCESS);
}

}  // namespace
}  // namespace hosttest
