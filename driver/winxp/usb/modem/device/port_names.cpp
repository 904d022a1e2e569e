/*
 * port_names.cpp - the COM link and device-map entry of a port, and the
 * driver-wide list of port numbers served since load (PortNames).
 */
#include "device/device.h"
#include "core/driver.h"
#include "device/vendor_config.h"

/* TRUE when Number (NUL-terminated) is one of the numbers of PortNames. */
static BOOLEAN PortNumberListed(const char *Number)
{
    // The list holds the prefix "COM" once and then bare numbers split by commas, such as
    // "COM3,12", so Number must come without the prefix.
    const char *list = gVendorConfig.PortNames;
    const char *p;
    SIZE_T numberLength = strlen(Number);

    if (list[0] == '\0') {
        return FALSE;
    }
    p = list + 3; /* after "COM" */
    for (;;) {
        const char *end = p;
        while (*end != '\0' && *end != ',') {
            end++;
        }
        // Length and characters must both match a whole entry, so "1" is not found in "COM12,3".
        if ((SIZE_T)(end - p) == numberLength && RtlEqualMemory(p, Number, numberLength)) {
            return TRUE;
        }
        if (*end == '\0') {
            return FALSE;
        }
        p = end + 1;
    }
}

// Cuts the number out of a name such as "COM12" and appends it once. The first port gives "COM12",
// and a later COM3 makes it "COM12,3".
VOID AddToPortNames(const char *PortNameAnsi)
{
    char number[4];
    SIZE_T nameLength = strlen(PortNameAnsi);
    SIZE_T listLength;
    SIZE_T i;

    if (nameLength < 4) {
        return;
    }
    // The first three characters are skipped unchecked. At most three more are copied, which
    // leaves room in number for the NUL.
    for (i = 0; i < 3 && PortNameAnsi[3 + i] != '\0'; i++) {
        number[i] = PortNameAnsi[3 + i];
    }
    number[i] = '\0';

    if (PortNumberListed(number)) {
        return;
    }
    listLength = strlen(gVendorConfig.PortNames);
    if (listLength == 0) {
        sprintf(gVendorConfig.PortNames, "COM%s", number);
    } else if (listLength < ZR_PORT_NAMES_LIMIT) {
        // The limit is tested on the length before the append, which adds at most a comma, three
        // characters and a NUL. Once the limit is reached, new numbers are silently left out.
        sprintf(gVendorConfig.PortNames + listLength, ",%s", number);
    }
}

BOOLEAN CreatePortLinks(PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    NTSTATUS status;

    if (ext->ucUnprotectedLink.Buffer == NULL || ext->ucDeviceMapEntry.Buffer == NULL ||
        ext->ucPortName.Buffer == NULL) {
        return FALSE;
    }
    // The device-map string is the link's target here and the name of the SERIALCOMM value below.
    // A link that already exists counts as success.
    status = IoCreateUnprotectedSymbolicLink(&ext->ucUnprotectedLink, &ext->ucDeviceMapEntry);
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_COLLISION) {
        return FALSE;
    }
    // Length leaves out the terminator, so one WCHAR is added; ucPortName must therefore be
    // NUL-terminated in its buffer.
    status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", ext->ucDeviceMapEntry.Buffer, REG_SZ,
                                   ext->ucPortName.Buffer, (ULONG)ext->ucPortName.Length + sizeof(WCHAR));
    return (BOOLEAN)NT_SUCCESS(status);
}

VOID RemovePortLinks(PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);

    // The link and the registry value are deleted by name, so each deletion must come before its
    // string is freed. FreeStringBuffer clears the pointers, which makes a second call harmless.
    if (ext->ucUnprotectedLink.Buffer != NULL) {
        IoDeleteSymbolicLink(&ext->ucUnprotectedLink);
    }
    FreeStringBuffer(&ext->ucUnprotectedLink);

    if (ext->ucDeviceMapEntry.Buffer != NULL) {
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", ext->ucDeviceMapEntry.Buffer);
    }
    FreeStringBuffer(&ext->ucDeviceMapEntry);

    FreeStringBuffer(&ext->ucPortName);
}
