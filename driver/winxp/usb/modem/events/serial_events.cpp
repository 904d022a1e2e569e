/*
 * serial_events.cpp - the port's serial events as Plug and Play, close and
 * cleanup use them.
 *
 * The wait-mask and wait-notify controls are not in the driver yet, so no
 * request is ever held here: the routines below complete a held request
 * when there is one (through the control completion list, like every
 * deferred completion of the port) and otherwise only keep the event word.
 */
#include "core/engines.h"
#include "core/driver.h"
#include "dispatch/dispatch.h"

#define NOTIFY_DEVICE_GONE 1

/* Takes the held request out of *Slot when its cancel routine can still be
 * taken back; called with EventLock held. */
static PIRP TakeHeldRequest(PIRP *Slot)
{
    PIRP irp = *Slot;

    if (irp == NULL) {
        return NULL;
    }
    *Slot = NULL;
    if (IoSetCancelRoutine(irp, NULL) == NULL) {
        /* Its cancel routine runs and completes it. */
        return NULL;
    }
    return irp;
}

static VOID QueueControlCompletion(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    InsertTailList(&Ext->ControlCompletionList, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Ext->ControlCompletionEvent, IO_NO_INCREMENT, FALSE);
}

VOID SignalDeviceError(PDEVICE_EXTENSION Ext)
{
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;
    PIRP irp;

    oldIrql = AcquireLockAt(&Ext->EventLock, irql);
    irp = TakeHeldRequest(&Ext->PendingNotifyIrp);
    if (irp != NULL) {
        *(PULONG)irp->AssociatedIrp.SystemBuffer = NOTIFY_DEVICE_GONE;
        irp->IoStatus.Information = sizeof(ULONG);
        irp->IoStatus.Status = STATUS_SUCCESS;
        QueueControlCompletion(Ext, irp);
    }
    ReleaseLockAt(&Ext->EventLock, oldIrql, irql);
}

static VOID CancelHeld(PDEVICE_OBJECT DeviceObject, BOOLEAN Notify)
{
    PDEVICE_EXTENSION ext = PortExtension(DeviceObject);
    KIRQL oldIrql;
    PIRP irp;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->EventLock);
    irp = TakeHeldRequest(Notify ? &ext->PendingNotifyIrp : &ext->PendingWaitIrp);
    if (irp != NULL) {
        irp->IoStatus.Information = 0;
        irp->IoStatus.Status = STATUS_CANCELLED;
        QueueControlCompletion(ext, irp);
    }
    KeReleaseSpinLock(&ext->EventLock, oldIrql);
}

VOID CancelWaitOnMask(PDEVICE_OBJECT DeviceObject)
{
    CancelHeld(DeviceObject, FALSE);
}

VOID CancelWaitNotify(PDEVICE_OBJECT DeviceObject)
{
    CancelHeld(DeviceObject, TRUE);
}

/* Applies Bits under Mask to the event word: line levels, and events that
 * stay pending until a wait reports them. No wait can be held yet, so
 * there is nothing to complete. */
USHORT UpdateEventState(PDEVICE_EXTENSION Ext, USHORT Bits, USHORT Mask, BOOLEAN QueryOnly)
{
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;
    USHORT state;

    oldIrql = AcquireLockAt(&Ext->EventLock, irql);
    state = (USHORT)(((Ext->EventState & ~Mask) | (Bits & Mask)) & ~SERIAL_EV_PERR);
    if (!QueryOnly) {
        Ext->EventState = state;
    }
    ReleaseLockAt(&Ext->EventLock, oldIrql, irql);
    return QueryOnly ? state : 0;
}
