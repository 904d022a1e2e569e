// Plug and Play handling of a port: start, stop and its cancellation,
// removal with the port open or closed, surprise removal and re-binding,
// and the capabilities the port reports.
#include "port_access.hpp"

#include <ntddser.h>

#include "yk/debuglog.hpp"
#include "yk/threads.hpp"

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ykusb {
namespace {

// Positions in a model's log of the first request matching `pred`.
template <typename Pred>
long FirstIndex(const ScriptedModel &model, Pred pred)
{
    // A copy taken once, so the search is not disturbed by requests logged meanwhile. The index
    // counts transfers of every kind, which makes two results comparable as positions in time.
    auto log = model.Log();
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].kind == yk::sim::TransferKind::Control && pred(log[i].setup)) {
            return static_cast<long>(i);
        }
    }
    // A caller has to rule out -1 before it compares positions, because a missing request would
    // otherwise look like the earliest one.
    return -1;
}

// A negative value matches any real configuration, and 0 matches the request that deconfigures the
// device. So -1 accepts wValue 1 but not 0, and 0 accepts wValue 0 alone. The test on
// bmRequestType keeps out class requests that use the same code 0x09.
bool IsSetConfiguration(const yk::sim::SetupPacket &s, int value)
{
    return s.bmRequestType == 0 && s.bRequest == 0x09 && (value < 0 ? s.wValue != 0 : s.wValue == value);
}

// Counts over the whole life of the model, including the configuration done by the first start.
// Tests that expect one more request therefore take a count beforehand and compare with that plus
// 1.
size_t CountSetConfiguration(const ScriptedModel &model, int value)
{
    size_t n = 0;
    for (const auto &seen : model.Log()) {
        if (seen.kind == yk::sim::TransferKind::Control && IsSetConfiguration(seen.setup, value)) {
            ++n;
        }
    }
    return n;
}

// Proves the order from positions in the device's log. If the clock message were at entry 4, the
// configuration would have to come at 5 or later, and the idle message after that.
TEST(Start, SendsTheClockMessageThenConfiguresThenPublishesTheComName)
{
    Rig rig;
    auto ports = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {FunctionPlan{}});
    ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
    const ScriptedModel &model = *ports[0].model;
    long clock = FirstIndex(model, [](const yk::sim::SetupPacket &s) { return s.bRequest == 0xFD && s.Type() == 1; });
    long configure = FirstIndex(model, [](const yk::sim::SetupPacket &s) { return IsSetConfiguration(s, -1); });
    long idle = FirstIndex(model, [](const yk::sim::SetupPacket &s) { return s.bRequest == 0x02 && s.Type() == 1; });
    // These stop the test when a request is missing; a clock position of -1 would otherwise
    // satisfy the first comparison below.
    ASSERT_GE(clock, 0);
    ASSERT_GE(configure, 0);
    ASSERT_GE(idle, 0);
    EXPECT_LT(clock, configure);
    EXPECT_LT(configure, idle) << "the closed port tells the device it is idle once configured";

    YkUsbPortView v = ports[0].View();
    // In DeviceState, 0x1 stands for present, 0x2 for configured and 0x4 for started, so 0x7
    // requires all three.
    EXPECT_EQ(v.DeviceState & 0x7, 0x7);
    EXPECT_TRUE(ComLinkExists("COM5"));
    EXPECT_TRUE(SerialCommValueFor("COM5").has_value());
}

TEST(Start, CapabilitiesAreRewrittenForTheSerialPort)
{
    Rig rig;
    auto ports = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {FunctionPlan{}});
    ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
    // The node holds the answer to the capabilities query made while the device was plugged in. It
    // is optional, so it is checked before it is dereferenced.
    ASSERT_TRUE(ports[0].node->capabilities.has_value());
    const DEVICE_CAPABILITIES &caps = *ports[0].node->capabilities;
    // The bus reports a removable device that must not be surprise-removed.
    EXPECT_EQ(caps.D1Latency, 4000u);
    EXPECT_EQ(caps.D2Latency, 5000u);
    // Both flags are the opposite of what the bus reports, so these checks fail if the port hands
    // the bus's answer up unchanged.
    EXPECT_EQ(caps.Removable, 0u);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
}

