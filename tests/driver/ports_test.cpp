// Port device objects: names and numbers, links and the device map, the
// list of served ports, re-use of a kept port, and the manager's slots.
#include <gtest/gtest.h>

#include "harness.h"
#include "probe.h"
#include "yk/debuglog.hpp"
#include "yk/iokernel.hpp"
#include "yk/registry.hpp"
#include "yk/threads.hpp"

#include <string>
#include <vector>

namespace {

using ykt::PdoSetup;
using ykt::Driver;
using ykt::FakeBus;

constexpr const char *kSerialComm = "\\Registry\\Machine\\Hardware\\DEVICEMAP\\SERIALCOMM";

PdoSetup Named(const std::string &name)
{
    PdoSetup setup;
    setup.portName = name;
    return setup;
}

// A port that isn't found fails the test without ending it, because a fatal ASSERT cannot be used
// in a function that returns a value. The view is zeroed first, so the caller's later checks don't
// read leftover stack data.
YkPortView Port(const char *name)
{
    YkPortView view{};
    EXPECT_TRUE(YkProbePort(name, &view)) << name;
    return view;
}

// Returns the list as a string of its own, so a test can keep the list from before an add and
// compare it with the one after.
std::string PortNames()
{
    YkDriverView view;
    YkProbeDriver(&view);
    return view.Config.PortNames;
}

// An absent link gives nullopt rather than an empty string, so the tests can tell "no link" from a
// link with some other target. Names are converted to narrow strings so that gtest can compare and
// print them.
std::optional<std::string> LinkTarget(const std::string &link)
{
    auto target = yk::io::SymbolicLinkTarget(ykt::Wide(link));
    if (!target) {
        return std::nullopt;
    }
    return ykt::Narrow(*target);
}

// Waits (in kernel time) until the manager has freed a slot.
bool WaitSlotFree(int32_t slot)
{
    // The polling is bounded: after 1000 tries the caller gets false and its ASSERT fails, instead
    // of the test hanging. A failed probe counts as "not free yet".
    for (int i = 0; i < 1000; i++) {
        YkSlotView view;
        if (YkProbeSlot(slot, &view) && !view.InUse) {
            return true;
        }
        yk::platform::Sleep(10);
    }
    return false;
}

// Follows one port through the places its name shows up: the driver's own view, the device object,
// the symbolic link, the device map and the served-ports list. Further ports then show how the
// number and the list grow, and unplugging COM5 shows what goes away.
TEST(PortNames, FirstPortsGetTheirNamesLinksAndDeviceMapEntries)
{
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    FakeBus bus;
    NTSTATUS added = 0;
    NTSTATUS started = 0;
    PDEVICE_OBJECT com5 = ykt::Plug(driver, bus, Named("COM5"), &added, &started);
    ASSERT_EQ(added, STATUS_SUCCESS);
    ASSERT_EQ(started, STATUS_SUCCESS);

    YkPortView p = Port("COM5");
    EXPECT_STREQ(p.DeviceMapEntry, "\\Device\\YKUSB_COM5_1");
    EXPECT_STREQ(p.UnprotectedLink, "\\??\\COM5");
    EXPECT_STREQ(p.PortName, "COM5");
    // The name is read back from the device object itself, so the driver's record of it and the
    // object really created cannot drift apart unnoticed.
    EXPECT_EQ(ykt::Narrow(yk::io::DeviceName(p.PortDO)), "\\Device\\YKUSB_COM5_1");
    EXPECT_EQ(LinkTarget("\\??\\COM5"), std::optional<std::string>("\\Device\\YKUSB_COM5_1"));
    EXPECT_EQ(yk::platform::GetString(kSerialComm, "\\Device\\YKUSB_COM5_1"), std::optional<std::string>("COM5"));
    EXPECT_EQ(PortNames(), "COM5");
    EXPECT_EQ(p.PortDO->DeviceType, static_cast<ULONG>(FILE_DEVICE_UNKNOWN));
    EXPECT_TRUE(p.PortDO->Flags & DO_DIRECT_IO);
    EXPECT_TRUE(p.PortDO->Flags & DO_POWER_PAGABLE);
    // One mask covers both flags, so either one being set fails the check. A device created after
    // DriverEntry must have DO_DEVICE_INITIALIZING cleared by its driver, since the I/O manager
    // refuses opens while it is set.
    EXPECT_FALSE(p.PortDO->Flags & (DO_EXCLUSIVE | DO_DEVICE_INITIALIZING));

    // The counter is shared by all ports.
    PDEVICE_OBJECT com6 = ykt::Plug(driver, bus, Named("COM6"), &added);
    ASSERT_EQ(added, STATUS_SUCCESS);
    EXPECT_STREQ(Port("COM6").DeviceMapEntry, "\\Device\\YKUSB_COM6_2");
    // The first entry keeps its full name and later ones add just a comma and the number: "COM5",
    // then "COM5,6".
    EXPECT_EQ(PortNames(), "COM5,6");
    PDEVICE_OBJECT com56 = ykt::Plug(driver, bus, Named("COM56"), &added);
    ASSERT_EQ(added, STATUS_SUCCESS);
    // 56 is added although 5 and 6 are both listed, so the duplicate check must compare whole
    // numbers and not look for a substring.
    EXPECT_EQ(PortNames(), "COM5,6,56");

    // Removal takes the link and the device-map entry away.
    ykt::Unplug(com5);
    EXPECT_FALSE(LinkTarget("\\??\\COM5").has_value());
    EXPECT_FALSE(yk::platform::GetValue(kSerialComm, "\\Device\\YKUSB_COM5_1").has_value());
    EXPECT_EQ(yk::io::ReferenceDeviceByName(u"\\Device\\YKUSB_COM5_1"), nullptr);
    ykt::Unplug(com6);
    ykt::Unplug(com56);
    driver.Unload();
}

TEST(PortNames, NumbersComeFromTheFourthCharacterOn)
{
    // The rows depend on their order. Ports stay plugged from row to row, so portNames is the
    // whole list after that row, not what the row adds. For "COM1234567" the first three
    // characters are skipped and "123" is kept.
    struct Case {
        const char *name;
        const char *portNames;
    } cases[] = {
        {"COM10", "COM10"},
        {"COM", "COM10"},            // no number: unchanged
        {"COM1234567", "COM10,123"},  // at most three characters
        {"COM10", "COM10,123"},      // already listed
        {"COM12", "COM10,123,12"},
    };
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    FakeBus bus;
    std::vector<PDEVICE_OBJECT> plugged;
    for (const Case &c : cases) {
        NTSTATUS added = 0;
        PDEVICE_OBJECT pdo = ykt::Plug(driver, bus, Named(c.name), &added);
        // Checked even when the add failed, because the refused second COM10 must leave the list
        // as it was.
        EXPECT_EQ(PortNames(), c.portNames) << c.name;
        if (NT_SUCCESS(added)) {
            plugged.push_back(pdo);
        }
    }
    // The second COM10 found the first one still present.
    EXPECT_EQ(plugged.size(), 4u);
    for (PDEVICE_OBJECT pdo : plugged) {
        ykt::Unplug(pdo);
    }
    driver.Unload();
}

// The length is tested before a number is appended, not after, so the list can end slightly above
// 220. "COM100" is 6 characters and each further number adds 4: after 53 more it is 218, still
// below the limit, so one more makes 222. The add of COM155 then changes nothing.
TEST(PortNames, ListStopsGrowingAt220Characters)
{
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    FakeBus bus;
    std::vector<PDEVICE_OBJECT> pdos;
    std::string before;
    // Three-digit numbers keep the growth at 4 characters per port, which is what makes the final
    // length predictable.
    for (int n = 100; n < 200; n++) {
        before = PortNames();
        PDEVICE_OBJECT pdo = bus.AddPdo(Named("COM" + std::to_string(n)));
        ASSERT_EQ(driver.AddDevice(pdo), STATUS_SUCCESS) << n;
        pdos.push_back(pdo);
        std::string after = PortNames();
        if (before.size() >= 220) {
            EXPECT_EQ(after, before) << n;
            break;
        }
        EXPECT_EQ(after, before.empty() ? "COM100" : before + "," + std::to_string(n));
    }
    EXPECT_EQ(before.size(), 222u);  // "COM100" and 54 more numbers
    // 223 is the worst case for this check: a list of 219 characters would still take a comma and
    // three digits.
    EXPECT_LE(PortNames().size(), 223u);
    for (PDEVICE_OBJECT pdo : pdos) {
        ykt::Unplug(pdo, false);
    }
    driver.Unload();
}

// A name too long for its link (a link is at most 511 characters here) is
// refused with the device, not published under a cut name.
TEST(PortNames, ANameTooLongForItsLinkIsRefused)
{
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    FakeBus bus;
    PDEVICE_OBJECT pdo = bus.AddPdo(Named("COM" + std::string(600, '7')));
    EXPECT_EQ(driver.AddDevice(pdo), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ykt::StackTop(pdo), pdo) << "no FDO was attached";
    EXPECT_FALSE(LinkTarget("\\??\\").has_value()) << "no link under a cut name";
    YkDriverView view;
    YkProbeDriver(&view);
    // The refused add must also leave no half-made port behind in the driver's count.
    EXPECT_EQ(view.PortCount, 0);
    driver.Unload();
}

// The number comes from one running counter that skips names already taken. COM5 finds 1 and 2 in
// use and gets 3. COM6 then gets 4 although \Device\YKUSB_COM6_1 is free, because the counter goes
// on from the last number and does not restart for each port name.
TEST(PortNames, NameCollisionTakesTheNextNumber)
{
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    FakeBus bus;
    // Someone else owns the names for numbers 1 and 2.
    PDEVICE_OBJECT squatters[2] = {};
    for (int i = 0; i < 2; i++) {
        std::u16string name = u"\\Device\\YKUSB_COM5_" + ykt::Wide(std::to_string(i + 1));
        // UNICODE_STRING lengths are in bytes, hence the factor of 2, and no terminator is
        // counted.
        UNICODE_STRING counted{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                               reinterpret_cast<PWCH>(name.data())};
        ASSERT_EQ(IoCreateDevice(driver.Object(), 0, &counted, FILE_DEVICE_UNKNOWN, 0, FALSE, &squatters[i]),
                  STATUS_SUCCESS);
    }
    NTSTATUS added = 0;
    PDEVICE_OBJECT com5 = ykt::Plug(driver, bus, Named("COM5"), &added);
    ASSERT_EQ(added, STATUS_SUCCESS);
    EXPECT_STREQ(Port("COM5").DeviceMapEntry, "\\Device\\YKUSB_COM5_3");
    PDEVICE_OBJECT com6 = ykt::Plug(driver, bus, Named("COM6"), &added);
    ASSERT_EQ(added, STATUS_SUCCESS);
    EXPECT_STREQ(Port("COM6").DeviceMapEntry, "\\Device\\YKUSB_COM6_4");
    ykt::Unplug(com5);
    ykt::Unplug(com6);
    // These devices were created on the driver's own object but are unknown to its port handling,
    // so the test deletes them itself before the unload.
    for (PDEVICE_OBJECT squatter : squatters) {
        IoDeleteDevice(squatter);
    }
    driver.Unload();
}

// While the port's device is present, a second device with the same name is turned away without
// side effects: no FDO, no second port, no number used up, and the port still bound to the first
// PDO.
TEST(PortReuse, PresentPortRefusesASecondDevice)
{
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    FakeBus bus;
    NTSTATUS added = 0;
    PDEVICE_OBJECT first = ykt::Plug(driver, bus, Named("COM5"), &added);
    ASSERT_EQ(added, STATUS_SUCCESS);
    PDEVICE_OBJECT second = bus.AddPdo(Named("COM5"));
    EXPECT_EQ(driver.AddDevice(second), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ykt::StackTop(second), second);  // no FDO was attached
    YkDriverView view;
    YkProbeDriver(&view);
    EXPECT_EQ(view.PortCount, 1);
    EXPECT_EQ(view.DeviceNumber, 1);
    EXPECT_EQ(Port("COM5").Pdo, first);
    ykt::Unplug(first);
    driver.Unload();
}

// A port that a second FDO still holds is kept when the first device goes,
// and is bound again to the new device with everything it had.
TEST(PortReuse, KeptPortIsBoundAgainWithItsResources)
{
    yk::platform::ClearDebugLog();  // this test's removal banners alone
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    FakeBus bus;
    NTSTATUS added = 0;
    PDEVICE_OBJECT first = ykt::Plug(driver, bus, Named("COM5"), &added);
    ASSERT_EQ(added, STATUS_SUCCESS);
    YkPortView before = Port("COM5");

    // Surprise removal marks the port absent, with bit 0x1 cleared and no FDO, but the first
    // device's FDO stays until its remove request. That gap is where a second device can take over
    // the port.
    ykt::SendPnp(ykt::StackTop(first), IRP_MN_SURPRISE_REMOVAL);
    YkPortView gone = Port("COM5");
    EXPECT_EQ(gone.DeviceState & 0x1, 0);
    EXPECT_EQ(gone.Fdo, nullptr);

    PDEVICE_OBJECT second = bus.AddPdo(Named("COM5"));
    ASSERT_EQ(driver.AddDevice(second), STATUS_SUCCESS);
    YkPortView again = Port("COM5");
    EXPECT_EQ(again.PortDO, before.PortDO);
    EXPECT_EQ(again.Reattached, 1);
    EXPECT_EQ(again.Pdo, second);
    EXPECT_EQ(again.DeviceState, 0x1);
    // The first FDO has not been removed yet, so both hold the port. The port may go when this
    // count reaches zero, not when a particular device leaves.
    EXPECT_EQ(again.FdoCount, 2u);
    EXPECT_EQ(again.ManagerSlot, before.ManagerSlot);
    EXPECT_EQ(again.L2BuffersReady, before.L2BuffersReady);
    EXPECT_EQ(again.WriteSlotsReady, before.WriteSlotsReady);
    YkDriverView view;
    YkProbeDriver(&view);
    EXPECT_EQ(view.DeviceNumber, 1);  // no new name
    EXPECT_EQ(view.PortCount, 1);

    // The first device's removal keeps the port: the second FDO holds it.
    ykt::SendPnp(ykt::StackTop(first), IRP_MN_REMOVE_DEVICE);
    YkPortView kept = Port("COM5");
    EXPECT_EQ(kept.FdoCount, 1u);
    // The count went from 2 to 1, so no removal banner may appear yet. It is expected once, after
    // the second device is unplugged.
    EXPECT_EQ(ykt::LinesWith("Removed by Driver").size(), 0u);

    ykt::Unplug(second);
    EXPECT_FALSE(YkProbePort("COM5", &kept));
    EXPECT_EQ(ykt::LinesWith("Removed by Driver").size(), 1u);
    driver.Unload();
}

// A kept port bound to a device whose stack is deeper than the one its
// requests were made for gets requests that fit the new stack.
TEST(PortReuse, RequestsFitADeeperStack)
{
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    FakeBus bus;
    NTSTATUS added = 0;
    PDEVICE_OBJECT first = ykt::Plug(driver, bus, Named("COM5"), &added);
    ASSERT_EQ(added, STATUS_SUCCESS);
    YkPortView before = Port("COM5");
    // The smallest stack size among the port's requests has to be at least the port's own. A
    // request with fewer stack locations than the drivers it passes through would run out of them
    // on the way down.
    EXPECT_GE(before.ShallowestRequest, before.PortStackSize);
    ykt::SendPnp(ykt::StackTop(first), IRP_MN_SURPRISE_REMOVAL);

    // Two filters under the next device make its stack deeper.
    PDEVICE_OBJECT second = bus.AddPdo(Named("COM5"));
    // The filters go on before AddDevice, so that the driver attaches above them and sees the
    // deeper stack.
    PDEVICE_OBJECT lowFilter = bus.AttachFilter(second);
    PDEVICE_OBJECT highFilter = bus.AttachFilter(lowFilter);
    ASSERT_EQ(driver.AddDevice(second), STATUS_SUCCESS);
    YkPortView again = Port("COM5");
    EXPECT_EQ(again.PortDO, before.PortDO);
    EXPECT_GT(again.PortStackSize, before.PortStackSize);
    EXPECT_GE(again.ShallowestRequest, again.PortStackSize);
    // Replacing the requests must not lose any: the same number of buffers and write slots is
    // ready as before.
    EXPECT_EQ(again.L2BuffersReady, before.L2BuffersReady);
    EXPECT_EQ(again.WriteSlotsReady, before.WriteSlotsReady);

    ykt::SendPnp(ykt::StackTop(first), IRP_MN_REMOVE_DEVICE);
    ykt::Unplug(second, false);
    // Filters come off from the top down, the reverse of how they were attached, and after the
    // driver's own device above them has gone.
    bus.DetachFilter(highFilter);
    bus.DetachFilter(lowFilter);
    driver.Unload();
}

// A slot handed out again starts with its events cleared, whatever its
// previous port left set.
TEST(ManagerSlots, ReusedSlotStartsWithItsEventsCleared)
{
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    int32_t slot = YkProbeAllocateSlot();
    ASSERT_GE(slot, 0);
    YkProbeSignalSlotEvents(slot);
    EXPECT_TRUE(YkProbeSlotEventsSet(slot));
    ASSERT_EQ(YkProbeReleaseSlot(slot), STATUS_SUCCESS);
    // Getting the same slot back is a precondition of this test. With a different slot the next
    // check would say nothing about clearing.
    ASSERT_EQ(YkProbeAllocateSlot(), slot);
    EXPECT_FALSE(YkProbeSlotEventsSet(slot));
    ASSERT_EQ(YkProbeReleaseSlot(slot), STATUS_SUCCESS);
    driver.Unload();
}

// The manager has 2048 slots, numbered 0 to 2047. Taking 2047 directly leaves one for a real port,
// so the limit is reached without plugging thousands of devices.
TEST(ManagerSlots, The2049thPortIsRefused)
{
    Driver driver;
    ASSERT_EQ(driver.Load("modem3g"), STATUS_SUCCESS);
    // 2047 slots taken as 2047 ports would take them.
    for (int i = 0; i < 2047; i++) {
        // Slots are handed out in ascending order, which lets the release loop below use the same
        // indexes.
        ASSERT_EQ(YkProbeAllocateSlot(), i);
    }
    FakeBus bus;
    NTSTATUS added = 0;
    PDEVICE_OBJECT last = ykt::Plug(driver, bus, Named("COM5"), &added);
    ASSERT_EQ(added, STATUS_SUCCESS);
    EXPECT_EQ(Port("COM5").ManagerSlot, 2047);

    PDEVICE_OBJECT refused = bus.AddPdo(Named("COM6"));
    EXPECT_EQ(driver.AddDevice(refused), STATUS_UNSUCCESSFUL);
    // The name given to Load appears as the tag of the log line, so the search text depends on
    // "modem3g" above.
    EXPECT_EQ(ykt::LinesWith("<modem3g> MGR: fatal-no mgr id").size(), 1u);
    YkPortView none;
    EXPECT_FALSE(YkProbePort("COM6", &none));
    // A refusal for lack of a slot must undo the add completely: no port under that name and
    // nothing attached to the PDO.
    EXPECT_EQ(ykt::StackTop(refused), refused);

    // These slots have no port behind them, so no unplug would give them back. Slot 2047 belongs
    // to COM5 and is left to its removal.
    for (int i = 0; i < 2047; i++) {
        ASSERT_EQ(YkProbeReleaseSlot(i), STATUS_SUCCESS);
    }
    ykt::Unplug(last);
    driver.Unload();
}

TEST(ManagerSlots, FreedSlotIsTheFirstHandedOutAgain)
{
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    FakeBus bus;
    NTSTATUS added = 0;
    PDEVICE_OBJECT a = ykt::Plug(driver, bus, Named("COM5"), &added);
    PDEVICE_OBJECT b = ykt::Plug(driver, bus, Named("COM6"), &added);
    PDEVICE_OBJECT c = ykt::Plug(driver, bus, Named("COM7"), &added);
    ASSERT_EQ(Port("COM5").ManagerSlot, 0);
    ASSERT_EQ(Port("COM6").ManagerSlot, 1);
    ASSERT_EQ(Port("COM7").ManagerSlot, 2);

    ykt::Unplug(b);
    // The slot may be freed some time after the unplug returns. Without this wait COM8 could be
    // plugged while slot 1 is still in use and get slot 3 instead.
    ASSERT_TRUE(WaitSlotFree(1));
    YkSlotView slot;
    ASSERT_TRUE(YkProbeSlot(1, &slot));
    EXPECT_FALSE(slot.Thread);
    EXPECT_FALSE(slot.PendingCleanup);

    PDEVICE_OBJECT d = ykt::Plug(driver, bus, Named("COM8"), &added);
    ASSERT_EQ(added, STATUS_SUCCESS);
    // The lowest free slot is chosen: 1 is reused although 3 and above were never taken.
    EXPECT_EQ(Port("COM8").ManagerSlot, 1);
    for (PDEVICE_OBJECT pdo : {a, c, d}) {
        ykt::Unplug(pdo);
    }
    driver.Unload();
}

}  // namespace
