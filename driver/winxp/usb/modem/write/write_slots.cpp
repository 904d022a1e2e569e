/*
 * write_slots.cpp - the write slots of the multi-transfer thread: sending an
 * item (or a zero-length packet) as one bulk-out transfer on a slot, the
 * transfer's completion routine, the processing of a completed transfer,
 * the tracking entries that keep the transfers in submission order, and
 * the cancellation of slot transfers.
 *
 * A slot is idle (FreeSlotList), busy (BusySlotList, its transfer in
 * flight) or done (DoneSlotList, completed and not yet processed). Only the
 * write thread takes slots and reuses their requests.
 */
#include "write/write.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "dispatch/dispatch.h"
#include "usb/usb_requests.h"

VOID AttachTrackingEntries(PMULTI_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    KIRQL oldIrql;
    ULONG i;

    RtlZeroMemory(State->Tracking, sizeof(State->Tracking));
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    InitializeListHead(&ext->TrackingList);
    InitializeListHead(&ext->TrackingFreeList);
    for (i = 0; i < WRITE_TRACKING_ENTRIES; i++) {
        State->Tracking[i].Done = 1;
        InsertTailList(&ext->TrackingFreeList, &State->Tracking[i].Link);
    }
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
}

VOID DetachTrackingEntries(PMULTI_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    InitializeListHead(&ext->TrackingList);
    InitializeListHead(&ext->TrackingFreeList);
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
}

static VOID FreeTrackingEntry(PDEVICE_EXTENSION Ext, PTRACKING_ENTRY Entry)
{
    RemoveEntryList(&Entry->Link);
    Entry->Item = NULL;
    Entry->Irp = NULL;
    Entry->Slot = NULL;
    Entry->Done = 1;
    InsertTailList(&Ext->TrackingFreeList, &Entry->Link);
}

BOOLEAN MarkSlotForCancel(PDEVICE_EXTENSION Ext, PWRITE_SLOT Slot)
{
    PSLOT_CANCEL entry = &Ext->SlotCancelEntries[Slot->Index];

    if (entry->Index >= 0) {
        return FALSE; /* a cancel of this transfer is already pending */
    }
    entry->Index = (LONG)Slot->Index;
    InsertTailList(&Ext->SlotCancelList, &entry->Link);
    return TRUE;
}

VOID ClearSlotCancel(PDEVICE_EXTENSION Ext, PWRITE_SLOT Slot)
{
    PSLOT_CANCEL entry = &Ext->SlotCancelEntries[Slot->Index];

    if (entry->Index >= 0) {
        /* Still on SlotCancelList unless the thread took it off already
         * (an entry off the list links to itself). */
        RemoveEntryList(&entry->Link);
        InitializeListHead(&entry->Link);
        entry->Index = -1;
    }
}

PWRITE_SLOT FindBusySlot(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    PLIST_ENTRY link;
    PWRITE_SLOT slot;

    for (link = Ext->BusySlotList.Flink; link != &Ext->BusySlotList; link = link->Flink) {
        slot = CONTAINING_RECORD(link, WRITE_SLOT, Link);
        if (slot->SlotState == SLOT_BUSY && slot->Item != NULL && slot->Item->Irp == Irp) {
            return slot;
        }
    }
    return NULL;
}

PIO_ITEM FindThreadItem(PDEVICE_EXTENSION Ext, PIRP Irp, PBOOLEAN Kept)
{
    PLIST_ENTRY link;
    PWRITE_SLOT slot;
    PTRACKING_ENTRY entry;

    *Kept = FALSE;
    for (link = Ext->DoneSlotList.Flink; link != &Ext->DoneSlotList; link = link->Flink) {
        slot = CONTAINING_RECORD(link, WRITE_SLOT, Link);
        if (slot->Item != NULL && slot->Item->Irp == Irp) {
            return slot->Item;
        }
    }
    for (link = Ext->TrackingList.Flink; link != &Ext->TrackingList; link = link->Flink) {
        entry = CONTAINING_RECORD(link, TRACKING_ENTRY, Link);
        if (entry->Done && entry->Item != NULL && entry->Item->Irp == Irp) {
            *Kept = TRUE;
            return entry->Item;
        }
    }
    return NULL;
}

/* Completion routine of every slot transfer. Everything is done under
 * WriteLock: once the slot is seen done, the write thread may process it,
 * end, and the port may go. */
