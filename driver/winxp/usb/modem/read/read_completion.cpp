/*
 * read_completion.cpp - what happens when a read item is finished: the data
 * delivered with it is stored in the ring and copied on into the oldest
 * waiting read, transfer errors are counted, and a read that is done goes to
 * ReadCompletionList, where the notification thread completes it at
 * PASSIVE_LEVEL. Completions are batched while more reads wait.
 */
#include "read/read.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "dispatch/dispatch.h"

VOID QueueReadCompletion(PDEVICE_EXTENSION Ext, PIRP Irp, BOOLEAN Signal)
{
    InsertTailList(&Ext->ReadCompletionList, &Irp->Tail.Overlay.ListEntry);
    Ext->ReadCompletionCount++;
    if (Signal) {
        KeSetEvent(&Ext->ReadCompletionEvent, IO_NO_INCREMENT, FALSE);
    }
}

static BOOLEAN IsTransferError(NTSTATUS Status)
{
    return (BOOLEAN)(Status == STATUS_UNSUCCESSFUL || Status == STATUS_DEVICE_DATA_ERROR ||
                     Status == STATUS_DEVICE_NOT_READY);
}

/* Counts a failed bulk-in delivery; past the retry limit the device is
 * marked failed, unless the configuration says to carry on. */
static VOID CountReadError(PDEVICE_EXTENSION Ext)
{
    UCHAR count = (UCHAR)(ReadUCharNoFence(&Ext->ReadErrorCount) + 1);
    ULONG limit = Ext->NumOfRetriesOnError;

    WriteUCharNoFence(&Ext->ReadErrorCount, count);
    if (count > limit && Ext->ContinueOnDataError == 0) {
        ClearUShortBits(&Ext->DeviceState, DS_STARTED);
        WriteUCharNoFence(&Ext->ReadErrorCount, (UCHAR)limit);
        WriteUCharNoFence(&Ext->DeviceFailed, 1);
        SignalDeviceError(Ext);
    }
}

/* How many finished reads may wait on the list while others still wait to
 * be served: more when many reads are outstanding. */
static ULONG CompletionBatch(PDEVICE_EXTENSION Ext)
{
    LONG outstanding = ReadLongNoFence(&Ext->OutstandingRequests[OUTSTANDING_READ]);

    if (outstanding <= 50) {
        return 3;
    }
    if (outstanding <= 100) {
        return outstanding - 50 > 3 ? (ULONG)(outstanding - 50) : 3;
    }
    return (ULONG)outstanding / 2;
}

VOID CompleteReadItem(PIO_ITEM Item, BOOLEAN LockHeld)
{
    PDEVICE_EXTENSION ext = PortExtension(Item->PortDevice);
    NTSTATUS status = Item->Status;
    PIO_ITEM target;
    PIRP irp;
    BOOLEAN done = TRUE;
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql = irql;

    if (!LockHeld) {
        oldIrql = AcquireLockAt(&ext->ReadLock, irql);
    }
    if (status == STATUS_SUCCESS && Item->DataLength > 0) {
        WriteUCharNoFence(&ext->ReadErrorCount, 0);
        StoreReceivedData(ext, Item->Data, Item->DataLength);
    } else if (IsTransferError(status)) {
        CountReadError(ext);
    }

    target = Item->Irp != NULL ? Item : FindReadItem(ext, NULL);
    if (ext->CurrentReadItem == Item) {
        ext->CurrentReadItem = NULL;
    }
    Item->DataLength = 0;
    if (target == NULL) {
        goto out;
    }
    irp = target->Irp;

    if (status == STATUS_SUCCESS || (status == STATUS_TIMEOUT && target == FindReadItem(ext, NULL))) {
        done = CopyRingToIrp(ext, irp, target);
    }
    if (ReadUCharNoFence(&irp->Cancel)) {
        done = TRUE;
    }
    if (!done) {
        goto out;
    }

    if (IoSetCancelRoutine(irp, NULL) == NULL) {
        /* Its cancel routine runs and completes it; the timer's reference
         * is given back here, once. */
        StopItemTimer(target);
        target->TimedOut = 1;
        if (ext->ReadQueue == NULL) {
            RaiseRxEvents(ext, FALSE);
        }
        goto out;
    }
    StopItemTimer(target);
    target->Irp = NULL;
    /* Information stays what the read holds, cancelled or not. */
    irp->IoStatus.Status = status;
    QueueReadCompletion(ext, irp, FALSE);

    ext->ReadCompletionBatch = CompletionBatch(ext);
    if (FindReadItem(ext, NULL) == NULL || RingLevel(ext) == 0 ||
        ext->ReadCompletionCount >= ext->ReadCompletionBatch) {
        KeSetEvent(&ext->ReadCompletionEvent, IO_NO_INCREMENT, FALSE);
    }
    if (ext->ReadQueue == NULL) {
        RaiseRxEvents(ext, FALSE);
    }
out:
    if (!LockHeld) {
        ReleaseLockAt(&ext->ReadLock, oldIrql, irql);
    }
}

VOID FinishCurrentItem(PDEVICE_EXTENSION Ext, PIO_ITEM Item, NTSTATUS Status)
{
    Item->Status = Status;
    Item->Complete(Item, TRUE);
    if (Ext->CurrentReadItem == Item) {
        Ext->CurrentReadItem = NULL;
    }
    FreeReadItem(Ext, Item);
}

VOID SweepTimedOutReads(PDEVICE_EXTENSION Ext)
{
    PIO_ITEM *link;
    PIO_ITEM item;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
    link = &Ext->ReadQueue;
    while ((item = *link) != NULL) {
        if (!item->TimedOut) {
            link = &item->Next;
            continue;
        }
        *link = item->Next;
        item->Next = NULL;
        item->Status = STATUS_TIMEOUT;
        item->Complete(item, TRUE);
        FreeReadItem(Ext, item);
    }
    KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
}
