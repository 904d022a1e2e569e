/*
 * control_request.cpp - class and vendor control requests built from a USB
 * SETUP packet, the abstract-state feature message and the remote-wakeup
 * feature.
 */
#include "usb/usb_requests.h"
#include "core/atomic.h"
#include "core/driver.h"

// Values of bits 5 and 6 of bmRequestType, after shifting.
#define REQUEST_TYPE_CLASS 1
#define REQUEST_TYPE_VENDOR 2

/* The URB function of a class or vendor request for its recipient, or 0
 * when the type or recipient is not one this driver sends. */
static USHORT ControlUrbFunction(UCHAR RequestType)
{
    // For 0xA1 the shift gives 5 and the mask 1, a class request; the low five bits give recipient
    // 1, the interface. 0xC0 gives type 2 and recipient 0, a vendor request to the device.
    UCHAR type = (UCHAR)((RequestType >> 5) & 0x3);
    UCHAR recipient = (UCHAR)(RequestType & 0x1F);

    if (type == REQUEST_TYPE_CLASS) {
        switch (recipient) {
        case 0:
            return URB_FUNCTION_CLASS_DEVICE;
        case 1:
            return URB_FUNCTION_CLASS_INTERFACE;
        case 2:
            return URB_FUNCTION_CLASS_ENDPOINT;
        default:
            return 0;
        }
    }
    if (type == REQUEST_TYPE_VENDOR) {
        switch (recipient) {
        case 0:
            return URB_FUNCTION_VENDOR_DEVICE;
        case 1:
            return URB_FUNCTION_VENDOR_INTERFACE;
        case 2:
            return URB_FUNCTION_VENDOR_ENDPOINT;
        default:
            return 0;
        }
    }
    // Standard requests (type 0) and the reserved type 3 end here, and ControlRequest refuses
    // them.
    return 0;
}

// Data moves directly to or from Request->Data, so the caller's buffer must have room for wLength
// bytes there and stay allocated until the call returns. The caller keeps ownership of Request.
// BytesTransferred is 0 on every failure.
NTSTATUS ControlRequest(PDEVICE_OBJECT PortDO, PCONTROL_REQUEST Request, PULONG BytesTransferred)
{
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *urb;
    USHORT function;
    ULONG flags;
    NTSTATUS status;

    *BytesTransferred = 0;
    function = ControlUrbFunction(Request->bmRequestType);
    if (function == 0) {
        return STATUS_INVALID_PARAMETER;
    }

    urb = (struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *)ExAllocatePoolWithTag(NonPagedPool, sizeof(*urb),
                                                                              ZR_POOL_TAG);
    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(urb, sizeof(*urb));
    // A device may answer with fewer bytes than asked and still succeed, so a caller that needs a
    // full answer must compare the count, as AskFramingQuery does.
    flags = USBD_SHORT_TRANSFER_OK;
    // Bit 7 of bmRequestType marks a transfer from the device to the host.
    if (Request->bmRequestType & 0x80) {
        flags |= USBD_TRANSFER_DIRECTION_IN;
    }
    urb->Hdr.Length = (USHORT)sizeof(*urb);
    urb->Hdr.Function = function;
    urb->TransferFlags = flags;
    urb->TransferBufferLength = Request->wLength;
    urb->TransferBuffer = Request->Data;
    urb->TransferBufferMDL = NULL;
    urb->UrbLink = NULL;
    urb->RequestTypeReservedBits = 0;
    urb->Request = Request->bRequest;
    urb->Value = Request->wValue;
    urb->Index = Request->wIndex;

    status = SubmitUrb(PortDO, (PURB)urb);
    if (NT_SUCCESS(status)) {
        *BytesTransferred = urb->TransferBufferLength;
    }
    ExFreePoolWithTag(urb, ZR_POOL_TAG);
    return status;
}

// Reports success without sending anything when the port is not CDC or the device has not declared
// the feature, so callers need not check first.
NTSTATUS SendAbstractState(PDEVICE_OBJECT PortDO, UCHAR InterfaceNumber, BOOLEAN Idle)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PCONTROL_REQUEST request;
    // Two bytes go out, low byte first: 01 00 for idle, 00 00 otherwise.
    USHORT state = Idle ? 1 : 0;
    ULONG bytes;
    NTSTATUS status;

    if (ReadUCharNoFence(&ext->DeviceType) != PORT_TYPE_CDC || ReadUCharNoFence(&ext->CommFeatureSupported) != 1) {
        return STATUS_SUCCESS;
    }
    request = (PCONTROL_REQUEST)ExAllocatePoolWithTag(NonPagedPool, CONTROL_REQUEST_SIZE(sizeof(USHORT)),
                                                      ZR_POOL_TAG);
    if (request == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(request, CONTROL_REQUEST_SIZE(sizeof(USHORT)));
    request->bmRequestType = ZR_CLASS_INTERFACE_OUT;
    request->bRequest = CDC_SET_COMM_FEATURE;
    request->wValue = CDC_ABSTRACT_STATE;
    request->wIndex = InterfaceNumber;
    request->wLength = sizeof(USHORT);
    RtlCopyMemory(request->Data, &state, sizeof(state));

    // Tested right before sending to keep a request from going to a device already marked absent.
    // Both branches meet at the free below.
    if ((ReadUShortNoFence(&ext->DeviceState) & DS_PRESENT) == 0) {
        status = STATUS_DELETE_PENDING;
    } else {
        status = ControlRequest(PortDO, request, &bytes);
    }
    ExFreePoolWithTag(request, ZR_POOL_TAG);
    return status;
}

// Sets the flag only once the device has accepted the feature. Every failed submission is returned
// as STATUS_UNSUCCESSFUL; only a failed allocation has a status of its own.
NTSTATUS EnableRemoteWakeup(PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    struct _URB_CONTROL_FEATURE_REQUEST *urb;
    NTSTATUS status;

    urb = (struct _URB_CONTROL_FEATURE_REQUEST *)ExAllocatePoolWithTag(NonPagedPool, sizeof(*urb), ZR_POOL_TAG);
    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(urb, sizeof(*urb));
    UsbBuildFeatureRequest((PURB)urb, URB_FUNCTION_SET_FEATURE_TO_DEVICE, USB_FEATURE_REMOTE_WAKEUP, 0, NULL);
    status = SubmitUrb(PortDO, (PURB)urb);
    ExFreePoolWithTag(urb, ZR_POOL_TAG);
    if (!NT_SUCCESS(status)) {
        return STATUS_UNSUCCESSFUL;
    }
    WriteUCharNoFence(&ext->RemoteWakeupEnabled, 1);
    return STATUS_SUCCESS;
}
