/*
 * notify_thread.cpp - the port's notification thread.
 *
 * It keeps one interrupt-in transfer outstanding on the control
 * interface's interrupt pipe and acts on the CDC notifications that come
 * back; it is the port's completion thread, completing at PASSIVE_LEVEL
 * what the engines put on the four completion lists; and while it runs it
 * re-reads the registry values that may change under a running port, at
 * most once every five seconds. A port without an interrupt pipe still
 * runs it for everything but the notifications.
 */
#include "events/events.h"
#include "events/notification.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "dispatch/dispatch.h"
#include "usb/usb_requests.h"

#define NOTIFY_WAIT_BLOCKS 12
/* The longest notification the port reads, a CONNECTION_SPEED_CHANGE (an
 * 8-byte header and two rates): a transfer asks for at least that much, so
 * that one sent in several packets (an 8-byte interrupt endpoint) arrives
 * whole, ended by its short packet. */
#define NOTIFY_TRANSFER_MIN 16
#define NOTIFY_THREAD_PRIORITY 27

/* Registry poll period and the wait's time-out: 5 s in 100-ns units. */
#define POLL_PERIOD 50000000LL
/* Pause after a failed interrupt transfer: 50 ms. */
#define ERROR_PAUSE (-500000LL)

/* Indexes of NotifyWaitObjects */
enum {
    WAIT_POLL,
    WAIT_STOP,
    WAIT_IRP_DONE,
    WAIT_SUSPEND,
    WAIT_RESUME,
    WAIT_READ_DONE,
    WAIT_WRITE_DONE,
    WAIT_CANCELLED,
    WAIT_CONTROL_DONE,
    WAIT_IDLE_REQUEST,
    WAIT_POLL_STOP,
};

/* What the thread keeps for itself. */
typedef struct _NOTIFY_STATE {
    PDEVICE_EXTENSION Ext;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *Urb;
    PIRP Irp;
    PKWAIT_BLOCK WaitBlocks;
    KEVENT PollEvent;
    BOOLEAN IrpOutstanding;
    BOOLEAN PipeStopped;
    BOOLEAN StopRequested;
    BOOLEAN PollStopped;
    BOOLEAN SuspendAckOwed; /* a suspend waits for the cancelled transfer */
    USHORT SubmitErrors;
    USHORT CompletionErrors;
    LONGLONG LastPoll;
    LONGLONG Now; /* system time after the last wait */
} NOTIFY_STATE, *PNOTIFY_STATE;

static KSTART_ROUTINE NotifyThread;
static IO_COMPLETION_ROUTINE NotifyTransferComplete;

static PUSBD_PIPE_INFORMATION InterruptPipe(PDEVICE_EXTENSION Ext)
{
    return PipeAt(Ext, Ext->CommInterfaceNumber, ReadUCharNoFence(&Ext->InterruptPipeIndex));
}

/* The device is in low power (selective suspend or a sleep state): its
 * interrupt pipe is not used. */
static BOOLEAN DeviceSuspended(PDEVICE_EXTENSION Ext)
{
    return (BOOLEAN)(ReadULongNoFence(&Ext->DevicePowerState) > PowerDeviceD0);
}

/* The port becomes a WMI provider the first time its thread runs, and
 * again when a port kept after its device left is bound to the next one
 * (the thread may have kept running then). */
static VOID RegisterWmiProvider(PDEVICE_EXTENSION Ext)
{
    KIRQL oldIrql;

    KeAcquireSpinLock(&Ext->EventLock, &oldIrql);
    if (Ext->WmiRegistered == 1) {
        KeReleaseSpinLock(&Ext->EventLock, oldIrql);
        return;
    }
    Ext->WmiRegistered = 1;
    KeReleaseSpinLock(&Ext->EventLock, oldIrql);
    InitializeWmiContext(Ext);
    IoWMIRegistrationControl(Ext->PortDO, WMIREG_ACTION_REGISTER);
}

VOID DeregisterWmiProvider(PDEVICE_EXTENSION Ext)
{
    KIRQL oldIrql;

    IoWMIRegistrationControl(Ext->PortDO, WMIREG_ACTION_DEREGISTER);
    KeAcquireSpinLock(&Ext->EventLock, &oldIrql);
    Ext->WmiRegistered = 0;
    KeReleaseSpinLock(&Ext->EventLock, oldIrql);
}

