/*
 * single_write_thread.cpp - the single-transfer write thread: one bulk-out
 * transfer at a time. It takes the head item of the write queue into
 * CurrentWriteItem, sends it in chunks of WriteChunkSize (framed when the
 * device asked for it), puts it back at the head of the queue between
 * chunks, retries a failed chunk once when the port allows it, resets the
 * bulk-out pipe itself after a transfer error and sends no zero-length
 * packets.
 *
 * One URB and one IRP, allocated when the thread starts, carry every
 * chunk. The thread never calls another driver, cancels, delays or waits
 * while it holds WriteLock.
 */
#include "write/write.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "dispatch/dispatch.h"
#include "usb/usb_requests.h"

#define SINGLE_WRITE_RESET_DELAY (-50000LL) /* after the pipe reset: 5 ms */

/* Wait-array positions; the thread waits on the fixed positions only. */
enum {
    SWAIT_PRIVATE,
    SWAIT_STOP,
    SWAIT_KICK,
    SWAIT_TRANSFER_DONE,
    SWAIT_ABORT,
    SWAIT_CANCEL,
    SWAIT_TIMEOUT_SWEEP,
    SWAIT_PAUSE,
    SWAIT_RESUME,
    SWAIT_UPLINK_RESUME,
    SWAIT_UPLINK_PAUSE,
    SWAIT_SLOT_TIMEOUT
};

typedef struct _SINGLE_WRITE_STATE {
    PDEVICE_EXTENSION Ext;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *Urb;
    PIRP Irp;
    PKWAIT_BLOCK WaitBlocks;
    KEVENT PrivateEvent;
    BOOLEAN StopRequested;
    BOOLEAN Retried;
    BOOLEAN FirstWait;
    /* The chunk in flight was cancelled because the device is leaving D0:
     * its item is sent on from where the device stopped once it is back. */
    BOOLEAN PowerCancelled;
    ULONG ChunkLength;
} SINGLE_WRITE_STATE, *PSINGLE_WRITE_STATE;

/* What the top of the loop decided. */
typedef enum { STEP_WAIT, STEP_AGAIN, STEP_EXIT } STEP_RESULT;

static NTSTATUS SingleTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    /* The idle countdown first: once the event is set the thread may end
     * and the port may go. */
    RearmIdleTimer(ext, WRITE_BUSY_BIT, FALSE);
    KeSetEvent(&ext->WriteTransferDoneEvent, IO_NO_INCREMENT, FALSE);
    /* The thread reuses the request. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Sends ChunkLength bytes of the current item from its SendPosition.
 * WriteInFlight is set by the caller, under WriteLock. */
