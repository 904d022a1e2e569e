// The port's WMI power controls, read and changed as a WMI consumer does:
// the port registers as a provider of the two standard device power blocks
// once it runs and is gone from WMI after its removal; a query returns the
// settings the port loaded from the service key; a change takes effect at
// once (selective suspend starts or stops, the wait-wake request is issued
// or cancelled) and is stored for ports created later, while ports that
// exist keep their own.
#include <gtest/gtest.h>
#include <wdm.h>
#include <wdmguid.h>
#include <wmistr.h>

#include "counting_filter.hpp"
#include "write_port.hpp"
#include "yk/host/iomanager.hpp"
#include "yk/iokernel.hpp"
#include "yk/registry.hpp"
#include "yk/threads.hpp"
#include "yk/wmi.hpp"

#include <memory>
#include <ostream>
#include <optional>
#include <vector>

namespace {

using namespace ykwrite;
using ykusb::CountingFilter;

constexpr const char *kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ykmodem";
constexpr const char *kPowerValue = "YKDriverPowerManagementEnabled";
constexpr const char *kWakeValue = "YKDriverWaitWakeEnabled";
constexpr uint32_t kWhileOpen = 0x80000000u;
const GUID kUnknownGuid = {0x0badf00d, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};

struct Settings {
    uint32_t powerManagement = 0;
    uint32_t waitWake = 0;
    uint32_t idleTime = kWhileOpen | 5;
};

void StoreSettings(const Settings &s)
{
    yk::platform::SetDword(kServiceKey, kPowerValue, s.powerManagement);
    yk::platform::SetDword(kServiceKey, kWakeValue, s.waitWake);
    yk::platform::SetDword(kServiceKey, "YKDriverSelectiveSuspendIdleTime", s.idleTime);
}

std::optional<uint32_t> Stored(const char *name) { return yk::platform::GetDword(kServiceKey, name); }

// An open port whose settings come from the service key, with a filter
// below it that follows the wait-wake requests.
class WmiPort {
public:
    explicit WmiPort(const Settings &s)
    {
        PortOptions options;
        options.beforeAddDevice = [this, s](yk::host::DevNode &node) {
            StoreSettings(s);
            below = std::make_unique<CountingFilter>(node.pdo);
        };
        port = std::make_unique<WritePort>(options);
    }
    ~WmiPort()
    {
        port->Remove();
        below->Detach();
    }
    PDEVICE_OBJECT Provider() const { return port->PortDO(); }
    std::optional<uint8_t> Query(const GUID &guid)
    {
        yk::wmi::Result r = yk::wmi::QuerySingleInstance(Provider(), guid, 0, 1);
        if (r.status != STATUS_SUCCESS || r.data.size() != 1) {
            ADD_FAILURE() << "query: status 0x" << std::hex << r.status << ", " << r.data.size() << " bytes";
            return std::nullopt;
        }
        return r.data[0];
    }
    DEVICE_POWER_STATE DeviceState() { return yk::io::RecordedDevicePowerState(port->GetPort().node->top); }
    bool Suspended(uint64_t ms)
    {
        return WaitUntil([&] { return DeviceState() == PowerDeviceD2; }, ms);
    }
    bool BackInD0() { return WaitUntil([&] { return DeviceState() == PowerDeviceD0; }, 20000); }
    // Wait-wake requests outstanding below the port, once things settle.
    int Armed()
    {
        yk::platform::Sleep(50);
        return below->WaitWakes() - below->WaitWakesEnded();
    }

