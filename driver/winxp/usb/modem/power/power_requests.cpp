/*
 * power_requests.cpp - IRP_MJ_POWER: system and device queries and sets.
 *
 * The port owns its device's power policy: every system request is turned
 * into a device request with the state the device's capabilities map it
 * to, and the system request completes with that request's status. The
 * data path is paused before the device leaves D0 and resumed by a work
 * item once the device is back in D0, so that nothing is sent to a
 * sleeping device and nothing in flight is lost.
 */
#include "core/atomic.h"
#include "core/engines.h"
#include "core/driver.h"
#include "core/manager.h"
#include "dispatch/dispatch.h"
#include "usb/usb_requests.h"

typedef struct _POWER_UP_CONTEXT {
    PDEVICE_EXTENSION Ext;
    PDEVICE_OBJECT StackDevice;  /* ours in the stack the request came down */
    PIRP Irp;
    PIO_WORKITEM WorkItem;
} POWER_UP_CONTEXT, *PPOWER_UP_CONTEXT;

/* The power-up waits a minute at most for the dispatch thread's resume,
 * in 10 ms steps (100 ns units). */
#define RESUME_WAIT_LIMIT 600000000LL
#define RESUME_WAIT_STEP 100000LL

static IO_COMPLETION_ROUTINE SystemPowerDone;
static IO_COMPLETION_ROUTINE DevicePowerDone;
static IO_COMPLETION_ROUTINE PowerUpDone;
static IO_COMPLETION_ROUTINE WaitWakePassDone;

static VOID ReleasePowerHold(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    InterlockedDecrement(&Ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    IoReleaseRemoveLockEx(Ext->RemoveLock, Irp, sizeof(IO_REMOVE_LOCK));
}

static NTSTATUS FailPowerRequest(PDEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status)
{
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    ReleasePowerHold(Ext, Irp);
    return Status;
}

/* Passes the request down with a completion routine. Ours may hold the
 * request after the driver below has finished with it (a system request
 * waits for its device request, a return to D0 for the resume), so it is
 * always reported pending. */
static NTSTATUS SendDown(PDEVICE_EXTENSION Ext, PIRP Irp, PIO_COMPLETION_ROUTINE Done)
{
    IoMarkIrpPending(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, Done, Ext, TRUE, TRUE, TRUE);
    PoCallDriver(Ext->LowerDeviceObject, Irp);
    return STATUS_PENDING;
}

static NTSTATUS SkipDown(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    NTSTATUS status;

    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    status = PoCallDriver(Ext->LowerDeviceObject, Irp);
    ReleasePowerHold(Ext, Irp);
    return status;
}

static BOOLEAN PowerPolicyRefused(PDEVICE_EXTENSION Ext)
{
    return (BOOLEAN)(ReadUCharNoFence(&Ext->PowerManagementEnabled) == 0 &&
                     ReadUCharNoFence(&Ext->PortOpen) == 1);
}

VOID FinishWaitWakePass(PDEVICE_EXTENSION Ext, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    ReleasePowerHold(Ext, Irp);
}

static NTSTATUS WaitWakePassDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;
    BOOLEAN taken;
    KIRQL oldIrql;

    UNREFERENCED_PARAMETER(DeviceObject);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->EventLock);
    taken = (BOOLEAN)(ext->WaitWakeIrp != Irp);
    if (!taken) {
        ext->WaitWakeIrp = NULL;
    }
    KeReleaseSpinLock(&ext->EventLock, oldIrql);
    /* CancelWaitWake took the request and may still be cancelling it: the
     * first of the two to get here leaves the completion to the other. */
    if (taken && InterlockedExchange(&ext->WaitWakeCancelFlag, 1) == 0) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    FinishWaitWakePass(ext, Irp);
    return STATUS_CONTINUE_COMPLETION;
}

static VOID DevicePowerRequestDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                   PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    PPOWER_IRP_CONTEXT context = (PPOWER_IRP_CONTEXT)Context;
    PDEVICE_EXTENSION ext = context->Ext;
    PIRP systemIrp = context->SystemIrp;
    PIO_STACK_LOCATION stack;

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    if (systemIrp == NULL) {
        return;
    }
    context->SystemIrp = NULL;
    stack = IoGetCurrentIrpStackLocation(systemIrp);
    systemIrp->IoStatus.Status = IoStatus->Status;
    PoStartNextPowerIrp(systemIrp);
    systemIrp->IoStatus.Information = 0;
    if (NT_SUCCESS(IoStatus->Status) && stack->MinorFunction == IRP_MN_QUERY_POWER &&
        stack->Parameters.Power.State.SystemState >= PowerSystemSleeping3) {
        WriteUCharNoFence(&ext->SystemSleepQueried, 1);
    }
    IofCompleteRequest(systemIrp, IO_NO_INCREMENT);
    ReleasePowerHold(ext, systemIrp);
    InterlockedDecrement(&ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    IoReleaseRemoveLockEx(ext->RemoveLock, context, sizeof(IO_REMOVE_LOCK));
}

