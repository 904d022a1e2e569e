/*
 * pnp.cpp - Plug and Play requests of a port. They arrive through the FDO
 * (or, sent by hand, through the port device object) and run on the port's
 * dispatch thread. Work on the FDO (pass down, detach, delete) is kept
 * apart from work on the port, which can outlive its FDO.
 */
#include "dispatch/dispatch.h"
#include "dispatch/processor.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "device/device.h"
#include "device/vendor_config.h"
#include "usb/usb_requests.h"

/* How long removal waits for the notification thread to stop polling the
 * registry: 20 s. */
#define POLL_STOP_TIMEOUT (-200000000LL)

#define ZR_D1_LATENCY 4000
#define ZR_D2_LATENCY 5000

static BOOLEAN IsUnbound(PDEVICE_EXTENSION Ext)
{
    return (BOOLEAN)(ReadPointerNoFence((PVOID const volatile *)&Ext->FunctionDeviceObject) == NULL);
}

static BOOLEAN IsBoundFdoOrPort(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject)
{
    return (BOOLEAN)(IsBoundFdo(Ext, DeviceObject) || DeviceObject == Ext->PortDO);
}

static NTSTATUS StartDevice(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    PDEVICE_OBJECT portDO = Ext->PortDO;
    NTSTATUS status;

    if (Ext->LowerDeviceObject == NULL) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
    }
    status = ForwardSynchronously(Ext->LowerDeviceObject, Irp, portDO);
    if (!NT_SUCCESS(status)) {
        /* The device below could not start: there is nothing to
         * configure. */
        Irp->IoStatus.Status = status;
        return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
    }

    status = ConfigureDevice(portDO);
    if (!NT_SUCCESS(status)) {
        DbgPrint("<%s> %s: start failed, configuration status 0x%x\n", gDriverName, Ext->PortNameAnsi, status);
        Irp->IoStatus.Status = status;
        return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
    }

    SetUShortBits(&Ext->DeviceState, DS_PRESENT | DS_STARTED);
    ClearPortFailure(Ext);
    ResumePortIo(Ext);
    CreatePortLinks(portDO);
    PowerAtStart(Ext);
    ArmWaitWake(Ext);
    RearmIdleTimer(Ext, 0, FALSE);
    Irp->IoStatus.Status = status;
    return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
}

/* The work of a query-stop, and of a stop not preceded by one: the port
 * stops using the device and the device is deconfigured. When the device
 * cannot be deconfigured it stays configured and in use: the port takes up
 * its work again, since no cancel-stop will restart it (only a stop that
 * took effect is restarted). */
static NTSTATUS StopPort(PDEVICE_EXTENSION Ext)
{
    NTSTATUS status;

    SuspendNotifyPipe(Ext, TRUE);
    PortLost(Ext->PortDO);
    status = UnconfigureDevice(Ext->PortDO);
    if (NT_SUCCESS(status)) {
        ClearUShortBits(&Ext->DeviceState, DS_STARTED);
        SetUShortBits(&Ext->DeviceState, DS_STOP_PENDING);
        return status;
    }
    DbgPrint("<%s> %s: deconfiguration failed (0x%x), the port keeps running\n", gDriverName, Ext->PortNameAnsi,
             status);
    KeClearEvent(&Ext->NotifyResumeEvent);
    KeSetEvent(&Ext->NotifyResumeEvent, IO_NO_INCREMENT, FALSE);
    if (PortUsable(Ext)) {
        ResumePortIo(Ext);
        ArmWaitWake(Ext);
        RearmIdleTimer(Ext, 0, FALSE);
    }
    return status;
}

static NTSTATUS QueryStop(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status = IsBoundFdoOrPort(Ext, DeviceObject) ? StopPort(Ext) : STATUS_SUCCESS;

    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    if (!NT_SUCCESS(status)) {
        /* A refused query ends here: passed down, the drivers below would
         * answer it and the refusal would be lost. */
        return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
    }
    return PassRequestDown(Ext, DeviceObject, Irp);
}

