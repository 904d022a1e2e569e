/*
 * add_device.cpp - binding of a new device function (PDO) to its port: the
 * FDO, the device interface, the capabilities and the port's resources.
 */
#include "device/device.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/manager.h"
#include "device/vendor_config.h"
#include "dispatch/dispatch.h"
#include "dispatch/processor.h"

// Builds the device stack for a new PDO and ties it to a port device, either newly made or kept
// from an earlier device. AddDevice passes a gate that admits one caller, loads the configuration,
// finds the port, attaches an FDO, publishes the pointers under PortLock, reads the capabilities,
// prepares the buffers and starts the dispatch thread last. A failure past the gate jumps to
// finish, where UndoAddDevice deletes a new port or puts a kept one back from its saved state. The
// gate opens again only after that.
#define CLASS_NAME_BUFFER_SIZE 128

// The class is read through the PDO stored in the port, so AddDevice stores the new one first for
// a kept port. A failed query, such as one for a name too long for the buffer, gives
// FILE_DEVICE_UNKNOWN, which later means no device interface.
ULONG DetectDeviceType(PDEVICE_OBJECT PortDO)
{
    static const WCHAR ports[] = L"Ports";
    static const WCHAR modem[] = L"Modem";
    WCHAR className[CLASS_NAME_BUFFER_SIZE / sizeof(WCHAR)];
    ULONG resultLength = 0;
    NTSTATUS status;

    RtlZeroMemory(className, sizeof(className));
    status = IoGetDeviceProperty(PortExtension(PortDO)->PhysicalDeviceObject, DevicePropertyClassName,
                                 sizeof(className), className, &resultLength);
    if (!NT_SUCCESS(status)) {
        return FILE_DEVICE_UNKNOWN;
    }
    /* The five characters and the terminating NUL must match exactly. */
    if (RtlCompareMemory(className, ports, sizeof(ports)) == sizeof(ports)) {
        return FILE_DEVICE_SERIAL_PORT;
    }
    if (RtlCompareMemory(className, modem, sizeof(modem)) == sizeof(modem)) {
        return FILE_DEVICE_MODEM;
    }
    return FILE_DEVICE_UNKNOWN;
}

NTSTATUS AddFdoToPort(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT Fdo)
{
    PFDO_NODE node;
    PFDO_NODE *link;
    KIRQL oldIrql;

    node = (PFDO_NODE)ExAllocatePoolWithTag(NonPagedPool, sizeof(FDO_NODE), ZR_POOL_TAG);
    if (node == NULL) {
        return STATUS_NO_MEMORY;
    }
    node->Fdo = Fdo;
    node->Next = NULL;
    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    // The walk ends at the last Next field, or at FdoList itself when the list is empty, so the
    // node goes to the tail in both cases.
    for (link = &Ext->FdoList; *link != NULL; link = &(*link)->Next) {
    }
    *link = node;
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);
    return STATUS_SUCCESS;
}

static NTSTATUS SignalCapabilitiesDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    // Stops the I/O manager from completing the request further, so that QueryCapabilities can
    // still read its status and free it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID AdjustPowerMapping(PDEVICE_EXTENSION Ext)
{
    PDEVICE_CAPABILITIES caps = &Ext->SavedCapabilities;

    if (caps->DeviceState[PowerSystemWorking] != PowerDeviceD0) {
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    }
    // PowerDeviceUnspecified is 0 and PowerDeviceD0 is 1, so the test catches sleep states that
    // were left blank or said to keep full power. One of them is enough to set all five states to
    // D3; otherwise the reported values stay.
    if (caps->DeviceState[PowerSystemSleeping1] <= PowerDeviceD0 ||
        caps->DeviceState[PowerSystemSleeping2] <= PowerDeviceD0 ||
        caps->DeviceState[PowerSystemSleeping3] <= PowerDeviceD0) {
        caps->DeviceState[PowerSystemSleeping1] = PowerDeviceD3;
        caps->DeviceState[PowerSystemSleeping2] = PowerDeviceD3;
        caps->DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
        caps->DeviceState[PowerSystemHibernate] = PowerDeviceD3;
        caps->DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    }
}