// A capabilities structure smaller than the one the driver knows is passed
// down as it is: nothing beyond its size is read or written, and the port
// keeps the capabilities it had.
TEST(Start, ACapabilitiesQueryOfAnotherSizeIsLeftAlone)
{
    Rig rig;
    auto ports = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {FunctionPlan{}});
    ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
    // Cuts the structure off just before D1Latency. The heap block has exactly this length, so a
    // driver that stored its latencies regardless of Size would write past the end of it.
    const USHORT size = offsetof(DEVICE_CAPABILITIES, D1Latency);
    auto buffer = std::make_unique<unsigned char[]>(size);
    auto *caps = reinterpret_cast<PDEVICE_CAPABILITIES>(buffer.get());
    std::memset(buffer.get(), 0, size);
    caps->Size = size;
    caps->Version = 1;
    PDEVICE_OBJECT top = IoGetAttachedDevice(ports[0].node->top);
    PIRP irp = yk::io::AllocateIrp(top->StackSize);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = caps;
    // A Plug and Play request starts out with this status, so that one which no driver handles
    // comes back as not supported.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    yk::io::CallDriverAndWait(top, irp);
    EXPECT_EQ(caps->Size, size);
    ASSERT_TRUE(ports[0].node->capabilities.has_value());
    EXPECT_EQ(ports[0].node->capabilities->D1Latency, 4000u) << "the full query still gets the port's answer";
}

// Puts a counting filter between the PDO and the port, so the tests can tell what the port passes
// down as well as what it does itself. The model's log shows the requests that reach the device,
// and View() shows the port's own state.
class StopRig : public testing::Test {
protected:
    void SetUp() override
    {
        rig_.beforeAddDevice = [&](yk::host::DevNode &node) { below_ = std::make_unique<CountingFilter>(node.pdo); };
        auto ports = rig_.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {FunctionPlan{}});
        ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
        port_ = ports[0];
    }
    void TearDown() override
    {
        // The port's device is attached above the filter and has to leave the stack before the
        // filter does. A test must therefore end with the port closed and in a state from which it
        // can be removed.
        EXPECT_EQ(rig_.Pnp().RequestRemove(*port_.node), STATUS_SUCCESS);
        below_->Detach();
    }
    Rig rig_;
    std::unique_ptr<CountingFilter> below_;
    Port port_;
};

// The device is deconfigured at the query, ahead of the stop itself. The count of requests with
// value 0 must be 1 after the query and still 1 after the stop, while the filter sees both
// requests go down.
TEST_F(StopRig, QueryStopDeconfiguresAndStopDoesNotDoItAgain)
{
    ASSERT_EQ(rig_.Pnp().QueryStop(*port_.node), STATUS_SUCCESS);
    EXPECT_EQ(CountSetConfiguration(*port_.model, 0), 1u);
    YkUsbPortView v = port_.View();
    EXPECT_EQ(v.DeviceState & 0x4, 0) << "not started";
    EXPECT_NE(v.DeviceState & 0x8, 0) << "stop pending";
    EXPECT_EQ(below_->PnpMinor(IRP_MN_QUERY_STOP_DEVICE), 1);

    ASSERT_EQ(rig_.Pnp().Stop(*port_.node), STATUS_SUCCESS);
    EXPECT_EQ(CountSetConfiguration(*port_.model, 0), 1u);
    EXPECT_EQ(below_->PnpMinor(IRP_MN_STOP_DEVICE), 1);

    // A new start configures the device again.
    size_t configured = CountSetConfiguration(*port_.model, -1);
    ASSERT_EQ(rig_.Pnp().Start(*port_.node), STATUS_SUCCESS);
    EXPECT_EQ(CountSetConfiguration(*port_.model, -1), configured + 1);
    EXPECT_EQ(port_.View().DeviceState & 0x7, 0x7);
}

