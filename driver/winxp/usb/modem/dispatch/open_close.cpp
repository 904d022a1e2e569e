/*
 * open_close.cpp - open (exclusive), close and cleanup of a port.
 */
#include <wdm.h>
#include <ntddser.h>
#include "dispatch/dispatch.h"
#include "dispatch/processor.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "device/vendor_config.h"
#include "usb/usb_requests.h"

#define DTR_RTS_BITS 0x3

NTSTATUS OpenPort(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_OBJECT portDO = Ext->PortDO;
    BOOLEAN throughFdo;
    KIRQL oldIrql;

    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    throughFdo = (BOOLEAN)(Ext->FunctionDeviceObject != NULL && Ext->FunctionDeviceObject == DeviceObject);
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);

    if (!throughFdo && DeviceObject != portDO) {
        Irp->IoStatus.Status = ReadUCharNoFence(&Ext->PortOpen) == 1 ? STATUS_DEVICE_BUSY : STATUS_UNSUCCESSFUL;
        return CompleteProcessedRequest(Ext, Irp, HoldReleaseNullTag);
    }
    if (ReadPointerNoFence((PVOID const volatile *)&Ext->FunctionDeviceObject) != NULL
            ? ReadUCharNoFence(&Ext->RemovalPending) == 1
            : ReadULongNoFence(&gVendorConfig.Resident) == 0) {
        /* The device is about to go, or gone from a port that is only
         * kept until its last holder lets go: opening would give the
         * application a port that can never carry data. A resident port
         * stays for the next device, and an application may open it while
         * it waits for one. */
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        return CompleteProcessedRequest(Ext, Irp, HoldReleaseNullTag);
    }
    if (ReadUCharNoFence(&Ext->PortOpen) == 1) {
        Irp->IoStatus.Status = STATUS_DEVICE_BUSY;
        return CompleteProcessedRequest(Ext, Irp, HoldReleaseNullTag);
    }

    if (ReadUCharNoFence(&Ext->Reattached) == 0) {
        SetUShortBits(&Ext->DeviceState, DS_STATUS_REFRESH | DS_OPEN);
    } else {
        SetUShortBits(&Ext->DeviceState, DS_OPEN);
    }

    /* A failed reset leaves the port not started until a later start. */
    if (ReadUCharNoFence(&Ext->LowPower) == 0) {
        if (!NT_SUCCESS(ResetBulkInPipe(portDO, TRUE)) || !NT_SUCCESS(ResetBulkOutPipe(portDO, TRUE))) {
            ClearUShortBits(&Ext->DeviceState, DS_STARTED);
        }
    }

    WriteUCharNoFence(&Ext->PortOpen, 1);
    WriteUCharNoFence(&Ext->RxEventLatch, 0);

    if (ReadUCharNoFence(&Ext->SuspendWhileOpen) == 0) {
        StopIdleTimer(Ext, 0, TRUE);
    }
    StartIoThreads(Ext);

    if (throughFdo) {
        WriteUCharNoFence(&Ext->OpenedThroughStack, 1);
    }
    return CompleteProcessedRequest(Ext, Irp, HoldKeep);
}

/* SET_CONTROL_LINE_STATE with both lines dropped, to the control
 * interface. */