/* A stop cannot be refused: when the device could not be deconfigured the
 * port keeps running (StopPort) and the stop still goes down as a success,
 * for the drivers below to stop. */
static NTSTATUS Stop(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (!(ReadUShortNoFence(&Ext->DeviceState) & DS_STOP_PENDING) && IsBoundFdoOrPort(Ext, DeviceObject)) {
        StopPort(Ext);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    return PassRequestDown(Ext, DeviceObject, Irp);
}

/* Cancel of a stop or of a removal: the lower drivers see the request
 * first, the port is brought back when it was stopped (or about to be
 * removed) through this device object, and the request goes down once
 * more. */
static NTSTATUS CancelStopOrRemove(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp, USHORT PendingBit)
{
    NTSTATUS status;

    if (Ext->LowerDeviceObject == NULL) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
    }
    status = ForwardSynchronously(Ext->LowerDeviceObject, Irp, NULL);
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Status = status;
        return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
    }
    if (IsBoundFdoOrPort(Ext, DeviceObject) && (ReadUShortNoFence(&Ext->DeviceState) & PendingBit)) {
        RestartDevice(Ext->PortDO, Irp);
    } else {
        Irp->IoStatus.Status = STATUS_SUCCESS;
    }
    Irp->IoStatus.Information = 0;
    return PassRequestDown(Ext, DeviceObject, Irp);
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
        return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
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
        SignalDeviceError(Ext);
        oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
        WritePointerNoFence((PVOID volatile *)&Ext->FunctionDeviceObject, NULL);
        KeReleaseSpinLock(&Ext->PortLock, oldIrql);
        /* Power requests are refused from here on: the idle request ended
         * below would otherwise ask for D0 on a device that is going. */
        WriteUCharNoFence(&Ext->RemovalPending, 1);
        SuspendNotifyPipe(Ext, TRUE);
        WriteUCharNoFence(&Ext->DeviceFailed, 1);
        PortLost(Ext->PortDO);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassRequestDown(Ext, DeviceObject, Irp);
}

/* A kept port keeps no pointer to the stack just removed (the port may have
 * been bound to a new device meanwhile, whose pointers stay). */
static VOID ForgetRemovedDevice(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT RemovedLower)
{
    KIRQL oldIrql;

    if (RemovedLower == NULL) {
        return;
    }
    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    if (Ext->LowerDeviceObject == RemovedLower) {
        WritePointerNoFence((PVOID volatile *)&Ext->LowerDeviceObject, NULL);
        WritePointerNoFence((PVOID volatile *)&Ext->PhysicalDeviceObject, NULL);
    }
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);
}

