/*
 * read_dispatch.cpp - the IRP_MJ_READ entry of the driver.
 *
 * The read engine (receive ring, read threads and time-outs) is not in the
 * driver yet: a read is refused with STATUS_NOT_IMPLEMENTED, and a read for
 * a device object that maps to no port with STATUS_DELETE_PENDING.
 */
#include "core/engines.h"
#include "core/driver.h"
#include "dispatch/dispatch.h"

NTSTATUS ReadDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (FindPortDevice(DeviceObject, KeGetCurrentIrql()) == NULL) {
        return CompleteWithStatus(Irp, STATUS_DELETE_PENDING);
    }
    return CompleteWithStatus(Irp, STATUS_NOT_IMPLEMENTED);
}

/* There are no read threads to pause. */
NTSTATUS PauseReading(PDEVICE_EXTENSION Ext)
{
    UNREFERENCED_PARAMETER(Ext);
    return STATUS_UNSUCCESSFUL;
}