static NTSTATUS DropControlLines(PDEVICE_EXTENSION Ext)
{
    PCONTROL_REQUEST request;
    ULONG size = CONTROL_REQUEST_SIZE(0) + 1;
    ULONG bytes;
    NTSTATUS status;

    request = (PCONTROL_REQUEST)ExAllocatePoolWithTag(NonPagedPool, size, ZR_POOL_TAG);
    if (request == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(request, size);
    request->bmRequestType = ZR_CLASS_INTERFACE_OUT;
    request->bRequest = CDC_SET_CONTROL_LINE_STATE;
    request->wValue = 0;
    request->wIndex = Ext->CommInterfaceNumber;
    request->wLength = 0;
    status = ControlRequest(Ext->PortDO, request, &bytes);
    ExFreePoolWithTag(request, ZR_POOL_TAG);
    return status;
}

NTSTATUS ClosePort(PDEVICE_EXTENSION Ext, PIRP Irp, PBOOLEAN PortDeleted)
{
    PDEVICE_OBJECT portDO = Ext->PortDO;
    PDEVICE_OBJECT top;
    UCHAR type = ReadUCharNoFence(&Ext->DeviceType);
    USHORT state;
    KIRQL oldIrql;

    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;

    if (type >= PORT_TYPE_SERIAL) {
        Ext->DtrRtsState &= (UCHAR)~DTR_RTS_BITS;
    } else if (type == PORT_TYPE_CDC && (ReadUShortNoFence(&Ext->DeviceState) & DS_PRESENT)) {
        if (NT_SUCCESS(DropControlLines(Ext))) {
            Ext->DtrRtsState &= (UCHAR)~DTR_RTS_BITS;
        }
    }
    SendAbstractState(portDO, Ext->DataInterfaceNumber, TRUE);

    StopReadThreads(Ext);
    StopWriteThread(Ext);

    ClearUShortBits(&Ext->DeviceState, DS_OPEN);
    WriteUCharNoFence(&Ext->PortOpen, 0);

    CancelWaitOnMask(portDO);
    CancelWaitNotify(portDO);
    AbortPendingTransfers(Ext);

    if (Ext->CommStatus != NULL) {
        Ext->CommStatus->Errors = 0;
        Ext->CommStatus->HoldReasons = 0;
    }

    state = ReadUShortNoFence(&Ext->DeviceState);
    if (((state & (DS_REMOVE_PENDING | DS_REMOVED)) == (DS_REMOVE_PENDING | DS_REMOVED) ||
         ReadUCharNoFence(&Ext->DeviceFailed) == 1) &&
        Ext->ucDeviceMapEntry.Buffer != NULL && Ext->ucDeviceMapEntry.Length != 0) {
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", Ext->ucDeviceMapEntry.Buffer);
    }

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    top = Ext->TopOfStackDevice;
    Ext->TopOfStackDevice = NULL;
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);
    if (top != NULL) {
        ObDereferenceObject(top);
    }

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
    Ext->ReadCompletionCount = 0;
    KeReleaseSpinLock(&Ext->ReadLock, oldIrql);

    if (PortUsable(Ext)) {
        RearmIdleTimer(Ext, 0, FALSE);
    }
    WriteUCharNoFence(&Ext->OpenedThroughStack, 0);

    if (PortUnneeded(Ext)) {
        /* The device went away while the port was open: this close is the
         * port's end. The deletion gives the open's hold back after every
         * other hold; the request completes once the port is gone, so that
         * whoever waits for the close finds the driver without it. */
        KeWaitForSingleObject(&gAddDeviceEvent, Executive, KernelMode, FALSE, NULL);
        if (DeletePortIfUnneeded(portDO, NULL)) {
            *PortDeleted = TRUE;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        }
        /* An add-device bound the port again meanwhile. */
        KeSetEvent(&gAddDeviceEvent, IO_NO_INCREMENT, FALSE);
    }
    return CompleteProcessedRequest(Ext, Irp, HoldReleaseNullTag);
}

VOID RunCleanup(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT bound;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    bound = Ext->FunctionDeviceObject;
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);
    if (bound != NULL && bound != DeviceObject && DeviceObject != Ext->PortDO) {
        /* A request through an FDO the port no longer belongs to. */
        return;
    }

    RewindReadBuffer(Ext);

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    if (Ext->CleanupActive == 1) {
        KeReleaseSpinLock(&Ext->PortLock, oldIrql);
        return;
    }
    Ext->CleanupActive = 1;
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);

    StopReadThreads(Ext);
    StopWriteThread(Ext);
    CancelWaitOnMask(Ext->PortDO);
    CancelWaitNotify(Ext->PortDO);
    AbortPendingTransfers(Ext);

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    Ext->CleanupActive = 0;
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);
}

NTSTATUS CleanupPort(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    RunCleanup(Ext, DeviceObject);
    Irp->IoStatus.Information = 0;
    return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
}
