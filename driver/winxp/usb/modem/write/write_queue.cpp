/*
 * write_queue.cpp - the port's write queue: queueing a write, a flush or an
 * immediate character with its total time-out, and the count of bytes not
 * yet sent.
 *
 * Writes and flushes join the tail of the queue, immediate characters its
 * head. A request is queued under WriteLock only while the port is open
 * and not going: close and deletion empty the queue under the same lock,
 * so nothing can be left behind them.
 */
#include "write/write.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "dispatch/dispatch.h"

BOOLEAN WriteThreadExists(PDEVICE_EXTENSION Ext)
{
    return (BOOLEAN)(ReadPointerNoFence((PVOID const volatile *)&Ext->WriteThreadObject) != NULL ||
                     ReadPointerNoFence((PVOID const volatile *)&Ext->WriteThreadHandle) != NULL);
}

/* Total time-out of the request in milliseconds: multiplier x length +
 * constant, in 32-bit arithmetic (a huge product wraps; no value has a
 * special meaning for writes). */
static ULONG WriteTimeoutMs(PDEVICE_EXTENSION Ext, ULONG Length)
{
    PSERIAL_TIMEOUTS timeouts = Ext->Timeouts;

    if (timeouts == NULL) {
        return 0;
    }
    return ReadULongNoFence(&timeouts->WriteTotalTimeoutMultiplier) * Length +
           ReadULongNoFence(&timeouts->WriteTotalTimeoutConstant);
}

BOOLEAN ArmWriteTimer(PIO_ITEM Item)
{
    PDEVICE_EXTENSION ext = PortExtension(Item->PortDevice);
    ULONG ms = WriteTimeoutMs(ext, Item->Length);

    /* Armed once, for the whole request: it is never re-armed while the
     * request is being sent. No time-out arms nothing and holds
     * nothing. */
    Item->TimeoutMs = ms;
    if (ms != 0) {
        if (!TakeItemTimerReference(Item)) {
            return FALSE;
        }
        SetItemTimer(Item, ms);
    }
    IoSetCancelRoutine(Item->Irp, CancelWriteIrp);
    return TRUE;
}

/* Under WriteLock, with the cancel routine in place: a request cancelled
 * meanwhile, or sent to a port that has been closed or is going, does not
 * join the queue. STATUS_SUCCESS lets it join; STATUS_PENDING means that
 * its cancellation is under way (its cancel routine completes it and the
 * item is back on the free list); any other status is for the caller to
 * complete the request with. */
static NTSTATUS CheckBeforeQueueing(PDEVICE_EXTENSION Ext, PIO_ITEM Item)
{
    PIRP irp = Item->Irp;
    NTSTATUS refusal;

    if (ReadUCharNoFence(&irp->Cancel)) {
        refusal = STATUS_CANCELLED;
    } else if (ReadUCharNoFence(&Ext->PortOpen) == 0 || !PortAlive(Ext)) {
        refusal = STATUS_DELETE_PENDING;
    } else {
        return STATUS_SUCCESS;
    }
    RetireItemTimer(Item);
    if (IoSetCancelRoutine(irp, NULL) != NULL) {
        Item->Status = refusal;
        return refusal;
    }
    /* The cancel routine waits for WriteLock; it finds no item and
     * completes the request. */
    IoMarkIrpPending(irp);
    Item->Status = STATUS_PENDING;
    ReleaseWriteItemLocked(Ext, Item);
    return STATUS_PENDING;
}

/* Arms the item (time-out and cancel routine) and queues it; the item's
 * Status is STATUS_PENDING. */
