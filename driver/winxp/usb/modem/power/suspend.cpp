/*
 * suspend.cpp - stopping the notification pipe and the idle countdown, and
 * the wait-wake request, as Plug and Play and open use them.
 *
 * Selective suspend and wait-wake are not in the driver yet: no countdown
 * runs and no wait-wake request is ever issued. Stopping therefore only
 * sets the busy bits and cancels whatever idle or wait-wake request a port
 * might hold.
 */
#include "core/engines.h"
#include "core/driver.h"
#include "dispatch/dispatch.h"

NTSTATUS SuspendNotifyPipe(PDEVICE_EXTENSION Ext, BOOLEAN StopWake)
{
    if (Ext->NotifyThreadObject != NULL || Ext->NotifyThreadHandle != NULL) {
        KeClearEvent(&Ext->NotifySuspendDoneEvent);
        KeSetEvent(&Ext->NotifySuspendEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&Ext->NotifySuspendDoneEvent, Executive, KernelMode, FALSE, NULL);
        KeClearEvent(&Ext->NotifySuspendDoneEvent);
    }
    StopIdleTimer(Ext, 0, StopWake);
    if (StopWake) {
        CancelWaitWake(Ext);
    }
    return STATUS_SUCCESS;
}

VOID StopIdleTimer(PDEVICE_EXTENSION Ext, UCHAR SetBits, BOOLEAN CancelRequest)
{
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;

    oldIrql = AcquireLockAt(&Ext->EventLock, irql);
    Ext->IdleBusyBits |= SetBits;
    ReleaseLockAt(&Ext->EventLock, oldIrql, irql);
    if (CancelRequest) {
        CancelIdleRequest(Ext);
    }
}

/* No idle countdown runs yet, so nothing asks for an idle request: the
 * request is only acknowledged. Whoever waits for the expiry to be handled
 * (a system going to a state the device cannot wake from) is told it is. */
VOID IssueIdleRequest(PDEVICE_EXTENSION Ext)
{
    KeClearEvent(&Ext->IdleRequestEvent);
    KeSetEvent(&Ext->IdleRequestDoneEvent, IO_NO_INCREMENT, FALSE);
}

/* No wait-wake request is issued until power management is in. */
NTSTATUS RequestWaitWake(PDEVICE_EXTENSION Ext)
{
    UNREFERENCED_PARAMETER(Ext);
    return STATUS_NOT_SUPPORTED;
}

VOID CancelWaitWake(PDEVICE_EXTENSION Ext)
{
    KIRQL oldIrql;
    PIRP irp;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->EventLock);
    irp = Ext->WaitWakeIrp;
    Ext->WaitWakeIrp = NULL;
    KeReleaseSpinLock(&Ext->EventLock, oldIrql);
    if (irp != NULL) {
        IoCancelIrp(irp);
    }
}
