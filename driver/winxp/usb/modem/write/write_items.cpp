/*
 * write_items.cpp - the write items of a port: taken from the free list (or
 * allocated when it is empty), put back after use, and the small rules
 * every path that finishes an item shares.
 *
 * Items are recycled, never freed while the port lives, so that steady
 * writing allocates nothing. Each item's timer and deferred routine object
 * are set up once, when the item is allocated.
 */
#include "write/write.h"
#include "core/driver.h"
#include "core/engines.h"

PIO_ITEM TakeWriteItem(PDEVICE_EXTENSION Ext, PIRP Irp, PUCHAR Buffer, ULONG Length)
{
    PIO_ITEM item = NULL;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->WriteLock);
    if (!IsListEmpty(&Ext->WriteItemFreeList)) {
        item = CONTAINING_RECORD(RemoveHeadList(&Ext->WriteItemFreeList), IO_ITEM, Link);
        InterlockedIncrement(&Ext->WriteItemsInUse);
        /* A deferred routine of the item's previous request may still be
         * on its way: the item is made fresh under the lock it takes. */
        PrepareIoItem(item, Ext->PortDO, CompleteWriteItem);
        item->Irp = Irp;
        item->Buffer = Buffer;
        item->Length = Length;
    }
    KeReleaseSpinLock(&Ext->WriteLock, oldIrql);
    if (item != NULL) {
        return item;
    }

    item = (PIO_ITEM)ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_ITEM), ZR_POOL_TAG);
    if (item == NULL) {
        return NULL;
    }
    RtlZeroMemory(item, sizeof(IO_ITEM));
    KeInitializeDpc(&item->TimerDpc, WriteTimerDpc, item);
    PrepareIoItem(item, Ext->PortDO, CompleteWriteItem);
    item->Irp = Irp;
    item->Buffer = Buffer;
    item->Length = Length;
    InterlockedIncrement(&Ext->WriteItemsAllocated);
    InterlockedIncrement(&Ext->WriteItemsInUse);
    return item;
}

VOID ReleaseWriteItemLocked(PDEVICE_EXTENSION Ext, PIO_ITEM Item)
{
    Item->Irp = NULL;
    Item->Next = NULL;
    InsertTailList(&Ext->WriteItemFreeList, &Item->Link);
    InterlockedDecrement(&Ext->WriteItemsInUse);
}

VOID ReleaseWriteItem(PDEVICE_EXTENSION Ext, PIO_ITEM Item)
{
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->WriteLock);
    ReleaseWriteItemLocked(Ext, Item);
    KeReleaseSpinLock(&Ext->WriteLock, oldIrql);
}

VOID RetireItemTimer(PIO_ITEM Item)
{
    if (!Item->TimedOut) {
        StopItemTimer(Item);
        Item->TimedOut = 1;
    }
}

VOID QueueWriteCompletion(PDEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    InsertTailList(&Ext->WriteCompletionList, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Ext->WriteCompletionEvent, IO_NO_INCREMENT, FALSE);
}

ULONG WriteProgress(PIO_ITEM Item)
{
    /* SendPosition is set once a transfer has carried part of the item
     * (a framed item may have let it go since); Remaining then counts what
     * the device has not taken. */
    if (Item->Framed) {
        return FramedDataSent(Item->Length, Item->Remaining);
    }
    if (Item->SendPosition == NULL) {
        return 0;
    }
    return Item->Length - Item->Remaining;
}

VOID RecordBytesSent(PIO_ITEM Item, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG sent = WriteProgress(Item);

    /* A buffered device control reports at most its output buffer's
     * length: the I/O manager copies that many bytes back. */
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && sent > stack->Parameters.DeviceIoControl.OutputBufferLength) {
        sent = stack->Parameters.DeviceIoControl.OutputBufferLength;
    }
    Irp->IoStatus.Information = sent;
}

BOOLEAN IsFlushItem(PIO_ITEM Item)
{
    return (BOOLEAN)(Item->Irp != NULL &&
                     IoGetCurrentIrpStackLocation(Item->Irp)->MajorFunction == IRP_MJ_FLUSH_BUFFERS);
}

NTSTATUS UnsentItemStatus(PIO_ITEM Item, BOOLEAN Stopping)
{
    if (IsFlushItem(Item)) {
        Item->Length = 0;
        Item->Remaining = 0;
        return STATUS_SUCCESS;
    }
    if (Item->TimedOut) {
        return STATUS_TIMEOUT;
    }
    if (Stopping) {
        return STATUS_CANCELLED;
    }
    return STATUS_PENDING;
}
