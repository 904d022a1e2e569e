/*
 * port_lifecycle.cpp - what Plug and Play does to a port besides handling
 * the request itself: starting the I/O threads, bringing the port back
 * after a cancelled stop or removal, telling an application that the
 * device went away, and taking an FDO off the port.
 */
#include <wdm.h>
#include <ntddser.h>
#include "dispatch/dispatch.h"
#include "dispatch/processor.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "device/device.h"
#include "device/vendor_config.h"
#include "usb/usb_requests.h"

NTSTATUS SignalEventCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    /* The waiter owns the request again as soon as the event is set: it is
     * not touched after that. */
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardSynchronously(PDEVICE_OBJECT Lower, PIRP Irp, PDEVICE_OBJECT ClockPortDO)
{
    KEVENT event;
    NTSTATUS status;

    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalEventCompletion, &event, TRUE, TRUE, TRUE);
    status = IoCallDriver(Lower, Irp);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (ClockPortDO != NULL) {
        SendDeviceTime(ClockPortDO);
    }
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    return Irp->IoStatus.Status;
}

NTSTATUS StartIoThreads(PDEVICE_EXTENSION Ext)
{
    NTSTATUS status;

    if (ReadUCharNoFence(&Ext->DeviceType) >= PORT_TYPE_CONTROL) {
        return STATUS_UNSUCCESSFUL;
    }
    StartNotifyThread(Ext->PortDO);
    status = StartReadThreads(Ext);
    if (NT_SUCCESS(status)) {
        status = StartWriteThread(Ext);
    }
    KeSetEvent(&Ext->ReadResumeEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&Ext->WriteKickEvent, IO_NO_INCREMENT, FALSE);
    SendAbstractState(Ext->PortDO, Ext->DataInterfaceNumber, FALSE);
    return status;
}

VOID ClearPortFailure(PDEVICE_EXTENSION Ext)
{
    WriteUCharNoFence(&Ext->DeviceFailed, 0);
    WriteUCharNoFence(&Ext->RemovalPending, 0);
    WriteUCharNoFence(&Ext->ReadErrorCount, 0);
    WriteUCharNoFence(&Ext->TxErrorCount, 0);
    WriteUCharNoFence(&Ext->ReadL2Paused, 0);
    WriteUCharNoFence(&Ext->WritePaused, 0);
}

VOID ResumePortIo(PDEVICE_EXTENSION Ext)
{
    if (ReadUCharNoFence(&Ext->PortOpen) == 1) {
        StartIoThreads(Ext);
    } else {
        SendAbstractState(Ext->PortDO, Ext->DataInterfaceNumber, TRUE);
    }
    KeSetEvent(&Ext->ReadResumeEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&Ext->WriteKickEvent, IO_NO_INCREMENT, FALSE);
}

/* Wait-wake is supported when the device's configuration asked for remote
 * wakeup and the device accepted the feature. */
VOID ArmWaitWake(PDEVICE_EXTENSION Ext)
{
    if (ReadUCharNoFence(&Ext->WaitWakeEnabled) == 1 && ReadUCharNoFence(&Ext->RemoteWakeupEnabled) == 1) {
        RequestWaitWake(Ext);
    }
}

NTSTATUS RestartDevice(PDEVICE_OBJECT PortDO, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    NTSTATUS status;
    BOOLEAN linked;

    /* A cancelled removal left RemovalPending set, which keeps every request
     * from the bus: the port is taken back before it is configured again. */
    WriteUCharNoFence(&ext->DeviceFailed, 0);
    WriteUCharNoFence(&ext->RemovalPending, 0);
    /* A query-remove leaves the notification pipe running (a query-stop has
     * stopped it). Configuring again ends its transfer and rebuilds the pipe
     * table the thread reads: the pipe stops first, and resumes once the
     * table is built. */
    SuspendNotifyPipe(ext, FALSE);
    status = ConfigureDevice(PortDO);
    Irp->IoStatus.Status = status;
    if (!NT_SUCCESS(status)) {
        /* Nothing runs on a device that is not configured: no I/O threads,
         * no COM link, no wait-wake. Applications see a failed device. */
        DbgPrint("<%s> %s: restart failed, configuration status 0x%x\n", gDriverName, ext->PortNameAnsi, status);
        WriteUCharNoFence(&ext->DeviceFailed, 1);
        SignalDeviceError(ext);
        return status;
    }
    ClearUShortBits(&ext->DeviceState, DS_STOP_PENDING);
    SetUShortBits(&ext->DeviceState, DS_STARTED);
    /* The notification pipe resumes only now: its thread reads the pipe
     * table, which configuring the device again has just rebuilt. */
    KeClearEvent(&ext->NotifyResumeEvent);
    KeSetEvent(&ext->NotifyResumeEvent, IO_NO_INCREMENT, FALSE);

    ClearPortFailure(ext);
    ResumePortIo(ext);
    linked = CreatePortLinks(PortDO);
    PowerAtStart(ext);
    ArmWaitWake(ext);
    RearmIdleTimer(ext, 0, FALSE);
    if (!linked) {
        return STATUS_UNSUCCESSFUL;
    }
    return status;
}

VOID PortLost(PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    BOOLEAN raise = FALSE;
    KIRQL oldIrql;

    if (ReadUShortNoFence(&ext->DeviceState) & DS_OPEN) {
        oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->EventLock);
        if (ext->PendingWaitIrp != NULL) {
            if (!((ext->EventState & SERIAL_EV_DSR) && (ext->WaitMask & SERIAL_EV_DSR))) {
                ext->WaitMask |= SERIAL_EV_DSR;
                ext->EventState |= SERIAL_EV_DSR;
            }
            raise = TRUE;
        }
        KeReleaseSpinLock(&ext->EventLock, oldIrql);
        if (raise) {
            /* DSR drops: the held wait completes with the event. */
            UpdateEventState(ext, 0, SERIAL_EV_DSR, FALSE);
        }
    }
    StopReadThreads(ext);
    StopWriteThread(ext);
}

NTSTATUS RemoveFdo(PDEVICE_OBJECT PortDO, PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PDEVICE_OBJECT lower;
    KEVENT event;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(PortDO);
    if (Fdo == NULL || !IsDriverFdo(Fdo)) {
        return STATUS_UNSUCCESSFUL;
    }
    lower = ((PFDO_EXTENSION)Fdo->DeviceExtension)->LowerDeviceObject;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalEventCompletion, &event, TRUE, TRUE, TRUE);
    IoCallDriver(lower, Irp);
    status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    IoDetachDevice(lower);
    IoDeleteDevice(Fdo);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return status;
}

VOID UnlinkFdo(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT Fdo)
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

BOOLEAN PortUnneeded(PDEVICE_EXTENSION Ext)
{
    BOOLEAN unbound;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    unbound = (BOOLEAN)(Ext->FunctionDeviceObject == NULL && Ext->FdoList == NULL);
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);
    return (BOOLEAN)(unbound && ReadUCharNoFence(&Ext->PortOpen) == 0 &&
                     ReadULongNoFence(&gVendorConfig.Resident) == 0);
}

BOOLEAN DeletePortIfUnneeded(PDEVICE_OBJECT PortDO, PVOID HoldTag)
{
    if (!PortUnneeded(PortExtension(PortDO))) {
        return FALSE;
    }
    RemovePortLinks(PortDO);
    DeletePort(PortDO, HoldTag);
    return TRUE;
}
