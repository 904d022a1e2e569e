/*
 * power.cpp - power requests and the selective-suspend idle countdown.
 *
 * Power management is not in the driver yet: a port stays at full power,
 * power requests go down the stack unchanged, no idle countdown is ever
 * started, and the power gate lets every request pass. The busy bits are
 * kept, so that the dispatch and write paths can already mark and clear
 * them.
 */
#include "core/engines.h"
#include "core/driver.h"
#include "dispatch/dispatch.h"

NTSTATUS PowerDispatch(PDEVICE_EXTENSION Ext, PIRP Irp, PIO_STACK_LOCATION IoStack)
{
    PDEVICE_OBJECT lower = Ext->LowerDeviceObject;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(IoStack);
    PoStartNextPowerIrp(Irp);
    if (lower == NULL) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        return FinishRequest(Ext, Irp, FALSE);
    }
    IoSkipCurrentIrpStackLocation(Irp);
    status = PoCallDriver(lower, Irp);
    InterlockedDecrement(&Ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    IoReleaseRemoveLockEx(Ext->RemoveLock, Irp, sizeof(IO_REMOVE_LOCK));
    return status;
}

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
