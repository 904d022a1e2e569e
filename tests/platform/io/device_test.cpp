// Device objects and device stacks; physical device object properties and
// device interfaces.
#include <gtest/gtest.h>

#include <cstring>

#include "testdriver.h"
#include "yk/verifier.hpp"

namespace {

using yk::test::TestDriver;

TEST(Device, CreateGivesAZeroedExtensionAndLinksTheDriverChain)
{
    PDRIVER_OBJECT driver = yk::io::CreateDriverObject(u"devtest");
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(driver->DriverName.Buffer),
                             driver->DriverName.Length / 2),
              u"\\Driver\\devtest");
    PDEVICE_OBJECT first = nullptr;
    PDEVICE_OBJECT second = nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\DevTest0");
    ASSERT_EQ(IoCreateDevice(driver, 256, &name, FILE_DEVICE_SERIAL_PORT, FILE_DEVICE_SECURE_OPEN, TRUE, &first),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_MODEM, 0, FALSE, &second), STATUS_SUCCESS);
    EXPECT_EQ(first->Type, IO_TYPE_DEVICE);
    EXPECT_EQ(first->DriverObject, driver);
    EXPECT_EQ(first->DeviceType, ULONG(FILE_DEVICE_SERIAL_PORT));
    EXPECT_EQ(first->StackSize, 1);
    EXPECT_TRUE(first->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_TRUE(first->Flags & DO_EXCLUSIVE);
    EXPECT_TRUE(first->Flags & DO_DEVICE_HAS_NAME);
    EXPECT_FALSE(second->Flags & DO_DEVICE_HAS_NAME);
    EXPECT_EQ(second->DeviceExtension, nullptr);
    const auto *ext = static_cast<const unsigned char *>(first->DeviceExtension);
    ASSERT_NE(ext, nullptr);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(ext[i], 0) << "byte " << i;
    }
    // Newest first.
    EXPECT_EQ(driver->DeviceObject, second);
    EXPECT_EQ(second->NextDevice, first);
    EXPECT_EQ(yk::io::DeviceName(first), u"\\Device\\DevTest0");

    PDEVICE_OBJECT clash = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &clash),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(clash, nullptr);

    IoDeleteDevice(second);
    EXPECT_EQ(driver->DeviceObject, first);
    IoDeleteDevice(first);
    EXPECT_EQ(driver->DeviceObject, nullptr);
    // The name is free again once the device is gone.
    ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &first), STATUS_SUCCESS);
    IoDeleteDevice(first);
    yk::io::DeleteDriverObject(driver);
}

// An open counted on a device (a CREATE on its way) keeps a deleted device
// on its driver's chain, so that the driver is not unloaded under the
// request; the last open dropped takes it off. Exclusive devices take one.
TEST(Device, ADeviceDeletedWhileOpensAreCountedLeavesItsDriverAtTheLast)
{
    PDRIVER_OBJECT driver = yk::io::CreateDriverObject(u"opentest");
    ASSERT_NE(driver, nullptr);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_SERIAL_PORT, 0, TRUE, &device), STATUS_SUCCESS);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    ObReferenceObject(device);  // as the I/O manager holds it during an open

    ASSERT_EQ(yk::io::CountOpen(device), STATUS_SUCCESS);
    EXPECT_EQ(yk::io::CountOpen(device), STATUS_ACCESS_DENIED) << "exclusive device";
    EXPECT_EQ(device->ReferenceCount, 1u);

    IoDeleteDevice(device);
    EXPECT_TRUE(yk::io::IsDeleted(device));
    EXPECT_EQ(yk::io::CountOpen(device), STATUS_DELETE_PENDING);
    EXPECT_EQ(driver->DeviceObject, device) << "still on the chain while an open is counted";
    EXPECT_TRUE(yk::io::HasDeviceObjects(driver));

    EXPECT_TRUE(yk::io::DropOpen(device)) << "the last device of the driver left";
    EXPECT_EQ(driver->DeviceObject, nullptr);
    EXPECT_FALSE(yk::io::HasDeviceObjects(driver));
    EXPECT_FALSE(yk::io::DropOpen(device)) << "nothing left to drop";
    ObDereferenceObject(device);
    yk::io::DeleteDriverObject(driver);
}

