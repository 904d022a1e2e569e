/*
 * submit_urb.cpp - synchronous submission of a URB to the USB stack below
 * the port's FDO: the request is built, sent down and awaited with a time
 * limit (unless the configuration asks for none), and cancelled and awaited
 * again when the limit passes.
 */
#include "usb/usb_requests.h"
#include "core/atomic.h"
#include "core/engines.h"

/* Completion routine of a time-limited submission: the request stays ours
 * so that it can still be cancelled after the wait timed out. */
static NTSTATUS SignalUrbCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Statuses with which the bus refuses a request outright when the device
 * is unusable or gone. */
static BOOLEAN IsDeviceErrorStatus(NTSTATUS Status)
{
    switch (Status) {
    case STATUS_CANCELLED:
    case STATUS_DEVICE_DATA_ERROR:
    case STATUS_UNSUCCESSFUL:
    case STATUS_DEVICE_NOT_READY:
    case STATUS_DEVICE_NOT_CONNECTED:
    case STATUS_NO_SUCH_DEVICE:
        return TRUE;
    default:
        return FALSE;
    }
}

NTSTATUS SubmitUrb(PDEVICE_OBJECT PortDO, PURB Urb)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PDEVICE_OBJECT lower;
    PIO_STACK_LOCATION next;
    IO_STATUS_BLOCK ioStatus;
    LARGE_INTEGER timeout;
    KEVENT event;
    NTSTATUS callStatus;
    NTSTATUS status;
    PIRP irp;

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        Urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        return STATUS_CANCELLED;
    }
    lower = (PDEVICE_OBJECT)ReadPointerNoFence((PVOID const volatile *)&ext->LowerDeviceObject);
    if ((ReadUShortNoFence(&ext->DeviceState) & DS_PRESENT) == 0 || ReadUCharNoFence(&ext->RemovalPending) == 1 ||
        ReadUCharNoFence(&ext->DeviceFailed) == 1 || lower == NULL) {
        return STATUS_DELETE_PENDING;
    }

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    ioStatus.Status = STATUS_SUCCESS;
    ioStatus.Information = 0;
    irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, NULL, 0, NULL, 0, TRUE, &event,
                                        &ioStatus);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Others.Argument1 = Urb;

    if (ReadUCharNoFence(&ext->NoTimeoutOnCtlReq) == 1) {
        /* The I/O manager finishes the request itself and signals the
         * event; the device is given all the time it takes. */
        status = IoCallDriver(lower, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            status = ioStatus.Status;
        }
    } else {
        IoSetCompletionRoutine(irp, SignalUrbCompletion, &event, TRUE, TRUE, TRUE);
        callStatus = IoCallDriver(lower, irp);
        if (callStatus == STATUS_PENDING) {
            timeout.QuadPart = ZR_URB_TIMEOUT;
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
                IoCancelIrp(irp);
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
                Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
                status = STATUS_UNSUCCESSFUL;
            } else {
                status = irp->IoStatus.Status;
            }
        } else {
            status = callStatus;
        }

        /* Hand the request back to the I/O manager, which finishes and
         * frees it and signals the event once more. */
        KeClearEvent(&event);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        if (IsDeviceErrorStatus(callStatus)) {
            Urb->UrbHeader.Status = USBD_STATUS_ERROR;
        } else {
            timeout.QuadPart = ZR_URB_FINISH_TIMEOUT;
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
            KeClearEvent(&event);
        }
    }

    RearmIdleTimer(ext, ZR_IDLE_BUSY_DISPATCH, FALSE);
    return status;
}
