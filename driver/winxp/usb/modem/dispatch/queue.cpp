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
    return &gDeviceTable[Ext->ManagerSlot];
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

NTSTATUS EnqueueRequest(PDEVICE_OBJECT PortDO, PDEVICE_OBJECT DeviceObject, PIRP Irp, KIRQL CurrentIrql)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PDISPATCH_ENTRY entry = NULL;
    NTSTATUS status = STATUS_PENDING;
    KIRQL oldIrql;

    oldIrql = AcquireLockAt(&ext->PortLock, CurrentIrql);
    if (ReadUCharNoFence(&Irp->Cancel) || ext->ManagerSlot < 0) {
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
            IoMarkIrpPending(Irp);
            IoSetCancelRoutine(Irp, CancelQueuedRequest);
            if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) {
                InsertPowerEntry(ext, entry);
            } else {
                InsertTailList(&ext->DispatchQueue, &entry->Link);
            }
        }
    }

    if (status == STATUS_PENDING) {
        ReleaseLockAt(&ext->PortLock, oldIrql, CurrentIrql);
        KeSetEvent(&PortSlot(ext)->DispatchEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    }

    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    ReleaseLockAt(&ext->PortLock, oldIrql, CurrentIrql);
    IoReleaseRemoveLockEx(ext->RemoveLock, Irp, sizeof(IO_REMOVE_LOCK));
    InterlockedDecrement(&ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(Irp);
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

/* Moves a cancelled request to CancelledList, where the notification thread
 * completes it. Caller holds PortLock. */
static VOID MoveToCancelledList(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    InsertTailList(&Ext->CancelledList, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Ext->CancelledEvent, IO_NO_INCREMENT, FALSE);
}

VOID WaitForCancelRoutine(VOID)
{
    KIRQL irql;

    IoAcquireCancelSpinLock(&irql);
    IoReleaseCancelSpinLock(irql);
}

VOID CancelQueuedRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_OBJECT portDO;
    PDEVICE_EXTENSION ext;
    PDISPATCH_ENTRY found = NULL;
    PDISPATCH_ENTRY entry;
    LIST_ENTRY others;
    KIRQL oldIrql;

    portDO = FindPortDevice(DeviceObject, DISPATCH_LEVEL);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    if (portDO == NULL) {
        return;
    }
    ext = PortExtension(portDO);

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->PortLock);
    InitializeListHead(&others);
    while (!IsListEmpty(&ext->DispatchQueue)) {
        entry = CONTAINING_RECORD(RemoveHeadList(&ext->DispatchQueue), DISPATCH_ENTRY, Link);
        if (found == NULL && entry->Irp == Irp) {
            found = entry;
            entry->Irp = NULL;
            InsertTailList(&ext->DispatchFreeList, &entry->Link);
            InterlockedDecrement(&ext->DispatchEntriesQueued);
        } else {
            InsertTailList(&others, &entry->Link);
        }
    }
    while (!IsListEmpty(&others)) {
        InsertTailList(&ext->DispatchQueue, RemoveHeadList(&others));
    }
    if (found != NULL) {
        IoSetCancelRoutine(Irp, NULL);
        MoveToCancelledList(ext, Irp);
    }
    KeReleaseSpinLock(&ext->PortLock, oldIrql);
}

BOOLEAN ProcessDispatchQueue(PDEVICE_EXTENSION Ext)
{
    PDISPATCH_ENTRY entry;
    PDRIVER_CANCEL previous;
    BOOLEAN portDeleted;
    PIRP irp;
    KIRQL oldIrql;

    for (;;) {
        oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
        if (IsListEmpty(&Ext->DispatchQueue)) {
            KeReleaseSpinLock(&Ext->PortLock, oldIrql);
            return TRUE;
        }
        entry = CONTAINING_RECORD(Ext->DispatchQueue.Flink, DISPATCH_ENTRY, Link);
        irp = entry->Irp;

        previous = IoSetCancelRoutine(irp, NULL);
        if (previous == NULL) {
            /* Cancellation has begun: the request is ours to fail. */
            RemoveEntryList(&entry->Link);
            entry->Irp = NULL;
            InsertTailList(&Ext->DispatchFreeList, &entry->Link);
            Ext->CurrentDispatchEntry = NULL;
            KeReleaseSpinLock(&Ext->PortLock, oldIrql);
            WaitForCancelRoutine();
            oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
            MoveToCancelledList(Ext, irp);
            KeReleaseSpinLock(&Ext->PortLock, oldIrql);
            InterlockedDecrement(&Ext->DispatchEntriesQueued);
            RearmIdleTimer(Ext, DISPATCH_BUSY_BIT, TRUE);
            continue;
        }

        if (entry->PowerWait == 1 && ReadULongNoFence(&Ext->DevicePowerState) > PowerDeviceD0) {
            IoSetCancelRoutine(irp, CancelQueuedRequest);
            Ext->CurrentDispatchEntry = NULL;
            KeReleaseSpinLock(&Ext->PortLock, oldIrql);
            return TRUE;
        }
        if (PowerGate(Ext, irp, DISPATCH_BUSY_BIT)) {
            entry->PowerWait = 1;
            IoSetCancelRoutine(irp, CancelQueuedRequest);
            Ext->CurrentDispatchEntry = NULL;
            KeReleaseSpinLock(&Ext->PortLock, oldIrql);
            return TRUE;
        }

        RemoveEntryList(&entry->Link);
        Ext->CurrentDispatchEntry = entry;
        KeReleaseSpinLock(&Ext->PortLock, oldIrql);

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