// A stop that no query-stop announced cannot be refused: when the device
// cannot be deconfigured the port keeps running, the drivers below are
// still told to stop, and the next start finds the port usable.
TEST_F(StopRig, AnUnannouncedStopGoesDownAsASuccessWhenTheDeviceCannotBeDeconfigured)
{
    // Makes the device stall the SET_CONFIGURATION that would deconfigure it. The start further
    // down uses the same request code, so it succeeds only if it does not meet the stall.
    port_.model->QueueControl(0x09, ScriptedModel::Response::StallIt(), 0x00);
    EXPECT_EQ(rig_.Pnp().Stop(*port_.node), STATUS_SUCCESS);
    EXPECT_EQ(below_->PnpMinor(IRP_MN_STOP_DEVICE), 1);
    // This is the status the request carried when it reached the filter. A driver that passes a
    // stop down must set success first, and here it has to do so although its own work failed.
    EXPECT_EQ(below_->PnpStatusSeen(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_GE(yk::platform::CountDebugLines("deconfiguration failed"), 1u);
    ASSERT_EQ(rig_.Pnp().Start(*port_.node), STATUS_SUCCESS);
    EXPECT_EQ(port_.View().DeviceState & 0x7, 0x7);
}

// A single CancelStop call must show up at the filter as two requests, while the device is
// configured just once more. Forwarding the cancel once, or configuring on each pass, fails the
// test.
TEST_F(StopRig, CancelStopReachesTheDeviceBelowTwiceAndRestartsThePort)
{
    size_t configured = CountSetConfiguration(*port_.model, -1);
    ASSERT_EQ(rig_.Pnp().QueryStop(*port_.node), STATUS_SUCCESS);
    ASSERT_EQ(rig_.Pnp().CancelStop(*port_.node), STATUS_SUCCESS);
    EXPECT_EQ(below_->PnpMinor(IRP_MN_CANCEL_STOP_DEVICE), 2);
    EXPECT_EQ(CountSetConfiguration(*port_.model, -1), configured + 1) << "configured again";
    YkUsbPortView v = port_.View();
    EXPECT_EQ(v.DeviceState & 0x7, 0x7);
    // The stop-pending bit lies outside the 0x7 mask, so it needs a check of its own.
    EXPECT_EQ(v.DeviceState & 0x8, 0);
    EXPECT_TRUE(ComLinkExists("COM5"));
}

// The mask 0x5 joins present and started, and both must be clear after the query, with 0x10 set in
// their place. The cancel has to undo all of this: back to 0x7, with RemovalPending at 0.
TEST_F(StopRig, CancelRemoveReachesTheDeviceBelowTwiceAndRestartsThePort)
{
    ASSERT_EQ(rig_.Pnp().QueryRemove(*port_.node), STATUS_SUCCESS);
    YkUsbPortView v = port_.View();
    EXPECT_EQ(v.DeviceState & 0x5, 0);
    EXPECT_NE(v.DeviceState & 0x10, 0);
    ASSERT_EQ(rig_.Pnp().CancelRemove(*port_.node), STATUS_SUCCESS);
    EXPECT_EQ(below_->PnpMinor(IRP_MN_CANCEL_REMOVE_DEVICE), 2);
    v = port_.View();
    EXPECT_EQ(v.DeviceState & 0x7, 0x7);
    EXPECT_EQ(v.RemovalPending, 0);
}

// A refused query must leave no trace: the port stays present and started, and no removal is left
// pending that could block later requests from the application.
TEST(Remove, QueryRemoveIsRefusedWhileThePortIsOpen)
{
    Rig rig;
    auto ports = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {FunctionPlan{}});
    ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
    yk::host::FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM5", &handle), STATUS_SUCCESS);
    EXPECT_EQ(rig.Pnp().QueryRemove(*ports[0].node), STATUS_UNSUCCESSFUL);
    YkUsbPortView v = ports[0].View();
    EXPECT_EQ(v.DeviceState & 0x5, 0x5) << "still usable";
    EXPECT_EQ(v.RemovalPending, 0);
    ASSERT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
}

TEST(Remove, AClosedPortIsDeletedWithItsNamesAndTheDriverRetires)
{
    // The debug log is shared between tests, and lines left by an earlier one would spoil the
    // exact counts of 1 below.
    yk::platform::ClearDebugLog();
    Rig rig;
    auto ports = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {FunctionPlan{}});
    ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
    // Confirms that the link exists beforehand; without this, its absence after the removal would
    // prove nothing.
    ASSERT_TRUE(ComLinkExists("COM5"));
    ASSERT_EQ(rig.Pnp().RequestRemove(*ports[0].node), STATUS_SUCCESS);
    EXPECT_FALSE(ComLinkExists("COM5"));
    EXPECT_FALSE(SerialCommValueFor("COM5").has_value());
    EXPECT_EQ(yk::platform::CountDebugLines("     Device(1) Removed by Driver"), 1u);
    // No device object of the driver was left, so the system unloaded it.
    EXPECT_FALSE(rig.Driver().Loaded());
    EXPECT_EQ(yk::platform::CountDebugLines("     Driver Unloaded by System"), 1u);
}

