/*
 * descriptor_check.cpp - the configuration descriptor comes from the device
 * and is checked before it is used; the class-specific interface
 * descriptors tell the MDLM signature, its detail bits and the
 * abstract-control capabilities.
 */
#include "usb/usb_requests.h"
#include "core/driver.h"

/* Communications class descriptor type and subtypes. */
#define CDC_CS_INTERFACE 0x24
// Compared with the third byte of a descriptor, after its length and type.
#define CDC_SUBTYPE_ACM 0x02
#define CDC_SUBTYPE_MDLM 0x12
#define CDC_SUBTYPE_MDLM_DETAIL 0x13

// The GUID follows length, type, subtype and a two-byte version, so a descriptor holding all of it
// has at least 5 + 16 = 21 bytes.
#define MDLM_GUID_OFFSET 5
#define MDLM_GUID_LENGTH 16

static const UCHAR MdlmGuid[MDLM_GUID_LENGTH] = {0xDD, 0x27, 0xC8, 0xC3, 0x9F, 0xF9, 0x4D, 0xF2,
                                                 0x86, 0xEE, 0x69, 0x79, 0xC0, 0xE3, 0x79, 0xD1};

// Offset is where the offending descriptor starts, counted from the start of the configuration.
static VOID ReportBadConfiguration(PCSTR PortName, ULONG Offset, PCSTR What, ULONG Value)
{
    DbgPrint("<%s> %s: configuration descriptor refused at byte %lu: %s (%lu)\n", gDriverName, PortName, Offset,
             What, Value);
}

