/*
 * request_processor.cpp - performs one request of a port: admission of
 * device controls, routing by major function, WMI, and the one set of rules
 * by which a processed request is completed and its remove-lock hold given
 * back.
 */
#include <wdm.h>
#include <wmilib.h>
#include <ntddser.h>
#include "dispatch/dispatch.h"
#include "dispatch/processor.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "device/vendor_config.h"

// Runs one request to its end on behalf of the dispatch queue. ProcessRequest routes by major
// function; a handler then either finishes the request through CompleteProcessedRequest, sends it
// to a lower device, or leaves it pending with a new owner. Every request arrives holding the
// port's remove lock and one count in OutstandingRequests, and the two are given back together.
// The lower device depends on which device object received the request, so that object travels
// along with it. The device object tested here must have an extension large enough to read as
// FDO_EXTENSION, because the signature is read from it.
BOOLEAN IsDriverFdo(PDEVICE_OBJECT DeviceObject)
{
    PFDO_EXTENSION fdoExt;

    if (DeviceObject == NULL) {
        return FALSE;
    }
    fdoExt = (PFDO_EXTENSION)DeviceObject->DeviceExtension;
    return (BOOLEAN)(fdoExt != NULL && fdoExt->Signature == FDO_SIGNATURE &&
                     fdoExt->FunctionDeviceObject == DeviceObject);
}

BOOLEAN IsBoundFdo(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject)
{
    // The NULL test matters: without it, an unbound port would match a NULL DeviceObject.
    PDEVICE_OBJECT bound = (PDEVICE_OBJECT)ReadPointerNoFence((PVOID const volatile *)&Ext->FunctionDeviceObject);
    return (BOOLEAN)(bound != NULL && bound == DeviceObject);
}

PDEVICE_OBJECT LowerOf(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject)
{
    // An FDO supplies its own lower device even when the port is no longer bound to it, so its
    // requests stay on its own stack. Any other device object gets the port's lower device, which
    // may be NULL; callers must check.
    if (DeviceObject != NULL && DeviceObject != Ext->PortDO && IsDriverFdo(DeviceObject)) {
        return ((PFDO_EXTENSION)DeviceObject->DeviceExtension)->LowerDeviceObject;
    }
    return (PDEVICE_OBJECT)ReadPointerNoFence((PVOID const volatile *)&Ext->LowerDeviceObject);
}