// Returns the status of the request, which AddDevice does not check. When no request can be
// allocated the table is still all zero, and the steps below turn that into D2 for idle, D0 for
// the working state and D3 for the others.
NTSTATUS QueryCapabilities(PDEVICE_EXTENSION Ext)
{
    PDEVICE_CAPABILITIES caps = &Ext->SavedCapabilities;
    PDEVICE_OBJECT pdo = Ext->PhysicalDeviceObject;
    PIO_STACK_LOCATION next;
    KEVENT event;
    PIRP irp;
    NTSTATUS status;
    ULONG idle = PowerDeviceUnspecified;
    ULONG i;

    RtlZeroMemory(caps, sizeof(DEVICE_CAPABILITIES));
    caps->Size = sizeof(DEVICE_CAPABILITIES);
    caps->Version = 1;
    caps->Address = 0xFFFFFFFF;
    caps->UINumber = 0xFFFFFFFF;

    irp = IoAllocateIrp(pdo->StackSize, FALSE);
    if (irp == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        // A PnP request must start with STATUS_NOT_SUPPORTED, which is what comes back when no
        // driver below handles it.
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        next->Parameters.DeviceCapabilities.Capabilities = caps;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, SignalCapabilitiesDone, &event, TRUE, TRUE, TRUE);
        status = IoCallDriver(pdo, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            status = irp->IoStatus.Status;
        }
        IoReuseIrp(irp, STATUS_SUCCESS);
        IoFreeIrp(irp);
    }

    // The last entry below D3 wins. With D0 for the working state, D2 for S1 and S2 and D3 from S3
    // on, idle ends as D2; with D3 everywhere but the working state it ends as D0, which would
    // save no power, and D2 is taken instead.
    for (i = 0; i < POWER_SYSTEM_MAXIMUM; i++) {
        if (caps->DeviceState[i] < PowerDeviceD3) {
            idle = caps->DeviceState[i];
        }
    }
    if (idle == PowerDeviceUnspecified || idle == PowerDeviceD0) {
        idle = PowerDeviceD2;
    }
    Ext->IdleDevicePowerState = idle;

    caps->D1Latency = 4000;
    caps->D2Latency = 5000;
    AdjustPowerMapping(Ext);
    return status;
}

static VOID RegisterPortInterface(PDEVICE_EXTENSION Ext, ULONG DeviceType)
{
    const GUID *guid;

    if (DeviceType == FILE_DEVICE_SERIAL_PORT) {
        guid = &GUID_DEVINTERFACE_COMPORT;
    } else if (DeviceType == FILE_DEVICE_MODEM) {
        guid = &GUID_DEVINTERFACE_MODEM;
    } else {
        return;
    }
    /* A port bound again keeps no stale name from its previous device. */
    if (Ext->ucInterfaceName.Buffer != NULL) {
        RtlFreeUnicodeString(&Ext->ucInterfaceName);
    }
    if (NT_SUCCESS(IoRegisterDeviceInterface(Ext->PhysicalDeviceObject, guid, NULL, &Ext->ucInterfaceName))) {
        IoSetDeviceInterfaceState(&Ext->ucInterfaceName, TRUE);
    }
}

/* What a kept port was before an add-device tried to bind it, so that a
 * failed binding leaves it exactly as it was. */
typedef struct _KEPT_PORT_STATE {
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    USHORT DeviceState;
    UCHAR DeviceFailed;
    UCHAR RemovalPending;
    UCHAR Reattached;
} KEPT_PORT_STATE, *PKEPT_PORT_STATE;

// Must run before AddDevice changes the kept port, as it overwrites PhysicalDeviceObject and
// Reattached straight afterwards. The two pointers are read under one hold of PortLock, so they
// belong together.
static VOID SaveKeptPort(PDEVICE_EXTENSION Ext, PKEPT_PORT_STATE Saved)
{
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    Saved->PhysicalDeviceObject = Ext->PhysicalDeviceObject;
    Saved->LowerDeviceObject = Ext->LowerDeviceObject;
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);
    Saved->DeviceState = ReadUShortNoFence(&Ext->DeviceState);
    Saved->DeviceFailed = ReadUCharNoFence(&Ext->DeviceFailed);
    Saved->RemovalPending = ReadUCharNoFence(&Ext->RemovalPending);
    Saved->Reattached = ReadUCharNoFence(&Ext->Reattached);
}