// Walks the descriptors from the configuration header on, checking that each fits and that every
// interface has exactly the endpoints it declares. The buffer must hold wTotalLength bytes, which
// ReadConfiguration makes sure of. The first fault found ends the walk.
NTSTATUS CheckConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Config, PCSTR PortName)
{
    const UCHAR *base = (const UCHAR *)Config;
    ULONG total = Config->wTotalLength;
    ULONG offset = 0;
    ULONG declared = 0;
    ULONG found = 0;
    BOOLEAN inInterface = FALSE;
    ULONG interfaceOffset = 0;
    UCHAR length;
    UCHAR type;

    if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR) || Config->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        Config->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        ReportBadConfiguration(PortName, 0, "not a configuration descriptor", total);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    while (offset < total) {
        // Length and type take two bytes; with a total of 32 and an offset of 31 the type would be
        // read past the end.
        if (total - offset < 2) {
            ReportBadConfiguration(PortName, offset, "descriptor header runs past wTotalLength", total);
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        length = base[offset];
        type = base[offset + 1];
        // A length of 0 would keep the walk at the same offset forever.
        if (length < 2) {
            ReportBadConfiguration(PortName, offset, "descriptor with bLength", length);
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        // At offset 25 of 32 seven bytes remain, so a nine-byte descriptor is refused.
        if (length > total - offset) {
            ReportBadConfiguration(PortName, offset, "descriptor runs past wTotalLength", total);
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            const USB_INTERFACE_DESCRIPTOR *iface = (const USB_INTERFACE_DESCRIPTOR *)(base + offset);
            // A new interface descriptor closes the one before it, whose count is now final.
            // Alternate settings have descriptors of their own and are counted separately.
            if (inInterface && found != declared) {
                ReportBadConfiguration(PortName, interfaceOffset, "interface endpoint count differs from bNumEndpoints",
                                       found);
                return STATUS_DEVICE_CONFIGURATION_ERROR;
            }
            if (length < sizeof(USB_INTERFACE_DESCRIPTOR)) {
                ReportBadConfiguration(PortName, offset, "short interface descriptor", length);
                return STATUS_DEVICE_CONFIGURATION_ERROR;
            }
            // Interface numbers must stay below the limit that FreeInterfaceCopies uses to walk
            // the InterfaceInfo slots.
            if (iface->bInterfaceNumber >= ZR_MAX_INTERFACES) {
                ReportBadConfiguration(PortName, offset, "interface number 16 or above", iface->bInterfaceNumber);
                return STATUS_DEVICE_CONFIGURATION_ERROR;
            }
            inInterface = TRUE;
            interfaceOffset = offset;
            declared = iface->bNumEndpoints;
            found = 0;
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            if (!inInterface) {
                ReportBadConfiguration(PortName, offset, "endpoint outside an interface", type);
                return STATUS_DEVICE_CONFIGURATION_ERROR;
            }
            if (length < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
                ReportBadConfiguration(PortName, offset, "short endpoint descriptor", length);
                return STATUS_DEVICE_CONFIGURATION_ERROR;
            }
            found++;
            // Catches a surplus at once: with two declared, the third endpoint is refused at its
            // own offset. Too few show only when the interface is closed.
            if (found > declared) {
                ReportBadConfiguration(PortName, offset, "more endpoints than bNumEndpoints", declared);
                return STATUS_DEVICE_CONFIGURATION_ERROR;
            }
        }
        // Types without a branch above, class-specific ones included, are stepped over by their
        // length.
        offset += length;
    }
    // The last interface has no successor to close it, so its count is compared here.
    if (inInterface && found != declared) {
        ReportBadConfiguration(PortName, interfaceOffset, "interface endpoint count differs from bNumEndpoints",
                               found);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    return STATUS_SUCCESS;
}

// Sets three flags from the class-specific descriptors, wherever they stand in the configuration.
// They are cleared first, so nothing found in a previously scanned configuration carries over.
VOID ScanFunctionalDescriptors(PDEVICE_EXTENSION Ext, PUSB_CONFIGURATION_DESCRIPTOR Config)
{
    const UCHAR *base = (const UCHAR *)Config;
    ULONG total = Config->wTotalLength;
    ULONG offset = 0;
    const UCHAR *d;

    Ext->MdlmGuidMatched = 0;
    Ext->FramingQueryEnabled = 0;
    Ext->CommFeatureSupported = 0;

    /* The walk stays inside wTotalLength and ends at a descriptor that does
     * not fit (the configuration has been checked, so none should). */
    while (offset + 2 <= total && base[offset] >= 2 && base[offset] <= total - offset) {
        d = base + offset;
        // The subtype in d[2] exists only from a length of three on; each case then checks the
        // length its own fields need.
        if (d[1] == CDC_CS_INTERFACE && d[0] >= 3) {
            switch (d[2]) {
            case CDC_SUBTYPE_MDLM:
                // RtlCompareMemory returns the number of equal leading bytes, so only 16 is a full
                // match. The length test before it keeps the comparison inside the descriptor.
                if (d[0] >= MDLM_GUID_OFFSET + MDLM_GUID_LENGTH &&
                    RtlCompareMemory(d + MDLM_GUID_OFFSET, MdlmGuid, MDLM_GUID_LENGTH) == MDLM_GUID_LENGTH) {
                    Ext->MdlmGuidMatched = 1;
                }
                break;
            case CDC_SUBTYPE_MDLM_DETAIL:
                // Bit 0 must be set in both bytes: 01 and 03 enable the query, 01 and 02 do not.
                if (d[0] >= 6 && (d[4] & 1) && (d[5] & 1)) {
                    Ext->FramingQueryEnabled = 1;
                }
                break;
            case CDC_SUBTYPE_ACM:
                // Bit 0 of the capabilities byte decides whether SendAbstractState sends its
                // message: 0x03 has it, 0x02 does not.
                if (d[0] >= 4 && (d[3] & 1)) {
                    Ext->CommFeatureSupported = 1;
                }
                break;
            default:
                break;
            }
        }
        offset += d[0];
    }
    // The detail bits count only together with the matching GUID. This is settled after the walk
    // because the detail descriptor may come before the one with the GUID.
    if (Ext->MdlmGuidMatched == 0) {
        Ext->FramingQueryEnabled = 0;
    }
}