static NTSTATUS SlotTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PWRITE_SLOT slot = (PWRITE_SLOT)Context;
    PDEVICE_EXTENSION ext = slot->Port;
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);

    oldIrql = AcquireLockAt(&ext->WriteLock, irql);
    slot->SlotState = SLOT_DONE;
    RemoveEntryList(&slot->Link);
    InsertTailList(&ext->DoneSlotList, &slot->Link);
    InterlockedDecrement(&ext->BusyWriteSlots);
    RearmIdleTimer(ext, WRITE_BUSY_BIT, FALSE);
    KeSetEvent(&slot->Event, IO_NO_INCREMENT, FALSE);
    ReleaseLockAt(&ext->WriteLock, oldIrql, irql);
    /* The slot owns its request and reuses it. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID SubmitSlotTransfer(PMULTI_WRITE_STATE State, PWRITE_SLOT Slot, PIO_ITEM Item, KIRQL OldIrql)
{
    PDEVICE_EXTENSION ext = State->Ext;
    PUSBD_PIPE_INFORMATION pipe;
    PTRACKING_ENTRY entry;
    PDEVICE_OBJECT lower;
    PIO_STACK_LOCATION next;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *urb = &Slot->Urb;
    PUCHAR start = NULL;
    ULONG sent = 0;
    ULONG length = 0;

    if (Item != NULL) {
        /* The rest of the item in one piece, from its first byte the
         * device has not taken. */
        sent = (ULONG)Item->Irp->IoStatus.Information;
        start = Item->Buffer + sent;
        length = Item->Length - sent;
        Item->SendPosition = start;
        Item->Remaining = length;
    }
    Slot->Item = Item;
    Slot->Bytes = length;
    if (!IsListEmpty(&ext->TrackingFreeList)) {
        entry = CONTAINING_RECORD(RemoveHeadList(&ext->TrackingFreeList), TRACKING_ENTRY, Link);
        entry->Item = Item;
        entry->Irp = Item != NULL ? Item->Irp : NULL;
        entry->InfoAfter = sent + length;
        entry->Done = 0;
        entry->Slot = Slot;
        InsertTailList(&ext->TrackingList, &entry->Link);
    }
    ext->WriteInFlight = 1;
    lower = (PDEVICE_OBJECT)ReadPointerNoFence((PVOID const volatile *)&ext->LowerDeviceObject);
    pipe = PipeAt(ext, ext->DataInterfaceNumber, ext->BulkOutPipeIndex);
    KeReleaseSpinLock(&ext->WriteLock, OldIrql);

    RtlZeroMemory(urb, sizeof(*urb));
    urb->Hdr.Length = (USHORT)sizeof(*urb);
    urb->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->PipeHandle = pipe != NULL ? pipe->PipeHandle : NULL;
    urb->TransferFlags = 0;
    urb->TransferBufferLength = length;
    urb->TransferBuffer = start;

    IoReuseIrp(Slot->Irp, STATUS_SUCCESS);
    if (lower == NULL || pipe == NULL) {
        /* The device went away under the thread: the transfer ends at once
         * as it would on a bus without the device. */
        Slot->Irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        urb->TransferBufferLength = 0;
        SlotTransferComplete(NULL, Slot->Irp, Slot);
        return;
    }
    next = IoGetNextIrpStackLocation(Slot->Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(Slot->Irp, SlotTransferComplete, Slot, TRUE, TRUE, TRUE);
    /* Every outcome reaches the completion routine. */
    IoCallDriver(lower, Slot->Irp);
}

/* The entry of the slot's transfer is marked done and, with the item's
 * status stored, either retired now or (a failed transfer during an
 * upstream pause) kept for the re-queue; done entries left by other slots
 * are retired outside such a pause. TRUE when no other transfer is still
 * in flight. Caller holds WriteLock. */