NTSTATUS StartNotifyThread(PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PUSBD_PIPE_INFORMATION pipe;
    OBJECT_ATTRIBUTES attributes;
    HANDLE handle = NULL;
    PVOID object = NULL;
    NTSTATUS status;
    ULONG size;

    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (ext->NotifyThreadObject != NULL || ext->NotifyThreadHandle != NULL) {
        RegisterWmiProvider(ext);
        KeClearEvent(&ext->NotifyResumeEvent);
        KeSetEvent(&ext->NotifyResumeEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_SUCCESS;
    }
    ext->NotifyBuffer = NULL;
    ext->NotifyBufferSize = 0;
    pipe = InterruptPipe(ext);
    if (pipe != NULL && pipe->MaximumPacketSize != 0) {
        size = pipe->MaximumPacketSize > NOTIFY_TRANSFER_MIN ? pipe->MaximumPacketSize : NOTIFY_TRANSFER_MIN;
        ext->NotifyBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, ZR_POOL_TAG);
        if (ext->NotifyBuffer == NULL) {
            return STATUS_NO_MEMORY;
        }
        RtlZeroMemory(ext->NotifyBuffer, size);
        ext->NotifyBufferSize = size;
    }

    KeClearEvent(&ext->NotifyThreadStartedEvent);
    ext->NotifyThreadStarting = 1;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, NotifyThread, ext);
    if (!NT_SUCCESS(status) || handle == NULL) {
        ext->NotifyThreadHandle = NULL;
        ext->NotifyThreadObject = NULL;
        ext->NotifyThreadStarting = 0;
        if (ext->NotifyBuffer != NULL) {
            ExFreePoolWithTag(ext->NotifyBuffer, ZR_POOL_TAG);
            ext->NotifyBuffer = NULL;
        }
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    ext->NotifyThreadHandle = handle;

    KeWaitForSingleObject(&ext->NotifyThreadStartedEvent, Executive, KernelMode, FALSE, NULL);
    if (ext->NotifyThreadStarting == 0) {
        /* The thread freed the buffer as it left. */
        if (ExGetPreviousMode() == KernelMode) {
            ZwClose(handle);
        }
        ext->NotifyThreadHandle = NULL;
        ext->NotifyThreadObject = NULL;
        return STATUS_UNSUCCESSFUL;
    }

    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, NULL);
    if (!NT_SUCCESS(status)) {
        ext->NotifyThreadObject = NULL;
    } else {
        ext->NotifyThreadObject = (PKTHREAD)object;
        if (ExGetPreviousMode() == KernelMode) {
            ZwClose(handle);
            ext->NotifyThreadHandle = NULL;
        }
    }
    ext->NotifyThreadStarting = 0;
    return status;
}

/* Poll interval while another stop of the thread runs: 300 ms. */
#define STOP_POLL_INTERVAL (-3000000LL)

VOID StopNotifyThread(PDEVICE_EXTENSION Ext)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return;
    }
    if (Ext->NotifyStopInProgress) {
        while (Ext->NotifyThreadHandle != NULL || Ext->NotifyThreadObject != NULL) {
            Delay(Ext, STOP_POLL_INTERVAL);
        }
        return;
    }
    Ext->NotifyStopInProgress = 1;
    if (Ext->NotifyThreadHandle != NULL || Ext->NotifyThreadObject != NULL) {
        KeClearEvent(&Ext->NotifyThreadExitedEvent);
        KeSetEvent(&Ext->NotifyStopEvent, IO_NO_INCREMENT, FALSE);
        if (Ext->NotifyThreadObject != NULL) {
            KeWaitForSingleObject(Ext->NotifyThreadObject, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(Ext->NotifyThreadObject);
        } else {
            KeWaitForSingleObject(&Ext->NotifyThreadExitedEvent, Executive, KernelMode, FALSE, NULL);
        }
        KeClearEvent(&Ext->NotifyThreadExitedEvent);
        if (Ext->NotifyThreadHandle != NULL && ExGetPreviousMode() == KernelMode) {
            ZwClose(Ext->NotifyThreadHandle);
        }
        Ext->NotifyThreadHandle = NULL;
        Ext->NotifyThreadObject = NULL;
    }
    Ext->NotifyStopInProgress = 0;
}

