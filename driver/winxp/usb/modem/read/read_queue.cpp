/*
 * read_queue.cpp - the port's read queue: the items that stand for waiting
 * reads (and the carrier items that move received data into the ring while
 * no read waits), their free list, and the cancellation of a queued read.
 *
 * A read is put on the queue and given its cancel routine in one hold of
 * ReadLock, so a cancel routine, which takes ReadLock, always finds the
 * item of a request it was called for while that item still holds it.
 */
#include "read/read.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "dispatch/dispatch.h"
#include "usb/usb_requests.h"

PIO_ITEM TakeReadItem(PDEVICE_EXTENSION Ext)
{
    PIO_ITEM item;

    if (!IsListEmpty(&Ext->ReadItemFreeList)) {
        item = CONTAINING_RECORD(RemoveHeadList(&Ext->ReadItemFreeList), IO_ITEM, Link);
    } else {
        item = (PIO_ITEM)ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_ITEM), ZR_POOL_TAG);
        if (item == NULL) {
            return NULL;
        }
        RtlZeroMemory(item, sizeof(IO_ITEM));
        /* The deferred routine object is set up once for the item's life:
         * a routine of an earlier arming may still be on its way when the
         * item is reused. */
        KeInitializeTimer(&item->Timer);
        KeInitializeDpc(&item->TimerDpc, ReadTimerDpc, item);
        InterlockedIncrement(&Ext->ReadItemsAllocated);
    }
    InterlockedIncrement(&Ext->ReadItemsInUse);
    return item;
}

VOID FreeReadItem(PDEVICE_EXTENSION Ext, PIO_ITEM Item)
{
    Item->Next = NULL;
    InsertTailList(&Ext->ReadItemFreeList, &Item->Link);
    InterlockedDecrement(&Ext->ReadItemsInUse);
}

static BOOLEAN MatchesRead(PIO_ITEM Item, PIRP Irp)
{
    if (Irp != NULL) {
        return (BOOLEAN)(Item->Irp == Irp);
    }
    return (BOOLEAN)(Item->Irp != NULL && !Item->Purged);
}

PIO_ITEM FindReadItem(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    PIO_ITEM item;

    if (Ext->CurrentReadItem != NULL && MatchesRead(Ext->CurrentReadItem, Irp)) {
        return Ext->CurrentReadItem;
    }
    for (item = Ext->ReadQueue; item != NULL; item = item->Next) {
        if (MatchesRead(item, Irp)) {
            return item;
        }
    }
    return NULL;
}

BOOLEAN ReadItemQueued(PDEVICE_EXTENSION Ext, PIO_ITEM Item)
{
    PIO_ITEM item;

    for (item = Ext->ReadQueue; item != NULL; item = item->Next) {
        if (item == Item) {
            return TRUE;
        }
    }
    return FALSE;
}

/* Asks the dispatch thread to start the port's data path. */
static VOID RequestDataPathStart(PDEVICE_EXTENSION Ext)
{
    LONG slot = ReadLongNoFence(&Ext->ManagerSlot);

    if (slot >= 0) {
        KeSetEvent(&gDeviceTable[slot].StartIoEvent, IO_NO_INCREMENT, FALSE);
    }
}

/* Appends the item to the queue and wakes the read threads. A read is
 * refused while the port is closed or going (its close or deletion empties
 * the queue under this same lock) or once it is cancelled. Returns
 * STATUS_PENDING when the item was queued. ReadLock held. */
