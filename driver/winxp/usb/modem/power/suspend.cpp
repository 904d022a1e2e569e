/*
 * suspend.cpp - the selective-suspend idle request and its callback, the
 * wait-wake request, and stopping the notification pipe.
 *
 * When the countdown expires the port asks the hub for a selective suspend;
 * the hub's callback arms wait-wake where allowed and takes the device to
 * its idle state. The idle request stays with the hub while the device
 * sleeps: when it ends (cancelled for a request that needs the device,
 * failed, or ended by the device's wake) the device is brought back to D0,
 * by this request's end or, when wait-wake is armed, by the wait-wake.
 */
#include "core/atomic.h"
#include "core/engines.h"
#include "core/driver.h"
#include "dispatch/dispatch.h"
#include <usbioctl.h>

/* 10 ms steps: ten seconds at most. */
#define WAKE_REQUESTS_WAIT_STEPS 1000

typedef struct _IDLE_SUSPEND_CONTEXT {
    PDEVICE_EXTENSION Ext;
    KEVENT Done;
} IDLE_SUSPEND_CONTEXT, *PIDLE_SUSPEND_CONTEXT;

static VOID IdleCallback(PVOID Context);
static VOID SuspendDevice(PDEVICE_EXTENSION ext);
static IO_COMPLETION_ROUTINE IdleRequestDone;
static REQUEST_POWER_COMPLETE IdleSuspendDone;
static REQUEST_POWER_COMPLETE PowerUpRequestDone;
static REQUEST_POWER_COMPLETE WaitWakeDone;

/* The idle and wait-wake requests end asynchronously once cancelled; the
 * device is not taken away under them. Bounded: a lower driver that never
 * ends a cancelled request does not hang the removal. The count is read
 * under EventLock, where the last request to end also sets the event: once
 * the count reads zero, no ending request touches the port again. */
static VOID WaitForWakeRequests(PDEVICE_EXTENSION Ext)
{
    LARGE_INTEGER step;
    KIRQL oldIrql;
    LONG left;
    ULONG i;

    step.QuadPart = -10 * 10000LL;
    WriteUCharNoFence(&Ext->WaitingForWakeRequests, 1);
    for (i = 0; i < WAKE_REQUESTS_WAIT_STEPS; i++) {
        KeClearEvent(&Ext->WakeRequestsEndedEvent);
        oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->EventLock);
        left = Ext->WakeRequestsInFlight;
        KeReleaseSpinLock(&Ext->EventLock, oldIrql);
        if (left == 0) {
            break;
        }
        /* A request cancelled only now, or an idle callback still going. */
        CancelIdleRequest(Ext);
        CancelWaitWake(Ext);
        KeWaitForSingleObject(&Ext->WakeRequestsEndedEvent, Executive, KernelMode, FALSE, &step);
    }
    WriteUCharNoFence(&Ext->WaitingForWakeRequests, 0);
}

VOID EndWakeRequest(PDEVICE_EXTENSION Ext)
{
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->EventLock);
    if (InterlockedDecrement(&Ext->WakeRequestsInFlight) == 0) {
        KeSetEvent(&Ext->WakeRequestsEndedEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&Ext->EventLock, oldIrql);
}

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
        WaitForWakeRequests(Ext);
    }
    return STATUS_SUCCESS;
}

/* A reference on the remove lock for a power request the port asks for,
 * tagged with the extension. */
static BOOLEAN TakeWakeReference(PDEVICE_EXTENSION Ext)
{
    if (!NT_SUCCESS(IoAcquireRemoveLockEx(Ext->RemoveLock, Ext, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK)))) {
        return FALSE;
    }
    InterlockedIncrement(&Ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    return TRUE;
}

static VOID DropWakeReference(PDEVICE_EXTENSION Ext)
{
    InterlockedDecrement(&Ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    IoReleaseRemoveLockEx(Ext->RemoveLock, Ext, sizeof(IO_REMOVE_LOCK));
}

/* Asks for D0; the reference taken for it goes with the request. */
static VOID RequestPowerUp(PDEVICE_EXTENSION Ext, BOOLEAN ReferenceHeld)
{
    POWER_STATE state;

    if (!ReferenceHeld && !TakeWakeReference(Ext)) {
        return;
    }
    state.DeviceState = PowerDeviceD0;
    if (!NT_SUCCESS(PoRequestPowerIrp(Ext->PhysicalDeviceObject, IRP_MN_SET_POWER, state, PowerUpRequestDone, Ext,
                                      NULL))) {
        DropWakeReference(Ext);
    }
}

static VOID PowerUpRequestDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                               PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(IoStatus);
    DropWakeReference((PDEVICE_EXTENSION)Context);
}