static VOID SendChunk(PSINGLE_WRITE_STATE State, PIO_ITEM Item)
{
    PDEVICE_EXTENSION ext = State->Ext;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *urb = State->Urb;
    PDEVICE_OBJECT lower = (PDEVICE_OBJECT)ReadPointerNoFence((PVOID const volatile *)&ext->LowerDeviceObject);
    PUSBD_PIPE_INFORMATION pipe = PipeAt(ext, ext->DataInterfaceNumber, ext->BulkOutPipeIndex);
    PIO_STACK_LOCATION next;

    RtlZeroMemory(urb, sizeof(*urb));
    urb->Hdr.Length = (USHORT)sizeof(*urb);
    urb->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->PipeHandle = pipe != NULL ? pipe->PipeHandle : NULL;
    urb->TransferFlags = 0;
    urb->TransferBufferLength = State->ChunkLength;
    urb->TransferBuffer = Item->SendPosition;

    IoReuseIrp(State->Irp, STATUS_SUCCESS);
    if (lower == NULL || pipe == NULL) {
        /* The device went away under the thread: the chunk ends at once as
         * it would on a bus without the device. */
        State->Irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        urb->TransferBufferLength = 0;
        SingleTransferComplete(NULL, State->Irp, ext);
        return;
    }
    next = IoGetNextIrpStackLocation(State->Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(State->Irp, SingleTransferComplete, ext, TRUE, TRUE, TRUE);
    IoCallDriver(lower, State->Irp);
}

/* Completes the current item with its Status and frees it; the caller
 * holds WriteLock and lets it go afterwards. */
static VOID FinishCurrentLocked(PDEVICE_EXTENSION Ext, PIO_ITEM Item)
{
    Ext->CurrentWriteItem = NULL;
    CompleteWriteItem(Item, TRUE);
    ReleaseWriteItemLocked(Ext, Item);
}

static BOOLEAN HeldBack(PSINGLE_WRITE_STATE State)
{
    PSERIAL_STATUS commStatus = State->Ext->CommStatus;

    return (BOOLEAN)(commStatus != NULL && ReadULongNoFence(&commStatus->HoldReasons) != 0 && !State->StopRequested);
}

/* Queued items partly sent from the framing buffer let it go: their
 * SendPosition is cleared and, still Framed, they keep in Remaining how much
 * of their framed form is left. WriteLock held. */
static VOID GiveUpFramedForms(PDEVICE_EXTENSION Ext)
{
    PIO_ITEM item;

    for (item = Ext->WriteQueue; item != NULL; item = item->Next) {
        if (item->Framed) {
            item->SendPosition = NULL;
        }
    }
}

/* The top of the loop: takes the head item and sends its next chunk, or
 * finishes an item that is not to be sent. */
static STEP_RESULT TopStep(PSINGLE_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    PIO_ITEM item;
    NTSTATUS status;
    KIRQL oldIrql;
    BOOLEAN exit;

    if (HeldBack(State)) {
        return STEP_WAIT;
    }
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    if (ext->WriteQueue == NULL || ext->WriteInFlight == 1 || !PortUsable(ext)) {
        exit = (BOOLEAN)(ext->WriteInFlight == 0 && State->StopRequested);
        KeReleaseSpinLock(&ext->WriteLock, oldIrql);
        return exit ? STEP_EXIT : STEP_WAIT;
    }
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
    if (!State->StopRequested) {
        /* The power gate may cancel an idle request: it is asked without
         * the lock. A suspended device is woken and sending waits. */
        if (PowerGate(ext, NULL, WRITE_BUSY_BIT)) {
            return STEP_WAIT;
        }
        if (ReadUCharNoFence(&ext->WritePaused) == 1) {
            RearmIdleTimer(ext, WRITE_BUSY_BIT, FALSE);
            return STEP_WAIT;
        }
    }

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    item = ext->WriteQueue;
    if (item == NULL || !PortUsable(ext)) {
        /* Taken by a cancel or a time-out while the gate was asked. */
        KeReleaseSpinLock(&ext->WriteLock, oldIrql);
        RearmIdleTimer(ext, WRITE_BUSY_BIT, FALSE);
        return STEP_AGAIN;
    }
    ext->WriteQueue = item->Next;
    item->Next = NULL;
    ext->CurrentWriteItem = item;
    status = UnsentItemStatus(item, State->StopRequested);
    if (status == STATUS_PENDING && item->SendPosition == NULL) {
        if (ext->WriteFraming == 1) {
            /* The framing buffer holds one item's framed form: an item
             * this one overtakes between its chunks (an immediate
             * character goes ahead of a write) builds its own again when
             * its turn comes. */
            GiveUpFramedForms(ext);
            /* The framed form is built without the lock: the item is off
             * the queue, its data stays put while its request is not
             * completed (a cancel only marks the current item), and only
             * this thread uses the framing buffer. */
            KeReleaseSpinLock(&ext->WriteLock, oldIrql);
            status = BuildFramedForm(ext, item);
            oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
            if (NT_SUCCESS(status)) {
                if (!item->Framed) {
                    item->Remaining = FramedLength(item->Length);
                    item->Framed = 1;
                }
                /* From its first byte the device has not taken. */
                item->SendPosition = ext->FramingBuffer + (FramedLength(item->Length) - item->Remaining);
                status = STATUS_PENDING;
            }
        } else {
            item->SendPosition = item->Buffer;
            item->Remaining = item->Length;
        }
    }
    if (status != STATUS_PENDING) {
        item->Status = status;
        FinishCurrentLocked(ext, item);
        KeReleaseSpinLock(&ext->WriteLock, oldIrql);
        RearmIdleTimer(ext, WRITE_BUSY_BIT, FALSE);
        return STEP_AGAIN;
    }
    State->ChunkLength = item->Remaining < ext->WriteChunkSize ? item->Remaining : ext->WriteChunkSize;
    ext->WriteInFlight = 1;
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
    SendChunk(State, item);
    return STEP_WAIT;
}

static BOOLEAN IsTransmitError(NTSTATUS Status)
{
    return (BOOLEAN)(Status == STATUS_DEVICE_DATA_ERROR || Status == STATUS_DEVICE_NOT_READY ||
                     Status == STATUS_UNSUCCESSFUL);
}

/* A finished chunk. TRUE when the thread is to wait (the chunk was sent
 * again), FALSE for the top of the loop. */
static BOOLEAN ProcessCompletion(PSINGLE_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    NTSTATUS status = State->Irp->IoStatus.Status;
    ULONG n = State->Urb->TransferBufferLength;
    BOOLEAN powerCancelled = State->PowerCancelled;
    PIO_ITEM item;
    KIRQL oldIrql;

    KeClearEvent(&ext->WriteTransferDoneEvent);
    State->PowerCancelled = FALSE;
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    ext->WriteInFlight = 0;
    item = ext->CurrentWriteItem;
    if (item == NULL) {
        KeReleaseSpinLock(&ext->WriteLock, oldIrql);
        return FALSE;
    }

    /* What the device took counts whatever the outcome: it is neither
     * sent again nor left out of the count reported. */
    n = n < item->Remaining ? n : item->Remaining;
    item->Remaining -= n;
    item->SendPosition += n;
    if (ext->PerfStats != NULL) {
        ext->PerfStats->TransmittedCount += n;
    }
    if (NT_SUCCESS(status)) {
        State->Retried = FALSE;
        if (item->Remaining > 0 && !item->TimedOut) {
            /* The next chunk follows; an immediate character queued
             * meanwhile goes first. */
            item->Next = ext->WriteQueue;
            ext->WriteQueue = item;
            ext->CurrentWriteItem = NULL;
            KeReleaseSpinLock(&ext->WriteLock, oldIrql);
            return FALSE;
        }
        /* Sent whole, or cancelled or timed out between chunks: the
         * request reports the bytes that went out. */
        status = item->Remaining > 0 ? STATUS_TIMEOUT : STATUS_SUCCESS;
    } else if (powerCancelled && status == STATUS_CANCELLED && ReadUCharNoFence(&ext->DeviceFailed) == 0 &&
               !State->StopRequested && !item->TimedOut && item->Remaining > 0) {
        /* Cut short by a power-down: the rest goes first once the device
         * is back in D0, so that nothing is lost or sent twice. */
        item->Next = ext->WriteQueue;
        ext->WriteQueue = item;
        ext->CurrentWriteItem = NULL;
        KeReleaseSpinLock(&ext->WriteLock, oldIrql);
        return FALSE;
    } else if (ext->RetryOnTxError == 1 && !State->Retried && ReadUCharNoFence(&ext->WritePaused) == 0 &&
               !State->StopRequested && !item->TimedOut && item->Remaining > 0) {
        /* The rest of the chunk once more. A transfer this thread
         * cancelled for a stop, a cancel or a time-out is not sent
         * again. */
        State->Retried = TRUE;
        State->ChunkLength = State->ChunkLength > n ? State->ChunkLength - n : 0;
        if (State->ChunkLength == 0) {
            State->ChunkLength = item->Remaining < ext->WriteChunkSize ? item->Remaining : ext->WriteChunkSize;
        }
        ext->WriteInFlight = 1;
        KeReleaseSpinLock(&ext->WriteLock, oldIrql);
        SendChunk(State, item);
        return TRUE;
    } else if (status == STATUS_CANCELLED || ReadUCharNoFence(&ext->DeviceFailed) == 1) {
        status = item->TimedOut ? STATUS_TIMEOUT : STATUS_CANCELLED;
    }
    CountTransmitResult(ext, status);
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);

    if (IsTransmitError(status) && PortUsable(ext)) {
        ResetBulkOutPipe(ext->PortDO, FALSE);
        Delay(ext, SINGLE_WRITE_RESET_DELAY);
    }

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    item->Status = status;
    FinishCurrentLocked(ext, item);
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
    return FALSE;
}

