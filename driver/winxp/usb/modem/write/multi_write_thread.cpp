/*
 * multi_write_thread.cpp - the multi-transfer write thread: it takes items
 * from the head of the write queue and sends each as one bulk-out transfer
 * on a free write slot, so that up to one transfer per slot is in flight;
 * ends a run of full packets with a zero-length packet when the path goes
 * idle; and serves the stop, pause, resume, cancel, time-out and upstream
 * pause requests through its wait array.
 *
 * The thread never calls another driver, cancels a request, completes an
 * item with CompleteWriteItem taking the lock, or waits while it holds
 * WriteLock.
 */
#include "write/write.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "dispatch/dispatch.h"

/* Wait-array positions of the write thread. */
enum {
    WAIT_PRIVATE,
    WAIT_STOP,
    WAIT_KICK,
    WAIT_TRANSFER_DONE,
    WAIT_ABORT,
    WAIT_CANCEL,
    WAIT_TIMEOUT_SWEEP,
    WAIT_PAUSE,
    WAIT_RESUME,
    WAIT_UPLINK_RESUME,
    WAIT_UPLINK_PAUSE,
    WAIT_SLOT_TIMEOUT,
    WAIT_FIRST_SLOT
};

/* Whether the submit step has something to send and may send it; caller
 * holds WriteLock. */
static BOOLEAN MaySend(PMULTI_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    USHORT packet = ext->BulkOutMaxPacketSize;

    if (IsListEmpty(&ext->BusySlotList) && IsListEmpty(&ext->DoneSlotList) && ext->WriteQueue == NULL &&
        State->RunBytes != 0 && packet != 0 && State->RunBytes % packet == 0) {
        State->ZlpPending = TRUE;
        State->RunBytes = 0;
    }
    if (ext->WriteQueue == NULL && !State->ZlpPending) {
        return FALSE;
    }
    if (IsListEmpty(&ext->FreeSlotList) || !PortUsable(ext)) {
        return FALSE;
    }
    if (State->Stopping) {
        return (BOOLEAN)(ext->WriteQueue != NULL);
    }
    return (BOOLEAN)(ReadUCharNoFence(&ext->WritePaused) == 0);
}

static VOID SubmitStep(PMULTI_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    PWRITE_SLOT slot;
    PIO_ITEM item;
    NTSTATUS status;
    KIRQL oldIrql;

    for (;;) {
        oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
        if (!MaySend(State)) {
            KeReleaseSpinLock(&ext->WriteLock, oldIrql);
            return;
        }
        KeReleaseSpinLock(&ext->WriteLock, oldIrql);
        /* The power gate may cancel an idle request: it is asked without
         * the lock. A suspended device is woken and sending waits. */
        if (!State->Stopping && PowerGate(ext, NULL, WRITE_BUSY_BIT)) {
            return;
        }

        oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
        if (!MaySend(State)) {
            KeReleaseSpinLock(&ext->WriteLock, oldIrql);
            RearmIdleTimer(ext, WRITE_BUSY_BIT, FALSE);
            return;
        }
        if (!State->ZlpPending) {
            item = ext->WriteQueue;
            status = UnsentItemStatus(item, State->Stopping);
            if (status != STATUS_PENDING) {
                ext->WriteQueue = item->Next;
                item->Next = NULL;
                item->Status = status;
                CompleteWriteItem(item, TRUE);
                ReleaseWriteItemLocked(ext, item);
                KeReleaseSpinLock(&ext->WriteLock, oldIrql);
                RearmIdleTimer(ext, WRITE_BUSY_BIT, FALSE);
                continue;
            }
        }

        slot = CONTAINING_RECORD(RemoveHeadList(&ext->FreeSlotList), WRITE_SLOT, Link);
        slot->SlotState = SLOT_BUSY;
        InsertTailList(&ext->BusySlotList, &slot->Link);
        InterlockedIncrement(&ext->BusyWriteSlots);
        if (State->ZlpPending) {
            State->ZlpPending = FALSE;
            item = NULL;
        } else {
            item = ext->WriteQueue;
            ext->WriteQueue = item->Next;
            item->Next = NULL;
        }
        SubmitSlotTransfer(State, slot, item, oldIrql);
    }
}

/* Starts cancelling the transfers in flight one after the other, oldest
 * first, for a stop or a pause (the next is cancelled as each completion
 * is processed); FALSE when none is in flight. */
static BOOLEAN CancelInFlight(PMULTI_WRITE_STATE State, UCHAR Mode)
{
    PDEVICE_EXTENSION ext = State->Ext;
    BOOLEAN busy;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    busy = (BOOLEAN)!IsListEmpty(&ext->BusySlotList);
    if (busy) {
        State->CancelMode = Mode;
    }
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
    if (busy) {
        CancelOldestTransfer(ext);
    }
    return busy;
}

/* Stop: the thread ends once no transfer is in flight. TRUE when it can go
 * on at once. */
