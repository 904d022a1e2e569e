/*
 * write_timeout.cpp - the total time-out of a write: the item timer's
 * deferred routine, what an expiry does wherever the item is, and the
 * sweep of queued items that timed out.
 *
 * The timer is armed once, when the request is queued, for constant +
 * multiplier x length; an item whose timer fired is TimedOut and its timer
 * is stopped for good. A queued item is completed with STATUS_TIMEOUT at
 * once; one whose transfer is in flight has the transfer cancelled and is
 * completed by the write thread with the bytes already sent.
 */
#include "write/write.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "dispatch/dispatch.h"

VOID WriteTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    PIO_ITEM item = (PIO_ITEM)DeferredContext;
    /* The item never changes port: its port device object can be read
     * before the lock, even while the item is being reused. */
    PDEVICE_EXTENSION ext = PortExtension(item->PortDevice);

    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);

    KeAcquireSpinLockAtDpcLevel(&ext->WriteLock);
    if (!ItemTimerFired(item)) {
        KeReleaseSpinLockFromDpcLevel(&ext->WriteLock);
        return;
    }
    if (item->Irp == NULL) {
        StopItemTimer(item);
        KeReleaseSpinLockFromDpcLevel(&ext->WriteLock);
        return;
    }
    item->TimedOut = 1;
    SlotWriteTimerExpired(item);
    /* Nothing of the item is touched once the lock is let go: it may be
     * free and reused by then. */
    KeReleaseSpinLockFromDpcLevel(&ext->WriteLock);
}

VOID SlotWriteTimerExpired(PIO_ITEM Item)
{
    PDEVICE_EXTENSION ext = PortExtension(Item->PortDevice);
    PWRITE_SLOT slot;

    StopItemTimer(Item);
    if (UnlinkItem(Item, &ext->WriteQueue)) {
        Item->Next = NULL;
        Item->Status = STATUS_TIMEOUT;
        CompleteWriteItem(Item, TRUE);
        ReleaseWriteItemLocked(ext, Item);
        return;
    }
    if (Item == ext->CurrentWriteItem) {
        /* The single-transfer thread cancels the chunk in flight and
         * completes the item with the bytes sent so far. */
        KeSetEvent(&ext->WriteCancelEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    slot = FindBusySlot(ext, Item->Irp);
    if (slot != NULL) {
        /* The write thread cancels the transfer; its completion completes
         * the request. */
        MarkSlotForCancel(ext, slot);
        KeSetEvent(&ext->WriteCancelEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    /* The item's transfer has ended: a completion the thread has still to
     * process, or a transfer kept through an upstream pause, which the
     * thread completes now. */
    KeSetEvent(&ext->SlotTimeoutEvent, IO_NO_INCREMENT, FALSE);
}

VOID SweepTimedOutWrites(PDEVICE_EXTENSION Ext)
{
    PIO_ITEM *link;
    PIO_ITEM item;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->WriteLock);
    link = &Ext->WriteQueue;
    while ((item = *link) != NULL) {
        if (!item->TimedOut) {
            link = &item->Next;
            continue;
        }
        *link = item->Next;
        item->Next = NULL;
        item->Status = STATUS_TIMEOUT;
        CompleteWriteItem(item, TRUE);
        ReleaseWriteItemLocked(Ext, item);
    }
    KeReleaseSpinLock(&Ext->WriteLock, oldIrql);
}
