// The Plug and Play and power managers' side: names and keys given to a
// device, stop/remove requests, power transitions, failures of the driver.
#include "hostfixture.h"
#include "yk/host/power.hpp"
#include "yk/iokernel.hpp"
#include "yk/registry.hpp"

namespace hosttest {
namespace {

using yk::host::DevState;
using yk::host::FileHandle;

const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

TEST_F(HostTest, ComNamesKeysAndPropertiesAreGivenAsTheClassInstallerDoes)
{
    auto nodes = pnp_->Plug(Modem(false));
    ASSERT_EQ(nodes.size(), 3u);
    // No names in the device file: the lowest free ones from COM3.
    EXPECT_EQ(nodes[0]->comName, "COM3");
    EXPECT_EQ(nodes[1]->comName, "COM4");
    EXPECT_EQ(nodes[2]->comName, "COM5");
    for (const auto &node : nodes) {
        EXPECT_EQ(yk::platform::GetString(node->hardwareKey, "PortName"), node->comName);
        EXPECT_TRUE(yk::platform::KeyExists(node->driverKey));
        // The driver reached the device through the COM link it made from PortName.
        FileHandle handle = 0;
        ASSERT_EQ(yk::host::OpenFile("\\\\.\\" + node->comName, &handle), STATUS_SUCCESS) << node->comName;
        yk::host::CloseFile(handle);
    }
    EXPECT_NE(nodes[0]->driverKey.find("{4D36E96D-E325-11CE-BFC1-08002BE10318}"), std::string::npos)
        << "the Modem class key";
    EXPECT_NE(nodes[1]->driverKey.find("{4D36E978-E325-11CE-BFC1-08002BE10318}"), std::string::npos)
        << "the Ports class key";
    EXPECT_NE(nodes[1]->driverKey, nodes[2]->driverKey);

    WCHAR buffer[128];
    ULONG length = 0;
    ASSERT_EQ(IoGetDeviceProperty(nodes[0]->pdo, DevicePropertyClassName, sizeof buffer, buffer, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(buffer)), u"Modem");
    ASSERT_EQ(IoGetDeviceProperty(nodes[1]->pdo, DevicePropertyFriendlyName, sizeof buffer, buffer, &length),
              STATUS_SUCCESS);
    std::u16string friendly(reinterpret_cast<char16_t *>(buffer));
    EXPECT_EQ(friendly.substr(friendly.size() - 6), u"(COM4)");
    // The driver's interface of each function is enabled while it runs.
    EXPECT_EQ(yk::io::EnabledInterfaces(kComPortInterface).size(), 3u);

    // Pulled out and plugged in again: new PDOs, the same names again.
    pnp_->Unplug(nodes[0]->deviceId);
    EXPECT_TRUE(yk::io::EnabledInterfaces(kComPortInterface).empty());
    auto again = pnp_->Plug(Modem(false));
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0]->comName, "COM3");
    EXPECT_EQ(again[2]->comName, "COM5");
    EXPECT_EQ(Recorded().entries, 2) << "the driver was unloaded with its last device and loaded again";
    EXPECT_EQ(pnp_->NodeByComName("com4"), again[1]);
}

