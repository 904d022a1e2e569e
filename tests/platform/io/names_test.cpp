// The object namespace: device names, \??\ symbolic links and how a path an
// application opens is followed to a device.
#include <gtest/gtest.h>

#include "testdriver.h"

namespace {

using yk::test::TestDriver;

// The UNICODE_STRINGs point at the caller's text without copying it. `unprotected` picks the
// creating call; the tests mix both kinds and expect them to share one set of names.
NTSTATUS Link(const char16_t *link, const char16_t *target, bool unprotected = false)
{
    UNICODE_STRING l, t;
    RtlInitUnicodeString(&l, link);
    RtlInitUnicodeString(&t, target);
    return unprotected ? IoCreateUnprotectedSymbolicLink(&l, &t) : IoCreateSymbolicLink(&l, &t);
}

NTSTATUS Unlink(const char16_t *link)
{
    UNICODE_STRING l;
    RtlInitUnicodeString(&l, link);
    return IoDeleteSymbolicLink(&l);
}

TEST(Names, LinksCollideAndDisappear)
{
    // No such device exists: creating a link does not check its target.
    EXPECT_EQ(Link(u"\\??\\COM7", u"\\Device\\Nothing7"), STATUS_SUCCESS);
    EXPECT_EQ(Link(u"\\??\\COM7", u"\\Device\\Other"), STATUS_OBJECT_NAME_COLLISION);
    // \DosDevices is the same directory, and names are case-insensitive.
    EXPECT_EQ(Link(u"\\DosDevices\\com7", u"\\Device\\Other", true), STATUS_OBJECT_NAME_COLLISION);
    // Still the first target, so the two refused attempts changed nothing.
    EXPECT_EQ(*yk::io::SymbolicLinkTarget(u"\\??\\COM7"), u"\\Device\\Nothing7");
    EXPECT_EQ(Unlink(u"\\DosDevices\\COM7"), STATUS_SUCCESS);
    EXPECT_EQ(Unlink(u"\\??\\COM7"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(yk::io::SymbolicLinkTarget(u"\\??\\COM7").has_value());
    EXPECT_EQ(Link(u"relative", u"\\Device\\X"), STATUS_OBJECT_NAME_INVALID);
}

TEST(Names, ApplicationPathsResolveToTheDevice)
{
    TestDriver drv;
    PDEVICE_OBJECT port =
        drv.AddDevice([](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; }, nullptr, u"\\Device\\YKUSB_COM3_0");
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(Link(u"\\DosDevices\\COM3", u"\\Device\\YKUSB_COM3_0", true), STATUS_SUCCESS);
    ASSERT_EQ(Link(u"\\??\\MODEM", u"\\??\\COM3"), STATUS_SUCCESS);  // link to a link

    // Covers the prefixes, letter case, a direct device name and a chained link. COM4 has no link,
    // and a bare COM3 names no directory, so both must fail.
    struct {
        const char16_t *path;
        bool found;
    } cases[] = {
        {u"\\\\.\\COM3", true},         {u"\\\\.\\com3", true},  {u"\\??\\COM3", true},
        {u"\\Device\\YKUSB_COM3_0", true}, {u"\\\\.\\MODEM", true}, {u"\\\\.\\COM4", false},
        {u"COM3", false},
    };
    for (const auto &c : cases) {
        PDEVICE_OBJECT device = yk::io::ReferenceDeviceByName(c.path);
        EXPECT_EQ(device != nullptr, c.found) << yk::io::DeviceName(port).size();
        if (device != nullptr) {
            EXPECT_EQ(device, port);
            // A successful lookup returns a referenced device. Without this, the port would stay
            // referenced after its deletion.
            ObDereferenceObject(device);
        }
    }
    EXPECT_EQ(*yk::io::ResolveDeviceName(u"\\\\.\\MODEM"), u"\\Device\\YKUSB_COM3_0");
    // A link whose device is gone leads nowhere.
    IoDeleteDevice(port);
    EXPECT_EQ(yk::io::ReferenceDeviceByName(u"\\\\.\\COM3"), nullptr);
    // The links outlive the device, so the test removes them itself to keep the names free for
    // others.
    EXPECT_EQ(Unlink(u"\\??\\COM3"), STATUS_SUCCESS);
    EXPECT_EQ(Unlink(u"\\??\\MODEM"), STATUS_SUCCESS);
}

TEST(Names, LinkLoopsEndTheSearch)
{
    ASSERT_EQ(Link(u"\\??\\A", u"\\??\\B"), STATUS_SUCCESS);
    ASSERT_EQ(Link(u"\\??\\B", u"\\??\\A"), STATUS_SUCCESS);
    // The path goes from A to B and back to A. The search must give up with no value instead of
    // circling.
    EXPECT_FALSE(yk::io::ResolveDeviceName(u"\\\\.\\A").has_value());
    // Deleting acts on the link itself and does not follow it, so it works even inside a loop.
    EXPECT_EQ(Unlink(u"\\??\\A"), STATUS_SUCCESS);
    EXPECT_EQ(Unlink(u"\\??\\B"), STATUS_SUCCESS);
}

}  // namespace