static NTSTATUS NotifyTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(&ext->NotifyIrpDoneEvent, IO_NO_INCREMENT, FALSE);
    RearmIdleTimer(ext, 0, FALSE);
    /* The thread owns the request and reuses it. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static VOID FreeThreadResources(PNOTIFY_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;

    if (State->Urb != NULL) {
        ExFreePoolWithTag(State->Urb, ZR_POOL_TAG);
        State->Urb = NULL;
    }
    if (State->Irp != NULL) {
        IoReuseIrp(State->Irp, STATUS_SUCCESS);
        IoFreeIrp(State->Irp);
        State->Irp = NULL;
    }
    if (State->WaitBlocks != NULL) {
        ExFreePoolWithTag(State->WaitBlocks, ZR_POOL_TAG);
        State->WaitBlocks = NULL;
    }
    if (ext->NotifyBuffer != NULL) {
        ExFreePoolWithTag(ext->NotifyBuffer, ZR_POOL_TAG);
        ext->NotifyBuffer = NULL;
    }
    ext->NotifyWaitObjects[WAIT_POLL] = NULL;
}

static VOID CloseOwnHandle(PDEVICE_EXTENSION Ext)
{
    if (Ext->NotifyThreadHandle != NULL && ExGetPreviousMode() == KernelMode) {
        ZwClose(Ext->NotifyThreadHandle);
        Ext->NotifyThreadHandle = NULL;
    }
}

static NTSTATUS InitializeThread(PNOTIFY_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    BOOLEAN interrupt = (BOOLEAN)(ext->NotifyBuffer != NULL);

    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (interrupt) {
        State->Urb = (struct _URB_BULK_OR_INTERRUPT_TRANSFER *)ExAllocatePoolWithTag(
            NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), ZR_POOL_TAG);
        State->Irp = IoAllocateIrp(ext->PortDO->StackSize, FALSE);
        if (State->Urb == NULL || State->Irp == NULL) {
            return STATUS_NO_MEMORY;
        }
    }
    State->WaitBlocks =
        (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, NOTIFY_WAIT_BLOCKS * sizeof(KWAIT_BLOCK), ZR_POOL_TAG);
    if (State->WaitBlocks == NULL) {
        return STATUS_NO_MEMORY;
    }
    if (interrupt) {
        /* Line changes are handled ahead of the data threads' work. */
        KeSetPriorityThread(KeGetCurrentThread(), NOTIFY_THREAD_PRIORITY);
    }
    KeInitializeEvent(&State->PollEvent, NotificationEvent, FALSE);
    ext->NotifyWaitObjects[WAIT_POLL] = &State->PollEvent;
    KeClearEvent(&ext->NotifyIrpDoneEvent);
    KeClearEvent(&ext->NotifyStopEvent);
    KeClearEvent(&ext->NotifySuspendEvent);
    KeClearEvent(&ext->NotifyResumeEvent);
    State->PipeStopped = DeviceSuspended(ext);
    RegisterWmiProvider(ext);
    return STATUS_SUCCESS;
}

static BOOLEAN PipeGone(PDEVICE_EXTENSION Ext)
{
    return (BOOLEAN)((ReadUShortNoFence(&Ext->DeviceState) & (DS_REMOVED | DS_REMOVE_PENDING)) != 0);
}

/* Completes the requests on the completion list that wait-array entry
 * Wait stands for (read, write, cancelled or control). */
static VOID DrainOneList(PDEVICE_EXTENSION Ext, ULONG Wait)
{
    switch (Wait) {
    case WAIT_READ_DONE:
        KeClearEvent(&Ext->ReadCompletionEvent);
        DrainCompletionList(Ext, &Ext->ReadCompletionList, &Ext->ReadLock, OUTSTANDING_READ);
        break;
    case WAIT_WRITE_DONE:
        KeClearEvent(&Ext->WriteCompletionEvent);
        DrainCompletionList(Ext, &Ext->WriteCompletionList, &Ext->WriteLock, OUTSTANDING_WRITE);
        break;
    case WAIT_CANCELLED:
        KeClearEvent(&Ext->CancelledEvent);
        DrainCompletionList(Ext, &Ext->CancelledList, &Ext->PortLock, OUTSTANDING_GENERAL);
        break;
    default:
        KeClearEvent(&Ext->ControlCompletionEvent);
        DrainCompletionList(Ext, &Ext->ControlCompletionList, &Ext->EventLock, OUTSTANDING_GENERAL);
        break;
    }
}

/* Completes what the engines finished meanwhile. A failing pipe fails its
 * next transfer at once, and the finished transfer is the first thing the
 * wait sees: without this, requests would wait until the pipe reached its
 * error limit. */
static VOID DrainCompletionLists(PDEVICE_EXTENSION Ext)
{
    ULONG wait;

    for (wait = WAIT_READ_DONE; wait <= WAIT_CONTROL_DONE; wait++) {
        DrainOneList(Ext, wait);
    }
}