/* The device state a system state maps to. A capabilities table without an
 * entry for a sleeping state would make us ask for no state at all: the
 * device then goes to D3, the state every device supports. */
static DEVICE_POWER_STATE MappedDeviceState(PDEVICE_EXTENSION Ext, SYSTEM_POWER_STATE S)
{
    DEVICE_POWER_STATE d;

    if (S <= PowerSystemWorking || S >= PowerSystemMaximum) {
        return PowerDeviceD0;
    }
    d = Ext->SavedCapabilities.DeviceState[S];
    if (d <= PowerDeviceUnspecified || d >= PowerDeviceMaximum) {
        d = PowerDeviceD3;
    }
    return d;
}

static VOID RequestDevicePower(PDEVICE_EXTENSION Ext, PIRP SystemIrp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(SystemIrp);
    POWER_STATE state;
    NTSTATUS status;

    state.DeviceState = MappedDeviceState(Ext, stack->Parameters.Power.State.SystemState);
    Ext->PowerIrpContext.Ext = Ext;
    Ext->PowerIrpContext.SystemIrp = SystemIrp;
    status = IoAcquireRemoveLockEx(Ext->RemoveLock, &Ext->PowerIrpContext, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK));
    if (NT_SUCCESS(status)) {
        InterlockedIncrement(&Ext->OutstandingRequests[OUTSTANDING_GENERAL]);
        status = PoRequestPowerIrp(Ext->PhysicalDeviceObject, stack->MinorFunction, state, DevicePowerRequestDone,
                                   &Ext->PowerIrpContext, NULL);
        if (NT_SUCCESS(status)) {
            return;
        }
        InterlockedDecrement(&Ext->OutstandingRequests[OUTSTANDING_GENERAL]);
        IoReleaseRemoveLockEx(Ext->RemoveLock, &Ext->PowerIrpContext, sizeof(IO_REMOVE_LOCK));
    }
    /* No device request: the system request still goes on. */
    Ext->PowerIrpContext.SystemIrp = NULL;
    PoStartNextPowerIrp(SystemIrp);
    SystemIrp->IoStatus.Status = STATUS_SUCCESS;
    SystemIrp->IoStatus.Information = 0;
    IofCompleteRequest(SystemIrp, IO_NO_INCREMENT);
    ReleasePowerHold(Ext, SystemIrp);
}

static NTSTATUS SystemPowerDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    UNREFERENCED_PARAMETER(DeviceObject);
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        if (Irp->PendingReturned) {
            IoMarkIrpPending(Irp);
        }
        PoStartNextPowerIrp(Irp);
        ReleasePowerHold(ext, Irp);
        return STATUS_CONTINUE_COMPLETION;
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER &&
        stack->Parameters.Power.State.SystemState <= PowerSystemWorking) {
        WriteUCharNoFence(&ext->SystemSleepQueried, 0);
    }
    RequestDevicePower(ext, Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static NTSTATUS DevicePowerDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    POWER_STATE state;

    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    if (NT_SUCCESS(Irp->IoStatus.Status) && stack->MinorFunction == IRP_MN_SET_POWER) {
        WriteULongNoFence(&ext->DevicePowerState, (ULONG)stack->Parameters.Power.State.DeviceState);
        state.DeviceState = stack->Parameters.Power.State.DeviceState;
        PoSetPowerState(DeviceObject, DevicePowerState, state);
    }
    PoStartNextPowerIrp(Irp);
    ReleasePowerHold(ext, Irp);
    return STATUS_CONTINUE_COMPLETION;
}

/* The dispatch thread brings the abstract state, the notification pipe,
 * reading and writing back; a minute is ample for it. */
