/*
 * delete_port.cpp - deletion of a port that is no longer needed, and the
 * release of everything a port owns.
 */
#include "dispatch/dispatch.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "device/device.h"
#include "device/vendor_config.h"

static VOID FreePoolPointer(PVOID *Pointer)
{
    if (*Pointer != NULL) {
        ExFreePoolWithTag(*Pointer, ZR_POOL_TAG);
        *Pointer = NULL;
    }
}

/* Fails the requests waiting on the dispatch queue that were sent to
 * DeviceObject (every request when it is NULL); their entries go back to
 * the free list. A close sent to an FDO that goes stays queued: a close is
 * never refused, and ending the open needs nothing of the FDO. */
VOID FailQueuedRequests(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject)
{
    PDISPATCH_ENTRY entry;
    PLIST_ENTRY link;
    PIRP irp;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    for (;;) {
        entry = NULL;
        for (link = Ext->DispatchQueue.Flink; link != &Ext->DispatchQueue; link = link->Flink) {
            entry = CONTAINING_RECORD(link, DISPATCH_ENTRY, Link);
            if (DeviceObject == NULL ||
                (entry->DeviceObject == DeviceObject &&
                 IoGetCurrentIrpStackLocation(entry->Irp)->MajorFunction != IRP_MJ_CLOSE)) {
                break;
            }
            entry = NULL;
        }
        if (entry == NULL) {
            break;
        }
        RemoveEntryList(&entry->Link);
        irp = entry->Irp;
        KeReleaseSpinLock(&Ext->PortLock, oldIrql);
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_CLOSE &&
            IoSetCancelRoutine(irp, NULL) == NULL) {
            /* Its cancellation is under way: once the cancel routine is done
             * with the queue, it completes from the cancelled list below. */
            WaitForCancelRoutine(Ext);
            oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
            irp->IoStatus.Information = 0;
            irp->IoStatus.Status = STATUS_CANCELLED;
            InsertTailList(&Ext->CancelledList, &irp->Tail.Overlay.ListEntry);
            KeReleaseSpinLock(&Ext->PortLock, oldIrql);
        } else {
            irp->IoStatus.Information = 0;
            irp->IoStatus.Status = STATUS_CANCELLED;
            ReleaseRequestHold(Ext, irp, OUTSTANDING_GENERAL);
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
                PoStartNextPowerIrp(irp);
            }
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
        entry->Irp = NULL;
        InsertTailList(&Ext->DispatchFreeList, &entry->Link);
        InterlockedDecrement(&Ext->DispatchEntriesQueued);
    }
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);
    /* Requests whose cancellation met the removal end now too: their FDO
     * may be deleted next, and a kept port's dispatch thread was not told
     * about them. */
    DrainCompletionList(Ext, &Ext->CancelledList, &Ext->PortLock, OUTSTANDING_GENERAL);
}

/* Fails every request still waiting on the dispatch queue and frees the
 * queue's entries. Nothing can be queued any more (ManagerSlot is -1). */
static VOID FailDispatchQueue(PDEVICE_EXTENSION Ext)
{
    PDISPATCH_ENTRY entry;
    KIRQL oldIrql;

    FailQueuedRequests(Ext, NULL);
    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    while (!IsListEmpty(&Ext->DispatchFreeList)) {
        entry = CONTAINING_RECORD(RemoveHeadList(&Ext->DispatchFreeList), DISPATCH_ENTRY, Link);
        ExFreePoolWithTag(entry, ZR_POOL_TAG);
        InterlockedDecrement(&Ext->DispatchEntriesAllocated);
    }
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);
}