NTSTATUS CompleteProcessedRequest(PDEVICE_EXTENSION Ext, PIRP Irp, REQUEST_HOLD Hold)
{
    // Read before completion, since the request may be freed as soon as IoCompleteRequest is
    // called.
    NTSTATUS status = Irp->IoStatus.Status;

    // The count and the remove-lock hold stay in place here; whoever completes the request later
    // has to give them back.
    if (status == STATUS_PENDING) {
        IoMarkIrpPending(Irp);
        return STATUS_PENDING;
    }
    if (Hold != HoldKeep) {
        InterlockedDecrement(&Ext->OutstandingRequests[OUTSTANDING_GENERAL]);
        // The tag must match the one used to acquire the hold, hence NULL for a close or failed
        // open. Ext is not touched after this, as the port may go once its last hold is released.
        IoReleaseRemoveLockEx(Ext->RemoveLock, Hold == HoldReleaseNullTag ? NULL : Irp, sizeof(IO_REMOVE_LOCK));
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS FinishRequest(PDEVICE_EXTENSION Ext, PIRP Irp, BOOLEAN NullTag)
{
    // This form cannot express HoldKeep, so a successful open has to call CompleteProcessedRequest
    // directly.
    return CompleteProcessedRequest(Ext, Irp, NullTag ? HoldReleaseNullTag : HoldReleaseIrpTag);
}

NTSTATUS PassRequestDown(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_OBJECT lower = LowerOf(Ext, DeviceObject);
    NTSTATUS status;

    if (lower == NULL) {
        /* Nothing below (a port whose device has gone): the request ends
         * here. */
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
    }
    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(lower, Irp);
    // The hold lasts across the call so that the port stays while the lower driver runs. By now
    // the request may be completed and freed: Irp serves only as a tag value and must not be
    // dereferenced.
    InterlockedDecrement(&Ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    IoReleaseRemoveLockEx(Ext->RemoveLock, Irp, sizeof(IO_REMOVE_LOCK));
    return status;
}

static NTSTATUS SystemControl(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    SYSCTL_IRP_DISPOSITION disposition = IrpNotWmi;
    PDEVICE_OBJECT lower;
    NTSTATUS status = STATUS_SUCCESS;

    // The library reports through disposition who finishes the request: IrpProcessed needs nothing
    // more, IrpNotCompleted still needs completing here, and the remaining values send it down.
    WmiSystemControl(&Ext->WmiLibInfo, Ext->PortDO, Irp, &disposition);
    switch (disposition) {
    case IrpProcessed:
        break;
    case IrpNotCompleted:
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        break;
    default:
        lower = LowerOf(Ext, DeviceObject);
        if (lower == NULL) {
            Irp->IoStatus.Information = 0;
            Irp->IoStatus.Status = STATUS_DELETE_PENDING;
            // Returns directly because this call already gives back the count and hold; reaching
            // the release below would drop them twice.
            return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
        }
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(lower, Irp);
        break;
    }
    InterlockedDecrement(&Ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    IoReleaseRemoveLockEx(Ext->RemoveLock, Irp, sizeof(IO_REMOVE_LOCK));
    return status;
}

static BOOLEAN DeviceControlAdmitted(PDEVICE_EXTENSION Ext)
{
    // One condition is enough. With Resident 0, a closed port whose device is unusable is refused,
    // but the same port is admitted while still open, so the handler must cope with an absent
    // device.
    return (BOOLEAN)(ReadULongNoFence(&gVendorConfig.Resident) != 0 || ReadUCharNoFence(&Ext->PortOpen) == 1 ||
                     PortUsable(Ext));
}

static NTSTATUS DeviceControl(PDEVICE_EXTENSION Ext, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    NTSTATUS status;

    Irp->IoStatus.Information = 0;
    if (!DeviceControlAdmitted(Ext)) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    if (Stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_IMMEDIATE_CHAR) {
        /* The write engine takes the character only from a well-formed
         * request on a port whose type is known. */
        if (Stack->Parameters.DeviceIoControl.InputBufferLength < 1 || Irp->AssociatedIrp.SystemBuffer == NULL) {
            Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
            return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
        }
        if (ReadUCharNoFence(&Ext->DeviceType) == PORT_TYPE_NONE) {
            Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
            return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
        }
    }
    status = SerialDeviceControl(Ext->PortDO, Irp, Stack);
    if (status == STATUS_PENDING) {
        /* The handler owns the request now and may already be completing
         * it: it is not touched again. */
        return STATUS_PENDING;
    }
    /* The handler left the Information that goes with its status. */
    Irp->IoStatus.Status = status;
    return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
}

static NTSTATUS InternalDeviceControl(PDEVICE_EXTENSION Ext, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    // Stricter than DeviceControlAdmitted: neither an open handle nor Resident helps when the
    // device is unusable.
    if (!PortUsable(Ext)) {
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
    }
    Irp->IoStatus.Status = SerialInternalControl(Ext->PortDO, Irp, Stack);
    return CompleteProcessedRequest(Ext, Irp, HoldReleaseIrpTag);
}

NTSTATUS ProcessRequest(PDEVICE_OBJECT PortDO, PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN PortDeleted)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    *PortDeleted = FALSE;
    // Only close and Plug and Play receive PortDeleted. When it comes back TRUE the extension is
    // gone, and the caller must stop using the port.
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        return OpenPort(ext, DeviceObject, Irp);
    case IRP_MJ_CLOSE:
        return ClosePort(ext, Irp, PortDeleted);
    case IRP_MJ_QUERY_INFORMATION:
        // The return value is dropped: completion goes by IoStatus.Status, so the handler must
        // store its result in the request.
        QueryFileInformation(Irp, stack);
        return CompleteProcessedRequest(ext, Irp, HoldReleaseIrpTag);
    case IRP_MJ_SET_INFORMATION:
        SetFileInformation(Irp, stack);
        return CompleteProcessedRequest(ext, Irp, HoldReleaseIrpTag);
    case IRP_MJ_DEVICE_CONTROL:
        return DeviceControl(ext, Irp, stack);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return InternalDeviceControl(ext, Irp, stack);
    case IRP_MJ_CLEANUP:
        return CleanupPort(ext, DeviceObject, Irp);
    case IRP_MJ_POWER:
        return PowerDispatch(ext, Irp, stack);
    case IRP_MJ_SYSTEM_CONTROL:
        return SystemControl(ext, DeviceObject, Irp);
    case IRP_MJ_PNP:
        return HandlePnpRequest(ext, DeviceObject, Irp, PortDeleted);
    default:
        return PassRequestDown(ext, DeviceObject, Irp);
    }
}