/* The idle request is outstanding (not ended, nor being cancelled). */
static BOOLEAN IdleRequestOutstanding(PDEVICE_EXTENSION Ext)
{
    KIRQL oldIrql;
    BOOLEAN outstanding;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->EventLock);
    outstanding = Ext->IdleIrp != NULL;
    KeReleaseSpinLock(&Ext->EventLock, oldIrql);
    return outstanding;
}

/* Only a working system brings the device back for a request: a sleeping
 * one does when it is set back to S0. */
static VOID PowerUpForRequest(PDEVICE_EXTENSION Ext)
{
    if (ReadULongNoFence(&Ext->SystemPowerState) == PowerSystemWorking &&
        ReadUCharNoFence(&Ext->RemovalPending) == 0) {
        RequestPowerUp(Ext, FALSE);
    }
}

/* Ending the idle request brings the device back. Without one to end (it
 * ended while the hub was calling back, before the device went down), the
 * device is asked for D0 here, or the request would wait for a device
 * wake. */
VOID WakeSuspendedDevice(PDEVICE_EXTENSION Ext)
{
    if (!CancelIdleRequest(Ext)) {
        PowerUpForRequest(Ext);
    }
}

/* A device is started only with the system working. One stopped while the
 * system slept, or while it was going to low power, was sent no request
 * back to D0 (a stopped device gets no power requests): it is asked for
 * now, and the power-up resumes its data path. */
VOID PowerAtStart(PDEVICE_EXTENSION Ext)
{
    WriteULongNoFence(&Ext->SystemPowerState, PowerSystemWorking);
    WriteUCharNoFence(&Ext->SystemSleepQueried, 0);
    if (ReadUCharNoFence(&Ext->LowPower) == 1) {
        WakeSuspendedDevice(Ext);
    }
}

NTSTATUS SubmitIdleRequest(PDEVICE_EXTENSION Ext)
{
    PUSB_IDLE_CALLBACK_INFO info = NULL;
    PIO_STACK_LOCATION next;
    PIRP irp = NULL;
    KIRQL oldIrql;
    NTSTATUS status;
    CCHAR stackSize;

    if (ReadUCharNoFence(&Ext->PowerManagementEnabled) == 0 ||
        ReadULongNoFence(&Ext->DevicePowerState) != PowerDeviceD0) {
        status = STATUS_POWER_STATE_INVALID;
        goto Done;
    }
    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->EventLock);
    status = (Ext->IdleIrp != NULL || Ext->IdleBusyBits != 0) ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    KeReleaseSpinLock(&Ext->EventLock, oldIrql);
    if (status != STATUS_SUCCESS) {
        goto Done;
    }

    stackSize = (CCHAR)(Ext->PortDO->StackSize + 1);
    if (stackSize < Ext->LowerDeviceObject->StackSize) {
        stackSize = Ext->LowerDeviceObject->StackSize;
    }
    info = (PUSB_IDLE_CALLBACK_INFO)ExAllocatePoolWithTag(NonPagedPool, sizeof(*info), ZR_POOL_TAG);
    irp = IoAllocateIrp(stackSize, FALSE);
    if (info == NULL || irp == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Release;
    }
    info->IdleCallback = IdleCallback;
    info->IdleContext = Ext;
    next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.Type3InputBuffer = info;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(*info);
    IoSetCompletionRoutine(irp, IdleRequestDone, info, TRUE, TRUE, TRUE);

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->EventLock);
    if (Ext->IdleBusyBits != 0 || ReadULongNoFence(&Ext->DevicePowerState) != PowerDeviceD0 ||
        Ext->IdleIrp != NULL || ReadLongNoFence(&Ext->IdleIrpHolders) != 0) {
        /* Activity came in meanwhile (or the last request's canceller is
         * not done with it yet): no suspend this time. */
        KeReleaseSpinLock(&Ext->EventLock, oldIrql);
        status = STATUS_UNSUCCESSFUL;
        goto Release;
    }
    if (KeCancelTimer(&Ext->IdleTimer)) {
        KeInitializeTimer(&Ext->IdleTimer);
        Ext->IdleTimerArmed = 0;
        InterlockedDecrement(&Ext->ItemTimerRefs);
        IoReleaseRemoveLockEx(Ext->RemoveLock, &Ext->IdleTimer, sizeof(IO_REMOVE_LOCK));
    }
    Ext->IdleIrp = irp;
    /* Its completion's hold. */
    WriteLongNoFence(&Ext->IdleIrpHolders, 1);
    InterlockedIncrement(&Ext->WakeRequestsInFlight);
    KeReleaseSpinLock(&Ext->EventLock, oldIrql);
    status = IofCallDriver(Ext->LowerDeviceObject, irp);
    goto Done;