/* The new FDO leaves the kept port, which gets back what it had. */
static VOID RestoreKeptPort(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT Fdo, PKEPT_PORT_STATE Saved)
{
    KIRQL oldIrql;

    if (Fdo != NULL) {
        UnlinkFdo(Ext, Fdo);
    }
    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->PortLock);
    // The failure may have come before the new FDO was published, so the pointer is cleared only
    // when it is this FDO.
    if (Fdo != NULL && Ext->FunctionDeviceObject == Fdo) {
        WritePointerNoFence((PVOID volatile *)&Ext->FunctionDeviceObject, NULL);
    }
    WritePointerNoFence((PVOID volatile *)&Ext->PhysicalDeviceObject, Saved->PhysicalDeviceObject);
    WritePointerNoFence((PVOID volatile *)&Ext->LowerDeviceObject, Saved->LowerDeviceObject);
    KeReleaseSpinLock(&Ext->PortLock, oldIrql);
    WriteUShortNoFence(&Ext->DeviceState, Saved->DeviceState);
    WriteUCharNoFence(&Ext->DeviceFailed, Saved->DeviceFailed);
    WriteUCharNoFence(&Ext->RemovalPending, Saved->RemovalPending);
    WriteUCharNoFence(&Ext->Reattached, Saved->Reattached);
}

/* Undoes a failed add-device. A port created by this add-device is released
 * and deleted with its names and manager slot. A port that was bound again
 * stays as it was before (it may be open, and its dispatch thread runs):
 * only the new FDO goes. */
