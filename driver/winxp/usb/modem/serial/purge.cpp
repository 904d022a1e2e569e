/*
 * purge.cpp - IOCTL_SERIAL_PURGE: the receive abort, which cancels the read
 * requests that were waiting when the purge was dispatched, and the
 * receive clear, which empties the ring. Transmit purges are accepted and
 * leave the writes alone: queued and in-flight writes go on.
 *
 * The main dispatch routine numbered the purge (PurgeSequence) as it
 * queued the request: a read queued from then on carries that number or a
 * later one in PurgeSnapshot and is not this purge's to cancel, whichever
 * way the purges before it ended.
 */
#include "serial/serial.h"
#include "core/atomic.h"
#include "core/engines.h"

#define PURGE_ALL (SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR)

/* MarkPurgedReads result flags */
#define PURGE_MARKED_CURRENT 0x1
#define PURGE_MARKED_QUEUED 0x2
#define PURGE_UNMARKED_REMAIN 0x4
#define PURGE_CURRENT_IS_NEWER 0x8

VOID NumberPurge(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    LONG number;

    do {
        number = InterlockedIncrement(&Ext->PurgeSequence);
    } while (number == 0);
    /* The number rides in the request while the port owns it. */
    Irp->Tail.Overlay.DriverContext[0] = (PVOID)(ULONG_PTR)(ULONG)number;
}

/* The purge's number; one that came without (not through the main
 * dispatch) is numbered now. */
static LONG PurgeNumber(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    if (Irp->Tail.Overlay.DriverContext[0] == NULL) {
        NumberPurge(Ext, Irp);
    }
    return (LONG)(ULONG)(ULONG_PTR)Irp->Tail.Overlay.DriverContext[0];
}

/* TRUE when Item was queued before purge Number was dispatched. */
static BOOLEAN QueuedBefore(PIO_ITEM Item, LONG Number)
{
    return (BOOLEAN)((LONG)((ULONG)ReadLongNoFence(&Item->PurgeSnapshot) - (ULONG)Number) < 0);
}

/* Marks the reads the purge cancels: the current item and the queued ones
 * that carry a request and were queued before the purge began. */
static USHORT MarkPurgedReads(PDEVICE_OBJECT PortDO, LONG Number)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    USHORT result = 0;
    PIO_ITEM item;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->ReadLock);
    item = ext->CurrentReadItem;
    if (item != NULL) {
        if (!QueuedBefore(item, Number)) {
            result |= PURGE_CURRENT_IS_NEWER;
        } else if (item->Irp != NULL) {
            item->Purged = 1;
            result |= PURGE_MARKED_CURRENT;
        }
    }
    for (item = ext->ReadQueue; item != NULL; item = item->Next) {
        if (QueuedBefore(item, Number) && item->Irp != NULL) {
            item->Purged = 1;
            result |= PURGE_MARKED_QUEUED;
        } else {
            result |= PURGE_UNMARKED_REMAIN;
        }
    }
    KeReleaseSpinLock(&ext->ReadLock, oldIrql);
    return result;
}

/* Ends a purged item that is off the queue; ReadLock is held. */
static VOID FinishPurgedRead(PDEVICE_EXTENSION Ext, PIO_ITEM Item)
{
    Item->Next = NULL;
    Item->Status = STATUS_CANCELLED;
    Item->Complete(Item, TRUE);
    InsertTailList(&Ext->ReadItemFreeList, &Item->Link);
    InterlockedDecrement(&Ext->ReadItemsInUse);
}

/* Takes every marked item off the read queue and cancels its request. */
static VOID RemovePurgedReads(PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PIO_ITEM previous;
    PIO_ITEM item;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->ReadLock);
    while (ext->ReadQueue != NULL && ext->ReadQueue->Purged) {
        item = ext->ReadQueue;
        ext->ReadQueue = item->Next;
        FinishPurgedRead(ext, item);
    }
    previous = ext->ReadQueue;
    while (previous != NULL && previous->Next != NULL) {
        item = previous->Next;
        if (item->Purged) {
            previous->Next = item->Next;
            FinishPurgedRead(ext, item);
        } else {
            previous = item;
        }
    }
    KeReleaseSpinLock(&ext->ReadLock, oldIrql);
}

/* Cancels the reads that were waiting when the purge began. The read
 * thread drops the data in flight for the current read, if it has one,
 * before the queue is swept. Returns what MarkPurgedReads found. */
static USHORT AbortReads(PDEVICE_EXTENSION Ext, LONG Number)
{
    LARGE_INTEGER timeout;
    USHORT marked;

    marked = MarkPurgedReads(Ext->PortDO, Number);
    if (ReadUCharNoFence(&Ext->ReadItemInProgress) == 1 && (marked & PURGE_MARKED_CURRENT)) {
        KeClearEvent(&Ext->ReadResetDoneEvent);
        KeSetEvent(&Ext->ReadResetEvent, IO_NO_INCREMENT, FALSE);
        timeout.QuadPart = -20000000LL;
        KeWaitForSingleObject(&Ext->ReadResetDoneEvent, Executive, KernelMode, FALSE, &timeout);
    }
    RemovePurgedReads(Ext->PortDO);
    return marked;
}

/* After a receive abort reception must go on: when the purge left no read
 * of its own on the queue, a carrier item takes the data arriving now into
 * the ring. */
static VOID KeepReceiving(PDEVICE_EXTENSION Ext, USHORT Marked)
{
    KIRQL oldIrql;
    BOOLEAN queueEmpty;

    if (!PortUsable(Ext)) {
        return;
    }
    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
    queueEmpty = (BOOLEAN)(Ext->ReadQueue == NULL);
    KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
    if ((Marked & PURGE_UNMARKED_REMAIN) == 0 || queueEmpty) {
        (VOID) QueueReadItem(Ext, NULL);
    }
}

NTSTATUS SerialPurge(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    BOOLEAN passive = (BOOLEAN)(KeGetCurrentIrql() == PASSIVE_LEVEL);
    USHORT marked = 0;
    ULONG mask;

    if (Buffer == NULL || InputLength(Irp) < sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    mask = *(PULONG)Buffer;
    if (mask == 0 || (mask & ~PURGE_ALL) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (mask & SERIAL_PURGE_RXABORT) {
        if (!passive) {
            return STATUS_INVALID_PARAMETER;
        }
        marked = AbortReads(ext, PurgeNumber(ext, Irp));
    }
    if ((mask & SERIAL_PURGE_RXCLEAR) && passive) {
        /* The ring only: data still in the read buffers below it stays. */
        RewindReadBuffer(ext);
    }
    if (mask & SERIAL_PURGE_RXABORT) {
        KeepReceiving(ext, marked);
    }
    return STATUS_SUCCESS;
}