Release:
    if (irp != NULL) {
        IoFreeIrp(irp);
    }
    if (info != NULL) {
        ExFreePoolWithTag(info, ZR_POOL_TAG);
    }
Done:
    KeClearEvent(&Ext->IdleRequestEvent);
    /* Whoever waits for the expiry to be handled (a system going to a state
     * the device cannot wake from) is told it is. */
    KeSetEvent(&Ext->IdleRequestDoneEvent, IO_NO_INCREMENT, FALSE);
    return status;
}

/* The hub may suspend the device now: wait-wake is armed where allowed and
 * the device goes to its idle state; the callback returns once it is
 * there. */
static VOID IdleCallback(PVOID Context)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;

    InterlockedIncrement(&ext->WakeRequestsInFlight);
    SuspendDevice(ext);
    EndWakeRequest(ext);
}

static VOID SuspendDevice(PDEVICE_EXTENSION ext)
{
    PIDLE_SUSPEND_CONTEXT suspend;
    POWER_STATE state;
    LARGE_INTEGER step;
    NTSTATUS status;

    if (!PortUsable(ext) || ReadUCharNoFence(&ext->RemovalPending) == 1) {
        return;
    }
    /* The request may have been cancelled after the hub decided to call
     * back: its end has asked for D0 already, so the device stays up. */
    if (!IdleRequestOutstanding(ext)) {
        return;
    }
    if (ReadUCharNoFence(&ext->RemoteWakeupEnabled) && ReadUCharNoFence(&ext->WaitWakeEnabled)) {
        (VOID)RequestWaitWake(ext);
    }
    suspend = (PIDLE_SUSPEND_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(*suspend), ZR_POOL_TAG);
    if (suspend == NULL) {
        return;
    }
    suspend->Ext = ext;
    KeInitializeEvent(&suspend->Done, NotificationEvent, FALSE);
    if (!NT_SUCCESS(IoAcquireRemoveLockEx(ext->RemoveLock, suspend, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK)))) {
        ExFreePoolWithTag(suspend, ZR_POOL_TAG);
        return;
    }
    InterlockedIncrement(&ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    state.DeviceState = (DEVICE_POWER_STATE)ext->IdleDevicePowerState;
    status = PoRequestPowerIrp(ext->PhysicalDeviceObject, IRP_MN_SET_POWER, state, IdleSuspendDone, suspend, NULL);
    if (NT_SUCCESS(status)) {
        /* The completion only sets the event: the context is freed here,
         * after the wait, so nobody waits on freed memory. */
        step.QuadPart = -10000000LL;
        while (KeWaitForSingleObject(&suspend->Done, Executive, KernelMode, FALSE, &step) == STATUS_TIMEOUT) {
        }
        ExFreePoolWithTag(suspend, ZR_POOL_TAG);
        /* Cancelled while the device was going down: the D0 its end asked
         * for may have been served before this request, leaving the
         * device down with nothing to bring it back. */
        if (!IdleRequestOutstanding(ext)) {
            PowerUpForRequest(ext);
        }
    } else {
        InterlockedDecrement(&ext->OutstandingRequests[OUTSTANDING_GENERAL]);
        IoReleaseRemoveLockEx(ext->RemoveLock, suspend, sizeof(IO_REMOVE_LOCK));
        ExFreePoolWithTag(suspend, ZR_POOL_TAG);
    }
}

