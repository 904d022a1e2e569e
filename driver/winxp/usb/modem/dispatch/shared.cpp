/*
 * shared.cpp - routines the dispatch, read and write paths share: the lookup
 * of a port from a device object, forwarding through the FDO stack, draining
 * of completion lists, abort of queued transfer items, a delay and an item
 * unlink.
 */
#include "dispatch/dispatch.h"
#include "core/atomic.h"
#include "core/driver.h"

BOOLEAN PortUsable(PDEVICE_EXTENSION Ext)
{
    return (BOOLEAN)((ReadUShortNoFence(&Ext->DeviceState) & DS_USABLE) == DS_USABLE);
}

VOID ResetDeviceState(PDEVICE_EXTENSION Ext, USHORT Bits)
{
    USHORT kept = 0;

    if (ReadUCharNoFence(&Ext->PortOpen) == 1) {
        kept = (USHORT)(ReadUShortNoFence(&Ext->DeviceState) & (DS_OPEN | DS_STATUS_REFRESH));
    }
    WriteUShortNoFence(&Ext->DeviceState, (USHORT)(Bits | kept));
}

NTSTATUS CompleteWithStatus(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

/* Every device object that reaches the driver's dispatch and cancel routines
 * is one of the driver's own: a port device object or an FDO. An FDO is told
 * apart by the signature of its FDO_EXTENSION. An FDO can outlive its port
 * (a surprise-removed FDO whose port was deleted at close), so the port it
 * names counts only while it is still on gPortList. Caller holds
 * gPortListLock. */
static PDEVICE_OBJECT PortOfFdo(PDEVICE_OBJECT DeviceObject)
{
    PFDO_EXTENSION fdoExt = (PFDO_EXTENSION)DeviceObject->DeviceExtension;
    PPORT_LIST_NODE node;

    if (fdoExt == NULL || fdoExt->Signature != FDO_SIGNATURE || fdoExt->FunctionDeviceObject != DeviceObject) {
        return NULL;
    }
    for (node = gPortList; node != NULL; node = node->Next) {
        if (node->PortDO == fdoExt->PortDO) {
            return node->PortDO;
        }
    }
    return NULL;
}

PDEVICE_OBJECT FindPortDevice(PDEVICE_OBJECT DeviceObject, KIRQL CurrentIrql)
{
    PPORT_LIST_NODE node;
    PDEVICE_OBJECT found = NULL;
    BOOLEAN matched = FALSE;
    KIRQL oldIrql;

    if (DeviceObject == NULL || !ReadUCharNoFence(&gPortListLockReady)) {
        return NULL;
    }
    oldIrql = AcquireLockAt(&gPortListLock, CurrentIrql);
    for (node = gPortList; node != NULL; node = node->Next) {
        if (node->PortDO == DeviceObject ||
            ReadPointerNoFence((PVOID const volatile *)&PortExtension(node->PortDO)->FunctionDeviceObject) ==
                DeviceObject) {
            found = node->PortDO;
            matched = TRUE;
            break;
        }
    }
    if (!matched) {
        found = PortOfFdo(DeviceObject);
    }
    ReleaseLockAt(&gPortListLock, oldIrql, CurrentIrql);
    return found;
}

NTSTATUS ForwardToFdoStack(PDEVICE_OBJECT PortDO, PIRP Irp, PCSTR PathLabel)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PDEVICE_OBJECT fdo;
    PDEVICE_OBJECT top;
    PDEVICE_OBJECT target;
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(PathLabel);

    oldIrql = AcquireLockAt(&ext->PortLock, irql);
    fdo = ext->FunctionDeviceObject;
    if (fdo == NULL) {
        ReleaseLockAt(&ext->PortLock, oldIrql, irql);
        return CompleteWithStatus(Irp, STATUS_DELETE_PENDING);
    }
    top = IoGetAttachedDeviceReference(fdo);
    if (ext->TopOfStackDevice == NULL) {
        /* The cached pointer keeps a reference of its own. */
        ObReferenceObject(top);
        ext->TopOfStackDevice = top;
    }
    /* The device called keeps a reference until the call returns: close
     * or removal may drop the cached one meanwhile. */
    if (top == ext->TopOfStackDevice) {
        target = top;
    } else {
        ObDereferenceObject(top);
        target = fdo;
        ObReferenceObject(target);
    }
    ReleaseLockAt(&ext->PortLock, oldIrql, irql);

    if (Irp->CurrentLocation == Irp->StackCount) {
        IoCopyCurrentIrpStackLocationToNext(Irp);
    } else {
        IoSkipCurrentIrpStackLocation(Irp);
    }
    status = IoCallDriver(target, Irp);
    ObDereferenceObject(target);
    return status;
}

