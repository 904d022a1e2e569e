/*
 * write_dispatch.cpp - the IRP_MJ_WRITE and IRP_MJ_FLUSH_BUFFERS entry of the
 * driver: admission of the request, its write item, and the completion of
 * a request the queue did not take.
 *
 * Writes and flushes come here straight from the driver's dispatch table,
 * in the caller's context; they never wait on the port's dispatch queue.
 * A flush is an item without data: it completes when the write thread
 * reaches it, that is once every write queued before it has been taken
 * for sending.
 */
#include "write/write.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "device/vendor_config.h"
#include "dispatch/dispatch.h"

/* The bytes the request asks to write: its MDL's when it has one. */
static ULONG RequestLength(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    if (stack->MajorFunction != IRP_MJ_WRITE) {
        return 0;
    }
    if (Irp->MdlAddress != NULL) {
        return MmGetMdlByteCount(Irp->MdlAddress);
    }
    return stack->Parameters.Write.Length;
}

/* The request's data in system space (NULL when it cannot be mapped or
 * there is none) and its length. */
static PUCHAR RequestBuffer(PIRP Irp, PULONG Length)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    if (stack->MajorFunction != IRP_MJ_WRITE) {
        *Length = 0;
        return NULL;
    }
    if (Irp->MdlAddress != NULL) {
        *Length = MmGetMdlByteCount(Irp->MdlAddress);
        return (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, HighPagePriority);
    }
    *Length = stack->Parameters.Write.Length;
    return (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
}

/* The status of a request the port takes without a write item, or
 * STATUS_PENDING when it is to be queued. Sets Information. */
static NTSTATUS AdmitWrite(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    if (ReadUCharNoFence(&Ext->DeviceFailed) == 1) {
        /* Gone or failed (surprise removal, too many transfer errors):
         * nothing written can arrive, and the writer is told so. */
        return STATUS_DELETE_PENDING;
    }
    if (!PortUsable(Ext)) {
        if (ReadULongNoFence(&gVendorConfig.Resident) != 0 || ReadUCharNoFence(&Ext->PortOpen) == 1) {
            /* Nothing can be sent, but an application holding the port
             * through a stop is not failed: its data is dropped. */
            Irp->IoStatus.Information = RequestLength(Irp);
            return STATUS_SUCCESS;
        }
        return STATUS_DELETE_PENDING;
    }
    if (ReadLongNoFence(&Ext->OutstandingRequests[OUTSTANDING_GENERAL]) <= 0 &&
        ReadUCharNoFence(&Ext->PortOpen) == 1) {
        /* The port counts no open handle: its close is under way. */
        return STATUS_CANCELLED;
    }
    if (ReadUCharNoFence(&Ext->PortOpen) == 0) {
        return STATUS_DELETE_PENDING;
    }
    if (ReadUCharNoFence(&Ext->DeviceType) >= PORT_TYPE_CONTROL) {
        /* A control-only port (or one without a usable type) has no data
         * pipe to write to. */
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_PENDING;
}

/* Ends a request that holds the port's remove lock but was not queued. */
static NTSTATUS FinishUnqueuedWrite(PDEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    InterlockedDecrement(&Ext->OutstandingRequests[OUTSTANDING_WRITE]);
    IoReleaseRemoveLockEx(Ext->RemoveLock, Irp, sizeof(IO_REMOVE_LOCK));
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS WriteDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION ext;
    PIO_ITEM item;
    PUCHAR buffer;
    ULONG length;
    NTSTATUS status;

    ext = AdmitDataRequest(DeviceObject, Irp, KeGetCurrentIrql(), "WIRP", OUTSTANDING_WRITE, &status);
    if (ext == NULL) {
        return status;
    }

    status = AdmitWrite(ext, Irp);
    if (status != STATUS_PENDING) {
        return FinishUnqueuedWrite(ext, Irp, status);
    }

    buffer = RequestBuffer(Irp, &length);
    item = TakeWriteItem(ext, Irp, buffer, length);
    if (item == NULL) {
        return FinishUnqueuedWrite(ext, Irp, STATUS_NO_MEMORY);
    }
    status = QueueWriteItem(item);
    if (status == STATUS_PENDING) {
        /* The request, its remove-lock hold and its count now travel
         * with the item until the notification thread completes it. */
        return STATUS_PENDING;
    }
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Information = 0;
    }
    ReleaseWriteItem(ext, item);
    return FinishUnqueuedWrite(ext, Irp, status);
}