/* Resets the interrupt pipe after a failure on a usable port; a device
 * that has gone stops the pipe, anything else pauses before the next
 * transfer. */
static VOID RecoverPipe(PNOTIFY_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;

    if (PortUsable(ext) && ResetInterruptPipe(ext->PortDO) == STATUS_NO_SUCH_DEVICE) {
        State->PipeStopped = TRUE;
        return;
    }
    Delay(ext, ERROR_PAUSE);
    DrainCompletionLists(ext);
}

/* A port kept across an unplug keeps this thread and its transfer, while
 * the device it is bound to now may have a deeper stack, a larger interrupt
 * endpoint, or the interrupt pipe the last one lacked. The transfer is
 * fitted to the device at hand before it goes out; it is not outstanding,
 * so the thread alone owns it. FALSE: no memory for it, no transfer now. */
static BOOLEAN FitTransfer(PNOTIFY_STATE State, PUSBD_PIPE_INFORMATION Pipe)
{
    PDEVICE_EXTENSION ext = State->Ext;
    CCHAR depth = ext->PortDO->StackSize;
    ULONG size = Pipe->MaximumPacketSize > NOTIFY_TRANSFER_MIN ? Pipe->MaximumPacketSize : NOTIFY_TRANSFER_MIN;
    PUCHAR buffer;
    PIRP irp;

    if (State->Urb == NULL) {
        State->Urb = (struct _URB_BULK_OR_INTERRUPT_TRANSFER *)ExAllocatePoolWithTag(
            NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), ZR_POOL_TAG);
        if (State->Urb == NULL) {
            return FALSE;
        }
    }
    if (State->Irp == NULL || State->Irp->StackCount < depth) {
        irp = IoAllocateIrp(depth, FALSE);
        if (irp == NULL) {
            return FALSE;
        }
        if (State->Irp != NULL) {
            IoReuseIrp(State->Irp, STATUS_SUCCESS);
            IoFreeIrp(State->Irp);
        } else {
            KeSetPriorityThread(KeGetCurrentThread(), NOTIFY_THREAD_PRIORITY);
        }
        State->Irp = irp;
    }
    if (ext->NotifyBuffer == NULL || ext->NotifyBufferSize < size) {
        buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, ZR_POOL_TAG);
        if (buffer == NULL) {
            return FALSE;
        }
        RtlZeroMemory(buffer, size);
        if (ext->NotifyBuffer != NULL) {
            ExFreePoolWithTag(ext->NotifyBuffer, ZR_POOL_TAG);
        }
        ext->NotifyBuffer = buffer;
        ext->NotifyBufferSize = size;
    }
    return TRUE;
}