static VOID ResumeThroughDispatchThread(PDEVICE_EXTENSION Ext, PMANAGER_SLOT Slot)
{
    LARGE_INTEGER timeout;
    LONGLONG waited;

    KeClearEvent(&Slot->ResumeDoneEvent);
    KeSetEvent(&Slot->ResumeEvent, IO_NO_INCREMENT, FALSE);
    /* A removal that has begun, or a stop, takes the dispatch thread, which
     * then waits for this request to end: the wait is given up at once. */
    timeout.QuadPart = -RESUME_WAIT_STEP;
    for (waited = 0; waited < RESUME_WAIT_LIMIT; waited += RESUME_WAIT_STEP) {
        if (KeWaitForSingleObject(&Slot->ResumeDoneEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS ||
            ReadUCharNoFence(&Ext->RemovalPending) == 1 || ReadUCharNoFence(&Ext->WaitingForWakeRequests) == 1) {
            break;
        }
    }

    KeSetEvent(&Ext->ReadResumeEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&Ext->WriteKickEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&Slot->DispatchEvent, IO_NO_INCREMENT, FALSE);
}

static VOID PowerUpWorker(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    PPOWER_UP_CONTEXT context = (PPOWER_UP_CONTEXT)Context;
    PDEVICE_EXTENSION ext = context->Ext;
    PIRP irp = context->Irp;
    PMANAGER_SLOT slot = PortSlot(ext);
    POWER_STATE state;

    UNREFERENCED_PARAMETER(DeviceObject);
    WriteUCharNoFence(&ext->LowPower, 0);
    WriteULongNoFence(&ext->DevicePowerState, PowerDeviceD0);
    state.DeviceState = PowerDeviceD0;
    PoSetPowerState(context->StackDevice, DevicePowerState, state);
    /* A port being deleted has no dispatch thread left to resume it. */
    if (slot != NULL) {
        ResumeThroughDispatchThread(ext, slot);
    }

    IoFreeWorkItem(context->WorkItem);
    ExFreePoolWithTag(context, ZR_POOL_TAG);
    PoStartNextPowerIrp(irp);
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    RearmIdleTimer(ext, 0, FALSE);
    EndWakeRequest(ext);
    /* Last: once the hold is gone a removal may free the port. */
    ReleasePowerHold(ext, irp);
}

static NTSTATUS PowerUpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;
    PPOWER_UP_CONTEXT context;
    PIO_WORKITEM workItem = NULL;

    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        PoStartNextPowerIrp(Irp);
        ReleasePowerHold(ext, Irp);
        return STATUS_CONTINUE_COMPLETION;
    }
    context = (PPOWER_UP_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(POWER_UP_CONTEXT), ZR_POOL_TAG);
    if (context != NULL) {
        workItem = IoAllocateWorkItem(ext->PortDO);
    }
    if (context == NULL || workItem == NULL) {
        /* The device is back but the port stays in low power: requests keep
         * waiting rather than reach a data path nobody resumed. */
        if (context != NULL) {
            ExFreePoolWithTag(context, ZR_POOL_TAG);
        }
        PoStartNextPowerIrp(Irp);
        ReleasePowerHold(ext, Irp);
        return STATUS_CONTINUE_COMPLETION;
    }
    context->Ext = ext;
    context->StackDevice = DeviceObject;
    context->Irp = Irp;
    context->WorkItem = workItem;
    IoMarkIrpPending(Irp);
    /* A removal waits for the power-up, which holds the request. */
    InterlockedIncrement(&ext->WakeRequestsInFlight);
    IoQueueWorkItem(workItem, PowerUpWorker, DelayedWorkQueue, context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static NTSTATUS EnterLowPower(PDEVICE_EXTENSION Ext, PIRP Irp, DEVICE_POWER_STATE D)
{
    if (ReadULongNoFence(&Ext->DevicePowerState) == PowerDeviceD0 && D > PowerDeviceD0) {
        WriteUCharNoFence(&Ext->LowPower, 1);
        if ((ReadUShortNoFence(&Ext->DeviceState) & DS_USABLE) == DS_USABLE &&
            (Ext->DeviceType == PORT_TYPE_CDC || Ext->DeviceType == PORT_TYPE_SERIAL)) {
            SendAbstractState(Ext->PortDO, Ext->DataInterfaceNumber, TRUE);
            PauseReading(Ext);
            PauseWriteThread(Ext);
            SuspendNotifyPipe(Ext, FALSE);
        }
    }
    WriteULongNoFence(&Ext->DevicePowerState, (ULONG)D);
    return SendDown(Ext, Irp, DevicePowerDone);
}

/* Before a system state the device cannot wake the system from: no
 * wait-wake, no idle countdown, no idle request. An idle expiry the
 * notification thread has not handled yet is let finish first (the thread
 * signals IdleRequestDoneEvent when it has). */
VOID PrepareDeepSleep(PDEVICE_EXTENSION Ext)
{
    KIRQL oldIrql;
    LARGE_INTEGER timeout;
    NTSTATUS status;

    CancelWaitWake(Ext);
    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->EventLock);
    if (KeReadStateEvent(&Ext->IdleRequestEvent) != 0) {
        KeReleaseSpinLock(&Ext->EventLock, oldIrql);
        timeout.QuadPart = -300000000LL;
        status = KeWaitForSingleObject(&Ext->IdleRequestDoneEvent, Executive, KernelMode, FALSE, &timeout);
        KeClearEvent(&Ext->IdleRequestDoneEvent);
        if (status == STATUS_TIMEOUT) {
            return;
        }
    } else {
        KeClearEvent(&Ext->IdleRequestDoneEvent);
        KeReleaseSpinLock(&Ext->EventLock, oldIrql);
    }
    StopIdleTimer(Ext, 0, TRUE);
}

