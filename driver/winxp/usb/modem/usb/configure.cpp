/*
 * configure.cpp - configuration of the device at start and restart: the
 * descriptors are read, a configuration is chosen and selected, the framing
 * query is asked, the bulk pipes are reset and the notification thread
 * started; and the deconfiguration used at stop and removal.
 */
#include "usb/usb_requests.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"

// Both the length asked for and the exact number of bytes the answer must have.
#define FRAMING_ANSWER_LENGTH 4

// Frees the copy in each filled slot and clears the pointer, so a second call finds nothing to
// free. All slots are visited because gaps between filled ones are allowed.
VOID FreeInterfaceCopies(PDEVICE_EXTENSION Ext)
{
    ULONG i;

    for (i = 0; i < ZR_MAX_INTERFACES; i++) {
        if (Ext->InterfaceInfo[i] != NULL) {
            ExFreePoolWithTag(Ext->InterfaceInfo[i], ZR_POOL_TAG);
            Ext->InterfaceInfo[i] = NULL;
        }
    }
}

// Releases all that the extension owns of a configuration. Each pointer is cleared after its free,
// so the call may be repeated and also works on a half-filled extension, as after a failed start.
VOID FreeUsbConfiguration(PDEVICE_EXTENSION Ext)
{
    if (Ext->DeviceDescriptor != NULL) {
        ExFreePoolWithTag(Ext->DeviceDescriptor, ZR_POOL_TAG);
        Ext->DeviceDescriptor = NULL;
    }
    if (Ext->ConfigurationDescriptor != NULL) {
        ExFreePoolWithTag(Ext->ConfigurationDescriptor, ZR_POOL_TAG);
        Ext->ConfigurationDescriptor = NULL;
    }
    FreeInterfaceCopies(Ext);
}

// Used by the failure exits of ConfigureDevice: all three bits go together, so a failed attempt
// does not leave the port marked as configured.
static VOID ClearStartBits(PDEVICE_EXTENSION Ext)
{
    ClearUShortBits(&Ext->DeviceState, DS_PRESENT | DS_CONFIGURED | DS_STARTED);
}

/* Reads descriptor Index of Type into Buffer; Length is the size asked for
 * and becomes the number of bytes the device returned. */
static NTSTATUS ReadDescriptor(PDEVICE_OBJECT PortDO, UCHAR Type, UCHAR Index, PVOID Buffer, PULONG Length)
{
    struct _URB_CONTROL_DESCRIPTOR_REQUEST *urb;
    NTSTATUS status;
    // The size is saved before Length is zeroed; every failure exit thus reports 0 bytes.
    ULONG asked = *Length;

    *Length = 0;
    urb = (struct _URB_CONTROL_DESCRIPTOR_REQUEST *)ExAllocatePoolWithTag(NonPagedPool, sizeof(*urb), ZR_POOL_TAG);
    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(urb, sizeof(*urb));
    UsbBuildGetDescriptorRequest((PURB)urb, sizeof(*urb), Type, Index, 0, Buffer, NULL, asked, NULL);
    status = SubmitUrb(PortDO, (PURB)urb);
    if (NT_SUCCESS(status)) {
        /* The bus may report more than it could have moved; never trust
         * more than the buffer holds. */
        *Length = urb->TransferBufferLength < asked ? urb->TransferBufferLength : asked;
    }
    ExFreePoolWithTag(urb, ZR_POOL_TAG);
    return status;
}

