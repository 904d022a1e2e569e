/*
 * write_cancel.cpp - the cancel routine of write, flush and immediate
 * character requests.
 *
 * A queued request is completed at once as cancelled. A request whose
 * item belongs to the write thread (its transfer in flight, completed but
 * not yet processed, or kept through an upstream pause) is marked, keeps a
 * cancel routine, and is completed by the thread with the bytes that
 * reached the device; the transfer in flight is cancelled by the thread.
 * Either way the request goes through WriteCompletionList: nothing is
 * completed here.
 */
#include "write/write.h"
#include "core/driver.h"
#include "core/engines.h"
#include "dispatch/dispatch.h"

static PIO_ITEM FindQueuedItem(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    PIO_ITEM item;

    for (item = Ext->WriteQueue; item != NULL; item = item->Next) {
        if (item->Irp == Irp) {
            return item;
        }
    }
    return NULL;
}

VOID CancelWriteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_OBJECT portDO = FindPortDevice(DeviceObject, DISPATCH_LEVEL);
    PDEVICE_EXTENSION ext;
    PWRITE_SLOT slot;
    PIO_ITEM item;
    BOOLEAN kept = FALSE;
    KIRQL oldIrql;

    IoReleaseCancelSpinLock(Irp->CancelIrql);
    if (portDO == NULL) {
        /* Only a closed port is deleted, and a closed port holds no write
         * request. */
        return;
    }
    ext = PortExtension(portDO);

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    item = FindQueuedItem(ext, Irp);
    if (item != NULL) {
        UnlinkItem(item, &ext->WriteQueue);
        item->Next = NULL;
        item->Irp = NULL;
        RetireItemTimer(item);
        /* A request put back by an upstream pause reports what went
         * out before it. */
        RecordBytesSent(item, Irp);
        QueueWriteCompletion(ext, Irp, STATUS_CANCELLED);
        ReleaseWriteItemLocked(ext, item);
    } else if (ext->CurrentWriteItem != NULL && ext->CurrentWriteItem->Irp == Irp) {
        /* The single-transfer thread is sending it: it cancels the chunk
         * and completes the request through the routine put back here. */
        RetireItemTimer(ext->CurrentWriteItem);
        IoSetCancelRoutine(Irp, CancelWriteIrp);
        KeSetEvent(&ext->WriteCancelEvent, IO_NO_INCREMENT, FALSE);
    } else if ((slot = FindBusySlot(ext, Irp)) != NULL) {
        RetireItemTimer(slot->Item);
        if (MarkSlotForCancel(ext, slot)) {
            KeSetEvent(&ext->WriteCancelEvent, IO_NO_INCREMENT, FALSE);
        }
        IoSetCancelRoutine(Irp, CancelWriteIrp);
    } else if ((item = FindThreadItem(ext, Irp, &kept)) != NULL) {
        RetireItemTimer(item);
        IoSetCancelRoutine(Irp, CancelWriteIrp);
        if (kept) {
            KeSetEvent(&ext->SlotTimeoutEvent, IO_NO_INCREMENT, FALSE);
        }
    } else {
        /* Not queued yet (its queueing sees the cancel and lets it go), or
         * finished by the thread as the cancel came: the byte count is the
         * one left in the request. */
        QueueWriteCompletion(ext, Irp, STATUS_CANCELLED);
    }
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
}
