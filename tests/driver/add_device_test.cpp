// Add-device: the FDO and its device interface, the capabilities, the
// preallocated resources under allocation failures, and the retiring state.
#include <gtest/gtest.h>

#include "harness.h"
#include "probe.h"
#include "yk/iokernel.hpp"
#include "yk/registry.hpp"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

#include <cstring>
#include <string>

namespace {

using ykt::PdoSetup;
using ykt::Driver;
using ykt::FakeBus;

const GUID kComPort = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const GUID kModem = {0x2C7089AA, 0x2E0E, 0x11D1, {0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4}};

// The view is a copy taken at the time of the call, so a test calls this again after each step
// that may change the port. An unknown name records a failure and returns a zeroed view instead of
// ending the test; where absence is a valid result, the tests call YkProbePort directly.
YkPortView Port(const char *name = "COM5")
{
    YkPortView view{};
    EXPECT_TRUE(YkProbePort(name, &view)) << name;
    return view;
}

bool Enabled(const GUID &guid, const std::string &link)
{
    for (auto &name : yk::io::EnabledInterfaces(guid)) {
        if (ykt::Narrow(name) == link) {
            return true;
        }
    }
    return false;
}

// A null interface means that the class gets none, and the port's interface name must then be
// empty.
struct ClassCase {
    const char *className;
    ULONG fdoType;
    const GUID *interface;
};

void PrintTo(const ClassCase &c, std::ostream *os)
{
    *os << '"' << c.className << '"';
}

class SetupClass : public testing::TestWithParam<ClassCase> {};

// The device is added but never started, so the port is expected in state 0x1 with both power
// states at their working values. The FDO must sit directly on the PDO, seen from both ends: as
// the top of the PDO's stack and through its own lower device.
TEST_P(SetupClass, DecidesTheFdoTypeAndTheInterface)
{
    const ClassCase &c = GetParam();
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    FakeBus bus;
    PdoSetup setup;
    setup.className = c.className;
    PDEVICE_OBJECT pdo = bus.AddPdo(setup);
    ASSERT_EQ(driver.AddDevice(pdo), STATUS_SUCCESS);

    YkPortView p = Port();
    ASSERT_NE(p.Fdo, nullptr);
    EXPECT_EQ(ykt::StackTop(pdo), p.Fdo);
    EXPECT_EQ(yk::io::LowerDevice(p.Fdo), pdo);
    EXPECT_EQ(p.LowerDeviceObject, pdo);
    EXPECT_EQ(p.Pdo, pdo);
    EXPECT_EQ(p.Fdo->DeviceType, c.fdoType);
    EXPECT_TRUE(p.Fdo->Flags & DO_DIRECT_IO);
    EXPECT_TRUE(p.Fdo->Flags & DO_POWER_PAGABLE);
    // DO_DEVICE_INITIALIZING has to be cleared by the add-device routine itself; the I/O manager
    // does so only for devices created in DriverEntry.
    EXPECT_FALSE(p.Fdo->Flags & (DO_EXCLUSIVE | DO_DEVICE_INITIALIZING));
    EXPECT_EQ(p.FdoCount, 1u);
    EXPECT_EQ(p.PortDO->StackSize, p.Fdo->StackSize + 2);
    EXPECT_EQ(p.DeviceState, 0x1);
    EXPECT_EQ(p.SystemPowerState, static_cast<uint32_t>(PowerSystemWorking));
    EXPECT_EQ(p.DevicePowerState, static_cast<uint32_t>(PowerDeviceD0));
    EXPECT_EQ(yk::io::RecordedDevicePowerState(p.Fdo), PowerDeviceD0);
    if (c.interface != nullptr) {
        EXPECT_NE(std::string(p.InterfaceName), "");
        EXPECT_TRUE(Enabled(*c.interface, p.InterfaceName)) << p.InterfaceName;
    } else {
        EXPECT_EQ(std::string(p.InterfaceName), "");
    }
    ykt::Unplug(pdo, false);
    driver.Unload();
}

// The class name is compared exactly. A longer name, another case, a shorter name and an empty one
// all end up as an unknown device without an interface.
INSTANTIATE_TEST_SUITE_P(Classes, SetupClass,
                         testing::Values(ClassCase{"Ports", FILE_DEVICE_SERIAL_PORT, &kComPort},
                                         ClassCase{"Modem", FILE_DEVICE_MODEM, &kModem},
                                         ClassCase{"PortsX", FILE_DEVICE_UNKNOWN, nullptr},
                                         ClassCase{"ports", FILE_DEVICE_UNKNOWN, nullptr},
                                         ClassCase{"Port", FILE_DEVICE_UNKNOWN, nullptr},
                                         ClassCase{"", FILE_DEVICE_UNKNOWN, nullptr}));

TEST(AddDevice, PortRecordHasItsValuesAfterCreation)
{
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    FakeBus bus;
    PDEVICE_OBJECT pdo = bus.AddPdo(PdoSetup{});
    ASSERT_EQ(driver.AddDevice(pdo), STATUS_SUCCESS);
    YkPortView p = Port();
    EXPECT_STREQ(p.PortNameAnsi, "COM5");
    EXPECT_EQ(p.Reattached, 0);
    EXPECT_EQ(p.NumberOfL2Buffers, 6u);
    EXPECT_EQ(p.L2BuffersReady, 6u);
    EXPECT_EQ(p.WriteSlotCount, 8u);
    EXPECT_EQ(p.WriteSlotsReady, 8u);
    EXPECT_EQ(p.FreeSlots, 8u);
    EXPECT_EQ(p.ReadBufferSize, 81920u);
    // The two marks are 80 and 90 percent of the ring: 81920 x 4 / 5 = 65536 and 81920 x 9 / 10 =
    // 73728.
    EXPECT_EQ(p.ReadBuf80Pct, 65536u);
    EXPECT_EQ(p.ReadBuf90Pct, 73728u);
    EXPECT_TRUE(p.RingAtStart);
    EXPECT_EQ(p.ReadBufferRewound, 1);
    EXPECT_EQ(p.FramingBufferSize, 4096u);
    EXPECT_TRUE(p.FramingAllFF);
    EXPECT_TRUE(p.SerialRecordsZeroed);
    EXPECT_EQ(p.WaitMask, 0xFFFFu);
    EXPECT_EQ(p.WdmVersion, 2);
    EXPECT_EQ(p.NumOfRetriesOnError, 500u);
    EXPECT_EQ(p.DispatchEntriesAllocated, 0);
    EXPECT_EQ(p.DispatchEntriesQueued, 0);
    EXPECT_EQ(p.ManagerSlot, 0);
    YkSlotView slot;
    // Slot 0 is probed because the port, the first of a fresh driver, was just seen to hold it.
    ASSERT_TRUE(YkProbeSlot(0, &slot));
    EXPECT_TRUE(slot.InUse);
    EXPECT_TRUE(slot.Thread);
    ykt::Unplug(pdo, false);
    driver.Unload();
}

// The list fills DeviceState from index 0, the unspecified system state; index 1 is S0, 2 is S1, 4
// is S3 and 6 is shutdown. Entries left out stay zero, which is PowerDeviceUnspecified. The array
// has seven entries, so the list must not be longer.
DEVICE_CAPABILITIES Caps(std::initializer_list<DEVICE_POWER_STATE> states)
{
    DEVICE_CAPABILITIES caps;
    std::memset(&caps, 0, sizeof(caps));
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.D1Latency = 1;
    caps.D2Latency = 2;
    int i = 0;
    for (DEVICE_POWER_STATE s : states) {
        caps.DeviceState[i++] = s;
    }
    return caps;
}

struct CapsCase {
    const char *what;
    DEVICE_CAPABILITIES reported;
    std::vector<uint32_t> mapped;  // DeviceState[0..6] after the query
    uint32_t idle;
};

void PrintTo(const CapsCase &c, std::ostream *os)
{
    *os << c.what;
}

class Capabilities : public testing::TestWithParam<CapsCase> {};

// The map is checked after the driver has adjusted it, not as the bus reported it, and the
// capabilities must have been asked for exactly once.
TEST_P(Capabilities, MapSystemStatesAndChooseTheIdleState)
{
    const CapsCase &c = GetParam();
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    FakeBus bus;
    PdoSetup setup;
    setup.capabilities = c.reported;
    PDEVICE_OBJECT pdo = bus.AddPdo(setup);
    ASSERT_EQ(driver.AddDevice(pdo), STATUS_SUCCESS);
    EXPECT_EQ(bus.PnpCount(pdo, IRP_MN_QUERY_CAPABILITIES), 1);
    YkPortView p = Port();
    // Copying the seven entries into a vector lets a mismatch print the whole map.
    EXPECT_EQ(std::vector<uint32_t>(p.CapDeviceState, p.CapDeviceState + 7), c.mapped);
    EXPECT_EQ(p.IdleDevicePowerState, c.idle);
    EXPECT_EQ(p.D1Latency, 4000u);
    EXPECT_EQ(p.D2Latency, 5000u);
    ykt::Unplug(pdo, false);
    driver.Unload();
}

constexpr auto U = PowerDeviceUnspecified;
constexpr auto D0 = PowerDeviceD0;
constexpr auto D1 = PowerDeviceD1;
constexpr auto D2 = PowerDeviceD2;
constexpr auto D3 = PowerDeviceD3;

// In these rows S0 always ends in D0, S1 in D3, and an unspecified S3 in D3, while D2 for S3 and
// D1 for S4 are kept. The idle state follows the last entry below D3 in the adjusted map. In the
// fourth row that is the D1 at index 5, so the port idles in D1. In the fifth it is the
// unspecified entry at index 6, and in the first the D0 of S0; neither is a state to idle in, and
// D2 is expected.
INSTANTIATE_TEST_SUITE_P(
    Maps, Capabilities,
    testing::Values(
        CapsCase{"S1 in D0", Caps({U, D0, D0, D3, D3, D3, D3}), {U, D0, D3, D3, D3, D3, D3}, D2},
        CapsCase{"S3 unspecified", Caps({U, D0, D2, D2, U, D3, D3}), {U, D0, D3, D3, D3, D3, D3}, D2},
        CapsCase{"S0 not D0", Caps({U, D2, D3, D3, D3, D3, D3}), {U, D0, D3, D3, D3, D3, D3}, D2},
        CapsCase{"last below D3 is D1", Caps({U, D0, D3, D3, D2, D1, D3}), {U, D0, D3, D3, D2, D1, D3}, D1},
        CapsCase{"last below D3 is unspecified", Caps({U, D0, D3, D3, D2, D1, U}),
                 {U, D0, D3, D3, D2, D1, U}, D2},
        CapsCase{"only D0 below D3", Caps({D3, D0, D3, D3, D3, D3, D3}), {D3, D0, D3, D3, D3, D3, D3}, D2}));

// The slot may be given back some time after the add-device has failed, so it is polled, for at
// most 1000 x 10 ms. A slot that cannot be probed counts as free.
bool WaitSlotFree(int32_t slot)
{
    for (int i = 0; i < 1000; i++) {
        YkSlotView view;
        if (!YkProbeSlot(slot, &view) || !view.InUse) {
            return true;
        }
        yk::platform::Sleep(10);
    }
    return false;
}

// The flags gather over the whole sweep. No single round can show every fallback, and without them
// the sweep would also pass if no failure ever reached the buffers, the slots or the ring.
struct SweepResult {
    bool sawFewerL2 = false, sawFewerSlots = false, sawHalfRing = false, sawFailure = false;
};

// Every allocation of an add-device fails in turn. The add-device either
// succeeds, possibly with fewer second-level buffers or write slots or a
// halved read ring, or fails and leaves nothing behind.
TEST(AddDevice, EveryFailedAllocationIsSurvived)
{
    SweepResult seen;
    // Each round loads a fresh driver and fails its nth allocation. The sweep ends at the first n
    // that is never reached; 400 is only an upper bound.
    for (uint64_t n = 1; n < 400; n++) {
        Driver driver;
        ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
        // The flag lives outside the block because the end of the loop needs it, while the bus and
        // its devices must be gone before the driver unloads and the pool is checked for leaks.
        bool injected;
        {
            FakeBus bus;
            PDEVICE_OBJECT pdo = bus.AddPdo(PdoSetup{});
            // The count is taken and the fault set only after the PDO exists, so that the bus's
            // own allocations are not the ones to fail.
            uint64_t before = yk::platform::InjectedFailureCount();
            yk::platform::FailNthAllocation(n);
            NTSTATUS status = driver.AddDevice(pdo);
            // If the add-device made fewer than n allocations the fault is still waiting. It is
            // cleared here so that it cannot hit the probes or the unplug.
            yk::platform::ClearAllocationFaults();
            injected = yk::platform::InjectedFailureCount() != before;

            YkPortView p{};
            bool havePort = YkProbePort("COM5", &p);
            if (NT_SUCCESS(status)) {
                ASSERT_TRUE(havePort) << "allocation " << n;
                EXPECT_GE(p.NumberOfL2Buffers, 1u) << n;
                EXPECT_LE(p.NumberOfL2Buffers, 6u) << n;
                // Fewer buffers are fine, but those counted must all be ready, and there must be
                // at least one; the same holds for the write slots.
                EXPECT_EQ(p.L2BuffersReady, p.NumberOfL2Buffers) << n;
                EXPECT_GE(p.WriteSlotCount, 1u) << n;
                EXPECT_EQ(p.WriteSlotsReady, p.WriteSlotCount) << n;
                EXPECT_EQ(p.FreeSlots, p.WriteSlotCount) << n;
                EXPECT_TRUE(p.ReadBufferSize == 81920u || p.ReadBufferSize == 40960u) << n;
                // The marks have to follow the size really obtained: a halved ring of 40960 bytes
                // has them at 32768 and 36864.
                EXPECT_EQ(p.ReadBuf80Pct, p.ReadBufferSize * 4 / 5) << n;
                EXPECT_EQ(p.ReadBuf90Pct, p.ReadBufferSize * 9 / 10) << n;
                EXPECT_EQ(p.DeviceState, 0x1) << n;
                seen.sawFewerL2 |= p.NumberOfL2Buffers < 6;
                seen.sawFewerSlots |= p.WriteSlotCount < 8;
                seen.sawHalfRing |= p.ReadBufferSize == 40960u;
                ykt::Unplug(pdo, false);
            } else {
                seen.sawFailure = true;
                EXPECT_FALSE(havePort) << "allocation " << n;
                // The PDO being its own stack top again shows that no FDO stayed attached.
                EXPECT_EQ(ykt::StackTop(pdo), pdo) << "allocation " << n;
                YkDriverView view;
                YkProbeDriver(&view);
                EXPECT_EQ(view.PortCount, 0) << n;
                // A failed add-device must not retire the driver, even though no port is left; the
                // retiring state is 2.
                EXPECT_EQ(view.AddDeviceState, 0) << n;
                // A slot the failed port had taken is given back.
                EXPECT_TRUE(WaitSlotFree(0)) << "allocation " << n;
            }
        }
        driver.Unload();
        EXPECT_EQ(yk::platform::CheckPoolLeaks("add-device with a failed allocation"), 0u) << "allocation " << n;
        // The round without an injected failure still ran every check above, as a plain successful
        // add-device.
        if (!injected) {
            break;  // past the last allocation of the add-device
        }
    }
    EXPECT_TRUE(seen.sawFailure);
    EXPECT_TRUE(seen.sawFewerL2);
    EXPECT_TRUE(seen.sawFewerSlots);
    EXPECT_TRUE(seen.sawHalfRing);
}

// The same sweep for a port that is bound again: a failed add-device leaves
// the kept port as it was (in the list, not present, with its resources),
// and the next add-device binds it.
TEST(AddDevice, FailedRebindLeavesTheKeptPortIntact)
{
    bool sawFailure = false;
    for (uint64_t n = 1; n < 200; n++) {
        Driver driver;
        ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
        bool injected;
        {
            FakeBus bus;
            NTSTATUS added = 0;
            PDEVICE_OBJECT first = ykt::Plug(driver, bus, PdoSetup{}, &added);
            ASSERT_EQ(added, STATUS_SUCCESS);
            // Only the surprise removal is sent, so the first FDO still exists and goes on
            // counting in FdoCount until its own remove request further down.
            ykt::SendPnp(ykt::StackTop(first), IRP_MN_SURPRISE_REMOVAL);
            // Taken after the surprise removal, this is the state of the kept port that a failed
            // rebind has to restore.
            YkPortView before = Port();

            PDEVICE_OBJECT second = bus.AddPdo(PdoSetup{});
            uint64_t count = yk::platform::InjectedFailureCount();
            yk::platform::FailNthAllocation(n);
            NTSTATUS status = driver.AddDevice(second);
            yk::platform::ClearAllocationFaults();
            injected = yk::platform::InjectedFailureCount() != count;

            YkPortView after = Port();
            // The same port device in both outcomes shows that the rebind reuses the kept port and
            // does not build a new one.
            EXPECT_EQ(after.PortDO, before.PortDO) << n;
            EXPECT_EQ(after.L2BuffersReady, before.L2BuffersReady) << n;
            EXPECT_EQ(after.WriteSlotsReady, before.WriteSlotsReady) << n;
            EXPECT_EQ(after.ManagerSlot, before.ManagerSlot) << n;
            if (NT_SUCCESS(status)) {
                EXPECT_EQ(after.Fdo, ykt::StackTop(second)) << n;
                // Two FDOs count here: the new one, and the first, which has not yet had its
                // remove request.
                EXPECT_EQ(after.FdoCount, 2u) << n;
                ykt::SendPnp(ykt::StackTop(first), IRP_MN_REMOVE_DEVICE);
                ykt::Unplug(second);
            } else {
                sawFailure = true;
                // The kept port is exactly as it was before.
                EXPECT_EQ(after.Fdo, nullptr) << n;
                EXPECT_EQ(after.FdoCount, 1u) << n;
                EXPECT_EQ(after.DeviceState, before.DeviceState) << n;
                EXPECT_EQ(after.DeviceFailed, before.DeviceFailed) << n;
                EXPECT_EQ(after.RemovalPending, before.RemovalPending) << n;
                EXPECT_EQ(after.Reattached, before.Reattached) << n;
                EXPECT_EQ(after.Pdo, before.Pdo) << n;
                EXPECT_EQ(after.LowerDeviceObject, before.LowerDeviceObject) << n;
                EXPECT_EQ(ykt::StackTop(second), second) << n;
                // The next device of that name binds the port.
                PDEVICE_OBJECT third = bus.AddPdo(PdoSetup{});
                ASSERT_EQ(driver.AddDevice(third), STATUS_SUCCESS) << n;
                EXPECT_EQ(Port().PortDO, before.PortDO) << n;
                // The first device's FDO still refers to the port, so it has to be removed as well
                // before the port can go. The probe below expects it gone once both are.
                ykt::SendPnp(ykt::StackTop(first), IRP_MN_REMOVE_DEVICE);
                ykt::Unplug(third);
            }
            YkPortView gone;
            EXPECT_FALSE(YkProbePort("COM5", &gone)) << n;
        }
        driver.Unload();
        EXPECT_EQ(yk::platform::CheckPoolLeaks("rebind with a failed allocation"), 0u) << "allocation " << n;
        if (!injected) {
            break;
        }
    }
    EXPECT_TRUE(sawFailure);
}

// Without a port name the add-device has to fail before it has any effect: nothing is attached, no
// port is listed and no device number is used up.
TEST(AddDevice, MissingPortNameCreatesNothing)
{
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    {
        FakeBus bus;
        PdoSetup setup;
        setup.portName.reset();
        PDEVICE_OBJECT pdo = bus.AddPdo(setup);
        EXPECT_EQ(driver.AddDevice(pdo), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(ykt::StackTop(pdo), pdo);
        YkDriverView view;
        YkProbeDriver(&view);
        EXPECT_EQ(view.PortCount, 0);
        EXPECT_EQ(view.DeviceNumber, 0);
    }
    driver.Unload();
}

// The add-device succeeds and only the start fails, so the port remains, in the same state 0x1 as
// after the add-device alone.
TEST(AddDevice, FailedStartLeavesThePortNotStarted)
{
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    FakeBus bus;
    PdoSetup setup;
    setup.startStatus = STATUS_DEVICE_NOT_CONNECTED;
    NTSTATUS added = 0;
    NTSTATUS started = 0;
    PDEVICE_OBJECT pdo = ykt::Plug(driver, bus, setup, &added, &started);
    ASSERT_EQ(added, STATUS_SUCCESS);
    EXPECT_EQ(started, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Port().DeviceState, 0x1);
    // The COM name must not lead to a device that did not start.
    EXPECT_FALSE(yk::io::SymbolicLinkTarget(u"\\??\\COM5").has_value());
    ykt::Unplug(pdo);
    driver.Unload();
}

// Once the last port is deleted the driver retires: add-device is refused
// until the driver is loaded again. Deleting a port that is not the last one
// changes nothing.
TEST(Retiring, AfterTheLastPortAddDeviceIsRefused)
{
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    {
        FakeBus bus;
        NTSTATUS added = 0;
        PDEVICE_OBJECT a = ykt::Plug(driver, bus, PdoSetup{}, &added);
        PdoSetup six;
        six.portName = "COM6";
        PDEVICE_OBJECT b = ykt::Plug(driver, bus, six, &added);
        ykt::Unplug(a);
        YkDriverView view;
        YkProbeDriver(&view);
        // With the second port still there the state stays 0; only the unplug that follows makes
        // it 2.
        EXPECT_EQ(view.AddDeviceState, 0);
        ykt::Unplug(b);
        YkProbeDriver(&view);
        EXPECT_EQ(view.AddDeviceState, 2);
        EXPECT_EQ(view.PortCount, 0);

        PdoSetup seven;
        seven.portName = "COM7";
        PDEVICE_OBJECT late = bus.AddPdo(seven);
        EXPECT_EQ(driver.AddDevice(late), STATUS_DELETE_PENDING);
        YkProbeDriver(&view);
        // The list keeps names of ports already unplugged, while the refused COM7 must not get in.
        // Names after the first are written without their COM.
        EXPECT_EQ(std::string(view.Config.PortNames), "COM5,6");
        EXPECT_EQ(ykt::StackTop(late), late);
    }
    driver.Unload();

    // A fresh load starts over.
    Driver again;
    ASSERT_EQ(again.Load(), STATUS_SUCCESS);
    {
        FakeBus bus;
        PDEVICE_OBJECT pdo = bus.AddPdo(PdoSetup{});
        EXPECT_EQ(again.AddDevice(pdo), STATUS_SUCCESS);
        // The suffix 1 shows that the device numbers start over with the new load, although the
        // earlier one had already created two ports.
        EXPECT_STREQ(Port().DeviceMapEntry, "\\Device\\YKUSB_COM5_1");
        ykt::Unplug(pdo, false);
    }
    again.Unload();
}

}  // namespace
