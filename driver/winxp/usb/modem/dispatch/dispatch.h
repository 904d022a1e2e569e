/*
 * dispatch.h - request routing of a port: the main dispatch routine, the
 * per-port dispatch queue and thread, the request processor, the request
 * trace, port deletion and the small routines the engines share.
 */
#pragma once

#include <wdm.h>
#include "device/extension.h"
#include "core/manager.h"

/* Driver-private device controls */
#define IOCTL_WENXSER_WAIT_NOTIFY 0x222004
#define IOCTL_WENXSER_DRIVER_ID 0x223414
#define IOCTL_ZRSER_GET_SERVICE_KEY 0x223418
#define WIN2K_DUN_IOCTL 0x1B3E80

/* Device controls whose code carries this bit are refused, but for the
 * three private ones above. */
#define ZR_REFUSED_CODE_BIT 0x400

/* One request waiting on a port's dispatch queue. */
typedef struct _DISPATCH_ENTRY {
    LIST_ENTRY Link;
    PIRP Irp;
    PDEVICE_OBJECT DeviceObject;
    UCHAR PowerWait;
} DISPATCH_ENTRY, *PDISPATCH_ENTRY;

/* dispatch/main_dispatch.cpp */
NTSTATUS MainDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

/* dispatch/shared.cpp */
PDEVICE_OBJECT FindPortDevice(PDEVICE_OBJECT DeviceObject, KIRQL CurrentIrql);
NTSTATUS ForwardToFdoStack(PDEVICE_OBJECT PortDO, PIRP Irp, PCSTR PathLabel);
VOID DrainCompletionList(PDEVICE_EXTENSION Ext, PLIST_ENTRY List, PKSPIN_LOCK Lock, ULONG Kind);
VOID AbortPendingTransfers(PDEVICE_EXTENSION Ext);
VOID Delay(PDEVICE_EXTENSION Ext, LONGLONG RelativeInterval);
BOOLEAN UnlinkItem(PIO_ITEM Item, PIO_ITEM *ListHead);
/* Gives back the remove-lock hold a request took when it was admitted and
 * lowers OutstandingRequests[Kind]: an open holds the lock with no tag, a
 * close took no hold of its own (its processing ends the open's), every
 * other request holds it with itself as tag. Returns the requests of Kind
 * still outstanding; the extension may be gone once it returns. */
LONG ReleaseRequestHold(PDEVICE_EXTENSION Ext, PIRP Irp, ULONG Kind);
/* Completes a request that took no remove-lock hold. */
NTSTATUS CompleteWithStatus(PIRP Irp, NTSTATUS Status);
/* The admission a read or a write shares: the port of the device it came
 * to, open; a request to a port opened through its FDO stack travels that
 * stack (PathLabel names the path in the trace). NULL when the request has
 * been completed or passed on, with what to return in *Status; otherwise
 * the port's extension, with a remove-lock hold taken with the request as
 * tag and OutstandingRequests[Kind] raised. */
PDEVICE_EXTENSION AdmitDataRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, KIRQL CurrentIrql, PCSTR PathLabel,
                                   ULONG Kind, NTSTATUS *Status);

/* dispatch/queue.cpp */
NTSTATUS EnqueueRequest(PDEVICE_OBJECT PortDO, PDEVICE_OBJECT DeviceObject, PIRP Irp, KIRQL CurrentIrql);
VOID CancelQueuedRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);
/* A request whose cancel routine was already taken away is being cancelled:
 * the canceller calls that routine holding the system cancel spin lock, and
 * the routine looks at the port's queue under PortLock. Such a request is
 * completed only after this wait, so that it is never completed (and freed
 * by its owner) under the routine. Called without PortLock. */
VOID WaitForCancelRoutine(PDEVICE_EXTENSION Ext);
/* One pass over the queue; FALSE once the request processor deleted the
 * port, after which the extension must not be touched again. */
BOOLEAN ProcessDispatchQueue(PDEVICE_EXTENSION Ext);
/* The port's slot in gDeviceTable; NULL once the port is being deleted. */
PMANAGER_SLOT PortSlot(PDEVICE_EXTENSION Ext);

/* dispatch/dispatch_thread.cpp */
NTSTATUS StartDispatchThread(PDEVICE_OBJECT PortDO);

/* dispatch/request_processor.cpp */
NTSTATUS ProcessRequest(PDEVICE_OBJECT PortDO, PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN PortDeleted);
/* Skips the current stack location, sends the request to the device below
 * the receiving device object and gives back its remove-lock hold. */
NTSTATUS PassRequestDown(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp);
/* Completes a request whose status is set and gives back its hold (with the
 * request as tag, or the NULL tag of an open). */
NTSTATUS FinishRequest(PDEVICE_EXTENSION Ext, PIRP Irp, BOOLEAN NullTag);

/* dispatch/trace.cpp */
VOID TraceRequest(PIRP Irp, PIO_STACK_LOCATION Stack, PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT PortDO,
                  KIRQL Irql);
/* Builds the request's trace line into Buffer (Size bytes); returns its
 * length. */
ULONG FormatRequestTrace(char *Buffer, ULONG Size, PIRP Irp, PIO_STACK_LOCATION Stack, PDEVICE_OBJECT DeviceObject,
                         PDEVICE_OBJECT PortDO, KIRQL Irql);

/* dispatch/delete_port.cpp */
/* Deletes a port that is closed and bound to no FDO. HoldTag is the tag of
 * the caller's own remove-lock hold (the REMOVE_DEVICE request, or the
 * NULL tag of the open that a close ends); it is given back after every
 * other hold is gone. Sets gAddDeviceEvent. */
BOOLEAN DeletePort(PDEVICE_OBJECT PortDO, PVOID HoldTag);
/* TRUE while the port has not begun to be deleted (it can still take
 * requests). */
BOOLEAN PortAlive(PDEVICE_EXTENSION Ext);
/* Fails (STATUS_CANCELLED) the queued requests sent to DeviceObject, every
 * queued request when it is NULL; a close to an FDO stays queued. */
VOID FailQueuedRequests(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject);
NTSTATUS ReleasePortResources(PDEVICE_OBJECT PortDO);