/* Cancels the chunk in flight; TRUE when there was one. */
static BOOLEAN CancelChunk(PSINGLE_WRITE_STATE State, BOOLEAN OnlyTimedOut)
{
    PDEVICE_EXTENSION ext = State->Ext;
    BOOLEAN cancel;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    cancel = (BOOLEAN)(ext->WriteInFlight == 1);
    if (cancel && OnlyTimedOut) {
        cancel = (BOOLEAN)(ext->CurrentWriteItem != NULL && ext->CurrentWriteItem->TimedOut);
    }
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
    if (cancel) {
        IoCancelIrp(State->Irp);
    }
    return cancel;
}

/* The wait step with its handling: TRUE to go to the top, FALSE to wait
 * again. */
static BOOLEAN WaitStep(PSINGLE_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    NTSTATUS status;

    if (State->FirstWait) {
        KeSetEvent(&ext->WriteThreadStartedEvent, IO_NO_INCREMENT, FALSE);
        State->FirstWait = FALSE;
    }
    status = KeWaitForMultipleObjects(ZR_WRITE_WAIT_FIXED, ext->WriteWaitObjects, WaitAny, Executive, KernelMode,
                                      FALSE, NULL, State->WaitBlocks);
    switch (status - STATUS_WAIT_0) {
    case SWAIT_PRIVATE:
        KeClearEvent(&State->PrivateEvent);
        return FALSE;
    case SWAIT_STOP:
        KeClearEvent(&ext->WriteStopEvent);
        State->StopRequested = TRUE;
        return !CancelChunk(State, FALSE);
    case SWAIT_KICK:
        KeClearEvent(&ext->WriteKickEvent);
        return ReadUCharNoFence(&ext->WriteInFlight) == 0;
    case SWAIT_TRANSFER_DONE:
        return !ProcessCompletion(State);
    case SWAIT_ABORT:
        KeClearEvent(&ext->WriteAbortEvent);
        return !CancelChunk(State, FALSE);
    case SWAIT_CANCEL:
        KeClearEvent(&ext->WriteCancelEvent);
        return !CancelChunk(State, TRUE);
    case SWAIT_TIMEOUT_SWEEP:
        KeClearEvent(&ext->WriteTimeoutSweepEvent);
        SweepTimedOutWrites(ext);
        return TRUE;
    case SWAIT_PAUSE: {
        BOOLEAN cancelled;

        KeClearEvent(&ext->WritePauseEvent);
        WriteUCharNoFence(&ext->WritePaused, 1);
        cancelled = CancelChunk(State, FALSE);
        State->PowerCancelled = (BOOLEAN)(cancelled && ReadUCharNoFence(&ext->LowPower) == 1);
        /* Granted at once, without waiting for the cancelled chunk. */
        KeSetEvent(&ext->WritePauseDoneEvent, IO_NO_INCREMENT, FALSE);
        return !cancelled;
    }
    case SWAIT_RESUME:
        KeClearEvent(&ext->WriteResumeEvent);
        WriteUCharNoFence(&ext->WritePaused, ReadUCharNoFence(&ext->LowPower));
        if (ReadUCharNoFence(&ext->WritePaused) == 0) {
            KeSetEvent(&ext->WriteKickEvent, IO_NO_INCREMENT, FALSE);
        }
        return FALSE;
    case SWAIT_UPLINK_RESUME:
    case SWAIT_UPLINK_PAUSE:
    case SWAIT_SLOT_TIMEOUT:
        /* The upstream pause is the multi-transfer thread's; this thread
         * neither pauses for it nor acknowledges it. */
        KeClearEvent((PKEVENT)ext->WriteWaitObjects[status - STATUS_WAIT_0]);
        return TRUE;
    default:
        return TRUE;
    }
}

