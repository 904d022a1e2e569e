/*
 * pipes.cpp - resets of the bulk and interrupt pipes and the abort of every
 * transfer queued on a pipe.
 */
#include "usb/usb_requests.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "dispatch/dispatch.h"

// Builds reset and abort requests for single pipes of the selected configuration and sends them
// synchronously. The entry points first decide whether the port has the pipe in question and
// whether the device is present and configured, then pass the interface and pipe numbers to
// SendPipeRequest. That looks the pipe up with PipeAt and submits through SubmitUrb, which refuses
// callers above PASSIVE_LEVEL. A pipe pointer refers into the port's interface copy, so it lasts
// only until FreeInterfaceCopies or a new selection frees that copy.
PUSBD_PIPE_INFORMATION PipeAt(PDEVICE_EXTENSION Ext, ULONG InterfaceNumber, ULONG PipeIndex)
{
    PUSBD_INTERFACE_INFORMATION info;

    if (InterfaceNumber >= ZR_MAX_INTERFACES || PipeIndex == ZR_NO_PIPE) {
        return NULL;
    }
    info = Ext->InterfaceInfo[InterfaceNumber];
    if (info == NULL || PipeIndex >= info->NumberOfPipes) {
        return NULL;
    }
    return &info->Pipes[PipeIndex];
}

static BOOLEAN PresentAndConfigured(PDEVICE_EXTENSION Ext)
{
    // One read supplies both bits, so they belong to the same moment; either bit alone is not
    // enough.
    return (BOOLEAN)((ReadUShortNoFence(&Ext->DeviceState) & (DS_PRESENT | DS_CONFIGURED)) ==
                     (DS_PRESENT | DS_CONFIGURED));
}

/* One pipe request (reset or abort) on the pipe; a pipe that was never
 * selected has no handle and gets no request. */
static NTSTATUS SendPipeRequest(PDEVICE_OBJECT PortDO, USHORT Function, ULONG InterfaceNumber, ULONG PipeIndex,
                                ULONG Attempts, BOOLEAN DelayAfterFailure)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    struct _URB_PIPE_REQUEST *urb;
    PUSBD_PIPE_INFORMATION pipe;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG attempt;

    pipe = PipeAt(ext, InterfaceNumber, PipeIndex);
    if (pipe == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    urb = (struct _URB_PIPE_REQUEST *)ExAllocatePoolWithTag(NonPagedPool, sizeof(*urb), ZR_POOL_TAG);
    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    for (attempt = 0; attempt < Attempts; attempt++) {
        // Rebuilt for each attempt, because a submission writes its status into the URB header.
        RtlZeroMemory(urb, sizeof(*urb));
        urb->Hdr.Length = (USHORT)sizeof(*urb);
        urb->Hdr.Function = Function;
        urb->PipeHandle = pipe->PipeHandle;
        status = SubmitUrb(PortDO, (PURB)urb);
        if (NT_SUCCESS(status)) {
            break;
        }
        // The delay also follows the last failure: with 3 attempts that all fail there are 3
        // delays.
        if (DelayAfterFailure) {
            Delay(ext, ZR_PIPE_RESET_RETRY_DELAY);
        }
    }
    ExFreePoolWithTag(urb, ZR_POOL_TAG);
    return status;
}

// RESET_PIPE also clears the endpoint's halt on the device, while SYNC_RESET_PIPE resets only the
// host's side of the pipe.
static USHORT ResetFunction(BOOLEAN ClearStall)
{
    return ClearStall ? (USHORT)URB_FUNCTION_RESET_PIPE : (USHORT)URB_FUNCTION_SYNC_RESET_PIPE;
}

static BOOLEAN HasNoDataPipes(PDEVICE_EXTENSION Ext)
{
    UCHAR type = ReadUCharNoFence(&Ext->DeviceType);
    return (BOOLEAN)(type == PORT_TYPE_CONTROL || type == PORT_TYPE_NONE);
}

NTSTATUS ResetBulkInPipe(PDEVICE_OBJECT PortDO, BOOLEAN ClearStall)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);

    // Tested before the device state, so a port without data pipes reports success even when the
    // device is gone.
    if (HasNoDataPipes(ext)) {
        return STATUS_SUCCESS;
    }
    if (!PresentAndConfigured(ext)) {
        return STATUS_UNSUCCESSFUL;
    }
    // DataInterfaceNumber is taken from the bulk-out pipe; Classify accepts a bulk pair only if
    // this index is a bulk-in pipe there too.
    return SendPipeRequest(PortDO, ResetFunction(ClearStall), ext->DataInterfaceNumber, ext->BulkInPipeIndex, 3,
                           TRUE);
}

NTSTATUS ResetBulkOutPipe(PDEVICE_OBJECT PortDO, BOOLEAN ClearStall)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);

    if (HasNoDataPipes(ext)) {
        return STATUS_SUCCESS;
    }
    if (!PresentAndConfigured(ext)) {
        return STATUS_UNSUCCESSFUL;
    }
    return SendPipeRequest(PortDO, ResetFunction(ClearStall), ext->DataInterfaceNumber, ext->BulkOutPipeIndex, 1,
                           FALSE);
}

NTSTATUS ResetInterruptPipe(PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    // Read once, so the value tested is the value used.
    UCHAR index = ReadUCharNoFence(&ext->InterruptPipeIndex);

    if (index == ZR_NO_PIPE) {
        return STATUS_SUCCESS;
    }
    if (!PresentAndConfigured(ext)) {
        return STATUS_UNSUCCESSFUL;
    }
    return SendPipeRequest(PortDO, URB_FUNCTION_SYNC_RESET_PIPE, ext->CommInterfaceNumber, index, 1, FALSE);
}

// The pipe comes before the interface here, the reverse of SendPipeRequest; both are UCHAR, so
// swapped arguments would compile silently.
NTSTATUS AbortPipe(PDEVICE_OBJECT PortDO, UCHAR PipeIndex, UCHAR InterfaceNumber)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);

    if (PipeIndex == ZR_NO_PIPE) {
        return STATUS_SUCCESS;
    }
    if (!PresentAndConfigured(ext)) {
        return STATUS_UNSUCCESSFUL;
    }
    return SendPipeRequest(PortDO, URB_FUNCTION_ABORT_PIPE, InterfaceNumber, PipeIndex, 1, FALSE);
}