static BOOLEAN HandleStop(PMULTI_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;

    KeClearEvent(&ext->WriteStopEvent);
    if (State->CancelMode == CANCEL_MODE_PAUSE || State->CancelMode == CANCEL_MODE_POWER) {
        /* A pause being granted is overtaken by the stop: nothing will be
         * sent any more. */
        KeSetEvent(&ext->WritePauseDoneEvent, IO_NO_INCREMENT, FALSE);
    }
    if (!CancelInFlight(State, CANCEL_MODE_STOP)) {
        State->Stopping = TRUE;
        return TRUE;
    }
    return FALSE;
}

/* Pause: no new transfer, those in flight cancelled; granted once none is
 * left. TRUE when granted at once. */
static BOOLEAN HandlePause(PMULTI_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;

    KeClearEvent(&ext->WritePauseEvent);
    WriteUCharNoFence(&ext->WritePaused, 1);
    /* Sending now waits for the resume instead. */
    State->ResetAsked = FALSE;
    if (ReadUCharNoFence(&ext->LowPower) == 1 && State->CancelMode == CANCEL_MODE_NONE) {
        /* The device is leaving D0: what is in flight is sent on after
         * the power-up rather than ended. */
        return BeginPowerPause(State);
    }
    if (State->CancelMode == CANCEL_MODE_STOP || !CancelInFlight(State, CANCEL_MODE_PAUSE)) {
        /* A stop already cancels everything, or nothing is in flight. */
        KeSetEvent(&ext->WritePauseDoneEvent, IO_NO_INCREMENT, FALSE);
        return TRUE;
    }
    return FALSE;
}

/* Whether the thread may end: stopping and nothing of its own left. Items
 * still kept from an upstream pause go back to the queue first, where the
 * stop (or the abort of the queue that follows it) completes them. */
static BOOLEAN ReadyToExit(PMULTI_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    BOOLEAN ready = FALSE;
    KIRQL oldIrql;

    if (!State->Stopping) {
        return FALSE;
    }
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    if (IsListEmpty(&ext->BusySlotList) && IsListEmpty(&ext->DoneSlotList)) {
        if (IsListEmpty(&ext->TrackingList)) {
            ready = TRUE;
        } else {
            RequeueTrackedItems(State);
            if (State->CancelMode == CANCEL_MODE_UPLINK) {
                State->CancelMode = CANCEL_MODE_NONE;
                KeSetEvent(&ext->UplinkPauseDoneEvent, IO_NO_INCREMENT, FALSE);
            } else if (State->CancelMode == CANCEL_MODE_POWER) {
                State->CancelMode = CANCEL_MODE_NONE;
            }
        }
    }
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
    return ready;
}

static BOOLEAN DoneSlotsWaiting(PDEVICE_EXTENSION Ext)
{
    BOOLEAN waiting;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->WriteLock);
    waiting = (BOOLEAN)!IsListEmpty(&Ext->DoneSlotList);
    KeReleaseSpinLock(&Ext->WriteLock, oldIrql);
    return waiting;
}

static BOOLEAN SubmitAllowed(PMULTI_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    PSERIAL_STATUS commStatus = ext->CommStatus;
    BOOLEAN held = (BOOLEAN)(commStatus != NULL && ReadULongNoFence(&commStatus->HoldReasons) != 0);

    /* Nothing new goes out before the items of a power pause are back in
     * the queue, even when the resume came first. */
    return (BOOLEAN)((!held || State->Stopping) && (!State->ResetAsked || State->Stopping) &&
                     ReadUCharNoFence(&ext->WritePaused) == 0 && State->SendAllowed &&
                     State->CancelMode != CANCEL_MODE_POWER);
}

/* Writes queued while the device sleeps ask for it to be woken; the
 * power-up resumes sending. */
static VOID WakeForQueuedWrites(PMULTI_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    BOOLEAN queued;
    KIRQL oldIrql;

    if (State->Stopping || ReadUCharNoFence(&ext->LowPower) == 0) {
        return;
    }
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    queued = (BOOLEAN)(ext->WriteQueue != NULL);
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
    if (queued) {
        (VOID)PowerGate(ext, NULL, WRITE_BUSY_BIT);
    }
}

