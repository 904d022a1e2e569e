// USBD_CreateConfigurationRequestEx: builds the select-configuration URB for
// a list of interface descriptors. The URB holds one USBD_INTERFACE_INFORMATION
// per list entry, each sized for that interface's endpoints, back to back in
// list order; the bus driver fills in handles, packet sizes and pipe types.

#include <wdm.h>
#include <usbdlib.h>

#include <cstring>

#include "internal/verifier.h"

namespace {

constexpr ULONG kUsbdPoolTag = 'U' | ('S' << 8) | ('B' << 16) | (static_cast<ULONG>('D') << 24);

size_t InterfaceInfoSize(const USB_INTERFACE_DESCRIPTOR *iface)
{
    return GET_USBD_INTERFACE_SIZE(iface->bNumEndpoints);
}

}  // namespace

extern "C" PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                  PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    yk::verifier::CheckIrql(DISPATCH_LEVEL, "USBD_CreateConfigurationRequestEx", YK_CALLER());
    if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) {
        yk::verifier::Report(yk::verifier::Rule::NullParameter, YK_CALLER(),
                             "USBD_CreateConfigurationRequestEx: %s is NULL",
                             ConfigurationDescriptor == nullptr ? "ConfigurationDescriptor" : "InterfaceList");
        return nullptr;
    }
    // The URB header's Length is 16 bits: a list that needs more is refused.
    constexpr size_t kFixedPart = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    size_t size = kFixedPart;
    size_t count = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        size += InterfaceInfoSize(entry->InterfaceDescriptor);
        ++count;
        if (size > MAXUSHORT) {
            return nullptr;
        }
    }
    if (count == 0) {
        // A configuration is selected with at least one interface.
        return nullptr;
    }
    // Allocate at least the declared record so that code naming
    // UrbSelectConfiguration.Interface stays inside the allocation.
    size_t allocation = size < sizeof(struct _URB_SELECT_CONFIGURATION) ? sizeof(struct _URB_SELECT_CONFIGURATION) : size;
    auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, allocation, kUsbdPoolTag));
    if (urb == nullptr) {
        return nullptr;
    }
    std::memset(urb, 0, allocation);
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

    auto *cursor = reinterpret_cast<UCHAR *>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        const USB_INTERFACE_DESCRIPTOR *desc = entry->InterfaceDescriptor;
        auto *info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        info->Length = static_cast<USHORT>(InterfaceInfoSize(desc));
        info->InterfaceNumber = desc->bInterfaceNumber;
        info->AlternateSetting = desc->bAlternateSetting;
        info->NumberOfPipes = desc->bNumEndpoints;
        for (ULONG i = 0; i < desc->bNumEndpoints; ++i) {
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[i].PipeFlags = 0;
        }
        entry->Interface = info;
        cursor += info->Length;
    }
    return urb;
}
