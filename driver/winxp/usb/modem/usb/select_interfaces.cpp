/*
 * select_interfaces.cpp - choice and selection of the interfaces of one
 * configuration, the roles of their pipes and the classification of the
 * port.
 */
#include "usb/usb_requests.h"
#include "core/atomic.h"
#include "core/driver.h"

#define ZR_SELECTION_LIMIT 16
#define ZR_MAX_SELECTED_PIPES 8
#define ZR_PIPE_TRANSFER_SIZE 4096
#define ZR_SERIAL_SMALL_UNIT 256
#define ZR_SERIAL_CHUNK 2048

#define CLASS_COMM 0x02
#define SUBCLASS_OBEX 0x0B
#define CLASS_CDC_DATA 0x0A

typedef struct _SELECTION {
    /* One more entry than can be used: the list handed to the USBD library
     * ends with an empty entry. */
    USBD_INTERFACE_LIST_ENTRY Entries[ZR_SELECTION_LIMIT + 1];
    ULONG Count;
} SELECTION, *PSELECTION;

static BOOLEAN IsObexControlInterface(PUSB_INTERFACE_DESCRIPTOR Iface)
{
    return (BOOLEAN)(Iface->bInterfaceClass == CLASS_COMM && Iface->bInterfaceSubClass == SUBCLASS_OBEX &&
                     Iface->bAlternateSetting == 0 && Iface->bNumEndpoints == 0);
}

static BOOLEAN IsDataAlternate(PUSB_INTERFACE_DESCRIPTOR Iface)
{
    return (BOOLEAN)(Iface->bAlternateSetting != 0 && Iface->bInterfaceClass == CLASS_CDC_DATA &&
                     Iface->bInterfaceSubClass == 0 && Iface->bInterfaceProtocol == 0);
}

/* The entry of the selection that holds interface Number; NULL when none
 * does. */
static PUSBD_INTERFACE_LIST_ENTRY SelectedInterface(PSELECTION Selection, UCHAR Number)
{
    ULONG i;

    for (i = 0; i < Selection->Count; i++) {
        if (Selection->Entries[i].InterfaceDescriptor->bInterfaceNumber == Number) {
            return &Selection->Entries[i];
        }
    }
    return NULL;
}

/* Walks the interface descriptors in order and builds the list of those to
 * select: each interface's setting 0 (or a setting without endpoints),
 * replaced by a following alternate setting that has endpoints; in the
 * OBEX layout, the control interface and then only the data alternates.
 * An interface is entered once: a later alternate setting takes the place
 * of the setting already entered for its interface, and in the OBEX layout
 * only an interface's first data alternate is entered. */
