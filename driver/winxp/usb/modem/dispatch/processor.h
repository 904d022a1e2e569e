/*
 * processor.h - the pieces of the request processor and the Plug and Play
 * handling that their files share: how a processed request is finished,
 * the open/close/cleanup and file-information handlers, and the port
 * lifecycle routines used by Plug and Play.
 */
#pragma once

#include <wdm.h>
#include "device/extension.h"

/* What finishing a processed request does with its remove-lock hold. */
typedef enum _REQUEST_HOLD {
    HoldReleaseIrpTag, /* every request but those below */
    HoldReleaseNullTag, /* a failed open, and a close (ends the open's hold) */
    HoldKeep            /* a successful open: the hold lasts until close */
} REQUEST_HOLD;

/* Completes a processed request whose status is set (or, when the status is
 * STATUS_PENDING, marks it pending and leaves it to its new owner). */
NTSTATUS CompleteProcessedRequest(PDEVICE_EXTENSION Ext, PIRP Irp, REQUEST_HOLD Hold);

/* The device the receiving device object passes requests down to: the one
 * below an FDO, or the port's own lower device. */
PDEVICE_OBJECT LowerOf(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject);
/* TRUE when DeviceObject is one of the driver's FDOs. */
BOOLEAN IsDriverFdo(PDEVICE_OBJECT DeviceObject);
/* TRUE when DeviceObject is the FDO currently bound to the port. */
BOOLEAN IsBoundFdo(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject);

/* dispatch/open_close.cpp */
NTSTATUS OpenPort(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp);
/* PortDeleted reports that the close was the end of a port whose device is
 * gone: the port has been deleted. */
NTSTATUS ClosePort(PDEVICE_EXTENSION Ext, PIRP Irp, PBOOLEAN PortDeleted);
NTSTATUS CleanupPort(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp);
/* The work of a cleanup: used by IRP_MJ_CLEANUP and by removal. */
VOID RunCleanup(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject);

/* dispatch/file_info.cpp */
NTSTATUS QueryFileInformation(PIRP Irp, PIO_STACK_LOCATION Stack);
NTSTATUS SetFileInformation(PIRP Irp, PIO_STACK_LOCATION Stack);

/* dispatch/port_lifecycle.cpp */
IO_COMPLETION_ROUTINE SignalEventCompletion;
/* Sends the request down with SignalEventCompletion and waits for it: the
 * lower drivers' status, or the status of the call when it failed at once.
 * With ClockPortDO, the clock message is sent once the lower driver has
 * accepted the request and before the wait. */
NTSTATUS ForwardSynchronously(PDEVICE_OBJECT Lower, PIRP Irp, PDEVICE_OBJECT ClockPortDO);
NTSTATUS RestartDevice(PDEVICE_OBJECT PortDO, PIRP Irp);
VOID PortLost(PDEVICE_OBJECT PortDO);
NTSTATUS RemoveFdo(PDEVICE_OBJECT PortDO, PDEVICE_OBJECT Fdo, PIRP Irp);
VOID UnlinkFdo(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT Fdo);
/* TRUE when nothing needs the port any more: closed, bound to no FDO and
 * not resident. */
BOOLEAN PortUnneeded(PDEVICE_EXTENSION Ext);
/* Deletes the port with its COM link and device-map value when it is
 * unneeded. Called on the port's dispatch thread with gAddDeviceEvent
 * taken, so that no add-device binds the port meanwhile. TRUE when the
 * port was deleted: the caller's hold (HoldTag) has been given back and
 * gAddDeviceEvent set. FALSE: nothing was done. */
BOOLEAN DeletePortIfUnneeded(PDEVICE_OBJECT PortDO, PVOID HoldTag);
/* Clears the failure state and the read and write error counters and pause
 * flags, as a start or restart does. */
VOID ClearPortFailure(PDEVICE_EXTENSION Ext);
/* Starts the I/O threads of an open port, or tells the device the port is
 * idle; then kicks the read and write paths. */
VOID ResumePortIo(PDEVICE_EXTENSION Ext);
/* Arms wait-wake when it is enabled and the device supports it. */
VOID ArmWaitWake(PDEVICE_EXTENSION Ext);