// Leaves the descriptor in the extension, which owns it from then on. An answer shorter than the
// 18 bytes of the structure is refused, because the zeroes behind it would pass for device data.
static NTSTATUS ReadDeviceDescriptor(PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PUSB_DEVICE_DESCRIPTOR descriptor;
    ULONG length = sizeof(USB_DEVICE_DESCRIPTOR);
    NTSTATUS status;

    descriptor = (PUSB_DEVICE_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPool, sizeof(*descriptor), ZR_POOL_TAG);
    if (descriptor == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(descriptor, sizeof(*descriptor));
    // Stored before the read: if the read fails the buffer stays here, and the next
    // FreeUsbConfiguration releases it.
    ext->DeviceDescriptor = descriptor;
    status = ReadDescriptor(PortDO, USB_DEVICE_DESCRIPTOR_TYPE, 0, descriptor, &length);
    if (NT_SUCCESS(status) && length < sizeof(USB_DEVICE_DESCRIPTOR)) {
        DbgPrint("<%s> %s: device descriptor of %lu bytes refused\n", gDriverName, ext->PortNameAnsi, length);
        status = STATUS_DEVICE_DATA_ERROR;
    }
    return status;
}

/* Reads configuration Index whole: its first nine bytes tell the total
 * length, then everything is read into a buffer of that size. */
static NTSTATUS ReadConfiguration(PDEVICE_OBJECT PortDO, UCHAR Index, PUSB_CONFIGURATION_DESCRIPTOR *Config)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    USB_CONFIGURATION_DESCRIPTOR header;
    PUSB_CONFIGURATION_DESCRIPTOR config;
    ULONG length = sizeof(header);
    ULONG total;
    NTSTATUS status;

    *Config = NULL;
    RtlZeroMemory(&header, sizeof(header));
    status = ReadDescriptor(PortDO, USB_CONFIGURATION_DESCRIPTOR_TYPE, Index, &header, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    total = header.wTotalLength;
    // Both values matter: a short answer may lack the total length, and a total below nine would
    // give a buffer smaller than the header that is read from it further down.
    if (length < sizeof(header) || total < sizeof(header)) {
        DbgPrint("<%s> %s: configuration %u: header of %lu bytes, total length %lu refused\n", gDriverName,
                 ext->PortNameAnsi, Index, length, total);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }

    config = (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPool, total, ZR_POOL_TAG);
    if (config == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(config, total);
    // Length goes in as the buffer size and comes back as the bytes received, so it has to be set
    // again after the header read.
    length = total;
    status = ReadDescriptor(PortDO, USB_CONFIGURATION_DESCRIPTOR_TYPE, Index, config, &length);
    // Checked before wTotalLength of the new copy is looked at, since fewer than nine bytes do not
    // make a whole header.
    if (NT_SUCCESS(status) && length < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        status = STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(config, ZR_POOL_TAG);
        return status;
    }
    /* Every later walk is bounded by wTotalLength: it must not claim more
     * than the buffer holds or the device sent. */
    if (config->wTotalLength != length) {
        DbgPrint("<%s> %s: configuration %u: total length %u, %lu bytes read\n", gDriverName, ext->PortNameAnsi,
                 Index, config->wTotalLength, length);
        ExFreePoolWithTag(config, ZR_POOL_TAG);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    *Config = config;
    return STATUS_SUCCESS;
}

// Turns WriteFraming on only for a four-byte answer reading BTST. Any failure, a shorter answer or
// other text leaves the flag as it was, and nothing is reported, so configuration goes on without
// the query.
static VOID AskFramingQuery(PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PCONTROL_REQUEST request;
    ULONG size = CONTROL_REQUEST_SIZE(FRAMING_ANSWER_LENGTH);
    ULONG bytes = 0;
    NTSTATUS status;

    request = (PCONTROL_REQUEST)ExAllocatePoolWithTag(NonPagedPool, size, ZR_POOL_TAG);
    if (request == NULL) {
        return;
    }
    RtlZeroMemory(request, size);
    request->bmRequestType = ZR_VENDOR_DEVICE_IN;
    request->bRequest = ZR_REQUEST_FRAMING_QUERY;
    request->wValue = 0;
    request->wIndex = 0;
    request->wLength = FRAMING_ANSWER_LENGTH;
    status = ControlRequest(PortDO, request, &bytes);
    if (NT_SUCCESS(status) && bytes == FRAMING_ANSWER_LENGTH && request->Data[0] == 'B' && request->Data[1] == 'T' &&
        request->Data[2] == 'S' && request->Data[3] == 'T') {
        WriteUCharNoFence(&ext->WriteFraming, 1);
    }
    ExFreePoolWithTag(request, ZR_POOL_TAG);
}

// Tries the configurations in index order and keeps the first that SelectInterfaces accepts.
// Failure exits return the status of the step that failed and may leave descriptors in the
// extension; they are freed at the start of the next call.
NTSTATUS ConfigureDevice(PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PUSB_CONFIGURATION_DESCRIPTOR config;
    NTSTATUS status;
    BOOLEAN selected = FALSE;
    ULONG count;
    ULONG i;

    ResetDeviceState(ext, DS_PRESENT);
    // Must come before the reads: ReadDeviceDescriptor overwrites the pointer in the extension
    // without freeing an old buffer.
    FreeUsbConfiguration(ext);

    status = ReadDeviceDescriptor(PortDO);
    if (!NT_SUCCESS(status)) {
        DbgPrint("<%s> %s: device descriptor unreadable (0x%x)\n", gDriverName, ext->PortNameAnsi, status);
        ClearStartBits(ext);
        return status;
    }

    count = ext->DeviceDescriptor->bNumConfigurations;
    // Stands as the result when the device reports 0 configurations and the loop body does not
    // run.
    status = STATUS_DEVICE_CONFIGURATION_ERROR;
    // The count comes from a one-byte field, so i is at most 254 and the cast to UCHAR loses
    // nothing.
    for (i = 0; i < count; i++) {
        status = ReadConfiguration(PortDO, (UCHAR)i, &config);
        if (!NT_SUCCESS(status)) {
            // An unreadable configuration does not end the search. Its status is returned only if
            // it was the last one tried.
            continue;
        }
        // Frees the configuration rejected in an earlier round. With three configurations of which
        // the third fits, the first is freed in round two and the second in round three.
        if (ext->ConfigurationDescriptor != NULL) {
            ExFreePoolWithTag(ext->ConfigurationDescriptor, ZR_POOL_TAG);
        }
        ext->ConfigurationDescriptor = config;
        status = SelectInterfaces(PortDO, config);

        // Cleared in every round, because EnableRemoteWakeup only sets the flag and a failed
        // request leaves it alone.
        WriteUCharNoFence(&ext->RemoteWakeupEnabled, 0);
        if (NT_SUCCESS(status) && (config->bmAttributes & USB_CONFIG_REMOTE_WAKEUP)) {
            // The result is ignored on purpose of the flow: a device that refuses the feature is
            // still configured, with RemoteWakeupEnabled at 0.
            EnableRemoteWakeup(PortDO);
        }
        if (NT_SUCCESS(status)) {
            selected = TRUE;
            break;
        }
        DbgPrint("<%s> %s: configuration %lu not usable (0x%x)\n", gDriverName, ext->PortNameAnsi, i, status);
    }
    if (!selected) {
        DbgPrint("<%s> %s: no usable configuration among %lu (0x%x)\n", gDriverName, ext->PortNameAnsi, count,
                 status);
        ClearStartBits(ext);
        return status;
    }

    WriteUCharNoFence(&ext->DeviceFailed, 0);
    WriteUCharNoFence(&ext->RemovalPending, 0);
    SetUShortBits(&ext->DeviceState, DS_CONFIGURED);

    // FramingQueryEnabled was settled for the chosen configuration. The presence bit is read
    // afresh, since the device may have gone while the interfaces were selected.
    if (ext->FramingQueryEnabled == 1 && (ReadUShortNoFence(&ext->DeviceState) & DS_PRESENT)) {
        AskFramingQuery(PortDO);
    }

    // The out pipe is reset only after the in pipe succeeded. If either fails the start fails, and
    // DS_CONFIGURED, set above, is taken back.
    status = ResetBulkInPipe(PortDO, TRUE);
    if (NT_SUCCESS(status)) {
        status = ResetBulkOutPipe(PortDO, TRUE);
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("<%s> %s: bulk pipe reset failed (0x%x)\n", gDriverName, ext->PortNameAnsi, status);
        ClearStartBits(ext);
        return status;
    }

    // Comes last, so no failure exit of this function has a running thread to stop.
    StartNotifyThread(PortDO);
    return STATUS_SUCCESS;
}

// Selecting a NULL configuration puts the device in its unconfigured state. The extension is not
// touched: descriptors, interface copies and state bits remain for the caller to deal with.
NTSTATUS UnconfigureDevice(PDEVICE_OBJECT PortDO)
{
    struct _URB_SELECT_CONFIGURATION *urb;
    NTSTATUS status;

    urb = (struct _URB_SELECT_CONFIGURATION *)ExAllocatePoolWithTag(NonPagedPool, sizeof(*urb), ZR_POOL_TAG);
    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(urb, sizeof(*urb));
    UsbBuildSelectConfigurationRequest((PURB)urb, sizeof(*urb), NULL);
    status = SubmitUrb(PortDO, (PURB)urb);
    ExFreePoolWithTag(urb, ZR_POOL_TAG);
    return status;
}