static NTSTATUS EnqueueItem(PIO_ITEM Item, BOOLEAN AtHead, BOOLEAN Timed)
{
    PDEVICE_EXTENSION ext = PortExtension(Item->PortDevice);
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;
    NTSTATUS status;
    PIO_ITEM *tail;
    BOOLEAN wasEmpty;
    LONG slot;

    InterlockedExchange(&Item->PurgeSnapshot, ReadLongNoFence(&ext->PurgeSequence));
    Item->Irp->IoStatus.Information = 0;

    oldIrql = AcquireLockAt(&ext->WriteLock, irql);
    if (Timed) {
        if (!ArmWriteTimer(Item)) {
            ReleaseLockAt(&ext->WriteLock, oldIrql, irql);
            Item->Status = STATUS_UNSUCCESSFUL;
            return STATUS_UNSUCCESSFUL;
        }
    } else {
        IoSetCancelRoutine(Item->Irp, CancelWriteIrp);
    }
    status = CheckBeforeQueueing(ext, Item);
    if (status != STATUS_SUCCESS) {
        ReleaseLockAt(&ext->WriteLock, oldIrql, irql);
        return status;
    }

    slot = ReadLongNoFence(&ext->ManagerSlot);
    if (!WriteThreadExists(ext) && slot >= 0) {
        /* The dispatch thread starts the I/O threads of an open port. The
         * request's remove-lock hold keeps the slot the port's. */
        KeSetEvent(&gDeviceTable[slot].StartIoEvent, IO_NO_INCREMENT, FALSE);
    }
    wasEmpty = (BOOLEAN)(ext->WriteQueue == NULL);
    Item->Next = NULL;
    if (AtHead) {
        Item->Next = ext->WriteQueue;
        ext->WriteQueue = Item;
    } else {
        for (tail = &ext->WriteQueue; *tail != NULL; tail = &(*tail)->Next) {
        }
        *tail = Item;
    }
    if (wasEmpty || AtHead) {
        KeSetEvent(&ext->WriteKickEvent, IO_NO_INCREMENT, FALSE);
    }
    if (Item->TimedOut) {
        KeSetEvent(&ext->WriteTimeoutSweepEvent, IO_NO_INCREMENT, FALSE);
    }
    /* Marked pending while WriteLock keeps every completer away. */
    IoMarkIrpPending(Item->Irp);
    ReleaseLockAt(&ext->WriteLock, oldIrql, irql);
    return STATUS_PENDING;
}

NTSTATUS QueueWriteItem(PIO_ITEM Item)
{
    PDEVICE_EXTENSION ext = PortExtension(Item->PortDevice);
    BOOLEAN isWrite = (BOOLEAN)(IoGetCurrentIrpStackLocation(Item->Irp)->MajorFunction == IRP_MJ_WRITE);

    if (ReadUCharNoFence(&ext->DeviceFailed) == 1) {
        Item->Status = STATUS_DELETE_PENDING;
        return Item->Status;
    }
    if (isWrite && Item->Length == 0) {
        Item->Status = STATUS_SUCCESS;
        return Item->Status;
    }
    if (isWrite && Item->Buffer == NULL) {
        Item->Status = STATUS_INVALID_PARAMETER;
        return Item->Status;
    }
    Item->Status = STATUS_PENDING;
    return EnqueueItem(Item, FALSE, isWrite);
}

NTSTATUS QueueImmediateItem(PIO_ITEM Item)
{
    PDEVICE_EXTENSION ext = PortExtension(Item->PortDevice);

    if (!WriteThreadExists(ext) && PortUsable(ext)) {
        /* Queued behind the rest, without a time-out, while the thread is
         * being started. */
        return QueueWriteItem(Item);
    }
    if (Item->Length == 0) {
        Item->Status = STATUS_SUCCESS;
        return Item->Status;
    }
    Item->Status = STATUS_PENDING;
    return EnqueueItem(Item, TRUE, TRUE);
}

ULONG PendingWriteBytes(PDEVICE_EXTENSION Ext)
{
    PLIST_ENTRY link;
    PIO_ITEM item;
    ULONG total = 0;
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;

    oldIrql = AcquireLockAt(&Ext->WriteLock, irql);
    for (link = Ext->BusySlotList.Flink; link != &Ext->BusySlotList; link = link->Flink) {
        total += CONTAINING_RECORD(link, WRITE_SLOT, Link)->Bytes;
    }
    if (Ext->CurrentWriteItem != NULL) {
        total += Ext->CurrentWriteItem->Length - WriteProgress(Ext->CurrentWriteItem);
    }
    for (item = Ext->WriteQueue; item != NULL; item = item->Next) {
        /* Data bytes, also for an item whose framed form is being sent. */
        total += item->Length - WriteProgress(item);
    }
    ReleaseLockAt(&Ext->WriteLock, oldIrql, irql);
    return total;
}
