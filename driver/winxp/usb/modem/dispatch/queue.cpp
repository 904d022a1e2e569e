/*
 * queue.cpp - the per-port dispatch queue: queueing with power requests
 * ahead of the rest, cancellation of queued requests, and the processing of
 * the queue by the port's dispatch thread.
 */
#include "dispatch/dispatch.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"

/* IdleBusyBits bit of a request being processed by the dispatch thread */
#define DISPATCH_BUSY_BIT 0x2

PMANAGER_SLOT PortSlot(PDEVICE_EXTENSION Ext)
{
    LONG index = ReadLongNoFence(&Ext->ManagerSlot);

    return index >= 0 ? &gDeviceTable[index] : NULL;
}

static UCHAR EntryMajor(PDISPATCH_ENTRY Entry)
{
    return IoGetCurrentIrpStackLocation(Entry->Irp)->MajorFunction;
}

/* Power requests wait ahead of all others, in their order of arrival: the
 * new one goes behind the power requests already at the head. */
static VOID InsertPowerEntry(PDEVICE_EXTENSION Ext, PDISPATCH_ENTRY Entry)
{
    LIST_ENTRY kept;
    PLIST_ENTRY first;

    if (IsListEmpty(&Ext->DispatchQueue)) {
        InsertTailList(&Ext->DispatchQueue, &Entry->Link);
        return;
    }
    InitializeListHead(&kept);
    while (!IsListEmpty(&Ext->DispatchQueue)) {
        first = Ext->DispatchQueue.Flink;
        if (EntryMajor(CONTAINING_RECORD(first, DISPATCH_ENTRY, Link)) != IRP_MJ_POWER) {
            break;
        }
        RemoveHeadList(&Ext->DispatchQueue);
        InsertTailList(&kept, first);
    }
    InsertHeadList(&Ext->DispatchQueue, &Entry->Link);
    while (!IsListEmpty(&kept)) {
        InsertHeadList(&Ext->DispatchQueue, RemoveTailList(&kept));
    }
}

/* A close is never cancelled: the application's handle is gone whatever
 * happens to the request, and only the close ends the port's open. It waits
 * on the queue without a cancel routine. */
static BOOLEAN IsCancellable(PIRP Irp)
{
    return (BOOLEAN)(IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_CLOSE);
}

/* Wakes the port's dispatch thread. Callers hold PortLock or a remove-lock
 * hold of the port, so the slot cannot be handed to another port under
 * them. */
static VOID KickDispatchThread(PDEVICE_EXTENSION Ext)
{
    LONG index = ReadLongNoFence(&Ext->ManagerSlot);

    if (index >= 0) {
        KeSetEvent(&gDeviceTable[index].DispatchEvent, IO_NO_INCREMENT, FALSE);
    }
}

/* Moves a cancelled request to CancelledList, where the notification
 * thread (or, while the port has none, the dispatch thread) completes it.
 * Caller holds PortLock. */
static VOID MoveToCancelledList(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    InsertTailList(&Ext->CancelledList, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Ext->CancelledEvent, IO_NO_INCREMENT, FALSE);
    KickDispatchThread(Ext);
}

/* Gives the cancel routine to a request that waits on the queue. When the
 * request was cancelled before the routine was in place and the routine can
 * be taken back, nobody else will ever see the cancel: the request leaves
 * the queue for CancelledList here. Caller holds PortLock; the entry is on
 * the queue. */
static VOID ParkEntry(PDEVICE_EXTENSION Ext, PDISPATCH_ENTRY Entry)
{
    PIRP irp = Entry->Irp;

    if (!IsCancellable(irp)) {
        return;
    }
    IoSetCancelRoutine(irp, CancelQueuedRequest);
    if (ReadUCharNoFence(&irp->Cancel) && IoSetCancelRoutine(irp, NULL) != NULL) {
        RemoveEntryList(&Entry->Link);
        Entry->Irp = NULL;
        InsertTailList(&Ext->DispatchFreeList, &Entry->Link);
        InterlockedDecrement(&Ext->DispatchEntriesQueued);
        MoveToCancelledList(Ext, irp);
    }
    /* Otherwise a canceller that took the routine calls it; it waits for
     * PortLock and finds the entry on the queue. */
}

