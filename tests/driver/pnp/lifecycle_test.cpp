// The life of a port around its device: a port an application still has
// open when the device goes away ends at the close; requests racing a
// port's deletion; stop, restart and re-binding with the port open; a
// device that cannot be deconfigured or configured again.
#include "port_access.hpp"
#include "probe.h"

#include <ntddser.h>

#include "yk/debuglog.hpp"
#include "yk/threads.hpp"

#include <atomic>
#include <random>

namespace ykusb {
namespace {

const GUID kComPort = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

FunctionPlan Named(const std::string &com)
{
    FunctionPlan plan;
    plan.portName = com;
    return plan;
}

bool PortExists(const char *com)
{
    YkPortView view{};
    return YkProbePort(com, &view);
}

// Waits (virtual time) until the manager has stopped the dispatch thread of
// a deleted port and freed its slot.
bool SlotFreed(int32_t slot)
{
    YkSlotView view{};
    for (int i = 0; i < 1000; i++) {
        if (!YkProbeSlot(slot, &view)) {
            return false;
        }
        if (!view.InUse && !view.Thread && !view.PendingCleanup) {
            return true;
        }
        yk::platform::Sleep(10);
    }
    return false;
}

// The device goes while the application has the port open; the close is
// the end of the port: no re-plug, nothing of the port may stay. As the
// driver's last port, the driver then unloads; with another port left, the
// port's slot and dispatch thread are seen to go.
class OpenAtSurpriseRemoval : public testing::TestWithParam<bool> {};

TEST_P(OpenAtSurpriseRemoval, TheCloseDeletesThePort)
{
    const bool lastPort = GetParam();
    yk::platform::ClearDebugLog();
    Rig rig;
    auto ports = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {Named("COM5")});
    ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
    std::vector<Port> others;
    if (!lastPort) {
        others = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {Named("COM6")});
        ASSERT_EQ(others[0].startStatus, STATUS_SUCCESS);
    }
    YkPortView view{};
    ASSERT_TRUE(YkProbePort("COM5", &view));
    const int32_t slot = view.ManagerSlot;

    yk::host::FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM5", &handle), STATUS_SUCCESS);
    rig.Pnp().Unplug(ports[0].node->deviceId);
    ASSERT_TRUE(YkProbePort("COM5", &view));
    EXPECT_EQ(view.Fdo, nullptr);
    EXPECT_EQ(view.FdoCount, 0u) << "the FDO was removed";
    EXPECT_TRUE(ComLinkExists("COM5")) << "kept while open";

    yk::host::FileHandle second = 0;
    EXPECT_EQ(yk::host::OpenFile("\\\\.\\COM5", &second), STATUS_DELETE_PENDING) << "a dead port is not opened";

    ASSERT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
    EXPECT_FALSE(ComLinkExists("COM5"));
    EXPECT_FALSE(SerialCommValueFor("COM5").has_value());
    EXPECT_EQ(yk::platform::CountDebugLines("     Device(1) Removed by Driver"), 1u);
    if (lastPort) {
        EXPECT_FALSE(rig.Driver().Loaded()) << "nothing of the driver is left, so the system unloads it";
        EXPECT_EQ(yk::platform::CountDebugLines("     Driver Unloaded by System"), 1u);
    } else {
        EXPECT_TRUE(rig.Driver().Loaded());
        EXPECT_FALSE(PortExists("COM5"));
        EXPECT_TRUE(SlotFreed(slot)) << "the manager stopped the port's dispatch thread";
        EXPECT_TRUE(PortExists("COM6"));
        EXPECT_TRUE(ComLinkExists("COM6"));
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, OpenAtSurpriseRemoval, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("LastPort") : std::string("NotLastPort");
                         });

// An application opens, sends requests and closes in a loop while the
// device is pulled out. Whatever the interleaving, every request completes
// once (the verifier checks), nothing hangs, the port goes once the
// application lets go of it, and nothing of it leaks (checked at unload).
class RequestsRacingDeletion : public testing::TestWithParam<bool> {};