TEST_F(HostTest, RemoveIsRefusedWhileOpenAndStopRestarts)
{
    auto nodes = pnp_->Plug(Modem(true));
    auto &node = *nodes[1];
    FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM6", &handle), STATUS_SUCCESS);
    EXPECT_EQ(pnp_->RequestRemove(node), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Recorded().queryRemoves, 1);
    EXPECT_EQ(Recorded().cancelRemoves, 1);
    EXPECT_EQ(node.state, DevState::Started);
    yk::host::CloseFile(handle);

    EXPECT_EQ(pnp_->RequestStop(node), STATUS_SUCCESS);
    EXPECT_EQ(node.state, DevState::Stopped);
    EXPECT_EQ(Recorded().stops, 1);
    EXPECT_EQ(pnp_->Start(node), STATUS_SUCCESS);
    EXPECT_EQ(node.state, DevState::Started);
    EXPECT_EQ(Recorded().starts, 4);

    // Closed, the remove goes through; the device is still on the bus.
    EXPECT_EQ(pnp_->RequestRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(node.state, DevState::Removed);
    EXPECT_EQ(Recorded().removes, 1);
    EXPECT_EQ(yk::host::OpenFile("\\\\.\\COM6", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(HostTest, SystemPowerTransitionsQueryThenSet)
{
    pnp_->Plug(Modem(true));
    yk::host::PowerManager power(*pnp_);
    EXPECT_EQ(power.SetSystemState(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(power.SystemState(), PowerSystemSleeping3);
    std::vector<std::string> expected = {"Q S3", "Q S3", "Q S3", "S S3", "S S3", "S S3"};
    EXPECT_EQ(Recorded().powerSeen, expected);
    Recorded().powerSeen.clear();
    EXPECT_EQ(power.SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
    expected = {"S S0", "S S0", "S S0"};
    EXPECT_EQ(Recorded().powerSeen, expected) << "waking needs no query";

    // A device that refuses hibernation vetoes it: nobody is set to S4 and
    // the devices that agreed hear that the system stays in S0.
    Recorded().vetoHibernate = true;
    Recorded().powerSeen.clear();
    EXPECT_EQ(power.SetSystemState(PowerSystemHibernate), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(power.SystemState(), PowerSystemWorking);
    expected = {"Q S4"};
    EXPECT_EQ(Recorded().powerSeen, expected);
}

TEST_F(HostTest, PlugOptionsLetATestStepThroughBringUp)
{
    // Driver-key defaults of the service are copied into each new driver key.
    std::string defaults = driver_->RegistryPath() + "\\DriverKeyDefaults";
    ASSERT_TRUE(yk::platform::SetDword(defaults, "YKDriverDebugMask", 0x11));
    yk::host::PlugOptions options;
    options.start = false;
    options.portNames = {"COM10", "", "COM1234567"};
    std::vector<std::string> seen;
    options.beforeAddDevice = [&](yk::host::DevNode &node) {
        // Keys are in place, the driver has not been called yet.
        seen.push_back(node.comName);
        EXPECT_EQ(yk::platform::GetDword(node.driverKey, "YKDriverDebugMask"), 0x11u);
        yk::platform::SetDword(node.driverKey, "Seeded", 1);
        EXPECT_EQ(Recorded().addDevices, static_cast<int>(seen.size()) - 1);
    };
    auto nodes = pnp_->Plug(Modem(true), options);
    ASSERT_EQ(nodes.size(), 3u);
    std::vector<std::string> expected = {"COM10", "COM6", "COM1234567"};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(Recorded().starts, 0);
    for (const auto &node : nodes) {
        EXPECT_EQ(node->state, DevState::Added);
        EXPECT_EQ(node->addStatus, STATUS_SUCCESS);
        EXPECT_NE(node->top, node->pdo) << "the FDO is on top";
        EXPECT_EQ(yk::platform::GetDword(node->driverKey, "Seeded"), 1u);
    }
    EXPECT_EQ(Recorded().portName, "COM1234567");
    FileHandle handle = 0;
    EXPECT_EQ(yk::host::OpenFile("\\\\.\\COM10", &handle), STATUS_OBJECT_NAME_NOT_FOUND) << "no link before START";
    EXPECT_EQ(pnp_->Start(*nodes[0]), STATUS_SUCCESS);
    EXPECT_EQ(nodes[0]->state, DevState::Started);
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM10", &handle), STATUS_SUCCESS);
    yk::host::CloseFile(handle);

    // One request at a time: surprise removal does not remove by itself.
    EXPECT_EQ(pnp_->SurpriseRemoval(*nodes[0]), STATUS_SUCCESS);
    EXPECT_EQ(Recorded().surpriseRemovals, 1);
    EXPECT_EQ(Recorded().removes, 0);
    EXPECT_EQ(pnp_->Remove(*nodes[0]), STATUS_SUCCESS);
    EXPECT_EQ(Recorded().removes, 1);
    // Unplugging removes the two that were never started without a surprise removal.
    pnp_->Unplug(nodes[1]->deviceId);
    EXPECT_EQ(Recorded().surpriseRemovals, 1);
    EXPECT_EQ(Recorded().removes, 3);
}

TEST(HostLoader, FailingDriverEntryLeavesNothingLoaded)
{
    Reset();
    Recorded().failEntry = true;
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(yk::host::Driver::Load(HostTestDriverEntry, "hosttest", &status), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Recorded().entries, 1);
    EXPECT_EQ(Recorded().unloads, 0) << "DriverUnload is not called for a driver that never loaded";
    EXPECT_EQ(yk::host::Driver::Load(nullptr, "x", &status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
}

class AddDeviceFails : public HostTest {
protected:
    void Configure() override { Recorded().failAddDevice = true; }
};

TEST_F(AddDeviceFails, TheFunctionsStayWithoutDriverAndGoAtUnplug)
{
    auto nodes = pnp_->Plug(Modem(true));
    ASSERT_EQ(nodes.size(), 3u);
    for (const auto &node : nodes) {
        EXPECT_EQ(node->state, DevState::AddFailed);
        EXPECT_EQ(node->addStatus, STATUS_INSUFFICIENT_RESOURCES);
    }
    EXPECT_EQ(Recorded().starts, 0);
    pnp_->Unplug(nodes[0]->deviceId);
    for (const auto &node : nodes) {
        EXPECT_EQ(node->state, DevState::Removed);
    }
    EXPECT_EQ(Recorded().removes, 0) << "the driver had no device to remove";
}

}  // namespace
}  // namespace hosttest
