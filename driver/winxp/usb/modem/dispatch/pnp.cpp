/*
 * pnp.cpp - Plug and Play requests of a port.
 *
 * This is the handling as it stands while the USB configuration, the I/O
 * threads and power management are not in the driver yet. START forwards the
 * request, marks the port present and started, runs the notification thread
 * (the port's completion thread) and publishes the COM link; SURPRISE_REMOVAL
 * and QUERY_REMOVE keep the port's state; REMOVE takes the FDO away and
 * deletes the port when nothing holds it; every other request goes down.
 */
#include "dispatch/dispatch.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "device/device.h"
#include "device/vendor_config.h"

/* Wait for the notification thread to stop polling the registry: 20 s. */
#define POLL_STOP_TIMEOUT (-200000000LL)

static NTSTATUS SignalEventCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Sends the request down and waits until the lower drivers completed it;
 * the request comes back to this driver. */
static NTSTATUS ForwardAndWait(PDEVICE_OBJECT Lower, PIRP Irp)
{
    KEVENT event;
    NTSTATUS status;

    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalEventCompletion, &event, TRUE, TRUE, TRUE);
    status = IoCallDriver(Lower, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}

static BOOLEAN IsBoundFdo(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT bound = (PDEVICE_OBJECT)ReadPointerNoFence((PVOID const volatile *)&Ext->FunctionDeviceObject);
    return (BOOLEAN)(bound != NULL && bound == DeviceObject);
}

static BOOLEAN IsUnbound(PDEVICE_EXTENSION Ext)
{
    return (BOOLEAN)(ReadPointerNoFence((PVOID const volatile *)&Ext->FunctionDeviceObject) == NULL);
}

static NTSTATUS StartDevice(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    NTSTATUS status;

    if (Ext->LowerDeviceObject == NULL) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        return FinishRequest(Ext, Irp, FALSE);
    }
    status = ForwardAndWait(Ext->LowerDeviceObject, Irp);
    if (NT_SUCCESS(status)) {
        WriteUShortNoFence(&Ext->DeviceState, DS_PRESENT);
        StartNotifyThread(Ext->PortDO);
        SetUShortBits(&Ext->DeviceState, DS_PRESENT | DS_STARTED);
        WriteUCharNoFence(&Ext->DeviceFailed, 0);
        WriteUCharNoFence(&Ext->RemovalPending, 0);
        CreatePortLinks(Ext->PortDO);
    }
    Irp->IoStatus.Status = status;
    return FinishRequest(Ext, Irp, FALSE);
}

static NTSTATUS QueryRemove(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    BOOLEAN refuse = FALSE;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    if (IsBoundFdo(Ext, DeviceObject) && ReadUCharNoFence(&Ext->PortOpen) == 1) {
        refuse = TRUE;
    } else if (IsUnbound(Ext) || IsBoundFdo(Ext, DeviceObject)) {
        ClearUShortBits(&Ext->DeviceState, DS_PRESENT | DS_STARTED);
        SetUShortBits(&Ext->DeviceState, DS_REMOVE_PENDING);
        WriteUCharNoFence(&Ext->RemovalPending, 1);
    }
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);
    if (refuse) {
        Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        return FinishRequest(Ext, Irp, FALSE);
    }
    return PassRequestDown(Ext, DeviceObject, Irp);
}

static NTSTATUS SurpriseRemoval(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    KIRQL oldIrql;

    if (IsBoundFdo(Ext, DeviceObject)) {
        ClearUShortBits(&Ext->DeviceState, DS_PRESENT | DS_STARTED);
        SetUShortBits(&Ext->DeviceState, DS_REMOVE_PENDING);
        if (Ext->ucInterfaceName.Buffer != NULL && Ext->ucInterfaceName.Length != 0) {
            IoSetDeviceInterfaceState(&Ext->ucInterfaceName, FALSE);
        }
        oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
        WritePointerNoFence((PVOID volatile *)&Ext->FunctionDeviceObject, NULL);
        KeReleaseSpinLock(&Ext->PortLock, oldIrql);
        WriteUCharNoFence(&Ext->DeviceFailed, 1);
        WriteUCharNoFence(&Ext->RemovalPending, 1);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassRequestDown(Ext, DeviceObject, Irp);
}

static VOID UnlinkFdo(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT Fdo)
{
    PFDO_NODE *link;
    PFDO_NODE node = NULL;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    for (link = &Ext->FdoList; *link != NULL; link = &(*link)->Next) {
        if ((*link)->Fdo == Fdo) {
            node = *link;
            *link = node->Next;
            break;
        }
    }
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);
    if (node != NULL) {
        ExFreePoolWithTag(node, ZR_POOL_TAG);
    }
}