TEST_P(RequestsRacingDeletion, NeverHangOrOutliveThePort)
{
    const bool lastPort = GetParam();
    std::mt19937 random(21);
    for (int iteration = 0; iteration < 40; iteration++) {
        Rig rig;
        auto ports = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {Named("COM5")});
        ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
        if (!lastPort) {
            ASSERT_EQ(rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {Named("COM6")})[0].startStatus,
                      STATUS_SUCCESS);
        }
        std::atomic<bool> stop{false};
        std::atomic<int> opened{0};
        yk::platform::HostThread application([&] {
            while (!stop.load()) {
                yk::host::FileHandle handle = 0;
                if (yk::host::OpenFile("\\\\.\\COM5", &handle) != STATUS_SUCCESS) {
                    continue;
                }
                opened++;
                ULONG baud = 0;
                yk::host::DeviceIoControl(handle, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud);
                yk::host::CloseFile(handle);
            }
        });
        for (unsigned i = random() % 20000; i > 0; i--) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        rig.Pnp().Unplug(ports[0].node->deviceId);
        stop.store(true);
        application.Join();
        EXPECT_FALSE(ComLinkExists("COM5")) << "iteration " << iteration;
        if (!lastPort) {
            EXPECT_FALSE(PortExists("COM5")) << "iteration " << iteration;
            EXPECT_TRUE(PortExists("COM6"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, RequestsRacingDeletion, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("LastPort") : std::string("NotLastPort");
                         });

class OpenPortAcrossStops : public testing::Test {
protected:
    void SetUp() override
    {
        auto ports = rig_.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {Named("COM5")});
        ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
        port_ = ports[0];
        ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM5", &handle_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (handle_ != 0) {
            EXPECT_EQ(yk::host::CloseFile(handle_), STATUS_SUCCESS);
        }
    }
    YkPortView Driver()
    {
        YkPortView view{};
        EXPECT_TRUE(YkProbePort("COM5", &view));
        return view;
    }
    Rig rig_;
    Port port_;
    yk::host::FileHandle handle_ = 0;
};

// Reconfiguring the device keeps the port open: the Open bit stays, the
// port's threads run again and the port is usable.
TEST_F(OpenPortAcrossStops, CancelledStopAndStopThenStartKeepThePortOpen)
{
    ASSERT_EQ(rig_.Pnp().QueryStop(*port_.node), STATUS_SUCCESS);
    ASSERT_EQ(rig_.Pnp().CancelStop(*port_.node), STATUS_SUCCESS);
    YkPortView v = Driver();
    EXPECT_EQ(v.DeviceState & 0x45, 0x45) << "present, started and still open";
    EXPECT_EQ(v.PortOpen, 1);
    EXPECT_TRUE(v.NotifyThread);

    ASSERT_EQ(rig_.Pnp().RequestStop(*port_.node), STATUS_SUCCESS);
    ASSERT_EQ(rig_.Pnp().Start(*port_.node), STATUS_SUCCESS);
    v = Driver();
    EXPECT_EQ(v.DeviceState & 0x47, 0x47) << "configured again, still open";
    EXPECT_TRUE(v.NotifyThread);
    // The application goes on using its handle.
    ULONG baud = 0;
    EXPECT_NE(yk::host::DeviceIoControl(handle_, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud).status,
              STATUS_DELETE_PENDING);
}

// The same modem plugged in again binds to the open port, which stays open.
TEST_F(OpenPortAcrossStops, RebindingKeepsThePortOpen)
{
    rig_.Pnp().Unplug(port_.node->deviceId);
    auto again = rig_.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {Named("COM5")});
    ASSERT_EQ(again[0].startStatus, STATUS_SUCCESS);
    YkPortView v = Driver();
    EXPECT_EQ(v.PortDO, port_.portDO);
    EXPECT_EQ(v.DeviceState & 0x45, 0x45);
    EXPECT_TRUE(v.NotifyThread);
    EXPECT_EQ(yk::io::EnabledInterfaces(kComPort).size(), 1u);
}

// The device refuses to be deconfigured: the stop is refused and the port
// goes on as before, open and running.
TEST_F(OpenPortAcrossStops, FailedDeconfigurationLeavesThePortRunning)
{
    port_.model->QueueControl(0x09, ScriptedModel::Response::StallIt(), 0x00);
    EXPECT_FALSE(NT_SUCCESS(rig_.Pnp().RequestStop(*port_.node)));

    YkPortView v = Driver();
    EXPECT_EQ(v.DeviceState & 0x4F, 0x47) << "started, not stop-pending, still open";
    EXPECT_TRUE(v.NotifyThread);
    EXPECT_EQ(v.DeviceFailed, 0);
    EXPECT_GE(yk::platform::CountDebugLines("deconfiguration failed"), 1u);
}

// The device cannot be configured again after a cancelled stop: nothing is
// started on it, the failure is reported and the port's removal still works.
TEST_F(OpenPortAcrossStops, FailedReconfigurationIsReportedAndNothingRunsOnIt)
{
    ASSERT_EQ(rig_.Pnp().QueryStop(*port_.node), STATUS_SUCCESS);
    port_.model->QueueControl(0x06, ScriptedModel::Response::StallIt(), 0x80);
    rig_.Pnp().CancelStop(*port_.node);
    YkPortView v = Driver();
    EXPECT_EQ(v.DeviceState & 0x6, 0) << "neither configured nor started";
    EXPECT_EQ(v.DeviceFailed, 1);
    EXPECT_GE(yk::platform::CountDebugLines("restart failed"), 1u);
    // The open port still takes controls, but none reaches the failed
    // device.
    size_t requests = ClassAndVendorRequests(*port_.model).size();
    ULONG baud = 9600;
    EXPECT_FALSE(
        NT_SUCCESS(yk::host::DeviceIoControl(handle_, IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud, nullptr, 0)
                       .status));
    EXPECT_EQ(ClassAndVendorRequests(*port_.model).size(), requests);
}

}  // namespace
}  // namespace ykusb
