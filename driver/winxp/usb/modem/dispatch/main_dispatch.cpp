/*
 * main_dispatch.cpp - the entry of every request except reads, writes and
 * flushes: port lookup, admission, the remove-lock hold, the two wait-mask
 * controls served at once, and queueing for the port's dispatch thread.
 */
#include "dispatch/dispatch.h"
#include "dispatch/processor.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "device/vendor_config.h"

static NTSTATUS FailPowerRequest(PIRP Irp, NTSTATUS Status)
{
    PoStartNextPowerIrp(Irp);
    return CompleteWithStatus(Irp, Status);
}

/* Device controls refused before anything else looks at them: transfer
 * type METHOD_NEITHER, and codes carrying bit 0x400 except the three
 * private controls of this driver that carry it. */
static BOOLEAN RefusedControlCode(ULONG Code)
{
    if (METHOD_FROM_CTL_CODE(Code) == METHOD_NEITHER) {
        return TRUE;
    }
    if ((Code & ZR_REFUSED_CODE_BIT) == 0) {
        return FALSE;
    }
    return (BOOLEAN)(Code != WIN2K_DUN_IOCTL && Code != IOCTL_WENXSER_DRIVER_ID && Code != IOCTL_ZRSER_GET_SERVICE_KEY);
}

NTSTATUS MainDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    KIRQL irql = KeGetCurrentIrql();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    UCHAR major = stack->MajorFunction;
    PDEVICE_OBJECT portDO;
    PDEVICE_EXTENSION ext;
    ULONG code = 0;
    NTSTATUS status;

    portDO = FindPortDevice(DeviceObject, irql);
    if (portDO == NULL) {
        TraceRequest(Irp, stack, DeviceObject, NULL, irql);
        if (major == IRP_MJ_POWER) {
            return FailPowerRequest(Irp, STATUS_DELETE_PENDING);
        }
        return CompleteWithStatus(Irp, STATUS_DELETE_PENDING);
    }
    ext = PortExtension(portDO);

    if (DeviceObject == portDO && PortUsable(ext) &&
        (ReadUCharNoFence(&ext->OpenedThroughStack) == 1 || major == IRP_MJ_CREATE)) {
        return ForwardToFdoStack(portDO, Irp, "CIRP");
    }

    if (ReadULongNoFence(&ext->DebugMask) != 0) {
        TraceRequest(Irp, stack, DeviceObject, portDO, irql);
    }

    if (major == IRP_MJ_DEVICE_CONTROL) {
        code = stack->Parameters.DeviceIoControl.IoControlCode;
        if (RefusedControlCode(code)) {
            return CompleteWithStatus(Irp, STATUS_UNSUCCESSFUL);
        }
    }

    if (major == IRP_MJ_POWER) {
        if (ReadUCharNoFence(&ext->RemovalPending) == 1 || ReadUCharNoFence(&ext->DeviceFailed) == 1) {
            return FailPowerRequest(Irp, STATUS_DELETE_PENDING);
        }
        if (!PortUsable(ext) || (DeviceObject != portDO && !IsBoundFdo(ext, DeviceObject))) {
            /* Down the stack of the device object it came to: an FDO the
             * port was taken from (the port bound to a new device since)
             * passes it down its own stack, never the new device's. */
            PDEVICE_OBJECT lower = LowerOf(ext, DeviceObject);
            if (lower == NULL) {
                /* No device below any more: nothing can take the request. */
                return FailPowerRequest(Irp, STATUS_DELETE_PENDING);
            }
            PoStartNextPowerIrp(Irp);
            IoSkipCurrentIrpStackLocation(Irp);
            return PoCallDriver(lower, Irp);
        }
    }

    if (major != IRP_MJ_CLOSE) {
        status = IoAcquireRemoveLockEx(ext->RemoveLock, (major == IRP_MJ_CREATE) ? NULL : Irp, __FILE__, __LINE__,
                                       sizeof(IO_REMOVE_LOCK));
        if (!NT_SUCCESS(status)) {
            if (major == IRP_MJ_POWER) {
                return FailPowerRequest(Irp, status);
            }
            return CompleteWithStatus(Irp, status);
        }
        InterlockedIncrement(&ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    }

    if (major == IRP_MJ_DEVICE_CONTROL) {
        if (!PortUsable(ext) && ReadUCharNoFence(&ext->PortOpen) == 0 &&
            ReadULongNoFence(&gVendorConfig.Resident) == 0) {
            InterlockedDecrement(&ext->OutstandingRequests[OUTSTANDING_GENERAL]);
            IoReleaseRemoveLockEx(ext->RemoveLock, Irp, sizeof(IO_REMOVE_LOCK));
            return CompleteWithStatus(Irp, STATUS_DELETE_PENDING);
        }
        if (code == IOCTL_SERIAL_SET_WAIT_MASK || code == IOCTL_SERIAL_WAIT_ON_MASK) {
            BOOLEAN portDeleted = FALSE;
            return ProcessRequest(portDO, DeviceObject, Irp, &portDeleted);
        }
        if (code == IOCTL_SERIAL_PURGE) {
            /* Numbered before it waits in the queue: reads queued from now
             * on are not its to cancel. */
            NumberPurge(ext, Irp);
        }
    }

    return EnqueueRequest(portDO, DeviceObject, Irp, irql);
}