static VOID FreeThreadResources(PSINGLE_WRITE_STATE State)
{
    if (State->Irp != NULL) {
        IoFreeIrp(State->Irp);
        State->Irp = NULL;
    }
    if (State->Urb != NULL) {
        ExFreePoolWithTag(State->Urb, ZR_POOL_TAG);
        State->Urb = NULL;
    }
    if (State->WaitBlocks != NULL) {
        ExFreePoolWithTag(State->WaitBlocks, ZR_POOL_TAG);
        State->WaitBlocks = NULL;
    }
}

static VOID CloseOwnHandle(PDEVICE_EXTENSION Ext)
{
    HANDLE handle = (HANDLE)ReadPointerNoFence((PVOID const volatile *)&Ext->WriteThreadHandle);

    if (handle != NULL && ExGetPreviousMode() == KernelMode) {
        ZwClose(handle);
        WritePointerNoFence((PVOID volatile *)&Ext->WriteThreadHandle, NULL);
    }
}

VOID SingleWriteThread(PVOID Context)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;
    SINGLE_WRITE_STATE state;
    BOOLEAN top = TRUE;
    STEP_RESULT step;
    KIRQL oldIrql;

    RtlZeroMemory(&state, sizeof(state));
    state.Ext = ext;
    state.Urb = (struct _URB_BULK_OR_INTERRUPT_TRANSFER *)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), ZR_POOL_TAG);
    state.WaitBlocks =
        (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, (ZR_WRITE_WAIT_FIXED + 1) * sizeof(KWAIT_BLOCK), ZR_POOL_TAG);
    state.Irp = IoAllocateIrp(ext->PortDO->StackSize, FALSE);
    if (state.Urb == NULL || state.WaitBlocks == NULL || state.Irp == NULL) {
        FreeThreadResources(&state);
        /* The starter sees the failure and closes the thread's handle. */
        WriteUCharNoFence(&ext->WriteThreadStarting, 0);
        KeSetEvent(&ext->WriteThreadStartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
    }
    if (ext->CommStatus != NULL) {
        WriteULongNoFence(&ext->CommStatus->HoldReasons, 0);
    }
    KeSetPriorityThread(KeGetCurrentThread(), WRITE_THREAD_PRIORITY);
    KeInitializeEvent(&state.PrivateEvent, NotificationEvent, FALSE);
    ext->WriteWaitObjects[SWAIT_PRIVATE] = &state.PrivateEvent;
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    ext->WriteInFlight = 0;
    ext->CurrentWriteItem = NULL;
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
    WriteUCharNoFence(&ext->WritePaused, ReadUCharNoFence(&ext->LowPower));
    state.FirstWait = TRUE;

    for (;;) {
        if (top) {
            step = TopStep(&state);
            if (step == STEP_EXIT) {
                break;
            }
            if (step == STEP_AGAIN) {
                continue;
            }
        }
        top = WaitStep(&state);
    }

    FreeThreadResources(&state);
    ext->WriteWaitObjects[SWAIT_PRIVATE] = NULL;
    /* The handle is closed before the exit is announced, so that the stop,
     * woken by the announcement, never closes it a second time. */
    CloseOwnHandle(ext);
    KeSetEvent(&ext->WriteThreadExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
