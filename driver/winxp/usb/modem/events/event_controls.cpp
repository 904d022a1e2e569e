/*
 * event_controls.cpp - the device controls of the serial event machinery:
 * the wait mask, the wait for a serial event, the modem status and the
 * wait for a device failure.
 */
#include "events/events.h"
#include "serial/serial.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "device/vendor_config.h"
#include "dispatch/dispatch.h"

NTSTATUS GetWaitMask(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    if (OutputLength(Irp) < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *(PULONG)Buffer = ReadULongNoFence(&PortExtension(PortDO)->WaitMask);
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

/* May run in the caller's context above PASSIVE_LEVEL: then the request is
 * finished by the notification thread. */
NTSTATUS SetWaitMask(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;

    Irp->IoStatus.Information = 0;
    if (InputLength(Irp) < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    WriteULongNoFence(&ext->WaitMask, *(PULONG)Buffer);
    CompleteWaitOnSetMask(ext);
    if (irql == PASSIVE_LEVEL) {
        return STATUS_SUCCESS;
    }
    IoMarkIrpPending(Irp);
    oldIrql = AcquireLockAt(&ext->EventLock, irql);
    QueueControlCompletion(ext, Irp, STATUS_SUCCESS, 0);
    ReleaseLockAt(&ext->EventLock, oldIrql, irql);
    return STATUS_PENDING;
}

/* The checks of a request held until an event: no buffer at all is an
 * invalid request (looked at first), a short one is too small. */
static NTSTATUS CheckHeldOutput(PVOID Buffer, PIRP Irp)
{
    if (Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return OutputLength(Irp) < sizeof(ULONG) ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

NTSTATUS WaitOnMask(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;
    NTSTATUS status;

    Irp->IoStatus.Information = 0;
    status = CheckHeldOutput(Buffer, Irp);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!PortUsable(ext) && ReadUCharNoFence(&ext->PortOpen) == 0 &&
        ReadULongNoFence(&gVendorConfig.Resident) == 0) {
        return STATUS_DELETE_PENDING;
    }
    if (ReadUShortNoFence(&ext->DeviceState) & DS_STATUS_REFRESH) {
        RefreshModemStatus(PortDO, TRUE);
    }

    oldIrql = AcquireLockAt(&ext->EventLock, irql);
    if (ReadULongNoFence(&ext->WaitMask) == 0 || ext->PendingWaitIrp != NULL) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        status = HoldRequest(ext, &ext->PendingWaitIrp, Irp, CancelWaitOnMaskIrp);
    }
    ReleaseLockAt(&ext->EventLock, oldIrql, irql);

    if (status == STATUS_PENDING) {
        /* Data already received counts for the new wait (which this may
         * complete at once, through the completion list). */
        RaiseRxEvents(ext, TRUE);
    }
    return status;
}

NTSTATUS GetModemStatus(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    KIRQL oldIrql;
    ULONG value = 0;

    Irp->IoStatus.Information = 0;
    if (OutputLength(Irp) < sizeof(ULONG) || Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ReadUShortNoFence(&ext->DeviceState) & DS_STATUS_REFRESH) {
        RefreshModemStatus(PortDO, FALSE);
    }
    if (PortUsable(ext)) {
        /* The change bits are reported by events, not here: an
         * application reads the levels. */
        oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->EventLock);
        ext->ModemStatus &= 0xF0;
        value = ext->ModemStatus;
        KeReleaseSpinLock(&ext->EventLock, oldIrql);
    }
    *(PULONG)Buffer = value;
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS WaitNotify(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    KIRQL oldIrql;
    NTSTATUS status;

    Irp->IoStatus.Information = 0;
    status = CheckHeldOutput(Buffer, Irp);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (ReadUCharNoFence(&ext->RemovalPending) == 1 || !PortUsable(ext)) {
        return STATUS_UNSUCCESSFUL;
    }

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->EventLock);
    if (ext->PendingNotifyIrp != NULL) {
        *(PULONG)Buffer = WAIT_NOTIFY_ALREADY_HELD;
        Irp->IoStatus.Information = sizeof(ULONG);
        status = STATUS_UNSUCCESSFUL;
    } else {
        status = HoldRequest(ext, &ext->PendingNotifyIrp, Irp, CancelWaitNotifyIrp);
    }
    KeReleaseSpinLock(&ext->EventLock, oldIrql);
    return status;
}