static NTSTATUS BuildSelection(PUSB_CONFIGURATION_DESCRIPTOR Config, PSELECTION Selection)
{
    PUCHAR position = (PUCHAR)Config;
    PUSB_INTERFACE_DESCRIPTOR iface;
    PUSBD_INTERFACE_LIST_ENTRY entered;
    BOOLEAN dataAlternateMode = FALSE;

    RtlZeroMemory(Selection, sizeof(*Selection));
    for (;;) {
        iface = USBD_ParseConfigurationDescriptorEx(Config, position, -1, -1, -1, -1, -1);
        if (iface == NULL) {
            break;
        }
        position = (PUCHAR)iface + iface->bLength;

        if (Selection->Count == 0 && IsObexControlInterface(iface)) {
            dataAlternateMode = TRUE;
        }
        entered = SelectedInterface(Selection, iface->bInterfaceNumber);
        if (dataAlternateMode && Selection->Count != 0) {
            if (!IsDataAlternate(iface) || entered != NULL) {
                continue;
            }
            Selection->Entries[Selection->Count++].InterfaceDescriptor = iface;
        } else if (entered != NULL) {
            /* Another setting of an interface already entered: an
             * alternate setting with endpoints takes its place. */
            if (iface->bAlternateSetting != 0 && iface->bNumEndpoints != 0) {
                entered->InterfaceDescriptor = iface;
            }
            continue;
        } else {
            Selection->Entries[Selection->Count++].InterfaceDescriptor = iface;
        }
        if (Selection->Count >= ZR_SELECTION_LIMIT) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

/* A private copy of the interface information the bus filled in, holding
 * no more pipes than the request had room for. */
static PUSBD_INTERFACE_INFORMATION CopyInterfaceInformation(PUSBD_INTERFACE_INFORMATION Info,
                                                           PUSB_INTERFACE_DESCRIPTOR Iface)
{
    PUSBD_INTERFACE_INFORMATION copy;
    ULONG pipes = Info->NumberOfPipes;
    ULONG size;

    if (pipes > Iface->bNumEndpoints) {
        pipes = Iface->bNumEndpoints;
    }
    size = (ULONG)GET_USBD_INTERFACE_SIZE(pipes);
    if (size < sizeof(USBD_INTERFACE_INFORMATION)) {
        size = sizeof(USBD_INTERFACE_INFORMATION);
    }
    copy = (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(NonPagedPool, size, ZR_POOL_TAG);
    if (copy == NULL) {
        return NULL;
    }
    RtlZeroMemory(copy, size);
    RtlCopyMemory(copy, Info, GET_USBD_INTERFACE_SIZE(pipes));
    copy->NumberOfPipes = pipes;
    copy->Length = (USHORT)GET_USBD_INTERFACE_SIZE(pipes);
    return copy;
}

static VOID RecordPipeRoles(PDEVICE_EXTENSION Ext, PUSBD_INTERFACE_INFORMATION Info)
{
    PUSBD_PIPE_INFORMATION pipe;
    ULONG j;

    for (j = 0; j < Info->NumberOfPipes && j < ZR_NO_PIPE; j++) {
        pipe = &Info->Pipes[j];
        switch (pipe->PipeType) {
        case UsbdPipeTypeBulk:
            if (USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress)) {
                if (Ext->BulkInPipeIndex == ZR_NO_PIPE) {
                    Ext->BulkInPipeIndex = (UCHAR)j;
                }
            } else if (Ext->BulkOutPipeIndex == ZR_NO_PIPE) {
                /* The sizes come from the bulk-out pipe the port writes to,
                 * not from any other bulk-out pipe of the configuration. */
                Ext->BulkOutPipeIndex = (UCHAR)j;
                Ext->DataInterfaceNumber = Info->InterfaceNumber;
                Ext->WriteChunkSize = Ext->WriteUnitSize;
                Ext->BulkOutMaxPacketSize = pipe->MaximumPacketSize;
                if (Ext->MinInPktSize < pipe->MaximumPacketSize) {
                    Ext->MinInPktSize = pipe->MaximumPacketSize;
                }
            }
            break;
        case UsbdPipeTypeInterrupt:
            /* Notifications come in: an interrupt-out pipe plays no role. */
            if (USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress) &&
                ReadUCharNoFence(&Ext->InterruptPipeIndex) == ZR_NO_PIPE) {
                WriteUCharNoFence(&Ext->InterruptPipeIndex, (UCHAR)j);
                Ext->SavedInterruptPipeIndex = (UCHAR)j;
                Ext->CommInterfaceNumber = Info->InterfaceNumber;
            }
            break;
        default:
            /* control and isochronous pipes play no role */
            break;
        }
    }
}

/* Records the selected interfaces: a private copy of each, indexed by its
 * number, and the role of each pipe. */
static NTSTATUS RecordSelection(PDEVICE_EXTENSION Ext, PUSB_CONFIGURATION_DESCRIPTOR Config, PSELECTION Selection)
{
    PUSBD_INTERFACE_INFORMATION copy;
    UCHAR number;
    ULONG i;

    for (i = 0; i < Selection->Count && i < Config->bNumInterfaces; i++) {
        copy = CopyInterfaceInformation(Selection->Entries[i].Interface, Selection->Entries[i].InterfaceDescriptor);
        if (copy == NULL) {
            return STATUS_NO_MEMORY;
        }
        /* Numbers were checked to be below 16; the descriptor's number is
         * the one the slot is indexed by. */
        number = Selection->Entries[i].InterfaceDescriptor->bInterfaceNumber;
        copy->InterfaceNumber = number;
        if (Ext->InterfaceInfo[number] != NULL) {
            ExFreePoolWithTag(Ext->InterfaceInfo[number], ZR_POOL_TAG);
        }
        Ext->InterfaceInfo[number] = copy;
        RecordPipeRoles(Ext, copy);
    }
    return STATUS_SUCCESS;
}

/* The bulk pipes are used as a pair in the data interface: the bulk-in
 * pipe found first must be a bulk-in pipe of that interface. */
static BOOLEAN BulkPipesPaired(PDEVICE_EXTENSION Ext)
{
    PUSBD_PIPE_INFORMATION in = PipeAt(Ext, Ext->DataInterfaceNumber, Ext->BulkInPipeIndex);

    return (BOOLEAN)(in != NULL && in->PipeType == UsbdPipeTypeBulk &&
                     USB_ENDPOINT_DIRECTION_IN(in->EndpointAddress));
}

static NTSTATUS Classify(PDEVICE_EXTENSION Ext)
{
    BOOLEAN bulkIn = (BOOLEAN)(Ext->BulkInPipeIndex != ZR_NO_PIPE);
    BOOLEAN bulkOut = (BOOLEAN)(Ext->BulkOutPipeIndex != ZR_NO_PIPE);
    BOOLEAN interrupt = (BOOLEAN)(Ext->InterruptPipeIndex != ZR_NO_PIPE);
    NTSTATUS status = STATUS_SUCCESS;

    if (bulkIn && bulkOut) {
        if (!BulkPipesPaired(Ext)) {
            DbgPrint("<%s> %s: the bulk-in pipe is not in data interface %u\n", gDriverName, Ext->PortNameAnsi,
                     Ext->DataInterfaceNumber);
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        if (interrupt) {
            WriteUCharNoFence(&Ext->DeviceType, PORT_TYPE_CDC);
        } else {
            WriteUCharNoFence(&Ext->DeviceType, PORT_TYPE_SERIAL);
            if (Ext->WriteChunkSize == ZR_SERIAL_SMALL_UNIT) {
                Ext->WriteChunkSize = ZR_SERIAL_CHUNK;
            }
        }
        PrintConfigurationBanner(Ext);
        if (Ext->BulkOutMaxPacketSize == 0) {
            status = STATUS_UNSUCCESSFUL;
        }
    } else if (!bulkIn && !bulkOut && !interrupt) {
        WriteUCharNoFence(&Ext->DeviceType, PORT_TYPE_CONTROL);
        PrintConfigurationBanner(Ext);
    } else {
        WriteUCharNoFence(&Ext->DeviceType, PORT_TYPE_NONE);
        PrintConfigurationBanner(Ext);
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    return status;
}

/* Fills in the library's select-configuration request: transfer sizes and
 * the interface records' lengths, numbers and settings. */
static NTSTATUS PrepareRequest(PSELECTION Selection)
{
    PUSBD_INTERFACE_INFORMATION info;
    PUSB_INTERFACE_DESCRIPTOR iface;
    ULONG totalPipes = 0;
    ULONG i;
    ULONG j;

    for (i = 0; i < Selection->Count; i++) {
        info = Selection->Entries[i].Interface;
        iface = Selection->Entries[i].InterfaceDescriptor;
        if (info == NULL) {
            return STATUS_NO_MEMORY;
        }
        /* The library sized the record for the descriptor's endpoints. */
        if (info->NumberOfPipes > iface->bNumEndpoints) {
            info->NumberOfPipes = iface->bNumEndpoints;
        }
        for (j = 0; j < info->NumberOfPipes; j++) {
            info->Pipes[j].MaximumTransferSize = ZR_PIPE_TRANSFER_SIZE;
        }
        info->Length = (USHORT)GET_USBD_INTERFACE_SIZE(iface->bNumEndpoints);
        info->InterfaceNumber = iface->bInterfaceNumber;
        info->AlternateSetting = iface->bAlternateSetting;
        totalPipes += info->NumberOfPipes;
        if (totalPipes > ZR_MAX_SELECTED_PIPES) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS SelectInterfaces(PDEVICE_OBJECT PortDO, PUSB_CONFIGURATION_DESCRIPTOR Config)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    SELECTION selection;
    PURB urb;
    NTSTATUS status;

    ext->BulkInPipeIndex = ZR_NO_PIPE;
    ext->BulkOutPipeIndex = ZR_NO_PIPE;
    WriteUCharNoFence(&ext->InterruptPipeIndex, ZR_NO_PIPE);
    ext->SavedInterruptPipeIndex = ZR_NO_PIPE;
    ext->DataInterfaceNumber = 0;
    FreeInterfaceCopies(ext);

    if (Config->bNumInterfaces > ZR_MAX_INTERFACES) {
        DbgPrint("<%s> %s: configuration with %u interfaces refused\n", gDriverName, ext->PortNameAnsi,
                 Config->bNumInterfaces);
        return STATUS_NO_MEMORY;
    }
    status = CheckConfigurationDescriptor(Config, ext->PortNameAnsi);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ScanFunctionalDescriptors(ext, Config);

    status = BuildSelection(Config, &selection);
    if (!NT_SUCCESS(status)) {
        DbgPrint("<%s> %s: too many interfaces to select\n", gDriverName, ext->PortNameAnsi);
        return status;
    }
    if (selection.Count == 0) {
        /* The library builds no request without an interface. */
        DbgPrint("<%s> %s: configuration without interfaces\n", gDriverName, ext->PortNameAnsi);
        return STATUS_NO_MEMORY;
    }

    urb = USBD_CreateConfigurationRequestEx(Config, selection.Entries);
    if (urb == NULL || urb == (PURB)-1) {
        return STATUS_NO_MEMORY;
    }
    status = PrepareRequest(&selection);
    if (!NT_SUCCESS(status)) {
        ExFreePool(urb);
        return status;
    }

    status = SubmitUrb(PortDO, urb);
    if (!NT_SUCCESS(status)) {
        ExFreePool(urb);
        return status;
    }
    if (!USBD_SUCCESS(urb->UrbHeader.Status)) {
        /* The bus accepted the request but reports the selection failed:
         * nothing of it can be trusted, so the configuration is refused. */
        DbgPrint("<%s> %s: select-configuration ended with USBD status 0x%x\n", gDriverName, ext->PortNameAnsi,
                 (ULONG)urb->UrbHeader.Status);
        ExFreePool(urb);
        return STATUS_UNSUCCESSFUL;
    }
    ext->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    status = RecordSelection(ext, Config, &selection);
    ExFreePool(urb);

    if (NT_SUCCESS(status)) {
        status = Classify(ext);
    }
    if (!NT_SUCCESS(status)) {
        FreeInterfaceCopies(ext);
    }
    return status;
}
