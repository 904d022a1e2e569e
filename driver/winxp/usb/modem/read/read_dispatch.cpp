/*
 * read_dispatch.cpp - the IRP_MJ_READ entry of the driver: admission of a
 * read, serving it at once from the receive ring when its time-out class
 * allows, and otherwise queueing it for the read threads.
 */
#include "read/read.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "device/vendor_config.h"
#include "dispatch/dispatch.h"

/* Completes a read that holds the port's remove lock. */
static NTSTATUS FinishRead(PDEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    ReleaseRequestHold(Ext, Irp, OUTSTANDING_READ);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

/* Whether the port takes a read now; the status to refuse it with
 * otherwise. */
static NTSTATUS AdmitRead(PDEVICE_EXTENSION Ext)
{
    UCHAR type = ReadUCharNoFence(&Ext->DeviceType);
    BOOLEAN open = (BOOLEAN)(ReadUCharNoFence(&Ext->PortOpen) == 1);

    if (type == PORT_TYPE_CONTROL || type == PORT_TYPE_NONE) {
        return STATUS_UNSUCCESSFUL;
    }
    if (ReadULongNoFence(&gVendorConfig.Resident) == 0 && !open &&
        (!PortUsable(Ext) || ReadUCharNoFence(&Ext->DeviceFailed) == 1)) {
        return STATUS_DELETE_PENDING;
    }
    if (open && ReadLongNoFence(&Ext->OutstandingRequests[OUTSTANDING_GENERAL]) <= 0) {
        /* The open handle's hold is gone: the port is closing. */
        return STATUS_DELETE_PENDING;
    }
    if (ReadUCharNoFence(&Ext->ReadStopRequested) == 1) {
        return STATUS_CANCELLED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    KIRQL irql = KeGetCurrentIrql();
    PDEVICE_EXTENSION ext;
    BOOLEAN marked;
    NTSTATUS status;
    KIRQL oldIrql;

    ext = AdmitDataRequest(DeviceObject, Irp, irql, "RIRP", OUTSTANDING_READ, &status);
    if (ext == NULL) {
        return status;
    }
    Irp->IoStatus.Information = 0;

    status = AdmitRead(ext);
    if (!NT_SUCCESS(status)) {
        return FinishRead(ext, Irp, status);
    }
    WriteUCharNoFence(&ext->RxEventLatch, 0);

    /* A read never overtakes one that already waits: with a read waiting,
     * nothing is copied here. */
    oldIrql = AcquireLockAt(&ext->ReadLock, irql);
    if (FindReadItem(ext, NULL) == NULL && CopyRingToIrp(ext, Irp, NULL)) {
        ReleaseLockAt(&ext->ReadLock, oldIrql, irql);
        RaiseRxEvents(ext, TRUE);
        return FinishRead(ext, Irp, STATUS_SUCCESS);
    }
    status = QueueReadItemLocked(ext, Irp);
    ReleaseLockAt(&ext->ReadLock, oldIrql, irql);
    if (status == STATUS_PENDING) {
        return STATUS_PENDING;
    }
    /* A read cancelled just as it was queued was marked pending. */
    marked = (BOOLEAN)((IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED) != 0);
    FinishRead(ext, Irp, status);
    return marked ? STATUS_PENDING : status;
}