static NTSTATUS SystemPowerQuery(PDEVICE_EXTENSION Ext, PIRP Irp, SYSTEM_POWER_STATE S)
{
    if (PowerPolicyRefused(Ext)) {
        return FailPowerRequest(Ext, Irp, STATUS_UNSUCCESSFUL);
    }
    if (Ext->RemoteWakeupEnabled) {
        if (S > Ext->SavedCapabilities.SystemWake) {
            CancelWaitWake(Ext);
        } else if (ReadUCharNoFence(&Ext->WaitWakeEnabled)) {
            RequestWaitWake(Ext);
        }
    }
    if (S < PowerSystemWorking || S > PowerSystemShutdown) {
        return FailPowerRequest(Ext, Irp, STATUS_INVALID_DEVICE_STATE);
    }
    return SendDown(Ext, Irp, SystemPowerDone);
}

static NTSTATUS DevicePowerQuery(PDEVICE_EXTENSION Ext, PIRP Irp, DEVICE_POWER_STATE D)
{
    if (PowerPolicyRefused(Ext)) {
        return FailPowerRequest(Ext, Irp, STATUS_INVALID_DEVICE_STATE);
    }
    if (Ext->RemoteWakeupEnabled && D > Ext->SavedCapabilities.DeviceWake) {
        CancelWaitWake(Ext);
    }
    if (D < PowerDeviceD0 || D > PowerDeviceD3) {
        return FailPowerRequest(Ext, Irp, STATUS_NOT_SUPPORTED);
    }
    return SendDown(Ext, Irp, DevicePowerDone);
}

static NTSTATUS SystemPowerSet(PDEVICE_EXTENSION Ext, PIRP Irp, SYSTEM_POWER_STATE S)
{
    WriteULongNoFence(&Ext->SystemPowerState, (ULONG)S);
    if (Ext->RemoteWakeupEnabled) {
        if (S > Ext->SavedCapabilities.SystemWake) {
            PrepareDeepSleep(Ext);
        } else if (ReadUCharNoFence(&Ext->WaitWakeEnabled)) {
            RequestWaitWake(Ext);
        }
    }
    return SendDown(Ext, Irp, SystemPowerDone);
}

static NTSTATUS DevicePowerSet(PDEVICE_EXTENSION Ext, PIRP Irp, DEVICE_POWER_STATE D)
{
    if (D == PowerDeviceD0) {
        if (ReadULongNoFence(&Ext->DevicePowerState) <= PowerDeviceD0) {
            return SkipDown(Ext, Irp);
        }
        return SendDown(Ext, Irp, PowerUpDone);
    }
    return EnterLowPower(Ext, Irp, D);
}

NTSTATUS PowerDispatch(PDEVICE_EXTENSION Ext, PIRP Irp, PIO_STACK_LOCATION IoStack)
{
    POWER_STATE_TYPE type = IoStack->Parameters.Power.Type;
    POWER_STATE state = IoStack->Parameters.Power.State;

    if (Ext->LowerDeviceObject == NULL) {
        return FailPowerRequest(Ext, Irp, STATUS_DELETE_PENDING);
    }
    switch (IoStack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        PoStartNextPowerIrp(Irp);
        return SendDown(Ext, Irp, WaitWakePassDone);
    case IRP_MN_QUERY_POWER:
        if (type == SystemPowerState) {
            return SystemPowerQuery(Ext, Irp, state.SystemState);
        }
        if (type == DevicePowerState) {
            return DevicePowerQuery(Ext, Irp, state.DeviceState);
        }
        break;
    case IRP_MN_SET_POWER:
        if (type == SystemPowerState) {
            return SystemPowerSet(Ext, Irp, state.SystemState);
        }
        if (type == DevicePowerState) {
            return DevicePowerSet(Ext, Irp, state.DeviceState);
        }
        break;
    default:
        break;
    }
    return SkipDown(Ext, Irp);
}