static BOOLEAN RetireSlotTransfer(PMULTI_WRITE_STATE State, PWRITE_SLOT Slot, BOOLEAN CallerCompletes,
                                  NTSTATUS Status)
{
    PDEVICE_EXTENSION ext = State->Ext;
    PTRACKING_ENTRY found = NULL;
    PTRACKING_ENTRY entry;
    PLIST_ENTRY link;
    PLIST_ENTRY next;
    PIO_ITEM item;
    BOOLEAN allQuiet = TRUE;

    for (link = ext->TrackingList.Flink; link != &ext->TrackingList; link = next) {
        next = link->Flink;
        entry = CONTAINING_RECORD(link, TRACKING_ENTRY, Link);
        if (entry->Slot == Slot && !entry->Done) {
            if (entry->Item != NULL) {
                entry->Item->Status = Status;
            }
            entry->Done = 1;
            found = entry;
        } else if (!entry->Done) {
            allQuiet = FALSE;
        } else if (entry->Slot != Slot && !KeepsUnsentItems(State->CancelMode)) {
            item = entry->Item;
            FreeTrackingEntry(ext, entry);
            if (item != NULL) {
                CompleteWriteItem(item, TRUE);
                ReleaseWriteItemLocked(ext, item);
            }
        }
    }
    if (found != NULL && (CallerCompletes || NT_SUCCESS(Status))) {
        item = found->Item;
        FreeTrackingEntry(ext, found);
        if (!CallerCompletes && item != NULL) {
            CompleteWriteItem(item, TRUE);
            ReleaseWriteItemLocked(ext, item);
        }
    }
    return allQuiet;
}

static BOOLEAN IsTransmitError(NTSTATUS Status)
{
    return (BOOLEAN)(Status == STATUS_DEVICE_DATA_ERROR || Status == STATUS_DEVICE_NOT_READY ||
                     Status == STATUS_UNSUCCESSFUL);
}

/* Asks the dispatch thread to reset the bulk-out pipe (it pauses this
 * thread for it) and gives it a moment. TRUE when the reset was asked for. */
static BOOLEAN RequestPipeReset(PDEVICE_EXTENSION Ext)
{
    LONG slot = ReadLongNoFence(&Ext->ManagerSlot);

    if (slot >= 0) {
        KeSetEvent(&gDeviceTable[slot].WritePipeResetEvent, IO_NO_INCREMENT, FALSE);
    }
    Delay(Ext, WRITE_RESET_DELAY);
    return (BOOLEAN)(slot >= 0);
}

BOOLEAN ProcessCompletedSlot(PMULTI_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    USHORT packet = ext->BulkOutMaxPacketSize;
    PWRITE_SLOT slot;
    PIO_ITEM item;
    NTSTATUS status;
    KIRQL oldIrql;
    ULONG n;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    if (IsListEmpty(&ext->DoneSlotList)) {
        KeReleaseSpinLock(&ext->WriteLock, oldIrql);
        return FALSE;
    }
    slot = CONTAINING_RECORD(ext->DoneSlotList.Flink, WRITE_SLOT, Link);
    KeClearEvent(&slot->Event);
    ext->WriteInFlight = (UCHAR)!IsListEmpty(&ext->BusySlotList);
    ClearSlotCancel(ext, slot);
    item = slot->Item;
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);

    n = slot->Urb.TransferBufferLength;
    status = slot->Irp->IoStatus.Status;
    /* A run of full packets since the last short transfer needs a
     * zero-length packet once the path goes idle. */
    if (packet != 0 && n % packet == 0) {
        State->RunBytes += n;
    } else {
        State->RunBytes = 0;
    }
    if (IsTransmitError(status) && PortUsable(ext) && State->CancelMode == CANCEL_MODE_NONE) {
        /* This thread serves the reset's pause only once it waits again,
         * after the failed item is completed: a write the application
         * sends meanwhile must wait for the reset. */
        State->ResetAsked = RequestPipeReset(ext);
    }

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    if (item == NULL) {
        if (!NT_SUCCESS(status)) {
            State->ZlpPending = TRUE; /* sent again */
        }
    } else {
        n = n < item->Remaining ? n : item->Remaining;
        item->Remaining -= n;
        if (ext->PerfStats != NULL) {
            ext->PerfStats->TransmittedCount += n;
        }
        if (status == STATUS_CANCELLED || ReadUCharNoFence(&ext->DeviceFailed) == 1) {
            status = item->TimedOut ? STATUS_TIMEOUT : STATUS_CANCELLED;
        }
        CountTransmitResult(ext, status);
    }

    if (KeepsUnsentItems(State->CancelMode)) {
        if (RetireSlotTransfer(State, slot, FALSE, status) && !IsListEmpty(&ext->TrackingList)) {
            RequeueTrackedItems(State);
        }
    } else {
        RetireSlotTransfer(State, slot, TRUE, status);
        if (item != NULL) {
            item->Status = status;
            CompleteWriteItem(item, TRUE);
            ReleaseWriteItemLocked(ext, item);
        }
    }

    slot->Bytes = 0;
    slot->Item = NULL;
    RemoveEntryList(&slot->Link);
    InsertTailList(&ext->FreeSlotList, &slot->Link);
    slot->SlotState = SLOT_IDLE;

    switch (State->CancelMode) {
    case CANCEL_MODE_UPLINK:
        if (IsListEmpty(&ext->TrackingList)) {
            State->CancelMode = CANCEL_MODE_NONE;
            WriteUCharNoFence(&ext->WritePaused, ReadUCharNoFence(&ext->LowPower));
            KeSetEvent(&ext->UplinkPauseDoneEvent, IO_NO_INCREMENT, FALSE);
        }
        break;
    case CANCEL_MODE_POWER:
        /* Every item is back in the queue; sending waits for the resume. */
        if (IsListEmpty(&ext->TrackingList)) {
            State->CancelMode = CANCEL_MODE_NONE;
            KeSetEvent(&ext->WritePauseDoneEvent, IO_NO_INCREMENT, FALSE);
        }
        break;
    case CANCEL_MODE_PAUSE:
    case CANCEL_MODE_STOP:
        if (IsListEmpty(&ext->BusySlotList)) {
            if (State->CancelMode == CANCEL_MODE_PAUSE) {
                KeSetEvent(&ext->WritePauseDoneEvent, IO_NO_INCREMENT, FALSE);
            } else {
                State->Stopping = TRUE;
            }
            State->CancelMode = CANCEL_MODE_NONE;
            break;
        }
        KeReleaseSpinLock(&ext->WriteLock, oldIrql);
        /* One transfer at a time, oldest first: the next is cancelled once
         * this one's completion has been processed. */
        CancelOldestTransfer(ext);
        return TRUE;
    default:
        break;
    }
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
    return FALSE;
}