TEST(Device, AttachBuildsTheStackAndDetachTakesItApart)
{
    TestDriver drv;
    auto none = [](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; };
    PDEVICE_OBJECT pdo = drv.AddDevice(none);
    PDEVICE_OBJECT filter = drv.AddDevice(none, pdo);
    EXPECT_EQ(yk::test::LowerOf(filter), pdo);
    // Attaching to the PDO again lands on the top of its stack.
    PDEVICE_OBJECT fdo = drv.AddDevice(none, pdo);
    EXPECT_EQ(yk::test::LowerOf(fdo), filter);
    EXPECT_EQ(fdo->StackSize, 3);
    EXPECT_EQ(IoGetAttachedDevice(pdo), fdo);
    EXPECT_EQ(yk::io::LowerDevice(fdo), filter);

    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    EXPECT_EQ(top, fdo);
    // The reference keeps the memory past IoDeleteDevice.
    IoDetachDevice(filter);
    EXPECT_EQ(filter->AttachedDevice, nullptr);
    EXPECT_EQ(yk::io::LowerDevice(fdo), nullptr);
    IoDeleteDevice(fdo);
    EXPECT_TRUE(yk::io::IsDeleted(fdo));
    EXPECT_EQ(fdo->Type, IO_TYPE_DEVICE);
    ObDereferenceObject(top);
}

TEST(Device, APdoDeletedUnderItsFdoGoesAtTheDetach)
{
    TestDriver drv;
    auto none = [](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; };
    PDEVICE_OBJECT pdo = drv.AddDevice(none);
    PDEVICE_OBJECT fdo = drv.AddDevice(none, pdo);
    // A bus driver deletes its PDO while handling REMOVE_DEVICE, before the
    // function driver above has detached: that is no fault.
    yk::platform::ViolationRecorder recorder;
    IoDeleteDevice(pdo);
    EXPECT_TRUE(recorder.Take().empty());
    EXPECT_TRUE(yk::io::IsDeleted(pdo));
    EXPECT_EQ(pdo->Type, IO_TYPE_DEVICE) << "kept while the FDO is attached";
    EXPECT_EQ(yk::io::LowerDevice(fdo), pdo);
    IoDetachDevice(pdo);  // completes the PDO's deletion
    EXPECT_EQ(yk::io::LowerDevice(fdo), nullptr);
    static_cast<yk::test::TestExtension *>(fdo->DeviceExtension)->lower = nullptr;
}

TEST(Device, DeletingAnFdoStillAttachedIsReported)
{
    TestDriver drv;
    auto none = [](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; };
    PDEVICE_OBJECT pdo = drv.AddDevice(none);
    PDEVICE_OBJECT fdo = drv.AddDevice(none, pdo);
    yk::platform::ViolationRecorder recorder;
    IoDeleteDevice(fdo);  // wrong: IoDetachDevice first
    EXPECT_TRUE(recorder.Saw("INVALID_PARAMETER"));
    EXPECT_EQ(pdo->AttachedDevice, nullptr) << "the stack is left consistent";
}

TEST(Device, PropertiesOfAPhysicalDeviceObject)
{
    TestDriver drv;
    auto none = [](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; };
    PDEVICE_OBJECT pdo = drv.AddDevice(none);
    PDEVICE_OBJECT fdo = drv.AddDevice(none, pdo);
    yk::io::RegisterPdo(pdo, u"USB\\VID_1D6B&PID_0F01&MI_00\\6&1&0&0");
    yk::io::SetDevicePropertyString(pdo, DevicePropertyClassName, u"Modem");
    yk::io::SetDevicePropertyMultiString(pdo, DevicePropertyHardwareID,
                                         {u"USB\\VID_1D6B&PID_0F01&MI_00", u"USB\\VID_1D6B&PID_0F01"});
    yk::io::SetDevicePropertyUlong(pdo, DevicePropertyAddress, 3);

    WCHAR buffer[64];
    ULONG length = 0;
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyClassName, sizeof buffer, buffer, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 12u);  // "Modem" and its terminator
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(buffer)), u"Modem");

    // Too short: the size needed comes back.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyClassName, 4, buffer, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyClassName, 0, nullptr, &length), STATUS_BUFFER_TOO_SMALL);

    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, sizeof buffer, buffer, &length), STATUS_SUCCESS);
    const char16_t *first = reinterpret_cast<char16_t *>(buffer);
    EXPECT_EQ(std::u16string(first), u"USB\\VID_1D6B&PID_0F01&MI_00");
    const char16_t *second = first + std::char_traits<char16_t>::length(first) + 1;
    EXPECT_EQ(std::u16string(second), u"USB\\VID_1D6B&PID_0F01");
    EXPECT_EQ(length, (std::u16string_view(first).size() + 1 + std::u16string_view(second).size() + 1 + 1) * 2)
        << "two strings and the final empty one";

    ULONG address = 0;
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof address, &address, &length), STATUS_SUCCESS);
    EXPECT_EQ(address, 3u);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyFriendlyName, sizeof buffer, buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The PDO got a name, which is a property too.
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName, sizeof buffer, buffer, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(buffer)), yk::io::DeviceName(pdo));
    EXPECT_FALSE(yk::io::DeviceName(pdo).empty());
    // Only a PDO has properties.
    EXPECT_EQ(IoGetDeviceProperty(fdo, DevicePropertyClassName, sizeof buffer, buffer, &length),
              STATUS_INVALID_DEVICE_REQUEST);
}