static VOID UndoAddDevice(PDEVICE_OBJECT PortDO, PDEVICE_OBJECT Fdo, BOOLEAN Attached, BOOLEAN Reused,
                          PKEPT_PORT_STATE Saved)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);

    if (ext->ucInterfaceName.Buffer != NULL) {
        IoSetDeviceInterfaceState(&ext->ucInterfaceName, FALSE);
    }
    if (Reused) {
        RestoreKeptPort(ext, Fdo, Saved);
    } else {
        ReleasePortResources(PortDO);
    }
    if (Fdo != NULL) {
        // Attached is FALSE when the attach failed or was not reached, and there is then no lower
        // device to detach from. A detach has to come before the FDO is deleted.
        if (Attached) {
            IoDetachDevice(((PFDO_EXTENSION)Fdo->DeviceExtension)->LowerDeviceObject);
        }
        IoDeleteDevice(Fdo);
    }
    if (!Reused) {
        RemovePortLinks(PortDO);
        UnlinkPortNode(PortDO);
        // The slot index lives in the port's extension, so it is read before IoDeleteDevice, which
        // may free the extension. MarkSlotForCleanup ignores an index outside the table.
        MarkSlotForCleanup(ext->ManagerSlot);
        IoDeleteDevice(PortDO);
    }
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT portDO = NULL;
    PDEVICE_OBJECT fdo = NULL;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT top;
    PDEVICE_EXTENSION ext = NULL;
    PFDO_EXTENSION fdoExt;
    POWER_STATE powerState;
    KEPT_PORT_STATE saved;
    BOOLEAN attached = FALSE;
    BOOLEAN reused = FALSE;
    ULONG deviceType;
    NTSTATUS status;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&gAddDeviceLock);
    if (gAddDeviceState == ADD_DEVICE_RETIRING) {
        KeReleaseSpinLock(&gAddDeviceLock, oldIrql);
        return STATUS_DELETE_PENDING;
    }
    gAddDeviceState = ADD_DEVICE_RUNNING;
    KeReleaseSpinLock(&gAddDeviceLock, oldIrql);

    // One add-device at a time runs from here to finish, where the event is set on success and
    // failure alike.
    KeWaitForSingleObject(&gAddDeviceEvent, Executive, KernelMode, FALSE, NULL);
    KeClearEvent(&gAddDeviceEvent);

    status = LoadVendorConfig(PhysicalDeviceObject);
    if (!NT_SUCCESS(status)) {
        DbgPrint("<%s> AddDevice: reg access failure.\n", gDriverName);
        goto finish;
    }

    portDO = FindOrCreatePortDevice(DriverObject, PhysicalDeviceObject, &reused);
    if (portDO == NULL) {
        status = STATUS_UNSUCCESSFUL;
        goto finish;
    }
    ext = PortExtension(portDO);
    RtlZeroMemory(&saved, sizeof(saved));
    if (reused) {
        SaveKeptPort(ext, &saved);
        WriteUCharNoFence(&ext->Reattached, 1);
        oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->PortLock);
        WritePointerNoFence((PVOID volatile *)&ext->PhysicalDeviceObject, PhysicalDeviceObject);
        KeReleaseSpinLock(&ext->PortLock, oldIrql);
        // A stop, pause or suspend event left set by the previous device would still be signalled
        // when the port's threads run again.
        KeClearEvent(&ext->ReadPauseEvent);
        KeClearEvent(&ext->WritePauseEvent);
        KeClearEvent(&ext->ReadL2StopEvent);
        KeClearEvent(&ext->WriteStopEvent);
        KeClearEvent(&ext->ReadStopEvent);
        KeClearEvent(&ext->NotifyStopEvent);
        KeClearEvent(&ext->NotifySuspendEvent);
        KeClearEvent(&ext->RegistryPollStopEvent);
    }

    deviceType = DetectDeviceType(portDO);
    status = IoCreateDevice(DriverObject, sizeof(FDO_EXTENSION), NULL, deviceType, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        fdo = NULL;
        goto finish;
    }
    fdo->Flags |= DO_DIRECT_IO;
    fdo->Flags &= ~DO_EXCLUSIVE;
    fdoExt = (PFDO_EXTENSION)fdo->DeviceExtension;
    fdoExt->Signature = FDO_SIGNATURE;

    lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    fdoExt->LowerDeviceObject = lower;
    if (lower == NULL) {
        status = STATUS_UNSUCCESSFUL;
        goto finish;
    }
    attached = TRUE;

    status = AddFdoToPort(ext, fdo);
    if (!NT_SUCCESS(status)) {
        goto finish;
    }

    top = IoGetAttachedDeviceReference(fdo);
    // The port device is not part of the attached stack, so its depth is set by hand: with 5
    // locations at the top of the stack it gets 7.
    portDO->StackSize = (CCHAR)(top->StackSize + 2);
    ObDereferenceObject(top);

    fdoExt->PhysicalDeviceObject = PhysicalDeviceObject;
    fdoExt->FunctionDeviceObject = fdo;
    fdoExt->PortDO = portDO;
    ResetDeviceState(ext, 0);
    // One hold of PortLock covers all three, so a reader that takes the lock does not see the PDO
    // of one device with the FDO of another.
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->PortLock);
    WritePointerNoFence((PVOID volatile *)&ext->PhysicalDeviceObject, PhysicalDeviceObject);
    WritePointerNoFence((PVOID volatile *)&ext->LowerDeviceObject, lower);
    WritePointerNoFence((PVOID volatile *)&ext->FunctionDeviceObject, fdo);
    KeReleaseSpinLock(&ext->PortLock, oldIrql);
    WriteUCharNoFence(&ext->DeviceFailed, 0);
    WriteUCharNoFence(&ext->RemovalPending, 0);

    QueryCapabilities(ext);

    if (PhysicalDeviceObject->Flags & DO_POWER_PAGABLE) {
        fdo->Flags |= DO_POWER_PAGABLE;
    }
    // AddDevice has to clear this flag itself; the I/O manager does it only for devices made in
    // DriverEntry. For the port device this waits until finish, once all steps have succeeded.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;

    RegisterPortInterface(ext, deviceType);

    if (reused) {
        status = FitRequestsToStack(ext);
    } else {
        status = AllocateL2Buffers(ext);
        if (NT_SUCCESS(status)) {
            status = AllocateWriteSlots(ext);
        }
    }
    if (!NT_SUCCESS(status)) {
        goto finish;
    }

    WriteULongNoFence(&ext->SystemPowerState, PowerSystemWorking);
    WriteULongNoFence(&ext->DevicePowerState, PowerDeviceD0);
    powerState.DeviceState = PowerDeviceD0;
    PoSetPowerState(fdo, DevicePowerState, powerState);

    // This is the last step that can fail, so no later failure can leave the thread running on a
    // port that is being undone.
    status = StartDispatchThread(portDO);

finish:
    /* The outcome is settled before other add-device and removal calls may
     * run again. */
    if (NT_SUCCESS(status)) {
        // DS_PRESENT comes last, after the reset to 0 above, so the port is not marked present
        // while it is half bound.
        ResetDeviceState(ext, DS_PRESENT);
        portDO->Flags &= ~DO_DEVICE_INITIALIZING;
    } else if (portDO != NULL) {
        UndoAddDevice(portDO, fdo, attached, reused, &saved);
    }
    KeSetEvent(&gAddDeviceEvent, IO_NO_INCREMENT, FALSE);
    oldIrql = KeAcquireSpinLockRaiseToDpc(&gAddDeviceLock);
    gAddDeviceState = ADD_DEVICE_IDLE;
    KeReleaseSpinLock(&gAddDeviceLock, oldIrql);
    return status;
}
