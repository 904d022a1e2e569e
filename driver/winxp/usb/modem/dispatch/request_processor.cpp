/*
 * request_processor.cpp - performs one queued request of a port.
 *
 * This is the processor as it stands while the serial controls, open and
 * close handling and WMI are not in the driver yet: Plug and Play and power
 * requests take their paths, WMI and unknown major functions go down the
 * stack, and every other request is refused with STATUS_NOT_IMPLEMENTED, so
 * that each request still completes once and gives its remove-lock hold
 * back.
 */
#include "dispatch/dispatch.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "device/vendor_config.h"

static PDEVICE_OBJECT LowerOf(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject)
{
    if (DeviceObject != NULL && DeviceObject != Ext->PortDO) {
        PFDO_EXTENSION fdoExt = (PFDO_EXTENSION)DeviceObject->DeviceExtension;
        if (fdoExt != NULL && fdoExt->Signature == FDO_SIGNATURE) {
            return fdoExt->LowerDeviceObject;
        }
    }
    return Ext->LowerDeviceObject;
}

NTSTATUS PassRequestDown(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_OBJECT lower = LowerOf(Ext, DeviceObject);
    NTSTATUS status;

    if (lower == NULL) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        return FinishRequest(Ext, Irp, FALSE);
    }
    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(lower, Irp);
    IoReleaseRemoveLockEx(Ext->RemoveLock, Irp, sizeof(IO_REMOVE_LOCK));
    InterlockedDecrement(&Ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    return status;
}

NTSTATUS FinishRequest(PDEVICE_EXTENSION Ext, PIRP Irp, BOOLEAN NullTag)
{
    NTSTATUS status = Irp->IoStatus.Status;

    if (status == STATUS_PENDING) {
        IoMarkIrpPending(Irp);
        return STATUS_PENDING;
    }
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Information = 0;
    }
    IoReleaseRemoveLockEx(Ext->RemoveLock, NullTag ? NULL : Irp, sizeof(IO_REMOVE_LOCK));
    InterlockedDecrement(&Ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS ProcessRequest(PDEVICE_OBJECT PortDO, PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN PortDeleted)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    *PortDeleted = FALSE;
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return HandlePnpRequest(ext, DeviceObject, Irp, PortDeleted);

    case IRP_MJ_POWER:
        return PowerDispatch(ext, Irp, stack);

    case IRP_MJ_SYSTEM_CONTROL:
        /* The port is not registered with WMI: every WMI request is for a
         * provider below. */
        return PassRequestDown(ext, DeviceObject, Irp);

    case IRP_MJ_CREATE:
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
        return FinishRequest(ext, Irp, TRUE);

    case IRP_MJ_CLOSE:
        /* No open succeeds, so a close has no hold to give back. */
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;

    case IRP_MJ_CLEANUP:
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return FinishRequest(ext, Irp, FALSE);

    case IRP_MJ_DEVICE_CONTROL:
        Irp->IoStatus.Information = 0;
        if (ReadULongNoFence(&gVendorConfig.Resident) == 0 && ReadUCharNoFence(&ext->PortOpen) == 0 &&
            !PortUsable(ext)) {
            Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        } else {
            Irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
        }
        return FinishRequest(ext, Irp, FALSE);

    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = PortUsable(ext) ? STATUS_NOT_IMPLEMENTED : STATUS_DELETE_PENDING;
        return FinishRequest(ext, Irp, FALSE);

    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_SET_INFORMATION:
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
        return FinishRequest(ext, Irp, FALSE);

    default:
        return PassRequestDown(ext, DeviceObject, Irp);
    }
}