static VOID SubmitTransfer(PNOTIFY_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    PUSBD_PIPE_INFORMATION pipe;
    PIO_STACK_LOCATION next;
    PDEVICE_OBJECT lower;
    NTSTATUS status;

    if (State->IrpOutstanding || State->PipeStopped || PipeGone(ext)) {
        return;
    }
    pipe = InterruptPipe(ext);
    lower = (PDEVICE_OBJECT)ReadPointerNoFence((PVOID const volatile *)&ext->LowerDeviceObject);
    if (pipe == NULL || pipe->MaximumPacketSize == 0 || lower == NULL || !FitTransfer(State, pipe)) {
        return;
    }
    RtlZeroMemory(State->Urb, sizeof(*State->Urb));
    State->Urb->Hdr.Length = (USHORT)sizeof(*State->Urb);
    State->Urb->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    State->Urb->PipeHandle = pipe->PipeHandle;
    State->Urb->TransferFlags = USBD_SHORT_TRANSFER_OK;
    /* Never more than the buffer holds, whatever the pipe says now. */
    State->Urb->TransferBufferLength = ext->NotifyBufferSize;
    State->Urb->TransferBuffer = ext->NotifyBuffer;

    IoReuseIrp(State->Irp, STATUS_SUCCESS);
    next = IoGetNextIrpStackLocation(State->Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = State->Urb;
    IoSetCompletionRoutine(State->Irp, NotifyTransferComplete, ext, TRUE, TRUE, TRUE);

    State->IrpOutstanding = TRUE;
    status = IoCallDriver(lower, State->Irp);
    if (NT_SUCCESS(status)) {
        State->SubmitErrors = 0;
        return;
    }
    /* The completion routine still runs for the failed request. */
    if (++State->SubmitErrors >= ext->NumOfRetriesOnError) {
        State->SubmitErrors = 0;
        State->PipeStopped = TRUE;
    }
    if (PortUsable(ext)) {
        RecoverPipe(State);
    }
}

/* Acts on the notification the device sent. */
static VOID HandleNotification(PNOTIFY_STATE State, ULONG Received)
{
    PDEVICE_EXTENSION ext = State->Ext;
    CDC_NOTIFICATION notification;
    KIRQL oldIrql;

    if (Received > ext->NotifyBufferSize) {
        Received = ext->NotifyBufferSize;
    }
    switch (ParseNotification(ext->NotifyBuffer, Received, &notification)) {
    case NotificationSerialState:
        if (ReadUShortNoFence(&ext->DeviceState) & DS_STATUS_REFRESH) {
            /* The levels the port holds are stale: every asserted line is
             * reported as a change. Tested again under the lock: a status
             * query may have refreshed them meanwhile. */
            oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->EventLock);
            if (ReadUShortNoFence(&ext->DeviceState) & DS_STATUS_REFRESH) {
                ext->EventState &= EVENT_PENDING_BITS;
                ClearUShortBits(&ext->DeviceState, DS_STATUS_REFRESH);
            }
            KeReleaseSpinLock(&ext->EventLock, oldIrql);
        }
        UpdateEventState(ext, SerialStateLines(notification.SerialState), NOTIFY_LINE_STATE_MASK, FALSE);
        break;
    case NotificationSpeedChange:
        HandleSpeedChange(ext, notification.DownstreamRate, notification.UpstreamRate);
        break;
    case NotificationMalformed:
        InterlockedIncrement(&ext->DroppedNotifications);
        break;
    default:
        break;
    }
}