    std::unique_ptr<CountingFilter> below;
    std::unique_ptr<WritePort> port;
};

// The two ways a consumer changes a control: the whole data block, or its
// one item (identifier 1).
enum class Change { Block, Item };

NTSTATUS Set(PDEVICE_OBJECT provider, Change how, const GUID &guid, std::vector<uint8_t> data, ULONG instance = 0,
             ULONG item = 1)
{
    return how == Change::Block ? yk::wmi::SetSingleInstance(provider, guid, instance, data)
                                : yk::wmi::SetSingleItem(provider, guid, instance, item, data);
}

const char *ChangeName(const testing::TestParamInfo<Change> &info)
{
    return info.param == Change::Block ? "Block" : "Item";
}

TEST(WmiPower, ThePortRegistersWithBothBlocksAndIsGoneAfterRemoval)
{
    WmiPort p({1, 0});
    PDEVICE_OBJECT provider = p.Provider();
    ASSERT_TRUE(yk::wmi::IsRegistered(provider));

    yk::wmi::RegInfo info = yk::wmi::QueryRegInfo(provider);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    EXPECT_EQ(info.registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ykmodem");
    EXPECT_TRUE(info.mofResourceName.empty());
    ASSERT_EQ(info.guids.size(), 2u);
    const GUID *expected[] = {&GUID_POWER_DEVICE_ENABLE, &GUID_POWER_DEVICE_WAKE_ENABLE};
    for (size_t i = 0; i < 2; i++) {
        EXPECT_TRUE(IsEqualGUID(&info.guids[i].guid, expected[i])) << i;
        EXPECT_EQ(info.guids[i].instanceCount, 1u) << i;
        EXPECT_EQ(info.guids[i].flags, static_cast<ULONG>(WMIREG_FLAG_INSTANCE_PDO)) << i;
        EXPECT_EQ(info.guids[i].pdo, reinterpret_cast<ULONG_PTR>(p.port->GetPort().pdo)) << i;
    }

    // The notification thread starts again on a stop and start and on each
    // open: the port stays one provider that answers.
    yk::host::DevNode &node = *p.port->GetPort().node;
    ASSERT_EQ(p.port->Close(), STATUS_SUCCESS);
    ASSERT_EQ(p.port->GetRig().Pnp().QueryStop(node), STATUS_SUCCESS);
    ASSERT_EQ(p.port->GetRig().Pnp().Stop(node), STATUS_SUCCESS);
    ASSERT_EQ(p.port->GetRig().Pnp().Start(node), STATUS_SUCCESS);
    yk::host::FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile(kComPort, &handle), STATUS_SUCCESS);
    EXPECT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
    EXPECT_TRUE(yk::wmi::IsRegistered(provider));
    EXPECT_EQ(p.Query(GUID_POWER_DEVICE_ENABLE), 1);

    p.port->Remove();
    EXPECT_FALSE(yk::wmi::IsRegistered(provider));
    for (PDEVICE_OBJECT registered : yk::wmi::Providers()) {
        EXPECT_NE(registered, provider);
    }
    EXPECT_EQ(yk::wmi::QuerySingleInstance(provider, GUID_POWER_DEVICE_ENABLE, 0, 1).status,
              STATUS_WMI_GUID_NOT_FOUND);
}

TEST(WmiPower, QueriesReturnTheLoadedSettings)
{
    const Settings cases[] = {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 0}};
    for (const Settings &s : cases) {
        WmiPort p(s);
        SCOPED_TRACE(testing::Message() << "stored " << s.powerManagement << "/" << s.waitWake);
        EXPECT_EQ(p.Query(GUID_POWER_DEVICE_ENABLE), s.powerManagement);
        EXPECT_EQ(p.Query(GUID_POWER_DEVICE_WAKE_ENABLE), s.waitWake);
        yk::wmi::AllData all = yk::wmi::QueryAllData(p.Provider(), GUID_POWER_DEVICE_WAKE_ENABLE, 64);
        ASSERT_EQ(all.status, STATUS_SUCCESS);
        ASSERT_EQ(all.instances.size(), 1u);
        EXPECT_EQ(all.instances[0], std::vector<uint8_t>{static_cast<uint8_t>(s.waitWake)});
    }
}

TEST(WmiPower, BadQueriesAreRefused)
{
    WmiPort p({1, 1, 0});
    for (const GUID *guid : {&GUID_POWER_DEVICE_ENABLE, &GUID_POWER_DEVICE_WAKE_ENABLE}) {
        yk::wmi::Result r = yk::wmi::QuerySingleInstance(p.Provider(), *guid, 0, 0);
        EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(r.sizeNeeded, 1u);
    }
    EXPECT_EQ(yk::wmi::QuerySingleInstance(p.Provider(), kUnknownGuid, 0, 1).status, STATUS_WMI_GUID_NOT_FOUND);
    EXPECT_EQ(yk::wmi::SetSingleInstance(p.Provider(), kUnknownGuid, 0, {0}), STATUS_WMI_GUID_NOT_FOUND);
    EXPECT_EQ(p.Query(GUID_POWER_DEVICE_ENABLE), 1);
}

