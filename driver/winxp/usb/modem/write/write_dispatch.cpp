/*
 * write_dispatch.cpp - the IRP_MJ_WRITE and IRP_MJ_FLUSH_BUFFERS entry of the
 * driver.
 *
 * The write engine (write queue, write threads and time-outs) is not in the
 * driver yet: a write or flush is refused with STATUS_NOT_IMPLEMENTED, and
 * one for a device object that maps to no port with STATUS_DELETE_PENDING.
 */
#include "core/engines.h"
#include "core/driver.h"
#include "dispatch/dispatch.h"

NTSTATUS WriteDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (FindPortDevice(DeviceObject, KeGetCurrentIrql()) == NULL) {
        return CompleteWithStatus(Irp, STATUS_DELETE_PENDING);
    }
    return CompleteWithStatus(Irp, STATUS_NOT_IMPLEMENTED);
}

/* There is no write thread to pause. */
NTSTATUS PauseWriteThread(PDEVICE_EXTENSION Ext)
{
    UNREFERENCED_PARAMETER(Ext);
    return STATUS_UNSUCCESSFUL;
}