const GUID kComPort = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const GUID kModem = {0x2C7089AA, 0x2E0E, 0x11D1, {0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4}};

TEST(Device, InterfacesAreRegisteredEnabledAndFollowed)
{
    TestDriver drv;
    auto none = [](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; };
    PDEVICE_OBJECT pdo = drv.AddDevice(none);
    PDEVICE_OBJECT fdo = drv.AddDevice(none, pdo);
    yk::io::RegisterPdo(pdo, u"USB\\VID_1D6B&PID_0F01&MI_02\\6&1&0&2");

    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kComPort, nullptr, &link), STATUS_SUCCESS);
    std::u16string name(reinterpret_cast<char16_t *>(link.Buffer), link.Length / 2);
    EXPECT_EQ(name, u"\\??\\USB#VID_1D6B&PID_0F01&MI_02#6&1&0&2#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    UNICODE_STRING again{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kComPort, nullptr, &again), STATUS_SUCCESS);
    EXPECT_EQ(RtlEqualUnicodeString(&link, &again, FALSE), TRUE) << "the same pair gives the same name";
    RtlFreeUnicodeString(&again);

    EXPECT_TRUE(yk::io::EnabledInterfaces(kComPort).empty());
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(yk::io::EnabledInterfaces(kComPort).size(), 1u);
    EXPECT_EQ(yk::io::EnabledInterfaces(kComPort)[0], name);
    EXPECT_TRUE(yk::io::EnabledInterfaces(kModem).empty());
    // An application opening the interface reaches the PDO's stack.
    PDEVICE_OBJECT opened = yk::io::ReferenceDeviceByName(name);
    EXPECT_EQ(opened, pdo);
    ObDereferenceObject(opened);

    ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(yk::io::EnabledInterfaces(kComPort).empty());
    EXPECT_EQ(yk::io::ReferenceDeviceByName(name), nullptr);

    UNICODE_STRING unknown;
    RtlInitUnicodeString(&unknown, u"\\??\\USB#nothing#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    // Only PDOs have interfaces.
    UNICODE_STRING bad{};
    EXPECT_EQ(IoRegisterDeviceInterface(fdo, &kComPort, nullptr, &bad), STATUS_INVALID_DEVICE_REQUEST);
    RtlFreeUnicodeString(&link);
}

TEST(Device, WdmVersion)
{
    struct {
        UCHAR major, minor;
        BOOLEAN expected;
    } cases[] = {{1, 0x00, TRUE}, {1, 0x10, TRUE}, {1, 0x20, TRUE}, {1, 0x30, FALSE}, {6, 0x00, FALSE}};
    for (const auto &c : cases) {
        EXPECT_EQ(IoIsWdmVersionAvailable(c.major, c.minor), c.expected) << int(c.major) << "." << int(c.minor);
    }
}

TEST(Device, InvalidationGoesToThePnpManagersHook)
{
    TestDriver drv;
    PDEVICE_OBJECT pdo = drv.AddDevice([](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; });
    yk::io::RegisterPdo(pdo, u"USB\\VID_1D6B&PID_0F01\\1");
    std::vector<yk::io::PnpNotification> seen;
    yk::io::SetPnpNotificationHook([&](const yk::io::PnpNotification &n) { seen.push_back(n); });
    IoInvalidateDeviceState(pdo);
    IoInvalidateDeviceRelations(pdo, BusRelations);
    yk::io::SetPnpNotificationHook(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, yk::io::PnpNotification::Kind::DeviceState);
    EXPECT_EQ(seen[0].device, pdo);
    EXPECT_EQ(seen[1].kind, yk::io::PnpNotification::Kind::DeviceRelations);
    EXPECT_EQ(seen[1].relations, BusRelations);
}

}  // namespace