static VOID DrainAllCompletionLists(PDEVICE_EXTENSION Ext)
{
    DrainCompletionList(Ext, &Ext->ReadCompletionList, &Ext->ReadLock, OUTSTANDING_READ);
    DrainCompletionList(Ext, &Ext->WriteCompletionList, &Ext->WriteLock, OUTSTANDING_WRITE);
    DrainCompletionList(Ext, &Ext->CancelledList, &Ext->PortLock, OUTSTANDING_GENERAL);
    DrainCompletionList(Ext, &Ext->ControlCompletionList, &Ext->EventLock, OUTSTANDING_GENERAL);
}

/* When this was the driver's last port and no add-device runs, the driver
 * retires: add-device fails from now on. */
static VOID RetireIfLastPort(PDEVICE_EXTENSION Ext)
{
    BOOLEAN listEmpty;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&gPortListLock);
    listEmpty = (BOOLEAN)(gPortList == NULL);
    KeReleaseSpinLock(&gPortListLock, oldIrql);

    if (ReadUCharNoFence(&Ext->PortOpen) == 0 &&
        ReadPointerNoFence((PVOID const volatile *)&Ext->FunctionDeviceObject) == NULL && Ext->FdoList == NULL &&
        listEmpty) {
        oldIrql = KeAcquireSpinLockRaiseToDpc(&gAddDeviceLock);
        if (gAddDeviceState == ADD_DEVICE_IDLE) {
            gAddDeviceState = ADD_DEVICE_RETIRING;
        }
        KeReleaseSpinLock(&gAddDeviceLock, oldIrql);
    }
}

BOOLEAN PortAlive(PDEVICE_EXTENSION Ext)
{
    return (BOOLEAN)(ReadLongNoFence(&Ext->ManagerSlot) >= 0);
}

/* The port is marked as going first, under PortLock, so that nothing is
 * queued on it afterwards; the queue and the completion lists are then
 * emptied, and only after that is the caller's own hold given back and
 * every other hold waited for (waiting first would wait for requests that
 * only this routine completes). The dispatch thread's slot is handed to
 * the manager last: until every hold is gone, requests still in flight may
 * signal the slot's events. */
BOOLEAN DeletePort(PDEVICE_OBJECT PortDO, PVOID HoldTag)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    LONG slot;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->PortLock);
    slot = ext->ManagerSlot;
    WriteLongNoFence(&ext->ManagerSlot, -1);
    KeReleaseSpinLock(&ext->PortLock, oldIrql);

    UnlinkPortNode(PortDO);
    RetireIfLastPort(ext);
    KeSetEvent(&gAddDeviceEvent, IO_NO_INCREMENT, FALSE);

    StopNotifyThread(ext);
    FailDispatchQueue(ext);
    AbortPendingTransfers(ext);
    DrainAllCompletionLists(ext);

    IoReleaseRemoveLockAndWaitEx(ext->RemoveLock, HoldTag, sizeof(IO_REMOVE_LOCK));
    InterlockedDecrement(&ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    /* Requests admitted just before the wait may have been refused onto the
     * lists meanwhile. */
    DrainAllCompletionLists(ext);
    MarkSlotForCleanup(slot);

    ReleasePortResources(PortDO);

    DbgPrint("   --------------------------------\n");
    DbgPrint("     Device(%d) Removed by Driver\n", (int)ext->DeviceType);
    DbgPrint("       Version: %-10s         \n", ZR_DRIVER_VERSION);
    DbgPrint("       Port:    %-50s\n", ext->PortNameAnsi);
    DbgPrint("   --------------------------------\n");

    IoDeleteDevice(PortDO);
    return TRUE;
}

static VOID FreeItemList(PLIST_ENTRY List, PKSPIN_LOCK Lock, PLONG Allocated)
{
    PIO_ITEM item;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(Lock);
    while (!IsListEmpty(List)) {
        item = CONTAINING_RECORD(RemoveHeadList(List), IO_ITEM, Link);
        ExFreePoolWithTag(item, ZR_POOL_TAG);
        InterlockedDecrement(Allocated);
    }
    KeReleaseSpinLock(Lock, oldIrql);
}