// Changes that must leave the control and the service key alone, and those
// accepted without changing anything; each starts from both controls on
// with the stored values removed, so that any write would show.
struct RefusedCase {
    const char *name;
    Change how;
    bool wake;  // the wake control, else power management
    std::vector<uint8_t> data;
    ULONG instance;
    ULONG item;
    NTSTATUS status;
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class WmiRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(WmiRefused, NothingChanges)
{
    const RefusedCase &c = GetParam();
    WmiPort p({1, 1, 0});
    ASSERT_EQ(p.Armed(), 1);
    int issued = p.below->WaitWakes();
    yk::platform::DeleteValue(kServiceKey, kPowerValue);
    yk::platform::DeleteValue(kServiceKey, kWakeValue);

    const GUID &guid = c.wake ? GUID_POWER_DEVICE_WAKE_ENABLE : GUID_POWER_DEVICE_ENABLE;
    EXPECT_EQ(Set(p.Provider(), c.how, guid, c.data, c.instance, c.item), c.status);
    EXPECT_EQ(p.Query(GUID_POWER_DEVICE_ENABLE), 1);
    EXPECT_EQ(p.Query(GUID_POWER_DEVICE_WAKE_ENABLE), 1);
    EXPECT_EQ(p.Armed(), 1);
    EXPECT_EQ(p.below->WaitWakes(), issued) << "no new wait-wake";
    EXPECT_FALSE(Stored(kPowerValue).has_value());
    EXPECT_FALSE(Stored(kWakeValue).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WmiRefused,
    testing::Values(
        RefusedCase{"WakeBlockInstance1", Change::Block, true, {0}, 1, 1, STATUS_INVALID_DEVICE_REQUEST},
        RefusedCase{"WakeItem2", Change::Item, true, {0}, 0, 2, STATUS_INVALID_DEVICE_REQUEST},
        RefusedCase{"WakeItemInstance1", Change::Item, true, {0}, 1, 1, STATUS_INVALID_DEVICE_REQUEST},
        RefusedCase{"WakeBlockEmpty", Change::Block, true, {}, 0, 1, STATUS_BUFFER_TOO_SMALL},
        RefusedCase{"WakeItemEmpty", Change::Item, true, {}, 0, 1, STATUS_BUFFER_TOO_SMALL},
        RefusedCase{"PowerBlockEmpty", Change::Block, false, {}, 0, 1, STATUS_BUFFER_TOO_SMALL},
        RefusedCase{"PowerItemEmpty", Change::Item, false, {}, 0, 1, STATUS_BUFFER_TOO_SMALL},
        RefusedCase{"WakeSameValue", Change::Block, true, {1}, 0, 1, STATUS_SUCCESS},
        RefusedCase{"PowerSameValue", Change::Item, false, {1}, 0, 1, STATUS_SUCCESS},
        RefusedCase{"WakeValue2", Change::Item, true, {2}, 0, 1, STATUS_SUCCESS},
        RefusedCase{"PowerValue2", Change::Block, false, {2}, 0, 1, STATUS_SUCCESS}),
    [](const testing::TestParamInfo<RefusedCase> &info) { return info.param.name; });

// The power-management item takes any item identifier and instance.
TEST(WmiPower, ThePowerItemIgnoresItemAndInstance)
{
    WmiPort p({1, 0, 0});
    EXPECT_EQ(Set(p.Provider(), Change::Item, GUID_POWER_DEVICE_ENABLE, {0}, 3, 2), STATUS_SUCCESS);
    EXPECT_EQ(p.Query(GUID_POWER_DEVICE_ENABLE), 0);
    EXPECT_EQ(Stored(kPowerValue), 0u);
    EXPECT_EQ(Set(p.Provider(), Change::Block, GUID_POWER_DEVICE_ENABLE, {1}, 1), STATUS_SUCCESS);
    EXPECT_EQ(p.Query(GUID_POWER_DEVICE_ENABLE), 1);
    EXPECT_EQ(Stored(kPowerValue), 1u);
}

class WmiChange : public testing::TestWithParam<Change> {};

// Power management turned on starts the idle countdown at once: the port
// suspends after the idle time. Turned off while suspended, it ends the
// idle request and the device comes back; turned off while the countdown
// runs, it stops it. Each change is stored.
TEST_P(WmiChange, PowerManagementStartsAndStopsSelectiveSuspend)
{
    WmiPort p({0, 0, kWhileOpen | 5});
    EXPECT_FALSE(p.Suspended(12000)) << "power management off";

    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(Set(p.Provider(), GetParam(), GUID_POWER_DEVICE_ENABLE, {1}), STATUS_SUCCESS);
        EXPECT_EQ(Stored(kPowerValue), 1u);
        EXPECT_EQ(p.Query(GUID_POWER_DEVICE_ENABLE), 1);
        EXPECT_FALSE(p.Suspended(4500)) << "round " << round;
        ASSERT_TRUE(p.Suspended(2000)) << "round " << round << ": the countdown started with the change";

        ASSERT_EQ(Set(p.Provider(), GetParam(), GUID_POWER_DEVICE_ENABLE, {0}), STATUS_SUCCESS);
        EXPECT_EQ(Stored(kPowerValue), 0u);
        EXPECT_TRUE(p.BackInD0()) << "round " << round << ": the idle request ended";
        EXPECT_FALSE(p.Suspended(12000)) << "round " << round;
    }

    // Off while the countdown runs.
    ASSERT_EQ(Set(p.Provider(), GetParam(), GUID_POWER_DEVICE_ENABLE, {1}), STATUS_SUCCESS);
    EXPECT_FALSE(p.Suspended(2000));
    ASSERT_EQ(Set(p.Provider(), GetParam(), GUID_POWER_DEVICE_ENABLE, {0}), STATUS_SUCCESS);
    EXPECT_FALSE(p.Suspended(12000));

    Bytes data = Pattern(700, 4);
    EXPECT_EQ(p.port->Start(data).Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(p.port->Received(), data);
}

// Wake enabled issues the wait-wake request at once (the device in D0);
// disabled cancels it. Each change is stored.
TEST_P(WmiChange, WakeEnableIssuesAndCancelsTheWaitWake)
{
    WmiPort p({0, 0, 0});
    EXPECT_EQ(p.Armed(), 0);
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(Set(p.Provider(), GetParam(), GUID_POWER_DEVICE_WAKE_ENABLE, {1}), STATUS_SUCCESS);
        EXPECT_EQ(p.Armed(), 1) << "round " << round;
        EXPECT_EQ(p.DeviceState(), PowerDeviceD0);
        EXPECT_EQ(Stored(kWakeValue), 1u);
        EXPECT_EQ(p.Query(GUID_POWER_DEVICE_WAKE_ENABLE), 1);

        ASSERT_EQ(Set(p.Provider(), GetParam(), GUID_POWER_DEVICE_WAKE_ENABLE, {0}), STATUS_SUCCESS);
        EXPECT_EQ(p.Armed(), 0) << "round " << round;
        EXPECT_EQ(Stored(kWakeValue), 0u);
        EXPECT_EQ(p.Query(GUID_POWER_DEVICE_WAKE_ENABLE), 0);
    }
    EXPECT_EQ(p.below->WaitWakes(), 3);
}

INSTANTIATE_TEST_SUITE_P(Ways, WmiChange, testing::Values(Change::Block, Change::Item), ChangeName);

// A change made through one port is what a port created afterwards loads;
// a port that exists keeps its own settings.
TEST(WmiPower, PortsCreatedLaterLoadTheChangeExistingOnesKeepTheirs)
{
    WmiPort first({0, 0, 0});
    ASSERT_EQ(Set(first.Provider(), Change::Block, GUID_POWER_DEVICE_ENABLE, {1}), STATUS_SUCCESS);
    ASSERT_EQ(Set(first.Provider(), Change::Item, GUID_POWER_DEVICE_WAKE_ENABLE, {1}), STATUS_SUCCESS);

    ykusb::FunctionPlan plan;
    plan.portName = "COM6";
    std::vector<ykusb::Port> ports =
        first.port->GetRig().Plug(ykusb::CdcDevice(), {ykusb::CdcTwoInterfaceConfig()}, {plan});
    ASSERT_EQ(ports.size(), 1u);
    ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
    PDEVICE_OBJECT second = ports[0].portDO;
    ASSERT_TRUE(WaitUntil([&] { return yk::wmi::IsRegistered(second); }, 5000));
    auto query = [](PDEVICE_OBJECT provider, const GUID &guid) {
        yk::wmi::Result r = yk::wmi::QuerySingleInstance(provider, guid, 0, 1);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        return r.data;
    };
    EXPECT_EQ(query(second, GUID_POWER_DEVICE_ENABLE), std::vector<uint8_t>{1});
    EXPECT_EQ(query(second, GUID_POWER_DEVICE_WAKE_ENABLE), std::vector<uint8_t>{1});

    ASSERT_EQ(Set(second, Change::Block, GUID_POWER_DEVICE_ENABLE, {0}), STATUS_SUCCESS);
    ASSERT_EQ(Set(second, Change::Block, GUID_POWER_DEVICE_WAKE_ENABLE, {0}), STATUS_SUCCESS);
    EXPECT_EQ(Stored(kPowerValue), 0u);
    EXPECT_EQ(Stored(kWakeValue), 0u);
    EXPECT_EQ(first.Query(GUID_POWER_DEVICE_ENABLE), 1) << "the first port keeps its own";
    EXPECT_EQ(first.Query(GUID_POWER_DEVICE_WAKE_ENABLE), 1);
    EXPECT_EQ(first.Armed(), 1);

    EXPECT_EQ(first.port->GetRig().Pnp().RequestRemove(*ports[0].node), STATUS_SUCCESS);
    EXPECT_FALSE(yk::wmi::IsRegistered(second));
}

// A service key that cannot be opened: the change still takes effect and
// the request succeeds; nothing is stored.
TEST(WmiPower, AChangeTakesEffectWhenTheServiceKeyCannotBeOpened)
{
    WmiPort p({0, 0, kWhileOpen | 5});
    ASSERT_TRUE(yk::platform::DeleteKey(kServiceKey));
    EXPECT_EQ(Set(p.Provider(), Change::Block, GUID_POWER_DEVICE_ENABLE, {1}), STATUS_SUCCESS);
    EXPECT_EQ(Set(p.Provider(), Change::Item, GUID_POWER_DEVICE_WAKE_ENABLE, {1}), STATUS_SUCCESS);
    EXPECT_EQ(p.Query(GUID_POWER_DEVICE_ENABLE), 1);
    EXPECT_EQ(p.Query(GUID_POWER_DEVICE_WAKE_ENABLE), 1);
    EXPECT_EQ(p.Armed(), 1);
    EXPECT_TRUE(p.Suspended(8000));
    EXPECT_FALSE(yk::platform::KeyExists(kServiceKey));
    EXPECT_EQ(Set(p.Provider(), Change::Block, GUID_POWER_DEVICE_ENABLE, {0}), STATUS_SUCCESS);
    EXPECT_TRUE(p.BackInD0());
}

}  // namespace