static NTSTATUS EnqueueReadItem(PDEVICE_EXTENSION Ext, PIO_ITEM Item)
{
    PIRP irp = Item->Irp;
    BOOLEAN wasEmpty = (BOOLEAN)(Ext->ReadQueue == NULL);
    PIO_ITEM *tail;

    Item->Status = STATUS_PENDING;
    InterlockedExchange(&Item->PurgeSnapshot, ReadLongNoFence(&Ext->PurgeSequence));
    Item->QueuedNumber = InterlockedIncrement(&Ext->ReadItemsQueued);

    if (irp != NULL) {
        if (ReadUCharNoFence(&Ext->PortOpen) == 0 || !PortAlive(Ext)) {
            StopItemTimer(Item);
            return STATUS_DELETE_PENDING;
        }
        if (ReadUCharNoFence(&irp->Cancel)) {
            StopItemTimer(Item);
            return STATUS_CANCELLED;
        }
        if (!ReadThreadExists(&Ext->ReadL1ThreadObject, &Ext->ReadL1Thread)) {
            RequestDataPathStart(Ext);
        }
    }

    for (tail = &Ext->ReadQueue; *tail != NULL; tail = &(*tail)->Next) {
    }
    Item->Next = NULL;
    *tail = Item;

    if (irp != NULL) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelReadIrp);
        if (ReadUCharNoFence(&irp->Cancel) && IoSetCancelRoutine(irp, NULL) != NULL) {
            /* Cancelled before the routine was in place: nobody else will
             * see this cancel. */
            UnlinkItem(Item, &Ext->ReadQueue);
            StopItemTimer(Item);
            return STATUS_CANCELLED;
        }
        /* Otherwise a cancel routine that took the routine finds the item
         * here once it holds ReadLock. */
    }

    if (irp != NULL && ReadUCharNoFence(&Ext->ReadL1Stopping)) {
        /* The L1 thread no longer serves reads: it refuses this one. */
        KeSetEvent(&Ext->ReadResumeEvent, IO_NO_INCREMENT, FALSE);
    } else if (irp != NULL && RingLevel(Ext) > 0) {
        KeSetEvent(&Ext->ReadDataForIrpEvent, IO_NO_INCREMENT, FALSE);
    } else if (wasEmpty && Ext->CurrentReadItem == NULL && ReadUCharNoFence(&Ext->PortOpen) == 1 &&
               PortUsable(Ext)) {
        KeSetEvent(&Ext->ReadResumeEvent, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_PENDING;
}

NTSTATUS QueueReadItemLocked(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    PIO_ITEM item;
    NTSTATUS status = STATUS_PENDING;

    if ((Irp == NULL && Ext->ReadQueue != NULL) || Ext->BulkInPipeIndex == ZR_NO_PIPE) {
        return STATUS_SUCCESS;
    }
    item = TakeReadItem(Ext);
    if (item == NULL) {
        return STATUS_NO_MEMORY;
    }
    PrepareIoItem(item, Ext->PortDO, CompleteReadItem);
    if (Irp != NULL) {
        item->Irp = Irp;
        if (!SetReadTimeouts(item)) {
            /* The read completes with the bytes copied at dispatch. */
            status = STATUS_SUCCESS;
        }
    }
    if (status == STATUS_PENDING) {
        status = EnqueueReadItem(Ext, item);
    }
    if (status != STATUS_PENDING) {
        StopItemTimer(item);
        item->Irp = NULL;
        FreeReadItem(Ext, item);
    }
    return status;
}

NTSTATUS QueueReadItem(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;
    NTSTATUS status;

    oldIrql = AcquireLockAt(&Ext->ReadLock, irql);
    status = QueueReadItemLocked(Ext, Irp);
    ReleaseLockAt(&Ext->ReadLock, oldIrql, irql);
    return status;
}

VOID CancelReadIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_OBJECT portDO;
    PDEVICE_EXTENSION ext;
    PIO_ITEM item;
    BOOLEAN queued;
    KIRQL oldIrql;

    IoReleaseCancelSpinLock(Irp->CancelIrql);
    portDO = FindPortDevice(DeviceObject, KeGetCurrentIrql());
    if (portDO == NULL) {
        /* Cannot happen while the read holds its remove-lock hold. */
        return;
    }
    ext = PortExtension(portDO);

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->ReadLock);
    IoSetCancelRoutine(Irp, NULL);
    item = FindReadItem(ext, Irp);
    if (item != NULL) {
        queued = UnlinkItem(item, &ext->ReadQueue);
        StopItemTimer(item);
        item->Irp = NULL;
        if (queued) {
            FreeReadItem(ext, item);
        }
        /* A current item stays with the L1 thread, which lets it go. */
    }
    /* Information keeps the bytes already copied into the read: they have
     * left the ring and exist nowhere else. */
    Irp->IoStatus.Status = STATUS_CANCELLED;
    QueueReadCompletion(ext, Irp, TRUE);
    KeReleaseSpinLock(&ext->ReadLock, oldIrql);
}