// The open handle is what keeps the port alive between the two devices. The test saves the port's
// device object before the unplug and compares it after the second plug, which tells a kept port
// from a new one of the same name.
TEST(SurpriseRemoval, AnOpenPortIsKeptAndBoundAgainToTheNextDeviceWithItsName)
{
    Rig rig;
    auto first = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {FunctionPlan{}});
    ASSERT_EQ(first[0].startStatus, STATUS_SUCCESS);
    PDEVICE_OBJECT portDO = first[0].portDO;
    yk::host::FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM5", &handle), STATUS_SUCCESS);

    const GUID comPort = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
    EXPECT_EQ(yk::io::EnabledInterfaces(comPort).size(), 1u);

    rig.Pnp().Unplug(first[0].node->deviceId);
    EXPECT_TRUE(yk::io::EnabledInterfaces(comPort).empty()) << "the device interface is disabled";
    EXPECT_TRUE(ComLinkExists("COM5")) << "the open port keeps its name";
    // The port can still be looked at through the first plug's entry, because the open handle has
    // kept it from being deleted.
    YkUsbPortView v = first[0].View();
    EXPECT_EQ(v.Fdo, nullptr) << "unbound";
    EXPECT_EQ(v.RemovalPending, 1);
    EXPECT_EQ(v.DeviceFailed, 1);
    EXPECT_NE(v.DeviceState & 0x10, 0);
    EXPECT_EQ(v.DeviceState & 0x5, 0);
    EXPECT_EQ(v.PortOpen, 1) << "the application still has it open";

    // The same modem comes back: the kept port is bound to it.
    auto second = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {FunctionPlan{}});
    ASSERT_EQ(second[0].startStatus, STATUS_SUCCESS);
    EXPECT_EQ(second[0].portDO, portDO);
    v = second[0].View();
    EXPECT_EQ(v.Fdo, second[0].node->top);
    EXPECT_EQ(v.DeviceState & 0x5, 0x5);
    EXPECT_EQ(v.Reattached, 1);
    // Exactly one interface must be enabled again: 0 would mean that the re-bound port was not
    // announced, 2 that it was announced twice.
    EXPECT_EQ(yk::io::EnabledInterfaces(comPort).size(), 1u);

    ASSERT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
}

