/*
 * power.cpp - the selective-suspend idle countdown and the power gate.
 *
 * Selective suspend is not in the driver yet: no idle countdown is ever
 * started, and the power gate lets every request pass. The busy bits are
 * kept, so that the dispatch and write paths can already mark and clear
 * them.
 */
#include "core/engines.h"
#include "core/driver.h"
#include "dispatch/dispatch.h"

VOID RearmIdleTimer(PDEVICE_EXTENSION Ext, UCHAR ClearBits, BOOLEAN OnlyIfExpired)
{
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;

    UNREFERENCED_PARAMETER(OnlyIfExpired);
    oldIrql = AcquireLockAt(&Ext->EventLock, irql);
    Ext->IdleBusyBits &= (UCHAR)~ClearBits;
    ReleaseLockAt(&Ext->EventLock, oldIrql, irql);
}

BOOLEAN PowerGate(PDEVICE_EXTENSION Ext, PIRP Irp, UCHAR BusyBit)
{
    UNREFERENCED_PARAMETER(Ext);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(BusyBit);
    return FALSE;
}

VOID CancelIdleRequest(PDEVICE_EXTENSION Ext)
{
    PIRP irp;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->EventLock);
    irp = Ext->IdleIrp;
    Ext->IdleIrp = NULL;
    KeReleaseSpinLock(&Ext->EventLock, oldIrql);
    if (irp != NULL) {
        IoCancelIrp(irp);
    }
}

/* No countdown is ever started, so the timer never expires. */
VOID IdleTimerExpired(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(DeferredContext);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
}