static VOID IdleSuspendDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                            PIO_STATUS_BLOCK IoStatus)
{
    PIDLE_SUSPEND_CONTEXT suspend = (PIDLE_SUSPEND_CONTEXT)Context;
    PDEVICE_EXTENSION ext = suspend->Ext;

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(IoStatus);
    InterlockedDecrement(&ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    IoReleaseRemoveLockEx(ext->RemoveLock, suspend, sizeof(IO_REMOVE_LOCK));
    KeSetEvent(&suspend->Done, IO_NO_INCREMENT, FALSE);
}

static NTSTATUS IdleRequestDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PUSB_IDLE_CALLBACK_INFO info = (PUSB_IDLE_CALLBACK_INFO)Context;
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)info->IdleContext;
    NTSTATUS status = Irp->IoStatus.Status;
    KIRQL oldIrql;

    UNREFERENCED_PARAMETER(DeviceObject);
    /* With wait-wake armed, a request the device ended by its wake (or one
     * the hub refused for the power state) leaves the power-up to the
     * wait-wake; every other end brings the device back here. */
    if (!(ReadUCharNoFence(&ext->WaitWakeEnabled) == 1 &&
          (NT_SUCCESS(status) || status == STATUS_POWER_STATE_INVALID))) {
        RequestPowerUp(ext, FALSE);
    }
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->EventLock);
    if (ext->IdleIrp == Irp) {
        ext->IdleIrp = NULL;
    }
    KeReleaseSpinLock(&ext->EventLock, oldIrql);
    ExFreePoolWithTag(info, ZR_POOL_TAG);
    /* A canceller that took the request frees it if it lets go last. */
    if (InterlockedDecrement(&ext->IdleIrpHolders) == 0) {
        IoFreeIrp(Irp);
    }
    RearmIdleTimer(ext, 0, FALSE);
    EndWakeRequest(ext);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS RequestWaitWake(PDEVICE_EXTENSION Ext)
{
    POWER_STATE state;
    KIRQL oldIrql;
    NTSTATUS status;

    /* The idle callback and a system power request may both ask: one
     * request is made, the other caller sees it being made. */
    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->EventLock);
    if (Ext->WaitWakeIrp != NULL || Ext->WaitWakeArming || Ext->WaitWakeOutstanding) {
        KeReleaseSpinLock(&Ext->EventLock, oldIrql);
        return STATUS_DEVICE_BUSY;
    }
    Ext->WaitWakeArming = 1;
    Ext->WaitWakeOutstanding = 1;
    KeReleaseSpinLock(&Ext->EventLock, oldIrql);
    status = STATUS_DELETE_PENDING;
    if (TakeWakeReference(Ext)) {
        state.SystemState = (SYSTEM_POWER_STATE)Ext->SavedCapabilities.SystemWake;
        InterlockedIncrement(&Ext->WakeRequestsInFlight);
        InterlockedExchange(&Ext->WaitWakeCancelFlag, 0);
        status = PoRequestPowerIrp(Ext->PhysicalDeviceObject, IRP_MN_WAIT_WAKE, state, WaitWakeDone, Ext,
                                   &Ext->WaitWakeIrp);
        if (!NT_SUCCESS(status)) {
            EndWakeRequest(Ext);
            oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->EventLock);
            Ext->WaitWakeIrp = NULL;
            KeReleaseSpinLock(&Ext->EventLock, oldIrql);
            DropWakeReference(Ext);
        }
    }
    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->EventLock);
    if (!NT_SUCCESS(status)) {
        Ext->WaitWakeOutstanding = 0;
    }
    Ext->WaitWakeArming = 0;
    KeReleaseSpinLock(&Ext->EventLock, oldIrql);
    return status;
}

/* The wait-wake request has ended: the device signalled wake (success),
 * or it was cancelled or failed. A wake while in low power brings the
 * device back to D0; the wait-wake's reference goes with that request. */
static VOID WaitWakeDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;
    KIRQL oldIrql;

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->EventLock);
    ext->WaitWakeIrp = NULL;
    ext->WaitWakeOutstanding = 0;
    KeReleaseSpinLock(&ext->EventLock, oldIrql);
    /* A removal under way waits for this request to end before it lets the
     * device go: the request ends only once it is done with the device, and
     * a device being taken away gets no power-up. */
    if (NT_SUCCESS(IoStatus->Status) && ReadULongNoFence(&ext->DevicePowerState) != PowerDeviceD0 &&
        ReadUCharNoFence(&ext->RemovalPending) == 0) {
        /* The request's reference goes with the power-up. */
        RequestPowerUp(ext, TRUE);
        EndWakeRequest(ext);
    } else {
        EndWakeRequest(ext);
        /* Last: once the reference is gone a removal may free the port. */
        DropWakeReference(ext);
    }
}

VOID CancelWaitWake(PDEVICE_EXTENSION Ext)
{
    KIRQL oldIrql;
    PIRP irp;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->EventLock);
    irp = Ext->WaitWakeIrp;
    Ext->WaitWakeIrp = NULL;
    KeReleaseSpinLock(&Ext->EventLock, oldIrql);
    if (irp == NULL) {
        return;
    }
    IoCancelIrp(irp);
    /* The request's completion in this stack came first and left it to us
     * (WaitWakePassDone): complete it now that the cancel is done. */
    if (InterlockedExchange(&Ext->WaitWakeCancelFlag, 1) != 0) {
        FinishWaitWakePass(Ext, irp);
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}
