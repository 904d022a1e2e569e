/*
 * immediate_char.cpp - IOCTL_SERIAL_IMMEDIATE_CHAR: the bytes of the input
 * buffer go to the head of the write queue, ahead of every queued write
 * (a transfer already in flight is not interrupted), with the write total
 * time-out for their length.
 *
 * The request processor has checked the input buffer and the port type and
 * holds the request's remove lock on the general count; a queued request
 * moves to the write count and is completed through WriteCompletionList.
 */
#include "write/write.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "device/vendor_config.h"
#include "dispatch/dispatch.h"

NTSTATUS ImmediateChar(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PIO_ITEM item;
    NTSTATUS status;

    Irp->IoStatus.Information = 0;
    if (ReadUCharNoFence(&ext->DeviceFailed) == 1) {
        return STATUS_DELETE_PENDING;
    }
    if (!PortUsable(ext)) {
        if (ReadULongNoFence(&gVendorConfig.Resident) != 0 || ReadUCharNoFence(&ext->PortOpen) == 1) {
            /* The character is dropped. The count is capped by the output
             * buffer, which is all a buffered control may report. */
            Irp->IoStatus.Information = stack->Parameters.DeviceIoControl.OutputBufferLength != 0 ? 1 : 0;
            return STATUS_SUCCESS;
        }
        return STATUS_DELETE_PENDING;
    }
    if (ReadUCharNoFence(&ext->PortOpen) == 0) {
        return STATUS_DELETE_PENDING;
    }

    item = TakeWriteItem(ext, Irp, (PUCHAR)Buffer, stack->Parameters.DeviceIoControl.InputBufferLength);
    if (item == NULL) {
        return STATUS_NO_MEMORY;
    }
    /* Counted as a write request before it can complete as one. */
    InterlockedIncrement(&ext->OutstandingRequests[OUTSTANDING_WRITE]);
    InterlockedDecrement(&ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    status = QueueImmediateItem(item);
    if (status == STATUS_PENDING) {
        return STATUS_PENDING;
    }
    InterlockedIncrement(&ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    InterlockedDecrement(&ext->OutstandingRequests[OUTSTANDING_WRITE]);
    Irp->IoStatus.Information = 0;
    ReleaseWriteItem(ext, item);
    return status;
}
