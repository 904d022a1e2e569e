// USBD_CreateConfigurationRequestEx: the select-configuration URB it builds.

#include <gtest/gtest.h>
#include <wdm.h>

#include "exact_buffer.hpp"
#include "yk/verifier.hpp"

namespace yk::usbd::test {
namespace {

// Builds a URB from three interfaces with 3, 2 and 0 endpoints, then walks its memory to check
// that the parts are sized by their endpoint counts and lie without gaps.
TEST(UsbdConfigRequest, OneInterfaceInformationPerListEntrySizedForItsEndpoints)
{
    ExactBuffer b(Config(Cat({Iface(0, 0, 3), Ep(0x81, 3, 16), Ep(0x82, 2, 512), Ep(0x02, 2, 512),
                              Iface(1, 0, 0), Iface(1, 1, 2), Ep(0x83, 2, 64), Ep(0x03, 2, 64), Iface(2, 0, 0)}),
                         3));
    auto *if0 = USBD_ParseConfigurationDescriptorEx(b.Config(), b.Config(), 0, 0, -1, -1, -1);
    // Picks alternate setting 1, which has 2 endpoints, though setting 0 with none comes first.
    // The builder has to go by the listed descriptor, not by the interface number.
    auto *if1 = USBD_ParseConfigurationDescriptorEx(b.Config(), b.Config(), 1, 1, -1, -1, -1);
    auto *if2 = USBD_ParseConfigurationDescriptorEx(b.Config(), b.Config(), 2, 0, -1, -1, -1);
    USBD_INTERFACE_LIST_ENTRY list[4] = {{if0, nullptr}, {if1, nullptr}, {if2, nullptr}, {nullptr, nullptr}};

    PURB urb = USBD_CreateConfigurationRequestEx(b.Config(), list);
    ASSERT_NE(urb, nullptr);
    // Counted from the offset of Interface, not from sizeof, because the structure already
    // contains room for one interface and would count it twice.
    size_t expected = offsetof(struct _URB_SELECT_CONFIGURATION, Interface) + GET_USBD_INTERFACE_SIZE(3) +
                      GET_USBD_INTERFACE_SIZE(2) + GET_USBD_INTERFACE_SIZE(0);
    EXPECT_EQ(urb->UrbHeader.Length, expected);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, b.Config());
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);

    struct Expect {
        UCHAR number, alt;
        ULONG pipes;
    } expect[] = {{0, 0, 3}, {1, 1, 2}, {2, 0, 0}};
    PUCHAR cursor = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (int i = 0; i < 3; ++i) {
        PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
        // The builder has filled in list[i].Interface. This is an ASSERT because the checks below
        // read through the pointer.
        ASSERT_EQ(reinterpret_cast<PUCHAR>(info), cursor) << "entries are back to back in list order";
        EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(expect[i].pipes));
        EXPECT_EQ(info->InterfaceNumber, expect[i].number);
        EXPECT_EQ(info->AlternateSetting, expect[i].alt);
        EXPECT_EQ(info->NumberOfPipes, expect[i].pipes);
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
            // The builder presets the transfer size, while the handle stays null until a bus has
            // carried out the select.
            EXPECT_EQ(info->Pipes[p].MaximumTransferSize, (ULONG)USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
            EXPECT_EQ(info->Pipes[p].PipeHandle, nullptr);
        }
        cursor += info->Length;
    }
    // The last part must end exactly where the header's length says, with no bytes missing or left
    // over.
    EXPECT_EQ(cursor, reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length);
    ExFreePool(urb);
}

TEST(UsbdConfigRequest, UnusableListsAndShortMemoryGiveNull)
{
    ExactBuffer b(Config(Cat({Iface(0, 0, 0)}), 1));
    USBD_INTERFACE_LIST_ENTRY empty[1] = {{nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(b.Config(), empty), nullptr);

    // Eleven interfaces of 255 endpoints do not fit the 16-bit URB length.
    std::vector<UCHAR> wide = Iface(0, 0, 255);
    // Eleven entries plus the null terminator. All eleven share one descriptor, since only its
    // endpoint count affects the size.
    std::vector<USBD_INTERFACE_LIST_ENTRY> many(12, USBD_INTERFACE_LIST_ENTRY{nullptr, nullptr});
    for (int i = 0; i < 11; ++i) {
        many[i].InterfaceDescriptor = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(wide.data());
    }
    // With 24 bytes per pipe, as on 64-bit Windows, the pipes alone need 11 * 255 * 24 = 67320
    // bytes, above the 65535 a USHORT can hold. The result must be null, not a URB with a wrapped
    // length.
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(b.Config(), many.data()), nullptr);

    USBD_INTERFACE_LIST_ENTRY one[2] = {
        {USBD_ParseConfigurationDescriptorEx(b.Config(), b.Config(), 0, 0, -1, -1, -1), nullptr}, {nullptr, nullptr}};
    // Armed after the list is ready, so the first allocation to fail is the one made by the
    // builder.
    platform::FailNthAllocation(1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(b.Config(), one), nullptr);
    platform::ClearAllocationFaults();
    // The same list works once the fault is cleared, so the null above came from the failed
    // allocation and not from the list.
    PURB urb = USBD_CreateConfigurationRequestEx(b.Config(), one);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Length, offsetof(struct _URB_SELECT_CONFIGURATION, Interface) + GET_USBD_INTERFACE_SIZE(0));
    ExFreePool(urb);
}

}  // namespace
}  // namespace yk::usbd::test