/* Puts an entry that was taken off the queue back in front of every
 * request that came after it; only power requests may stay ahead of a
 * request that is not one. Caller holds PortLock. */
static VOID RequeueAtHead(PDEVICE_EXTENSION Ext, PDISPATCH_ENTRY Entry)
{
    if (EntryMajor(Entry) == IRP_MJ_POWER) {
        InsertHeadList(&Ext->DispatchQueue, &Entry->Link);
    } else {
        InsertPowerEntry(Ext, Entry);
    }
}

NTSTATUS EnqueueRequest(PDEVICE_OBJECT PortDO, PDEVICE_OBJECT DeviceObject, PIRP Irp, KIRQL CurrentIrql)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PDISPATCH_ENTRY entry = NULL;
    NTSTATUS status = STATUS_PENDING;
    UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    KIRQL oldIrql;

    oldIrql = AcquireLockAt(&ext->PortLock, CurrentIrql);
    if (ext->ManagerSlot < 0 || (IsCancellable(Irp) && ReadUCharNoFence(&Irp->Cancel))) {
        /* The port is going (nothing is queued on it any more), or the
         * request is already cancelled. */
        status = STATUS_CANCELLED;
    } else {
        if (!IsListEmpty(&ext->DispatchFreeList)) {
            entry = CONTAINING_RECORD(RemoveHeadList(&ext->DispatchFreeList), DISPATCH_ENTRY, Link);
        } else {
            entry = (PDISPATCH_ENTRY)ExAllocatePoolWithTag(NonPagedPool, sizeof(DISPATCH_ENTRY), ZR_POOL_TAG);
            if (entry != NULL) {
                InterlockedIncrement(&ext->DispatchEntriesAllocated);
            }
        }
        if (entry == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            InterlockedIncrement(&ext->DispatchEntriesQueued);
            entry->Irp = Irp;
            entry->DeviceObject = DeviceObject;
            entry->PowerWait = 0;
            /* Marked pending while PortLock keeps every completer away. */
            IoMarkIrpPending(Irp);
            if (major == IRP_MJ_POWER) {
                InsertPowerEntry(ext, entry);
            } else {
                InsertTailList(&ext->DispatchQueue, &entry->Link);
            }
            ParkEntry(ext, entry);
        }
    }

    if (status == STATUS_PENDING) {
        KickDispatchThread(ext);
        ReleaseLockAt(&ext->PortLock, oldIrql, CurrentIrql);
        return STATUS_PENDING;
    }

    ReleaseLockAt(&ext->PortLock, oldIrql, CurrentIrql);
    if (major == IRP_MJ_CLOSE) {
        /* A close cannot fail: the port is being deleted, which happens
         * only to a port that is not open. */
        status = STATUS_SUCCESS;
    }
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    ReleaseRequestHold(ext, Irp, OUTSTANDING_GENERAL);
    if (major == IRP_MJ_POWER) {
        PoStartNextPowerIrp(Irp);
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

VOID WaitForCancelRoutine(PDEVICE_EXTENSION Ext)
{
    KIRQL irql;

    /* The routine holds the cancel spin lock until it holds PortLock, and
     * is done with the queue once it lets PortLock go. */
    IoAcquireCancelSpinLock(&irql);
    IoReleaseCancelSpinLock(irql);
    irql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    KeReleaseSpinLock(&Ext->PortLock, irql);
}

VOID CancelQueuedRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_OBJECT portDO;
    PDEVICE_EXTENSION ext;
    PDISPATCH_ENTRY entry;
    PLIST_ENTRY link;

    portDO = FindPortDevice(DeviceObject, DISPATCH_LEVEL);
    if (portDO == NULL) {
        /* The port is being deleted: its deletion fails the request. */
        IoReleaseCancelSpinLock(Irp->CancelIrql);
        return;
    }
    ext = PortExtension(portDO);

    /* PortLock is taken before the cancel spin lock is let go: whoever saw
     * the cancel routine gone and waits for it (WaitForCancelRoutine) gets
     * past the cancel spin lock only once this routine holds PortLock. */
    KeAcquireSpinLockAtDpcLevel(&ext->PortLock);
    IoReleaseCancelSpinLock(DISPATCH_LEVEL);
    for (link = ext->DispatchQueue.Flink; link != &ext->DispatchQueue; link = link->Flink) {
        entry = CONTAINING_RECORD(link, DISPATCH_ENTRY, Link);
        if (entry->Irp == Irp) {
            RemoveEntryList(&entry->Link);
            entry->Irp = NULL;
            InsertTailList(&ext->DispatchFreeList, &entry->Link);
            InterlockedDecrement(&ext->DispatchEntriesQueued);
            MoveToCancelledList(ext, Irp);
            break;
        }
    }
    KeReleaseSpinLock(&ext->PortLock, Irp->CancelIrql);
}

