/*
 * serial_events.cpp - the port's serial event engine: one word of line
 * levels and pending events, the modem status byte, and the held
 * wait-on-mask and wait-notify requests.
 *
 * Every change of the event word, the modem status and the held requests
 * is made under EventLock. Nothing is completed here under a lock or at
 * DISPATCH_LEVEL: a finished request goes on ControlCompletionList and
 * the notification thread completes it. Who owns a held request is
 * decided by taking back its cancel routine.
 */
#include "events/events.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "dispatch/dispatch.h"

/* Takes the held request out of *Slot when its cancel routine can still be
 * taken back; called with EventLock held. When the routine is gone it
 * runs, and completes the request, on its own. */
static PIRP TakeHeldRequest(PIRP *Slot)
{
    PIRP irp = *Slot;

    if (irp == NULL) {
        return NULL;
    }
    if (IoSetCancelRoutine(irp, NULL) == NULL) {
        return NULL;
    }
    *Slot = NULL;
    return irp;
}

NTSTATUS HoldRequest(PDEVICE_EXTENSION Ext, PIRP *Slot, PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    IoMarkIrpPending(Irp);
    *Slot = Irp;
    IoSetCancelRoutine(Irp, CancelRoutine);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        /* Cancelled as it came: it is marked pending already, so it ends
         * through the completion list like every held request. */
        *Slot = NULL;
        QueueControlCompletion(Ext, Irp, STATUS_CANCELLED, 0);
    }
    return STATUS_PENDING;
}

VOID QueueControlCompletion(PDEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    InsertTailList(&Ext->ControlCompletionList, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Ext->ControlCompletionEvent, IO_NO_INCREMENT, FALSE);
}

static UCHAR BuildModemStatus(USHORT Changed, USHORT New)
{
    UCHAR status = 0;

    if (Changed & SERIAL_EV_CTS) {
        status |= SERIAL_MSR_DCTS;
    }
    if (New & SERIAL_EV_CTS) {
        status |= SERIAL_MSR_CTS;
    }
    if (Changed & SERIAL_EV_DSR) {
        status |= SERIAL_MSR_DDSR;
    }
    if (New & SERIAL_EV_DSR) {
        status |= SERIAL_MSR_DSR;
    }
    if (Changed & SERIAL_EV_RING) {
        status |= SERIAL_MSR_TERI;
    }
    if (New & SERIAL_EV_RING) {
        status |= SERIAL_MSR_RI;
    }
    if (Changed & SERIAL_EV_RLSD) {
        status |= SERIAL_MSR_DDCD;
    }
    if (New & SERIAL_EV_RLSD) {
        status |= SERIAL_MSR_DCD;
    }
    return status;
}

/* The update itself; caller holds EventLock. */
static USHORT UpdateEventStateLocked(PDEVICE_EXTENSION Ext, USHORT Bits, USHORT Mask, BOOLEAN QueryOnly)
{
    BOOLEAN force = (BOOLEAN)(Mask == 0);
    USHORT old = Ext->EventState;
    USHORT next = (USHORT)((Bits & Mask) | (old & ~Mask));
    USHORT changed;
    USHORT result;
    PIRP irp;

    /* The device reports no CTS: it follows DSR. */
    if (next & SERIAL_EV_DSR) {
        next |= SERIAL_EV_CTS;
    } else {
        next &= (USHORT)~SERIAL_EV_CTS;
    }
    changed = (USHORT)((old ^ next) & EVENT_LEVEL_BITS);
    if (changed != 0) {
        Ext->ModemStatus = BuildModemStatus(changed, next);
    }
    Ext->EventState = next;
    result = (USHORT)(changed | (next & EVENT_PENDING_BITS));
    /* A parity-error event is never reported. */
    if (result & SERIAL_EV_PERR) {
        Ext->EventState &= (USHORT)~SERIAL_EV_PERR;
        result &= (USHORT)~SERIAL_EV_PERR;
    }
    if (QueryOnly) {
        return result;
    }
    if (!force) {
        force = (BOOLEAN)((ReadULongNoFence(&Ext->WaitMask) & result) != 0);
    }
    if (Ext->PendingWaitIrp != NULL && force) {
        irp = TakeHeldRequest(&Ext->PendingWaitIrp);
        if (irp != NULL) {
            /* The wait reports the pending events: they are consumed, the
             * levels stay. A wait whose cancel routine has it already
             * reports nothing, and the events stay for the next wait. */
            Ext->EventState &= EVENT_LEVEL_BITS;
            *(PULONG)irp->AssociatedIrp.SystemBuffer = ReadULongNoFence(&Ext->WaitMask) & result;
            QueueControlCompletion(Ext, irp, STATUS_SUCCESS, sizeof(ULONG));
        }
    }
    return 0;
}