namespace {

// A port kept open across an unplug is taken out of WMI with its device
// and serves the controls again once the next device with its name is
// bound to it.
TEST(WmiPower, AKeptPortIsAProviderAgainOnceBoundToTheNextDevice)
{
    StoreSettings({1, 0, 0});
    ykusb::Rig rig;
    std::vector<ykusb::Port> first = rig.Plug(ykusb::CdcDevice(), {ykusb::CdcTwoInterfaceConfig()}, {{}});
    ASSERT_EQ(first.at(0).startStatus, STATUS_SUCCESS);
    PDEVICE_OBJECT portDO = first[0].portDO;
    yk::host::FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile(kComPort, &handle), STATUS_SUCCESS);
    ASSERT_TRUE(yk::wmi::IsRegistered(portDO));

    rig.Pnp().Unplug(first[0].node->deviceId);
    EXPECT_FALSE(yk::wmi::IsRegistered(portDO));

    std::vector<ykusb::Port> second = rig.Plug(ykusb::CdcDevice(), {ykusb::CdcTwoInterfaceConfig()}, {{}});
    ASSERT_EQ(second.at(0).startStatus, STATUS_SUCCESS);
    ASSERT_EQ(second[0].portDO, portDO);
    EXPECT_TRUE(WaitUntil([&] { return yk::wmi::IsRegistered(portDO); }, 5000));
    yk::wmi::Result r = yk::wmi::QuerySingleInstance(portDO, GUID_POWER_DEVICE_ENABLE, 0, 1);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.data, std::vector<uint8_t>{1});
    yk::wmi::RegInfo info = yk::wmi::QueryRegInfo(portDO);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    ASSERT_EQ(info.guids.size(), 2u);
    EXPECT_EQ(info.guids[0].pdo, reinterpret_cast<ULONG_PTR>(second[0].pdo)) << "instances named after the new PDO";

    ASSERT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
    EXPECT_EQ(rig.Pnp().RequestRemove(*second[0].node), STATUS_SUCCESS);
    EXPECT_FALSE(yk::wmi::IsRegistered(portDO));
}

}  // namespace