LONG ReleaseRequestHold(PDEVICE_EXTENSION Ext, PIRP Irp, ULONG Kind)
{
    UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    LONG remaining;

    if (major == IRP_MJ_CLOSE) {
        return ReadLongNoFence(&Ext->OutstandingRequests[Kind]);
    }
    /* The count first: the last hold's release may let the port's
     * deletion free the extension before the release returns. */
    remaining = InterlockedDecrement(&Ext->OutstandingRequests[Kind]);
    IoReleaseRemoveLockEx(Ext->RemoveLock, major == IRP_MJ_CREATE ? NULL : Irp, sizeof(IO_REMOVE_LOCK));
    return remaining;
}

VOID DrainCompletionList(PDEVICE_EXTENSION Ext, PLIST_ENTRY List, PKSPIN_LOCK Lock, ULONG Kind)
{
    PLIST_ENTRY entry;
    PIRP irp;
    BOOLEAN more;
    LONG remaining;
    KIRQL oldIrql;

    for (;;) {
        oldIrql = KeAcquireSpinLockRaiseToDpc(Lock);
        if (IsListEmpty(List)) {
            KeReleaseSpinLock(Lock, oldIrql);
            break;
        }
        entry = RemoveHeadList(List);
        more = (BOOLEAN)!IsListEmpty(List);
        if (Kind == OUTSTANDING_READ && Ext->ReadCompletionCount > 0) {
            Ext->ReadCompletionCount--;
        }
        KeReleaseSpinLock(Lock, oldIrql);

        irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        remaining = ReleaseRequestHold(Ext, irp, Kind);
        if (remaining > 0 && (Kind == OUTSTANDING_READ || Kind == OUTSTANDING_WRITE || more)) {
            IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
        } else {
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
    }
    if (Kind == OUTSTANDING_READ) {
        KeSetEvent(&Ext->ReadCompletionDrainedEvent, IO_NO_INCREMENT, FALSE);
    }
}

static VOID AbortQueue(PIO_ITEM *Queue, PKSPIN_LOCK Lock, PLIST_ENTRY FreeList, PLONG InUse)
{
    PIO_ITEM item;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(Lock);
    while ((item = *Queue) != NULL) {
        *Queue = item->Next;
        item->Next = NULL;
        item->Status = STATUS_DELETE_PENDING;
        if (item->Complete != NULL) {
            item->Complete(item, TRUE);
        }
        InsertTailList(FreeList, &item->Link);
        InterlockedDecrement(InUse);
    }
    KeReleaseSpinLock(Lock, oldIrql);
}

VOID AbortPendingTransfers(PDEVICE_EXTENSION Ext)
{
    AbortQueue(&Ext->ReadQueue, &Ext->ReadLock, &Ext->ReadItemFreeList, &Ext->ReadItemsInUse);
    AbortQueue(&Ext->WriteQueue, &Ext->WriteLock, &Ext->WriteItemFreeList, &Ext->WriteItemsInUse);
}

VOID Delay(PDEVICE_EXTENSION Ext, LONGLONG RelativeInterval)
{
    LARGE_INTEGER timeout;

    timeout.QuadPart = RelativeInterval;
    KeClearEvent(&Ext->DelayEvent);
    KeWaitForSingleObject(&Ext->DelayEvent, Executive, KernelMode, FALSE, &timeout);
    KeClearEvent(&Ext->DelayEvent);
}

BOOLEAN UnlinkItem(PIO_ITEM Item, PIO_ITEM *ListHead)
{
    PIO_ITEM previous;

    if (*ListHead == NULL) {
        return FALSE;
    }
    if (*ListHead == Item) {
        *ListHead = Item->Next;
        return TRUE;
    }
    for (previous = *ListHead; previous->Next != NULL; previous = previous->Next) {
        if (previous->Next == Item) {
            previous->Next = Item->Next;
            return TRUE;
        }
    }
    return FALSE;
}

PDEVICE_EXTENSION AdmitDataRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, KIRQL CurrentIrql, PCSTR PathLabel,
                                   ULONG Kind, NTSTATUS *Status)
{
    PDEVICE_OBJECT portDO = FindPortDevice(DeviceObject, CurrentIrql);
    PDEVICE_EXTENSION ext;
    NTSTATUS status;

    if (portDO == NULL) {
        *Status = CompleteWithStatus(Irp, STATUS_DELETE_PENDING);
        return NULL;
    }
    ext = PortExtension(portDO);
    if (ReadUCharNoFence(&ext->PortOpen) == 0) {
        *Status = CompleteWithStatus(Irp, STATUS_UNSUCCESSFUL);
        return NULL;
    }
    if (DeviceObject == portDO && PortUsable(ext) && ReadUCharNoFence(&ext->OpenedThroughStack) == 1) {
        /* The port was opened through its FDO stack: the request travels
         * that stack and comes back here through the FDO. */
        *Status = ForwardToFdoStack(portDO, Irp, PathLabel);
        return NULL;
    }
    status = IoAcquireRemoveLockEx(ext->RemoveLock, Irp, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK));
    if (!NT_SUCCESS(status)) {
        *Status = CompleteWithStatus(Irp, status);
        return NULL;
    }
    InterlockedIncrement(&ext->OutstandingRequests[Kind]);
    return ext;
}
