// Fuzzes descriptor parsing: the USBD library walking a configuration
// descriptor the way a client driver does and building the select request,
// and the simulator's descriptor checks and composite split.
//
// Input: bytes 0..2 pick the device class triple, the rest is a
// configuration descriptor set. The configuration is placed in a block of exactly
// wTotalLength bytes (at least 9), so any read past wTotalLength is caught.

#include <wdm.h>
#include <usbdlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "yk/sim/composite.hpp"

namespace {

void Check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

void FuzzUsbd(const uint8_t *data, size_t size)
{
    if (size < 4) {
        return;
    }
    size_t total = data[2] | (data[3] << 8);
    size_t blockSize = total < 9 ? 9 : total;
    std::vector<uint8_t> copy(blockSize, 0);  // exact block: ASan sees overreads
    std::memcpy(copy.data(), data, size < blockSize ? size : blockSize);
    auto *config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy.data());
    const uint8_t *end = copy.data() + blockSize;

    // The client driver's walk: every interface, then the select request.
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    PVOID position = config;
    while (PUSB_INTERFACE_DESCRIPTOR iface = USBD_ParseConfigurationDescriptorEx(config, position, -1, -1, -1, -1, -1)) {
        auto *p = reinterpret_cast<uint8_t *>(iface);
        Check(p >= copy.data() && p + sizeof(USB_INTERFACE_DESCRIPTOR) <= end && p + iface->bLength <= end);
        Check(USBD_GetInterfaceLength(iface, const_cast<PUCHAR>(end)) <= static_cast<size_t>(end - p));
        if (list.size() < 16) {
            list.push_back({iface, nullptr});
        }
        position = p + iface->bLength;
    }
    list.push_back({nullptr, nullptr});
    size_t needed = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        needed += GET_USBD_INTERFACE_SIZE(list[i].InterfaceDescriptor->bNumEndpoints);
    }
    bool buildable = list.size() > 1 && needed <= 0xFFFF;
    PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
    Check((urb != nullptr) == buildable);
    if (urb != nullptr) {
        auto *cursor = reinterpret_cast<uint8_t *>(&urb->UrbSelectConfiguration.Interface);
        for (size_t i = 0; i + 1 < list.size(); ++i) {
            Check(reinterpret_cast<uint8_t *>(list[i].Interface) == cursor);
            Check(list[i].Interface->NumberOfPipes == list[i].InterfaceDescriptor->bNumEndpoints);
            cursor += list[i].Interface->Length;
        }
        Check(cursor == reinterpret_cast<uint8_t *>(urb) + urb->UrbHeader.Length);
        Check(urb->UrbHeader.Length == needed);
        ExFreePool(urb);
    }

    PVOID pos = copy.data();
    while (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(copy.data(), static_cast<ULONG>(blockSize), pos, -1)) {
        auto *p = reinterpret_cast<uint8_t *>(d);
        Check(d->bLength >= 2 && p + d->bLength <= end);
        pos = p + d->bLength;
    }
}

void FuzzSplit(const uint8_t *data, size_t size)
{
    if (size < 3) {
        return;
    }
    yk::sim::Bytes device = {18, 1, 0, 2, data[0], data[1], data[2], 64, 0x09, 0x12, 1, 0, 0, 1, 0, 0, 0, 1};
    yk::sim::Bytes config(data + 3, data + size);
    yk::sim::DeviceInfo info;
    try {
        info = yk::sim::ParseDevice(device, {config});
    } catch (const yk::sim::DescriptorError &) {
        return;
    }
    auto functions = yk::sim::SplitFunctions(info);
    size_t interfaces = 0;
    for (const auto &f : functions) {
        // Each function's descriptors are themselves valid (the split
        // parses them) and hold only its own interfaces.
        Check(f.parsed.configurations.size() == f.configurations.size());
        for (const auto &c : f.parsed.configurations) {
            Check(c.bytes.size() <= config.size());
        }
        interfaces += f.interfaces.size();
    }
    Check(!functions.empty());
    Check(!yk::sim::IsComposite(info) || interfaces == info.configurations[0].numInterfaces);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= 3) {
        FuzzUsbd(data + 3, size - 3);
    }
    FuzzSplit(data, size);
    return 0;
}
