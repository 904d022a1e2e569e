// Descriptor walking for the USBD library. Every routine here works on a
// bounded byte range: a descriptor is looked at only when its two-byte header
// lies inside the range, and returned only when all of its bLength bytes do.
// A bLength of 0 or 1 cannot advance the walk and ends it.

#include <usbdi.h>
#include <usbdlib.h>

#include "internal/verifier.h"
#include "walk.hpp"

namespace yk::usbd {

// Steps from one descriptor to the next by its own bLength. The result can equal end when the
// current descriptor is the last one, so callers pass it to DescriptorFits before reading through
// it. With nine bytes left and a bLength of 9, the result is end itself.
const UCHAR *NextDescriptor(const UCHAR *pos, const UCHAR *end)
{
    if (pos == nullptr || pos >= end || end - pos < 2) {
        return nullptr;
    }
    UCHAR length = pos[0];
    // Comparing with the remaining distance, not with pos + length, keeps the arithmetic inside
    // the range even for a bLength of 255.
    if (length < 2 || length > end - pos) {
        return nullptr;
    }
    return pos + length;
}

bool DescriptorFits(const UCHAR *pos, const UCHAR *end)
{
    // The order of the tests matters: pos[0] is read only after the range is known to hold at
    // least two bytes.
    return pos != nullptr && pos < end && end - pos >= 2 && pos[0] >= 2 && pos[0] <= end - pos;
}

// Supplies the upper bound for a walk over a whole configuration. wTotalLength comes from the
// descriptor itself, so the bound is only as large as the buffer if the caller has read that many
// bytes.
const UCHAR *ConfigurationEnd(const USB_CONFIGURATION_DESCRIPTOR *config)
{
    const UCHAR *base = reinterpret_cast<const UCHAR *>(config);
    USHORT total = config->wTotalLength;
    // The configuration descriptor itself is always readable: callers hand us
    // at least its nine bytes. A total shorter than that holds nothing else.
    if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        total = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    }
    return base + total;
}

}  // namespace yk::usbd

using namespace yk::usbd;

// The descriptor at StartPosition is itself a candidate. To continue a search, the caller must
// start beyond the descriptor returned last, or the same one comes back.
extern "C" PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                        PVOID StartPosition, LONG DescriptorType)
{
    if (DescriptorBuffer == nullptr || StartPosition == nullptr) {
        return nullptr;
    }
    const UCHAR *begin = static_cast<const UCHAR *>(DescriptorBuffer);
    const UCHAR *end = begin + TotalLength;
    const UCHAR *pos = static_cast<const UCHAR *>(StartPosition);
    // A start exactly at the end is treated as nothing more to find, which lets a caller loop
    // until it gets NULL.
    if (pos < begin || pos >= end) {
        return nullptr;
    }
    while (DescriptorFits(pos, end)) {
        // -1 accepts every type. Otherwise only the low byte of DescriptorType is compared with
        // bDescriptorType, the second byte of the header.
        if (DescriptorType == -1 || pos[1] == static_cast<UCHAR>(DescriptorType)) {
            return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<UCHAR *>(pos));
        }
        pos = NextDescriptor(pos, end);
    }
    return nullptr;
}

// Walks all descriptors from StartPosition and returns the first interface descriptor that meets
// all five criteria. Class-specific and endpoint descriptors in between are stepped over by their
// bLength.
extern "C" PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    if (ConfigurationDescriptor == nullptr || StartPosition == nullptr) {
        yk::verifier::Report(yk::verifier::Rule::NullParameter, YK_CALLER(),
                             "USBD_ParseConfigurationDescriptorEx: %s is NULL",
                             ConfigurationDescriptor == nullptr ? "ConfigurationDescriptor" : "StartPosition");
        return nullptr;
    }
    const UCHAR *begin = reinterpret_cast<const UCHAR *>(ConfigurationDescriptor);
    const UCHAR *end = ConfigurationEnd(ConfigurationDescriptor);
    const UCHAR *pos = static_cast<const UCHAR *>(StartPosition);
    // A start before the configuration is reported as a caller error, while one at or past the end
    // is an ordinary end of search and stays silent.
    if (pos < begin) {
        yk::verifier::Report(yk::verifier::Rule::InvalidParameter, YK_CALLER(),
                             "USBD_ParseConfigurationDescriptorEx: StartPosition lies before the descriptor");
        return nullptr;
    }
    if (pos >= end) {
        return nullptr;  // the walk of the caller has reached the end
    }
    // -1 is the wildcard. It is tested on the full LONG before narrowing, so a wanted value of 255
    // still means the byte 0xFF and not "any".
    auto matches = [](LONG wanted, UCHAR value) { return wanted == -1 || static_cast<UCHAR>(wanted) == value; };
    while (DescriptorFits(pos, end)) {
        // An interface descriptor shorter than the full structure is skipped, because the fields
        // compared below would lie beyond its bLength. The walk still goes on past it.
        if (pos[1] == USB_INTERFACE_DESCRIPTOR_TYPE && pos[0] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto *iface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<UCHAR *>(pos));
            if (matches(InterfaceNumber, iface->bInterfaceNumber) &&
                matches(AlternateSetting, iface->bAlternateSetting) &&
                matches(InterfaceClass, iface->bInterfaceClass) &&
                matches(InterfaceSubClass, iface->bInterfaceSubClass) &&
                matches(InterfaceProtocol, iface->bInterfaceProtocol)) {
                return iface;
            }
        }
        pos = NextDescriptor(pos, end);
    }
    return nullptr;
}

// Starts at the configuration descriptor, whose type does not match, so the walk steps over it to
// the first interface. The UCHAR arguments widen to 0 through 255 and can never become the -1
// wildcard.
extern "C" PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, UCHAR InterfaceNumber, UCHAR AlternateSetting)
{
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, InterfaceNumber,
                                               AlternateSetting, -1, -1, -1);
}

// Adds up the bytes of the first descriptor and those that follow it, up to the next interface
// descriptor, BufferEnd or a descriptor that does not fit. Returns 0 when even the first does not
// fit.
extern "C" ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd)
{
    const UCHAR *pos = reinterpret_cast<const UCHAR *>(InterfaceDescriptor);
    const UCHAR *end = BufferEnd;
    if (!DescriptorFits(pos, end)) {
        return 0;
    }
    ULONG length = pos[0];
    pos += pos[0];
    // An alternate setting has its own interface descriptor and so also ends the count. An
    // interface of 9 bytes with two 7-byte endpoints gives 9 + 7 + 7 = 23.
    while (DescriptorFits(pos, end) && pos[1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
        length += pos[0];
        pos += pos[0];
    }
    return length;
}

extern "C" VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation)
{
    if (VersionInformation != nullptr) {
        VersionInformation->USBDI_Version = USBDI_VERSION;
        VersionInformation->Supported_USB_Version = USB_SUPPORTED_VERSION;
    }
}