USHORT UpdateEventState(PDEVICE_EXTENSION Ext, USHORT Bits, USHORT Mask, BOOLEAN QueryOnly)
{
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;
    USHORT result;

    oldIrql = AcquireLockAt(&Ext->EventLock, irql);
    result = UpdateEventStateLocked(Ext, Bits, Mask, QueryOnly);
    ReleaseLockAt(&Ext->EventLock, oldIrql, irql);
    return result;
}

USHORT RefreshModemStatus(PDEVICE_OBJECT PortDO, BOOLEAN QueryOnly)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;
    USHORT saved;
    USHORT result;

    if (ReadUCharNoFence(&ext->DeviceType) == PORT_TYPE_NONE) {
        return 0;
    }
    /* One hold of the lock: no other update can slip between the clearing
     * and the re-report. */
    oldIrql = AcquireLockAt(&ext->EventLock, irql);
    saved = ext->EventState;
    ClearUShortBits(&ext->DeviceState, DS_STATUS_REFRESH);
    ext->EventState = 0;
    result = UpdateEventStateLocked(ext, (USHORT)(saved & 0xFF77), 0xFFFF, QueryOnly);
    ReleaseLockAt(&ext->EventLock, oldIrql, irql);
    return result;
}

VOID CompleteWaitOnSetMask(PDEVICE_EXTENSION Ext)
{
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;
    PIRP irp;

    oldIrql = AcquireLockAt(&Ext->EventLock, irql);
    irp = TakeHeldRequest(&Ext->PendingWaitIrp);
    if (irp == NULL) {
        ReleaseLockAt(&Ext->EventLock, oldIrql, irql);
        return;
    }
    *(PULONG)irp->AssociatedIrp.SystemBuffer = 0;
    if (irql != PASSIVE_LEVEL) {
        QueueControlCompletion(Ext, irp, STATUS_SUCCESS, sizeof(ULONG));
        ReleaseLockAt(&Ext->EventLock, oldIrql, irql);
        return;
    }
    ReleaseLockAt(&Ext->EventLock, oldIrql, irql);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = sizeof(ULONG);
    ReleaseRequestHold(Ext, irp, OUTSTANDING_GENERAL);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

VOID SignalDeviceError(PDEVICE_EXTENSION Ext)
{
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;
    PIRP irp;

    oldIrql = AcquireLockAt(&Ext->EventLock, irql);
    irp = TakeHeldRequest(&Ext->PendingNotifyIrp);
    if (irp != NULL) {
        *(PULONG)irp->AssociatedIrp.SystemBuffer = WAIT_NOTIFY_DEVICE_FAILED;
        QueueControlCompletion(Ext, irp, STATUS_SUCCESS, sizeof(ULONG));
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
        QueueControlCompletion(ext, irp, STATUS_CANCELLED, 0);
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

/* The cancel routine of a held request: whoever took the routine away
 * from it owns it, and that is this routine now. */
static VOID CancelHeldIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Notify)
{
    PDEVICE_OBJECT portDO = FindPortDevice(DeviceObject, DISPATCH_LEVEL);
    PDEVICE_EXTENSION ext;
    PIRP *slot;
    KIRQL oldIrql;

    IoReleaseCancelSpinLock(Irp->CancelIrql);
    if (portDO == NULL) {
        /* A held request keeps its port open, so the port is there. */
        return;
    }
    ext = PortExtension(portDO);
    slot = Notify ? &ext->PendingNotifyIrp : &ext->PendingWaitIrp;
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->EventLock);
    IoSetCancelRoutine(Irp, NULL);
    if (*slot == Irp) {
        *slot = NULL;
    }
    QueueControlCompletion(ext, Irp, STATUS_CANCELLED, 0);
    KeReleaseSpinLock(&ext->EventLock, oldIrql);
}

VOID CancelWaitOnMaskIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    CancelHeldIrp(DeviceObject, Irp, FALSE);
}

VOID CancelWaitNotifyIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    CancelHeldIrp(DeviceObject, Irp, TRUE);
}