static NTSTATUS RemoveFdo(PDEVICE_OBJECT PortDO, PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PFDO_EXTENSION fdoExt;
    KEVENT event;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(PortDO);
    if (Fdo == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    fdoExt = (PFDO_EXTENSION)Fdo->DeviceExtension;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalEventCompletion, &event, TRUE, TRUE, TRUE);
    IoCallDriver(fdoExt->LowerDeviceObject, Irp);
    status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    IoDetachDevice(fdoExt->LowerDeviceObject);
    IoDeleteDevice(Fdo);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return status;
}

static NTSTATUS RemoveDevice(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN PortDeleted)
{
    PDEVICE_OBJECT portDO = Ext->PortDO;
    LARGE_INTEGER timeout;
    KIRQL oldIrql;

    if (IsUnbound(Ext) || IsBoundFdo(Ext, DeviceObject)) {
        oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
        ClearUShortBits(&Ext->DeviceState, DS_PRESENT | DS_CONFIGURED | DS_STARTED);
        SetUShortBits(&Ext->DeviceState, DS_REMOVED);
        WritePointerNoFence((PVOID volatile *)&Ext->FunctionDeviceObject, NULL);
        KeReleaseSpinLock(&Ext->PortLock, oldIrql);
    }

    KeWaitForSingleObject(&gAddDeviceEvent, Executive, KernelMode, FALSE, NULL);

    UnlinkFdo(Ext, DeviceObject);

    if (Ext->NotifyThreadObject != NULL || Ext->NotifyThreadHandle != NULL) {
        KeClearEvent(&Ext->RegistryPollStopDoneEvent);
        KeSetEvent(&Ext->RegistryPollStopEvent, IO_NO_INCREMENT, FALSE);
        timeout.QuadPart = POLL_STOP_TIMEOUT;
        KeWaitForSingleObject(&Ext->RegistryPollStopDoneEvent, Executive, KernelMode, FALSE, &timeout);
        KeClearEvent(&Ext->RegistryPollStopDoneEvent);
    }

    RemoveFdo(portDO, DeviceObject, Irp);

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    if (Ext->TopOfStackDevice != NULL) {
        ObDereferenceObject(Ext->TopOfStackDevice);
        Ext->TopOfStackDevice = NULL;
        WriteUCharNoFence(&Ext->OpenedThroughStack, 0);
    }
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);

    if (ReadUCharNoFence(&Ext->PortOpen) == 0 && IsUnbound(Ext) && Ext->FdoList == NULL &&
        ReadULongNoFence(&gVendorConfig.Resident) == 0) {
        *PortDeleted = TRUE;
        RemovePortLinks(portDO);
        DeletePort(portDO, Irp);
    } else {
        IoReleaseRemoveLockEx(Ext->RemoveLock, Irp, sizeof(IO_REMOVE_LOCK));
        InterlockedDecrement(&Ext->OutstandingRequests[OUTSTANDING_GENERAL]);
        KeSetEvent(&gAddDeviceEvent, IO_NO_INCREMENT, FALSE);
    }

    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS HandlePnpRequest(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN PortDeleted)
{
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(Ext, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return QueryRemove(Ext, DeviceObject, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        return SurpriseRemoval(Ext, DeviceObject, Irp);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(Ext, DeviceObject, Irp, PortDeleted);
    default:
        return PassRequestDown(Ext, DeviceObject, Irp);
    }
}

/* The I/O threads beyond the notification thread are not in the driver
 * yet: starting them starts (or resumes) the notification thread. */
NTSTATUS StartIoThreads(PDEVICE_EXTENSION Ext)
{
    if (Ext->DeviceType >= PORT_TYPE_CONTROL) {
        return STATUS_UNSUCCESSFUL;
    }
    return StartNotifyThread(Ext->PortDO);
}