static VOID FreeL2Buffers(PDEVICE_EXTENSION Ext)
{
    PL2_BUFFER buffer;
    ULONG i;

    if (Ext->L2Buffers == NULL) {
        return;
    }
    for (i = 0; i < Ext->NumberOfL2Buffers; i++) {
        buffer = &Ext->L2Buffers[i];
        FreePoolPointer((PVOID *)&buffer->Data);
        if (buffer->Irp != NULL) {
            IoFreeIrp(buffer->Irp);
            buffer->Irp = NULL;
        }
    }
    FreePoolPointer((PVOID *)&Ext->L2Buffers);
}

static VOID FreeWriteSlots(PDEVICE_EXTENSION Ext)
{
    PWRITE_SLOT slot;
    KIRQL oldIrql;
    ULONG i;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->WriteLock);
    for (i = 0; i < ZR_MAX_WRITE_SLOTS; i++) {
        slot = Ext->WriteSlots[i];
        if (slot == NULL) {
            continue;
        }
        if (slot->Irp != NULL) {
            IoFreeIrp(slot->Irp);
        }
        ExFreePoolWithTag(slot, ZR_POOL_TAG);
        Ext->WriteSlots[i] = NULL;
        Ext->WriteWaitObjects[ZR_WRITE_WAIT_FIXED + i] = NULL;
    }
    InitializeListHead(&Ext->FreeSlotList);
    InitializeListHead(&Ext->BusySlotList);
    InitializeListHead(&Ext->DoneSlotList);
    Ext->WriteSlotCount = 0;
    KeReleaseSpinLock(&Ext->WriteLock, oldIrql);
}

NTSTATUS ReleasePortResources(PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PFDO_NODE node;
    KIRQL oldIrql;
    ULONG i;

    AbortPendingTransfers(ext);

    FreeItemList(&ext->ReadItemFreeList, &ext->ReadLock, &ext->ReadItemsAllocated);
    FreeItemList(&ext->WriteItemFreeList, &ext->WriteLock, &ext->WriteItemsAllocated);

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->PortLock);
    while ((node = ext->FdoList) != NULL) {
        ext->FdoList = node->Next;
        ExFreePoolWithTag(node, ZR_POOL_TAG);
    }
    KeReleaseSpinLock(&ext->PortLock, oldIrql);

    FreePoolPointer((PVOID *)&ext->DeviceDescriptor);
    FreePoolPointer((PVOID *)&ext->ConfigurationDescriptor);
    for (i = 0; i < ZR_MAX_INTERFACES; i++) {
        FreePoolPointer((PVOID *)&ext->InterfaceInfo[i]);
    }
    FreePoolPointer((PVOID *)&ext->PerfStats);
    FreePoolPointer((PVOID *)&ext->CommProp);
    FreePoolPointer((PVOID *)&ext->CommStatus);
    FreePoolPointer((PVOID *)&ext->HandFlow);
    FreePoolPointer((PVOID *)&ext->Timeouts);
    FreePoolPointer((PVOID *)&ext->SpecialChars);
    FreePoolPointer((PVOID *)&ext->FramingBuffer);
    ext->FramingBufferSize = 0;
    /* The interface name was allocated by the interface registration. */
    if (ext->ucInterfaceName.Buffer != NULL) {
        RtlFreeUnicodeString(&ext->ucInterfaceName);
    }
    ext->ucInterfaceName.Buffer = NULL;
    ext->ucInterfaceName.Length = 0;
    ext->ucInterfaceName.MaximumLength = 0;
    FreeStringBuffer(&ext->LoggingDirectory);
    FreePoolPointer((PVOID *)&ext->ReadBuffer);
    ext->ReadIn = NULL;
    ext->ReadOut = NULL;
    FreeL2Buffers(ext);

    FreeWriteSlots(ext);

    DrainAllCompletionLists(ext);
    return STATUS_SUCCESS;
}