VOID CancelOldestTransfer(PDEVICE_EXTENSION Ext)
{
    PWRITE_SLOT slot;
    PIRP irp = NULL;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->WriteLock);
    if (!IsListEmpty(&Ext->BusySlotList)) {
        slot = CONTAINING_RECORD(Ext->BusySlotList.Flink, WRITE_SLOT, Link);
        if (slot->SlotState == SLOT_BUSY) {
            irp = slot->Irp;
        }
    }
    KeReleaseSpinLock(&Ext->WriteLock, oldIrql);
    /* Only this thread reuses the slot's request: it is in flight or
     * waits, completed, for this thread. */
    if (irp != NULL) {
        IoCancelIrp(irp);
    }
}

VOID CancelMarkedTransfers(PDEVICE_EXTENSION Ext)
{
    PSLOT_CANCEL entry;
    PWRITE_SLOT slot;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->WriteLock);
    while (!IsListEmpty(&Ext->SlotCancelList)) {
        entry = CONTAINING_RECORD(RemoveHeadList(&Ext->SlotCancelList), SLOT_CANCEL, Link);
        InitializeListHead(&entry->Link);
        slot = Ext->WriteSlots[entry - Ext->SlotCancelEntries];
        if (slot != NULL && slot->SlotState == SLOT_BUSY) {
            /* The entry stays pending (Index set) until the completion is
             * processed, so the transfer is cancelled only once. */
            KeReleaseSpinLock(&Ext->WriteLock, oldIrql);
            IoCancelIrp(slot->Irp);
            oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->WriteLock);
        } else {
            entry->Index = -1;
        }
    }
    KeReleaseSpinLock(&Ext->WriteLock, oldIrql);
}

VOID CompleteKeptTimedOutItems(PDEVICE_EXTENSION Ext)
{
    PTRACKING_ENTRY entry;
    PLIST_ENTRY link;
    PLIST_ENTRY next;
    PIO_ITEM item;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->WriteLock);
    for (link = Ext->TrackingList.Flink; link != &Ext->TrackingList; link = next) {
        next = link->Flink;
        entry = CONTAINING_RECORD(link, TRACKING_ENTRY, Link);
        item = entry->Item;
        if (item == NULL || !item->TimedOut || !entry->Done) {
            continue;
        }
        FreeTrackingEntry(Ext, entry);
        item->Status = STATUS_TIMEOUT;
        CompleteWriteItem(item, TRUE);
        ReleaseWriteItemLocked(Ext, item);
    }
    KeReleaseSpinLock(&Ext->WriteLock, oldIrql);
}