/* The thread's loop. Returns when the thread is to end. */
static VOID RunWriteLoop(PMULTI_WRITE_STATE State)
{
    PDEVICE_EXTENSION ext = State->Ext;
    ULONG objects = ext->WriteSlotCount + ZR_WRITE_WAIT_FIXED;
    BOOLEAN submit = TRUE;
    BOOLEAN doneWaiting;
    LARGE_INTEGER timeout;
    NTSTATUS status;

    for (;;) {
        if (submit && SubmitAllowed(State)) {
            SubmitStep(State);
        } else if (submit) {
            WakeForQueuedWrites(State);
        }
        submit = TRUE;

        if (ReadyToExit(State)) {
            return;
        }
        if (State->FirstWait) {
            KeSetEvent(&ext->WriteThreadStartedEvent, IO_NO_INCREMENT, FALSE);
            State->FirstWait = FALSE;
        }
        /* Completions waiting to be processed are not waited for; the
         * requests of the other positions still go first. */
        doneWaiting = DoneSlotsWaiting(ext);
        timeout.QuadPart = doneWaiting ? 0 : WRITE_WAIT_TIMEOUT;
        status = KeWaitForMultipleObjects(objects, ext->WriteWaitObjects, WaitAny, Executive, KernelMode, FALSE,
                                          &timeout, State->WaitBlocks);
        if (status == STATUS_TIMEOUT) {
            if (doneWaiting) {
                submit = !ProcessCompletedSlot(State);
            } else {
                /* A reset the dispatch thread dropped (the port going
                 * away) holds sending no longer than one wait. */
                State->ResetAsked = FALSE;
            }
            continue;
        }
        switch (status - STATUS_WAIT_0) {
        case WAIT_PRIVATE:
            KeClearEvent(&State->PrivateEvent);
            submit = FALSE;
            break;
        case WAIT_STOP:
            submit = HandleStop(State);
            break;
        case WAIT_KICK:
            KeClearEvent(&ext->WriteKickEvent);
            break;
        case WAIT_TRANSFER_DONE:
            KeClearEvent(&ext->WriteTransferDoneEvent);
            break;
        case WAIT_ABORT:
            KeClearEvent(&ext->WriteAbortEvent);
            break;
        case WAIT_CANCEL:
            KeClearEvent(&ext->WriteCancelEvent);
            CancelMarkedTransfers(ext);
            break;
        case WAIT_TIMEOUT_SWEEP:
            KeClearEvent(&ext->WriteTimeoutSweepEvent);
            SweepTimedOutWrites(ext);
            break;
        case WAIT_PAUSE:
            submit = HandlePause(State);
            break;
        case WAIT_RESUME:
            KeClearEvent(&ext->WriteResumeEvent);
            WriteUCharNoFence(&ext->WritePaused, ReadUCharNoFence(&ext->LowPower));
            if (ReadUCharNoFence(&ext->WritePaused) == 0) {
                KeSetEvent(&ext->WriteKickEvent, IO_NO_INCREMENT, FALSE);
            }
            submit = FALSE;
            break;
        case WAIT_UPLINK_RESUME:
            KeClearEvent(&ext->UplinkResumeEvent);
            State->SendAllowed = TRUE;
            break;
        case WAIT_UPLINK_PAUSE:
            BeginUplinkPause(State);
            break;
        case WAIT_SLOT_TIMEOUT:
            KeClearEvent(&ext->SlotTimeoutEvent);
            CompleteKeptTimedOutItems(ext);
            break;
        default:
            if (status >= STATUS_WAIT_0 + WAIT_FIRST_SLOT && status < STATUS_WAIT_0 + (NTSTATUS)objects) {
                /* Cleared before the done list is looked at: a completion
                 * signalled after this is seen on the next pass. */
                KeClearEvent((PKEVENT)ext->WriteWaitObjects[status - STATUS_WAIT_0]);
                submit = !ProcessCompletedSlot(State);
            }
            break;
        }
    }
}

VOID MultiWriteThread(PVOID Context)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;
    MULTI_WRITE_STATE state;
    HANDLE handle;
    KIRQL oldIrql;

    RtlZeroMemory(&state, sizeof(state));
    state.Ext = ext;
    state.WaitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(
        NonPagedPool, (ext->WriteSlotCount + ZR_WRITE_WAIT_FIXED) * sizeof(KWAIT_BLOCK), ZR_POOL_TAG);
    if (state.WaitBlocks == NULL) {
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
    ext->WriteWaitObjects[WAIT_PRIVATE] = &state.PrivateEvent;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    ext->WriteInFlight = 0;
    ext->CurrentWriteItem = NULL;
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
    WriteUCharNoFence(&ext->WritePaused, ReadUCharNoFence(&ext->LowPower));
    AttachTrackingEntries(&state);
    state.Stopping = FALSE;
    state.SendAllowed = TRUE;
    state.ZlpPending = FALSE;
    state.ResetAsked = FALSE;
    state.RunBytes = 0;
    state.CancelMode = CANCEL_MODE_NONE;
    state.FirstWait = TRUE;

    RunWriteLoop(&state);

    ExFreePoolWithTag(state.WaitBlocks, ZR_POOL_TAG);
    DetachTrackingEntries(&state);
    ext->WriteWaitObjects[WAIT_PRIVATE] = NULL;
    /* The handle is closed before the exit is announced, so that the stop,
     * woken by the announcement, never closes it a second time. */
    handle = (HANDLE)ReadPointerNoFence((PVOID const volatile *)&ext->WriteThreadHandle);
    if (handle != NULL && ExGetPreviousMode() == KernelMode) {
        ZwClose(handle);
        WritePointerNoFence((PVOID volatile *)&ext->WriteThreadHandle, NULL);
    }
    KeSetEvent(&ext->WriteThreadExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
