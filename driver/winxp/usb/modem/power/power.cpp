/*
 * power.cpp - the selective-suspend idle countdown and the power gate.
 *
 * The countdown runs while the port sees no device activity; when it
 * expires the notification thread asks the hub for a selective suspend.
 * Busy bits hold it off while a write is being sent or the dispatch thread
 * processes a request that needs the device. Every device-bound request
 * passes the power gate: in D0 it stops the countdown, in low power it asks
 * the dispatch thread to end the idle request, which brings the device back.
 */
#include "core/atomic.h"
#include "core/engines.h"
#include "core/driver.h"
#include "core/manager.h"
#include "dispatch/dispatch.h"
#include <ntddser.h>

/* The countdown holds the remove lock from its start to its expiry or stop;
 * both run under EventLock. */
static VOID DropCountdownReference(PDEVICE_EXTENSION Ext)
{
    Ext->IdleTimerArmed = 0;
    InterlockedDecrement(&Ext->ItemTimerRefs);
    IoReleaseRemoveLockEx(Ext->RemoveLock, &Ext->IdleTimer, sizeof(IO_REMOVE_LOCK));
}

static BOOLEAN CountdownAllowed(PDEVICE_EXTENSION Ext)
{
    return (BOOLEAN)(Ext->WdmVersion >= 2 && ReadULongNoFence(&Ext->SelectiveSuspendIdleTime) >= IDLE_TIME_MIN &&
                     ReadUCharNoFence(&Ext->PowerManagementEnabled) == 1 &&
                     (ReadUCharNoFence(&Ext->PortOpen) == 0 || ReadUCharNoFence(&Ext->SuspendWhileOpen) == 1) &&
                     ReadUCharNoFence(&Ext->LowPower) == 0 && PortUsable(Ext) && Ext->IdleIrp == NULL &&
                     ReadUCharNoFence(&Ext->SystemSleepQueried) == 0 && Ext->IdleBusyBits == 0);
}

VOID RearmIdleTimer(PDEVICE_EXTENSION Ext, UCHAR ClearBits, BOOLEAN OnlyIfExpired)
{
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;
    LARGE_INTEGER due;

    oldIrql = AcquireLockAt(&Ext->EventLock, irql);
    Ext->IdleBusyBits &= (UCHAR)~ClearBits;
    /* An expired countdown has given its reference back and its timer
     * stays signalled until it is set again; a stopped one was
     * re-initialised. */
    if (CountdownAllowed(Ext) && (!OnlyIfExpired || (!Ext->IdleTimerArmed && KeReadStateTimer(&Ext->IdleTimer)))) {
        BOOLEAN start = TRUE;
        if (!Ext->IdleTimerArmed) {
            if (NT_SUCCESS(IoAcquireRemoveLockEx(Ext->RemoveLock, &Ext->IdleTimer, __FILE__, __LINE__,
                                                 sizeof(IO_REMOVE_LOCK)))) {
                InterlockedIncrement(&Ext->ItemTimerRefs);
                Ext->IdleTimerArmed = 1;
            } else {
                start = FALSE;
            }
        }
        if (start) {
            due.QuadPart = -(LONGLONG)ReadULongNoFence(&Ext->SelectiveSuspendIdleTime) * 10000000;
            KeSetTimer(&Ext->IdleTimer, due, &Ext->IdleTimerDpc);
        }
    }
    ReleaseLockAt(&Ext->EventLock, oldIrql, irql);
}

VOID StopIdleTimer(PDEVICE_EXTENSION Ext, UCHAR SetBits, BOOLEAN CancelRequest)
{
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;
    BOOLEAN wasRunning = FALSE;

    oldIrql = AcquireLockAt(&Ext->EventLock, irql);
    Ext->IdleBusyBits |= SetBits;
    if (KeCancelTimer(&Ext->IdleTimer)) {
        wasRunning = TRUE;
        KeInitializeTimer(&Ext->IdleTimer);
        DropCountdownReference(Ext);
    }
    ReleaseLockAt(&Ext->EventLock, oldIrql, irql);
    if (!wasRunning && CancelRequest) {
        CancelIdleRequest(Ext);
    }
}

VOID IdleTimerExpired(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)DeferredContext;

    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    KeAcquireSpinLockAtDpcLevel(&ext->EventLock);
    /* A countdown restarted or stopped since this expiry is not signalled. */
    if (ext->IdleTimerArmed && KeReadStateTimer(&ext->IdleTimer)) {
        DropCountdownReference(ext);
        if (ReadULongNoFence(&ext->SystemPowerState) <= (ULONG)ext->SavedCapabilities.SystemWake) {
            KeSetEvent(&ext->IdleRequestEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    KeReleaseSpinLockFromDpcLevel(&ext->EventLock);
}

static BOOLEAN NeedsDevice(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    PIO_STACK_LOCATION stack;

    if (Irp == NULL) {
        return TRUE;
    }
    stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_WRITE:
        return TRUE;
    default:
        break;
    }
    /* Line settings and modem lines go to the device only where it has a
     * control interface with an interrupt pipe. */
    if (ReadUCharNoFence(&Ext->InterruptPipeIndex) == 0xFF && ReadUCharNoFence(&Ext->SavedInterruptPipeIndex) == 0xFF) {
        return FALSE;
    }
    if (stack->MajorFunction == IRP_MJ_CLOSE) {
        return TRUE;
    }
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        return FALSE;
    }
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
    case IOCTL_SERIAL_SET_LINE_CONTROL:
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
    case IOCTL_SERIAL_GET_BAUD_RATE:
    case IOCTL_SERIAL_GET_LINE_CONTROL:
    case IOCTL_SERIAL_SET_HANDFLOW:
        return TRUE;
    default:
        return FALSE;
    }
}

BOOLEAN PowerGate(PDEVICE_EXTENSION Ext, PIRP Irp, UCHAR BusyBit)
{
    PMANAGER_SLOT slot;

    if (!NeedsDevice(Ext, Irp)) {
        return FALSE;
    }
    if (ReadUCharNoFence(&Ext->LowPower) == 0) {
        StopIdleTimer(Ext, BusyBit, TRUE);
        return FALSE;
    }
    if (!PortUsable(Ext)) {
        /* Gone or stopped: nothing brings the device back, and the request
         * is handled as for a device that is not there. */
        return FALSE;
    }
    slot = PortSlot(Ext);
    if (slot != NULL) {
        KeSetEvent(&slot->WakeEvent, IO_NO_INCREMENT, FALSE);
    }
    return TRUE;
}

BOOLEAN CancelIdleRequest(PDEVICE_EXTENSION Ext)
{
    PIRP irp;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->EventLock);
    irp = Ext->IdleIrp;
    Ext->IdleIrp = NULL;
    if (irp != NULL) {
        /* Held until the cancel returns: the request's end may come on
         * another processor meanwhile, and the last holder frees it. */
        InterlockedIncrement(&Ext->IdleIrpHolders);
    }
    KeReleaseSpinLock(&Ext->EventLock, oldIrql);
    if (irp == NULL) {
        return FALSE;
    }
    IoCancelIrp(irp);
    if (InterlockedDecrement(&Ext->IdleIrpHolders) == 0) {
        IoFreeIrp(irp);
    }
    return TRUE;
}
