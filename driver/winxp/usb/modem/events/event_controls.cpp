/*
 * event_controls.cpp - the device controls of the serial event machinery:
 * the wait mask, the wait for a serial event, the modem status and the
 * wait for a device error.
 *
 * They are not in the driver yet: each ends with STATUS_NOT_IMPLEMENTED
 * and Information 0.
 */
#include "core/engines.h"

static NTSTATUS NotInTheDriverYet(PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS GetWaitMask(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    return NotInTheDriverYet(Irp);
}

NTSTATUS SetWaitMask(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    return NotInTheDriverYet(Irp);
}

NTSTATUS WaitOnMask(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    return NotInTheDriverYet(Irp);
}

NTSTATUS GetModemStatus(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    return NotInTheDriverYet(Irp);
}

NTSTATUS WaitNotify(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    return NotInTheDriverYet(Irp);
}