static NTSTATUS RemoveDevice(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN PortDeleted)
{
    PDEVICE_OBJECT portDO = Ext->PortDO;
    PDEVICE_OBJECT lower = NULL;
    PDEVICE_OBJECT top;
    LARGE_INTEGER timeout;
    KIRQL oldIrql;

    SignalDeviceError(Ext);

    if (IsUnbound(Ext) || IsBoundFdo(Ext, DeviceObject)) {
        /* As at surprise removal: no power request for the going device is
         * taken any more, so that none is left queued when it is deleted. */
        WriteUCharNoFence(&Ext->RemovalPending, 1);
        SuspendNotifyPipe(Ext, TRUE);
        oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
        ClearUShortBits(&Ext->DeviceState, DS_PRESENT | DS_CONFIGURED | DS_STARTED);
        SetUShortBits(&Ext->DeviceState, DS_REMOVED);
        WritePointerNoFence((PVOID volatile *)&Ext->FunctionDeviceObject, NULL);
        KeReleaseSpinLock(&Ext->PortLock, oldIrql);
        RunCleanup(Ext, DeviceObject);
    }

    /* No add-device runs until this removal has decided about the port. */
    KeWaitForSingleObject(&gAddDeviceEvent, Executive, KernelMode, FALSE, NULL);

    DeregisterWmiProvider(Ext);
    UnlinkFdo(Ext, DeviceObject);

    if (Ext->NotifyThreadObject != NULL || Ext->NotifyThreadHandle != NULL) {
        KeClearEvent(&Ext->RegistryPollStopDoneEvent);
        KeSetEvent(&Ext->RegistryPollStopEvent, IO_NO_INCREMENT, FALSE);
        timeout.QuadPart = POLL_STOP_TIMEOUT;
        KeWaitForSingleObject(&Ext->RegistryPollStopDoneEvent, Executive, KernelMode, FALSE, &timeout);
        KeClearEvent(&Ext->RegistryPollStopDoneEvent);
    }

    if (IsDriverFdo(DeviceObject)) {
        lower = ((PFDO_EXTENSION)DeviceObject->DeviceExtension)->LowerDeviceObject;
        /* Requests queued for the FDO end before it is deleted. */
        FailQueuedRequests(Ext, DeviceObject);
    }
    RemoveFdo(portDO, IsDriverFdo(DeviceObject) ? DeviceObject : NULL, Irp);

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    top = Ext->TopOfStackDevice;
    if (top != NULL) {
        Ext->TopOfStackDevice = NULL;
        WriteUCharNoFence(&Ext->OpenedThroughStack, 0);
    }
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);
    if (top != NULL) {
        ObDereferenceObject(top);
    }

    if (DeletePortIfUnneeded(portDO, Irp)) {
        *PortDeleted = TRUE;
    } else {
        ForgetRemovedDevice(Ext, lower);
        InterlockedDecrement(&Ext->OutstandingRequests[OUTSTANDING_GENERAL]);
        IoReleaseRemoveLockEx(Ext->RemoveLock, Irp, sizeof(IO_REMOVE_LOCK));
        KeSetEvent(&gAddDeviceEvent, IO_NO_INCREMENT, FALSE);
    }

    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

static NTSTATUS QueryCapabilitiesRequest(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
    PDEVICE_OBJECT lower = LowerOf(Ext, DeviceObject);
    NTSTATUS status;

    if (capabilities == NULL || capabilities->Version < 1 || capabilities->Size < sizeof(DEVICE_CAPABILITIES) ||
        lower == NULL) {
        /* Only a structure of the size this driver knows is read and
         * rewritten; any other goes down untouched. */
        return PassRequestDown(Ext, DeviceObject, Irp);
    }
    status = ForwardSynchronously(lower, Irp, NULL);
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Status = status;
        return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
    }
    capabilities->D1Latency = ZR_D1_LATENCY;
    capabilities->D2Latency = ZR_D2_LATENCY;
    capabilities->Removable = 0;
    capabilities->SurpriseRemovalOK = 1;
    RtlCopyMemory(&Ext->SavedCapabilities, capabilities, sizeof(DEVICE_CAPABILITIES));
    AdjustPowerMapping(Ext);
    Irp->IoStatus.Status = status;
    return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
}

NTSTATUS HandlePnpRequest(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN PortDeleted)
{
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(Ext, Irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        return QueryStop(Ext, DeviceObject, Irp);
    case IRP_MN_STOP_DEVICE:
        return Stop(Ext, DeviceObject, Irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
        return CancelStopOrRemove(Ext, DeviceObject, Irp, DS_STOP_PENDING);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return QueryRemove(Ext, DeviceObject, Irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return CancelStopOrRemove(Ext, DeviceObject, Irp, DS_REMOVE_PENDING);
    case IRP_MN_SURPRISE_REMOVAL:
        return SurpriseRemoval(Ext, DeviceObject, Irp);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(Ext, DeviceObject, Irp, PortDeleted);
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilitiesRequest(Ext, DeviceObject, Irp);
    default:
        return PassRequestDown(Ext, DeviceObject, Irp);
    }
}