static VOID TransferDone(PNOTIFY_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;

    if (State->SuspendAckOwed) {
        /* The suspend is acknowledged once its cancelled transfer is back,
         * even when a resume came meanwhile (the pipe then runs on). */
        State->SuspendAckOwed = FALSE;
        if (State->PipeStopped) {
            WriteUCharNoFence(&ext->InterruptPipeIndex, ZR_NO_PIPE);
        }
        KeSetEvent(&ext->NotifySuspendDoneEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    if (ReadUCharNoFence(&ext->InterruptPipeIndex) == ZR_NO_PIPE) {
        return;
    }
    if (State->PipeStopped) {
        /* The error limit was reached while the transfer was out. */
        WriteUCharNoFence(&ext->InterruptPipeIndex, ZR_NO_PIPE);
        KeSetEvent(&ext->NotifySuspendDoneEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    if (!USBD_SUCCESS(State->Urb->Hdr.Status) || !NT_SUCCESS(State->Irp->IoStatus.Status)) {
        if (++State->CompletionErrors >= ext->NumOfRetriesOnError ||
            State->Irp->IoStatus.Status == STATUS_DEVICE_NOT_CONNECTED) {
            State->CompletionErrors = 0;
            State->PipeStopped = TRUE;
            Delay(ext, ERROR_PAUSE);
            return;
        }
        RecoverPipe(State);
        return;
    }
    State->CompletionErrors = 0;
    HandleNotification(State, State->Urb->TransferBufferLength);
}

/* Result of one wake-up of the thread. */
typedef enum _NEXT_STEP { NextSubmit, NextWait, NextExit } NEXT_STEP;

static NEXT_STEP HandleWake(PNOTIFY_STATE State, NTSTATUS Status)
{
    PDEVICE_EXTENSION ext = State->Ext;
    BOOLEAN opened;

    switch (Status) {
    case STATUS_WAIT_0 + WAIT_STOP:
        KeClearEvent(&ext->NotifyStopEvent);
        State->StopRequested = TRUE;
        if (State->IrpOutstanding) {
            IoCancelIrp(State->Irp);
            return NextWait;
        }
        return NextExit;
    case STATUS_WAIT_0 + WAIT_IRP_DONE:
        KeClearEvent(&ext->NotifyIrpDoneEvent);
        State->IrpOutstanding = FALSE;
        if (State->StopRequested) {
            return NextExit;
        }
        TransferDone(State);
        return NextSubmit;
    case STATUS_WAIT_0 + WAIT_SUSPEND:
        KeClearEvent(&ext->NotifySuspendEvent);
        State->PipeStopped = TRUE;
        if (State->IrpOutstanding) {
            State->SuspendAckOwed = TRUE;
            IoCancelIrp(State->Irp);
            return NextWait;
        }
        WriteUCharNoFence(&ext->InterruptPipeIndex, ZR_NO_PIPE);
        KeSetEvent(&ext->NotifySuspendDoneEvent, IO_NO_INCREMENT, FALSE);
        return NextSubmit;
    case STATUS_WAIT_0 + WAIT_RESUME:
        KeClearEvent(&ext->NotifyResumeEvent);
        State->PipeStopped = DeviceSuspended(ext);
        if (!State->PipeStopped) {
            WriteUCharNoFence(&ext->InterruptPipeIndex, ext->SavedInterruptPipeIndex);
            State->SubmitErrors = 0;
            State->CompletionErrors = 0;
        }
        return NextSubmit;
    case STATUS_WAIT_0 + WAIT_READ_DONE:
    case STATUS_WAIT_0 + WAIT_WRITE_DONE:
    case STATUS_WAIT_0 + WAIT_CANCELLED:
    case STATUS_WAIT_0 + WAIT_CONTROL_DONE:
        DrainOneList(ext, (ULONG)(Status - STATUS_WAIT_0));
        return NextWait;
    case STATUS_WAIT_0 + WAIT_IDLE_REQUEST:
        (VOID)SubmitIdleRequest(ext);
        return NextSubmit;
    case STATUS_WAIT_0 + WAIT_POLL_STOP:
        KeClearEvent(&ext->RegistryPollStopEvent);
        State->PollStopped = TRUE;
        KeSetEvent(&ext->RegistryPollStopDoneEvent, IO_NO_INCREMENT, FALSE);
        return NextSubmit;
    default:
        /* The poll event, the five-second time-out, or a wait that ended
         * for another reason. */
        KeClearEvent(&State->PollEvent);
        State->LastPoll = State->Now;
        opened = TRUE;
        if (!State->PollStopped) {
            opened = PollRegistry(ext);
        }
        if (Status == STATUS_WAIT_0 + WAIT_POLL || Status == STATUS_TIMEOUT || !opened) {
            return NextSubmit;
        }
        return NextWait;
    }
}

static VOID NotifyThread(PVOID Context)
{
    NOTIFY_STATE state;
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;
    LARGE_INTEGER timeout;
    LARGE_INTEGER now;
    BOOLEAN firstWait = TRUE;
    NEXT_STEP next = NextSubmit;
    NTSTATUS status;

    RtlZeroMemory(&state, sizeof(state));
    state.Ext = ext;
    status = InitializeThread(&state);
    if (!NT_SUCCESS(status)) {
        /* StartNotifyThread closes the handle: it may not be stored yet. */
        FreeThreadResources(&state);
        ext->NotifyThreadStarting = 0;
        KeSetEvent(&ext->NotifyThreadStartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(status);
    }

    while (next != NextExit) {
        if (next == NextSubmit) {
            SubmitTransfer(&state);
        }
        if (firstWait) {
            KeSetEvent(&ext->NotifyThreadStartedEvent, IO_NO_INCREMENT, FALSE);
            firstWait = FALSE;
        }
        timeout.QuadPart = -POLL_PERIOD;
        status = KeWaitForMultipleObjects(ZR_NOTIFY_WAIT_OBJECTS, ext->NotifyWaitObjects, WaitAny, Executive,
                                          KernelMode, FALSE, &timeout, state.WaitBlocks);
        KeQuerySystemTime(&now);
        state.Now = now.QuadPart;
        if (status != STATUS_TIMEOUT && state.Now - state.LastPoll >= POLL_PERIOD) {
            /* A poll follows even while other events keep the thread
             * busy. */
            state.LastPoll = state.Now;
            KeSetEvent(&state.PollEvent, IO_NO_INCREMENT, FALSE);
        }
        next = HandleWake(&state, status);
    }

    FreeThreadResources(&state);
    if (state.SuspendAckOwed) {
        KeSetEvent(&ext->NotifySuspendDoneEvent, IO_NO_INCREMENT, FALSE);
    }
    if (ReadUCharNoFence(&ext->PortOpen) == 1) {
        /* A held wait learns what was gathered before the thread went;
         * with no thread left to drain the list, it is completed here. */
        UpdateEventState(ext, 0, 0, FALSE);
        DrainOneList(ext, WAIT_CONTROL_DONE);
    }
    KeSetEvent(&ext->NotifyThreadExitedEvent, IO_NO_INCREMENT, FALSE);
    CloseOwnHandle(ext);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
