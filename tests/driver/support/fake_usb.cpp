// The USB side of the fake bus's PDOs: a device with one vendor interface
// (bulk-in 0x81, bulk-out 0x02, interrupt-in 0x83) that accepts every
// request at once, so that a port started on the fake bus is configured as
// on a real bus.
#include "harness.h"

#include <usb.h>
#include <usbioctl.h>

#include <cstring>

namespace ykt {
namespace {

// Answers the USB request blocks that reach a fake PDO. FakeUsbInternalControl chooses by function
// code, and the paths complete the IRP before they return, so the driver never sees one pending
// here. Descriptors come from the tables, and selecting the configuration hands out invented
// handles for the endpoints they describe. Nothing is remembered between requests. Bulk and
// interrupt transfers are not among the accepted functions and end with STATUS_NOT_SUPPORTED.
const UCHAR kDeviceDescriptor[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0xF0, 0x0F, 0x00, 0x01, 0, 0, 0, 1};
// The 39 in the first row is the total length: 9 for the configuration, 9 for the interface and
// three times 7 for the endpoints. It has to change with the rows.
const UCHAR kConfiguration[] = {
    9, 2, 39, 0, 1, 1, 0, 0x80, 50,           // one interface, bus powered
    9, 4, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0,        // vendor interface with three endpoints
    7, 5, 0x81, 2, 64, 0, 0,                   // bulk in
    7, 5, 0x02, 2, 64, 0, 0,                   // bulk out
    7, 5, 0x83, 3, 16, 0, 9,                   // interrupt in
};
// Must list the endpoints of kConfiguration in the same order, because SelectConfiguration matches
// them to pipes by index.
const UCHAR kEndpoints[3][2] = {{0x81, UsbdPipeTypeBulk}, {0x02, UsbdPipeTypeBulk}, {0x83, UsbdPipeTypeInterrupt}};

// The URB status is set before completion, since the sender may free or reuse the URB as soon as
// the IRP completes. A failure of any sort becomes USBD_STATUS_INVALID_PARAMETER in the URB, while
// the IRP keeps the exact status.
NTSTATUS Finish(PIRP irp, PURB urb, NTSTATUS status)
{
    urb->UrbHeader.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_INVALID_PARAMETER;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS GetDescriptor(PIRP irp, PURB urb)
{
    struct _URB_CONTROL_DESCRIPTOR_REQUEST &r = urb->UrbControlDescriptorRequest;
    const UCHAR *source = nullptr;
    ULONG size = 0;
    if (r.DescriptorType == 1) {
        source = kDeviceDescriptor;
        size = sizeof(kDeviceDescriptor);
    } else if (r.DescriptorType == 2 && r.Index == 0) {
        source = kConfiguration;
        size = sizeof(kConfiguration);
    } else {
        return Finish(irp, urb, STATUS_UNSUCCESSFUL);
    }
    // A short request succeeds with the leading part: asking for 9 bytes of the configuration
    // gives its header, from which the caller learns the full 39. A larger buffer gets the true
    // size written back.
    ULONG moved = r.TransferBufferLength < size ? r.TransferBufferLength : size;
    std::memcpy(r.TransferBuffer, source, moved);
    r.TransferBufferLength = moved;
    return Finish(irp, urb, STATUS_SUCCESS);
}

NTSTATUS SelectConfiguration(PIRP irp, PURB urb)
{
    struct _URB_SELECT_CONFIGURATION &r = urb->UrbSelectConfiguration;
    if (r.ConfigurationDescriptor == nullptr) {
        return Finish(irp, urb, STATUS_SUCCESS);  // unconfigured
    }
    r.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(0xC0F16);
    PUSBD_INTERFACE_INFORMATION info = &r.Interface;
    info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(0x1F);
    // The bound of 3 keeps the index inside kEndpoints when a caller offers more pipes. Handles
    // run from 0x100 to 0x102.
    for (ULONG i = 0; i < info->NumberOfPipes && i < 3; i++) {
        info->Pipes[i].EndpointAddress = kEndpoints[i][0];
        info->Pipes[i].PipeType = static_cast<USBD_PIPE_TYPE>(kEndpoints[i][1]);
        info->Pipes[i].MaximumPacketSize = kEndpoints[i][1] == UsbdPipeTypeBulk ? 64 : 16;
        info->Pipes[i].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<ULONG_PTR>(0x100 + i));
    }
    return Finish(irp, urb, STATUS_SUCCESS);
}

}  // namespace

NTSTATUS FakeUsbInternalControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PURB urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    // Other controls carry no URB, so they are refused here without Finish, which would write to
    // one.
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB || urb == nullptr) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NOT_SUPPORTED;
    }
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return GetDescriptor(irp, urb);
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return SelectConfiguration(irp, urb);
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
        // An inbound request succeeds with zero bytes and an untouched buffer. An outbound one
        // keeps its length, as if everything had been sent.
        if (urb->UrbControlVendorClassRequest.TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
            urb->UrbControlVendorClassRequest.TransferBufferLength = 0;
        }
        return Finish(irp, urb, STATUS_SUCCESS);
    case URB_FUNCTION_RESET_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
        return Finish(irp, urb, STATUS_SUCCESS);
    default:
        return Finish(irp, urb, STATUS_NOT_SUPPORTED);
    }
}

}  // namespace ykt