BOOLEAN ProcessDispatchQueue(PDEVICE_EXTENSION Ext)
{
    PDISPATCH_ENTRY entry;
    BOOLEAN portDeleted;
    BOOLEAN mustWait;
    PIRP irp;
    KIRQL oldIrql;

    /* Requests cancelled while the port has no notification thread (before
     * its first open, after its close) are completed here. */
    DrainCompletionList(Ext, &Ext->CancelledList, &Ext->PortLock, OUTSTANDING_GENERAL);

    for (;;) {
        oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
        if (IsListEmpty(&Ext->DispatchQueue)) {
            KeReleaseSpinLock(&Ext->PortLock, oldIrql);
            return TRUE;
        }
        entry = CONTAINING_RECORD(Ext->DispatchQueue.Flink, DISPATCH_ENTRY, Link);
        irp = entry->Irp;

        if (IsCancellable(irp) && IoSetCancelRoutine(irp, NULL) == NULL) {
            /* Cancellation has begun: the request is ours to fail, once its
             * cancel routine has looked at the queue and let go. */
            RemoveEntryList(&entry->Link);
            entry->Irp = NULL;
            InsertTailList(&Ext->DispatchFreeList, &entry->Link);
            Ext->CurrentDispatchEntry = NULL;
            KeReleaseSpinLock(&Ext->PortLock, oldIrql);
            WaitForCancelRoutine(Ext);
            oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
            MoveToCancelledList(Ext, irp);
            KeReleaseSpinLock(&Ext->PortLock, oldIrql);
            InterlockedDecrement(&Ext->DispatchEntriesQueued);
            RearmIdleTimer(Ext, DISPATCH_BUSY_BIT, TRUE);
            DrainCompletionList(Ext, &Ext->CancelledList, &Ext->PortLock, OUTSTANDING_GENERAL);
            continue;
        }

        if (entry->PowerWait == 1 && ReadULongNoFence(&Ext->DevicePowerState) > PowerDeviceD0 && PortUsable(Ext)) {
            /* Still waiting for the device: the request stays at the head.
             * A device that has gone never comes back to D0: the request
             * then goes on and is handled as for a removed device. */
            ParkEntry(Ext, entry);
            Ext->CurrentDispatchEntry = NULL;
            KeReleaseSpinLock(&Ext->PortLock, oldIrql);
            return TRUE;
        }

        RemoveEntryList(&entry->Link);
        Ext->CurrentDispatchEntry = entry;
        KeReleaseSpinLock(&Ext->PortLock, oldIrql);

        /* The power gate takes the event lock: it is asked without
         * PortLock. */
        mustWait = PowerGate(Ext, irp, DISPATCH_BUSY_BIT);
        if (mustWait) {
            oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
            entry->PowerWait = 1;
            RequeueAtHead(Ext, entry);
            ParkEntry(Ext, entry);
            Ext->CurrentDispatchEntry = NULL;
            KeReleaseSpinLock(&Ext->PortLock, oldIrql);
            return TRUE;
        }

        portDeleted = FALSE;
        ProcessRequest(Ext->PortDO, entry->DeviceObject, irp, &portDeleted);
        entry->Irp = NULL;
        if (portDeleted) {
            ExFreePoolWithTag(entry, ZR_POOL_TAG);
            return FALSE;
        }

        oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
        InsertTailList(&Ext->DispatchFreeList, &entry->Link);
        Ext->CurrentDispatchEntry = NULL;
        KeReleaseSpinLock(&Ext->PortLock, oldIrql);
        RearmIdleTimer(Ext, DISPATCH_BUSY_BIT, TRUE);
        InterlockedDecrement(&Ext->DispatchEntriesQueued);
    }
}
