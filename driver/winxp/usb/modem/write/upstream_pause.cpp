/*
 * upstream_pause.cpp - the upstream pause of the multi-transfer thread:
 * the device asks the port to stop sending (its uplink rate dropped to 0),
 * the transfers in flight are aborted, and once none is left the items
 * that did not get through are put back at the head of the write queue in
 * the order they were sent, each to resume from its first byte the device
 * did not take. Sending starts again with the upstream resume. A pause
 * while the device leaves D0 keeps its items the same way; sending starts
 * again with the resume after the power-up.
 */
#include "write/write.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "dispatch/dispatch.h"
#include "usb/usb_requests.h"

VOID BeginUplinkPause(PMULTI_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    BOOLEAN busy;
    KIRQL oldIrql;

    KeClearEvent(&ext->UplinkPauseEvent);
    if (State->CancelMode != CANCEL_MODE_NONE) {
        KeSetEvent(&ext->UplinkPauseDoneEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    State->SendAllowed = FALSE;
    WriteUCharNoFence(&ext->WritePaused, 1);
    State->CancelMode = CANCEL_MODE_UPLINK;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    busy = (BOOLEAN)!IsListEmpty(&ext->BusySlotList);
    if (!busy) {
        WriteUCharNoFence(&ext->WritePaused, ReadUCharNoFence(&ext->LowPower));
        if (IsListEmpty(&ext->TrackingList)) {
            /* Nothing was sent that could need sending again. */
            State->CancelMode = CANCEL_MODE_NONE;
        }
        KeSetEvent(&ext->UplinkPauseDoneEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);

    if (busy && ext->BulkOutPipeIndex != ZR_NO_PIPE) {
        AbortPipe(ext->PortDO, ext->BulkOutPipeIndex, ext->DataInterfaceNumber);
    }
}

BOOLEAN BeginPowerPause(PMULTI_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    BOOLEAN busy;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    busy = (BOOLEAN)!IsListEmpty(&ext->BusySlotList);
    if (busy) {
        State->CancelMode = CANCEL_MODE_POWER;
    }
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
    if (!busy) {
        KeSetEvent(&ext->WritePauseDoneEvent, IO_NO_INCREMENT, FALSE);
        return TRUE;
    }
    /* All at once: a later transfer must not go on once an earlier one
     * has been cut. */
    if (ext->BulkOutPipeIndex != ZR_NO_PIPE) {
        AbortPipe(ext->PortDO, ext->BulkOutPipeIndex, ext->DataInterfaceNumber);
    }
    return FALSE;
}

/* The request's bytes that reached the device before the entry's
 * transfer began. */
static ULONG InfoBefore(PTRACKING_ENTRY Entry)
{
    return (ULONG)Entry->Irp->IoStatus.Information;
}

VOID RequeueTrackedItems(PMULTI_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    PTRACKING_ENTRY entry;
    PIO_ITEM item;
    ULONG info;

    if (IsListEmpty(&ext->TrackingList)) {
        return;
    }
    /* The oldest unfinished transfer decides about a zero-length packet:
     * a lost one is sent again when nothing else follows it; a request
     * cut in the middle of its data continues the run it was part of. */
    entry = CONTAINING_RECORD(ext->TrackingList.Flink, TRACKING_ENTRY, Link);
    if (entry->Irp == NULL) {
        State->ZlpPending = (BOOLEAN)(IsListEmpty(&ext->BusySlotList) && ext->WriteQueue == NULL);
    } else if (entry->Item != NULL && entry->Item->Irp == entry->Irp) {
        info = InfoBefore(entry);
        if (info != 0 && info < entry->InfoAfter && State->ZlpPending) {
            State->ZlpPending = FALSE;
        }
    }

    /* Newest first, each pushed at the head: the queue gets them back in
     * the order they were sent. */
    while (!IsListEmpty(&ext->TrackingList)) {
        entry = CONTAINING_RECORD(RemoveTailList(&ext->TrackingList), TRACKING_ENTRY, Link);
        item = entry->Item;
        if (item != NULL) {
            if (item->Irp == NULL || item->Irp != entry->Irp) {
                /* Its request has been completed already: only the item
                 * is left, and it goes back to the free list. */
                RetireItemTimer(item);
                ReleaseWriteItemLocked(ext, item);
            } else if (item->TimedOut) {
                /* Cancelled or timed out meanwhile: it ends now, with what
                 * went out, rather than wait for the resume. */
                item->Status = STATUS_TIMEOUT;
                CompleteWriteItem(item, TRUE);
                ReleaseWriteItemLocked(ext, item);
            } else {
                item->Irp->IoStatus.Information = entry->InfoAfter - item->Remaining;
                item->Next = ext->WriteQueue;
                ext->WriteQueue = item;
            }
        }
        entry->Item = NULL;
        entry->Irp = NULL;
        entry->Slot = NULL;
        entry->Done = 1;
        InsertTailList(&ext->TrackingFreeList, &entry->Link);
    }
}