// A resident port stays for the next device: an application may open it
// while no device is bound, and the handle carries data once one is.
TEST(SurpriseRemoval, AResidentPortCanBeOpenedWhileItWaitsForTheNextDevice)
{
    const std::string service = "HKLM\\System\\CurrentControlSet\\Services\\ykmodem";
    // Set before the rig exists, so the value is in the registry by the time the driver looks for
    // it.
    ASSERT_TRUE(yk::platform::SetDword(service, "YKDriverResident", 1));
    Rig rig;
    auto first = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {FunctionPlan{}});
    ASSERT_EQ(first[0].startStatus, STATUS_SUCCESS);
    // The unplug must not come before this re-read. A closed port that does not yet know it is
    // resident would be deleted along with its device.
    yk::platform::Sleep(6000);  // the notification thread's registry re-read
    rig.Pnp().Unplug(first[0].node->deviceId);
    ASSERT_TRUE(ComLinkExists("COM5")) << "the resident port is kept, closed";

    yk::host::FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM5", &handle), STATUS_SUCCESS) << "opened with no device bound";
    yk::host::FileHandle second = 0;
    EXPECT_EQ(yk::host::OpenFile("\\\\.\\COM5", &second), STATUS_DEVICE_BUSY) << "still exclusive";

    auto next = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {FunctionPlan{}});
    ASSERT_EQ(next[0].startStatus, STATUS_SUCCESS);
    EXPECT_EQ(next[0].portDO, first[0].portDO) << "bound again";
    Bytes out(300);
    for (size_t i = 0; i < out.size(); i++) {
        // The cast keeps the low 8 bits: index 0 gives 1, index 36 gives 253 and index 37 gives
        // 260 - 256 = 4. Neighbouring bytes differ, so lost or swapped data shows up in the
        // comparison.
        out[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    yk::host::IoResult w = yk::host::WriteFile(handle, out.data(), static_cast<ULONG>(out.size()));
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, out.size());
    EXPECT_EQ(next[0].model->OutData(0x02), out) << "the write reached the device";
    Bytes in(200);
    for (size_t i = 0; i < in.size(); i++) {
        // A different pattern from the one written, starting 5, 18, 31, so the application's own
        // bytes coming back could not pass for the device's data.
        in[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    next[0].model->SendIn(0x81, in);
    Bytes got(in.size());
    yk::host::IoResult r = yk::host::ReadFile(handle, got.data(), static_cast<ULONG>(got.size()));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, in.size());
    EXPECT_EQ(got, in) << "the device's data reached the application";

    // The handle has to be closed before the removal below, since an open port is kept when its
    // device goes.
    ASSERT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
    // A port kept across a removal no longer re-reads the registry: the
    // setting is turned off as another port's re-read would.
    yk::platform::DeleteValue(service, "YKDriverResident");
    YkUsbSetResident(0);
    EXPECT_EQ(rig.Pnp().RequestRemove(*next[0].node), STATUS_SUCCESS);
    EXPECT_FALSE(ComLinkExists("COM5")) << "no longer resident: deleted with its device";
}

// The line state a kept port reads from the device it is bound to next,
// whatever the last one was like.
struct RebindCase {
    const char *name;
    Bytes firstDevice;
    Bytes firstConfig;
    Bytes nextConfig;
    // Each filter adds a device to the stack under the port, so a request built for the last
    // device's stack would have too few stack locations.
    int copyingFilters;     // below the next device's port
    size_t notificationPacket;  // the SERIAL_STATE, padded to this
};

TEST(SurpriseRemoval, AKeptPortReadsTheNextDevicesLineStateWhateverTheLastOneWasLike)
{
    // Each row gives the next device a need the last one did not have: five more devices in the
    // stack, an interrupt pipe where there was none, or a 64-byte packet where the endpoint took
    // 16. Requests or buffers kept unchanged from the first binding would not do.
    const RebindCase cases[] = {
        {"a deeper stack", CdcDevice(), CdcTwoInterfaceConfig(), CdcTwoInterfaceConfig(), 5, 10},
        {"the last device had no interrupt pipe", PlainDevice(), SerialConfig(), CdcTwoInterfaceConfig(), 0, 10},
        {"a larger interrupt endpoint", CdcDevice(), CdcTwoInterfaceConfig(0xA0, 16), CdcTwoInterfaceConfig(0xA0, 64),
         0, 64},
    };
    constexpr uint8_t kInterruptIn = 0x83;
    for (const RebindCase &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto first = rig.Plug(c.firstDevice, {c.firstConfig}, {FunctionPlan{}});
        ASSERT_EQ(first[0].startStatus, STATUS_SUCCESS);
        yk::host::FileHandle handle = 0;
        ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM5", &handle), STATUS_SUCCESS);
        rig.Pnp().Unplug(first[0].node->deviceId);

        std::vector<std::unique_ptr<CountingFilter>> below;
        // Set after the first plug, so the filters go under the second device alone. The callback
        // refers to locals of this iteration and is cleared as soon as that plug is done.
        rig.beforeAddDevice = [&](yk::host::DevNode &node) {
            for (int i = 0; i < c.copyingFilters; i++) {
                below.push_back(std::make_unique<CountingFilter>(node.pdo, CountingFilter::Pass::Copy));
            }
        };
        auto next = rig.Plug(CdcDevice(), {c.nextConfig}, {FunctionPlan{}});
        rig.beforeAddDevice = nullptr;
        ASSERT_EQ(next[0].startStatus, STATUS_SUCCESS);
        EXPECT_EQ(next[0].portDO, first[0].portDO) << "bound again";

        ScriptedModel &model = *next[0].model;
        // Polls about once a millisecond for up to 20000 rounds, and tests the condition once more
        // at the end so that the last sleep counts. The condition may run many times and must be
        // repeatable.
        auto waitFor = [](const std::function<bool()> &done) {
            for (int ms = 0; ms < 20000 && !done(); ms++) {
                yk::platform::Sleep(1);
            }
            return done();
        };
        // Waits until the port has an interrupt transfer out on the new device, so the packet
        // below has a read to complete.
        ASSERT_TRUE(waitFor([&] { return model.PendingIn(kInterruptIn) == 1; })) << "no interrupt transfer out";
        Bytes state{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x03, 0x00};  // SERIAL_STATE: DCD and DSR
        // The notification itself is 10 bytes, an 8-byte header and 2 bytes of state. In the last
        // row it is padded with zeros to 64, a full packet for that endpoint.
        state.resize(c.notificationPacket, 0);
        model.SendPacket(kInterruptIn, state);
        ULONG modemStatus = 0;
        EXPECT_TRUE(waitFor([&] {
            yk::host::IoResult r = yk::host::DeviceIoControl(handle, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0,
                                                             &modemStatus, sizeof(modemStatus));
            // 0xB0 is DCD (0x80), DSR (0x20) and CTS (0x10). SERIAL_STATE has no bit for CTS, so
            // the port adds that one itself. The request is repeated because the packet is handled
            // on its own time.
            return r.status == STATUS_SUCCESS && modemStatus == 0xB0;
        })) << "the line state did not arrive: modem status 0x" << std::hex << modemStatus;

        ASSERT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
        EXPECT_EQ(rig.Pnp().RequestRemove(*next[0].node), STATUS_SUCCESS);
        // The filters come off in the reverse of the order they were attached, topmost first,
        // after the port above them is gone.
        while (!below.empty()) {
            below.back()->Detach();
            below.pop_back();
        }
    }
}

}  // namespace
}  // namespace ykusb
