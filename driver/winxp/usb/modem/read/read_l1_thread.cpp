/*
 * read_l1_thread.cpp - the L1 read thread, started and stopped with the
 * port's data path: it takes the completed L2 buffers strictly in index
 * order and hands each to the item at the head of the read queue (a waiting
 * read, or a carrier item that moves the bytes into the ring).
 *
 * It is also where flow control happens: once the ring and the L2 buffers
 * hold 90 % of the ring, no carrier is queued, the L2 buffers stay full and
 * the L2 thread has nothing to submit into, so the device is held off on
 * the bus instead of having its data dropped.
 *
 * The port runs these threads whether or not UseReadArray is set; without
 * it the L2 thread keeps only one transfer in flight.
 */
#include "read/read.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "dispatch/dispatch.h"

#define READ_L1_PRIORITY 25
#define READ_L1_WAIT_BLOCKS (ZR_READ_L1_WAIT_OBJECTS + 1)
/* 1 ms, 50 ms, 300 ms and 500 ms in 100-ns units (relative). */
#define HOLD_OFF_POLL (-10000LL)
#define PIPE_RESET_DELAY (-500000LL)
#define STOP_POLL_INTERVAL (-3000000LL)
#define COMPLETION_DRAIN_WAIT (-5000000LL)

/* What the thread does after handling an event. */
typedef enum _L1_NEXT { L1_NEXT_PASS, L1_ARM_ITEM } L1_NEXT;

typedef struct _L1_STATE {
    PIO_ITEM Item;
    BOOLEAN Running;
    BOOLEAN L2Started;
    BOOLEAN StopSeen;
} L1_STATE, *PL1_STATE;

static KSTART_ROUTINE ReadL1Thread;

static BOOLEAN L1Exists(PDEVICE_EXTENSION Ext)
{
    return ReadThreadExists(&Ext->ReadL1ThreadObject, &Ext->ReadL1Thread);
}

NTSTATUS StartReadThreads(PDEVICE_EXTENSION Ext)
{
    KIRQL oldIrql;

    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
    if (L1Exists(Ext) || ReadUCharNoFence(&Ext->ReadL1Starting)) {
        KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
        return STATUS_SUCCESS;
    }
    KeClearEvent(&Ext->ReadL1StartedEvent);
    WriteUCharNoFence(&Ext->ReadL1Starting, 1);
    KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
    if (!CreateReadThread(ReadL1Thread, Ext, &Ext->ReadL1StartedEvent, &Ext->ReadL1Starting,
                          &Ext->ReadL1ThreadObject, &Ext->ReadL1Thread)) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS StopReadThreads(PDEVICE_EXTENSION Ext)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (ReadUCharNoFence(&Ext->ReadStopInProgress)) {
        while (L1Exists(Ext)) {
            Delay(Ext, STOP_POLL_INTERVAL);
        }
        return STATUS_SUCCESS;
    }
    WriteUCharNoFence(&Ext->ReadStopInProgress, 1);
    EndReadThread(&Ext->ReadStopEvent, &Ext->ReadL1ExitedEvent, &Ext->ReadL1ThreadObject, &Ext->ReadL1Thread);
    RewindReadBuffer(Ext);
    WriteUCharNoFence(&Ext->ReadStopInProgress, 0);
    return STATUS_SUCCESS;
}

/* Ports without a notification pipe have no modem-status lines of their
 * own: applications see DSR, carrier detect and CTS on. */
static VOID PresentFixedModemStatus(PDEVICE_EXTENSION Ext)
{
    UCHAR type = ReadUCharNoFence(&Ext->DeviceType);

    if (type != PORT_TYPE_SERIAL && type != PORT_TYPE_CONTROL && type != PORT_TYPE_NONE) {
        return;
    }
    if (ReadUShortNoFence(&Ext->DeviceState) & DS_STATUS_REFRESH) {
        UpdateEventState(Ext, 0, SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_BREAK | SERIAL_EV_RING, FALSE);
        ClearUShortBits(&Ext->DeviceState, DS_STATUS_REFRESH);
    }
    UpdateEventState(Ext, SERIAL_EV_DSR | SERIAL_EV_RLSD, 0x170, TRUE);
}

static BOOLEAN HoldingOff(PDEVICE_EXTENSION Ext)
{
    return (BOOLEAN)(InputQueueLevelNow(Ext) >= Ext->ReadBuf90Pct && Ext->ContinueOnOverflow != 1);
}

/* Lets an item go after a delivery, ReadLock held. A read still waiting for
 * bytes goes back to the head of the queue; an item without a read stays
 * at the head as a carrier while the port can take more data. */
static VOID ReleaseItem(PDEVICE_EXTENSION Ext, PIO_ITEM Item, NTSTATUS Delivered)
{
    PIRP irp = Item->Irp;

    if (Ext->CurrentReadItem == Item) {
        Ext->CurrentReadItem = NULL;
    }
    if (Delivered == STATUS_CANCELLED || ReadUCharNoFence(&Ext->ReadL1Stopping)) {
        if (irp != NULL) {
            /* The item goes, and the timer of its read with it: a cancel
             * routine already on its way completes the read but finds no
             * item to stop the timer of. */
            StopItemTimer(Item);
            Item->Irp = NULL;
            if (IoSetCancelRoutine(irp, NULL) != NULL) {
                /* With the bytes it holds. */
                irp->IoStatus.Status = Delivered;
                QueueReadCompletion(Ext, irp, TRUE);
            }
        }
        FreeReadItem(Ext, Item);
        return;
    }
    if (irp != NULL) {
        Item->Status = STATUS_PENDING;
        Item->Purged = 0;
        InterlockedExchange(&Item->PurgeSnapshot, ReadLongNoFence(&Ext->PurgeSequence));
        Item->Next = Ext->ReadQueue;
        Ext->ReadQueue = Item;
        return;
    }
    if (Ext->ReadQueue == NULL && (InputQueueLevel(Ext) < Ext->ReadBuf90Pct || Ext->ContinueOnOverflow == 1)) {
        Item->TimedOut = 0;
        Item->Next = NULL;
        Ext->ReadQueue = Item;
        return;
    }
    FreeReadItem(Ext, Item);
}

/* Finishes a purged current item; the purge waits for this. ReadLock held
 * on entry, released on return. */
static VOID DropPurgedItem(PDEVICE_EXTENSION Ext, PL1_STATE State, KIRQL OldIrql)
{
    FinishCurrentItem(Ext, State->Item, STATUS_CANCELLED);
    KeReleaseSpinLock(&Ext->ReadLock, OldIrql);
    KeSetEvent(&Ext->ReadResetDoneEvent, IO_NO_INCREMENT, FALSE);
    State->Item = NULL;
}

/* The dispatch thread pauses reading, resets the bulk-in pipe and resumes. */
static VOID RequestPipeReset(PDEVICE_EXTENSION Ext)
{
    LONG slot = ReadLongNoFence(&Ext->ManagerSlot);

    if (slot >= 0) {
        KeSetEvent(&gDeviceTable[slot].ReadPipeResetEvent, IO_NO_INCREMENT, FALSE);
    }
}

/* Frees the next L2 buffer, its data delivered or dropped. */
static VOID FreeL2Buffer(PDEVICE_EXTENSION Ext, PL2_BUFFER Buffer)
{
    WriteLongNoFence(&Buffer->Status, STATUS_PENDING);
    WriteULongNoFence(&Buffer->Length, 0);
    WriteUCharNoFence(&Buffer->HasData, 0);
    WriteULongRelease(&Buffer->BufferState, L2_FREE);
    Ext->L2NextConsume = (LONG)((Ext->L2NextConsume + 1) % Ext->NumberOfL2Buffers);
}

/* Frees the buffer at L2NextConsume once its contents are taken. */
static VOID ConsumeL2Buffer(PDEVICE_EXTENSION Ext, PL2_BUFFER Buffer, LONG Index)
{
    FreeL2Buffer(Ext, Buffer);
    if (Index == ReadLongNoFence(&Ext->L2NextSubmit)) {
        /* The L2 thread was waiting for this very buffer. */
        KeSetEvent(&Ext->ReadL2KickEvent, IO_NO_INCREMENT, FALSE);
    }
}

/* TRUE when a transfer that came back cancelled and empty once
 * `ReadsQueuedAtEnd` reads had been queued means nothing to the read the
 * item serves (its own, or for a carrier the first read waiting): that read
 * came afterwards. Such a transfer was cancelled when reading paused; it
 * ends the reads waiting then, not one issued after the resume, which
 * would fail with nothing to show for it. ReadLock held. */
static BOOLEAN StaleCancel(PDEVICE_EXTENSION Ext, PIO_ITEM Item, NTSTATUS Status, ULONG Length, LONG ReadsQueuedAtEnd)
{
    PIO_ITEM target;

    if (Status != STATUS_CANCELLED || Length != 0) {
        return FALSE;
    }
    target = Item->Irp != NULL ? Item : FindReadItem(Ext, NULL);
    return (BOOLEAN)(target != NULL && (LONG)(target->QueuedNumber - ReadsQueuedAtEnd) > 0);
}

/* Hands a delivery to the current item and lets the item go: the result
 * and bytes of a completed L2 buffer, or (Buffer NULL) success with the
 * ring's bytes. A stale cancel (above) is dropped and the item stays. A
 * purged item is dropped instead, and FALSE says that the delivery is still
 * to be made. On TRUE the buffer's bytes have left the input queue: the
 * caller frees the buffer. */
static BOOLEAN DeliverToItem(PDEVICE_EXTENSION Ext, PL1_STATE State, NTSTATUS Status, PL2_BUFFER Buffer)
{
    PIO_ITEM item = State->Item;
    ULONG length = Buffer != NULL ? Buffer->Length : 0;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
    if (item->Purged) {
        DropPurgedItem(Ext, State, oldIrql);
        return FALSE;
    }
    if (Buffer != NULL) {
        /* The input queue level counts a buffer while it has data, and the
         * ring or the read takes its bytes now: both change under this
         * lock, so that the level never counts the bytes twice. */
        WriteUCharNoFence(&Buffer->HasData, 0);
    }
    if (StaleCancel(Ext, item, Status, length, Buffer != NULL ? Buffer->ReadsQueuedAtEnd : 0)) {
        KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
        return TRUE;
    }
    item->Status = Status;
    item->DataLength = length;
    item->Data = Buffer != NULL ? Buffer->Data : NULL;
    item->Complete(item, TRUE);
    if (ReadUCharNoFence(&Ext->DeviceFailed) == 1) {
        WriteUCharNoFence(&Ext->ReadL1Stopping, 1);
    }
    ReleaseItem(Ext, item, Status);
    State->Item = NULL;
    KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
    return TRUE;
}

/* Hands the next completed L2 buffer to the current item. */
static L1_NEXT DeliverL2Buffer(PDEVICE_EXTENSION Ext, PL1_STATE State)
{
    LONG index = Ext->L2NextConsume;
    PL2_BUFFER buffer = &Ext->L2Buffers[index];
    NTSTATUS status;

    KeClearEvent(&Ext->L2DataEvent);
    if (ReadULongAcquire(&buffer->BufferState) != L2_COMPLETED) {
        return State->Item != NULL ? L1_ARM_ITEM : L1_NEXT_PASS;
    }
    WriteUCharNoFence(&Ext->ReadItemInProgress, 0);
    if (State->Item == NULL) {
        /* The buffer waits until there is room for it. */
        return L1_NEXT_PASS;
    }
    status = buffer->Status;
    if ((status == STATUS_UNSUCCESSFUL || status == STATUS_DEVICE_DATA_ERROR || status == STATUS_DEVICE_NOT_READY) &&
        PortUsable(Ext)) {
        RequestPipeReset(Ext);
        Delay(Ext, PIPE_RESET_DELAY);
    }

    if (!DeliverToItem(Ext, State, status, buffer)) {
        return L1_NEXT_PASS;
    }
    ConsumeL2Buffer(Ext, buffer, index);
    return State->Item != NULL ? L1_ARM_ITEM : L1_NEXT_PASS;
}

/* Serves a waiting read from the ring through the current item. */
static VOID ServeFromRing(PDEVICE_EXTENSION Ext, PL1_STATE State)
{
    KeClearEvent(&Ext->ReadDataForIrpEvent);
    WriteUCharNoFence(&Ext->ReadItemInProgress, 0);
    if (State->Item == NULL) {
        return;
    }
    DeliverToItem(Ext, State, STATUS_SUCCESS, NULL);
}

/* Finishes the current item with STATUS_CANCELLED, if there is one. */
static VOID CancelCurrentItem(PDEVICE_EXTENSION Ext, PL1_STATE State, BOOLEAN TellPurge)
{
    KIRQL oldIrql;

    if (!ReadUCharNoFence(&Ext->ReadItemInProgress) || State->Item == NULL) {
        return;
    }
    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
    FinishCurrentItem(Ext, State->Item, STATUS_CANCELLED);
    KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
    WriteUCharNoFence(&Ext->ReadItemInProgress, 0);
    State->Item = NULL;
    if (TellPurge) {
        KeSetEvent(&Ext->ReadResetDoneEvent, IO_NO_INCREMENT, FALSE);
    }
}

/* Drops the data in flight and the current item, for the purge. The L2
 * thread cancels its transfers and stays paused meanwhile, so that every
 * buffer dropped here holds data from before the purge; none of them is
 * delivered, so none completes a read issued after the purge. */
static VOID ResetReading(PDEVICE_EXTENSION Ext, PL1_STATE State)
{
    PL2_BUFFER buffer;

    KeClearEvent(&Ext->ReadResetEvent);
    KeClearEvent(&Ext->ReadL2ResetDoneEvent);
    KeSetEvent(&Ext->ReadL2ResetEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&Ext->ReadL2ResetDoneEvent, Executive, KernelMode, FALSE, NULL);
    KeClearEvent(&Ext->ReadL2ResetDoneEvent);
    for (;;) {
        buffer = &Ext->L2Buffers[Ext->L2NextConsume];
        if (ReadULongAcquire(&buffer->BufferState) != L2_COMPLETED) {
            break;
        }
        FreeL2Buffer(Ext, buffer);
    }
    KeSetEvent(&Ext->ReadL2ResumeEvent, IO_NO_INCREMENT, FALSE);
    CancelCurrentItem(Ext, State, TRUE);
}

/* Takes the next queued item as the current one, unless one is in hand.
 * FALSE when an item was finished instead (timed out, purged or refused
 * while stopping) and the pass starts over. */
static BOOLEAN TakeNextItem(PDEVICE_EXTENSION Ext, PL1_STATE State)
{
    PIO_ITEM head;
    BOOLEAN taken = TRUE;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
    head = Ext->ReadQueue;
    if (head != NULL && !ReadUCharNoFence(&Ext->ReadItemInProgress)) {
        Ext->ReadQueue = head->Next;
        head->Next = NULL;
        Ext->CurrentReadItem = head;
        if (head->TimedOut) {
            FinishCurrentItem(Ext, head, STATUS_TIMEOUT);
            taken = FALSE;
        } else if (ReadUCharNoFence(&Ext->ReadL1Stopping) || head->Purged) {
            FinishCurrentItem(Ext, head, STATUS_CANCELLED);
            taken = FALSE;
        } else {
            State->Item = head;
            /* Under the lock with CurrentReadItem: a purge that finds the
             * item current also finds it in progress, and resets. */
            WriteUCharNoFence(&Ext->ReadItemInProgress, 1);
        }
    }
    KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
    return taken;
}

/* With nothing queued: a carrier item, unless the port is holding the
 * device off. FALSE when no carrier could be had. */
static BOOLEAN QueueCarrier(PDEVICE_EXTENSION Ext)
{
    BOOLEAN idle;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
    idle = (BOOLEAN)(Ext->CurrentReadItem == NULL && Ext->ReadQueue == NULL);
    KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
    if (!idle) {
        return TRUE;
    }
    if (HoldingOff(Ext)) {
        Delay(Ext, HOLD_OFF_POLL);
        WriteUCharNoFence(&Ext->RxEventLatch, 0);
        RaiseRxEvents(Ext, TRUE);
        return TRUE;
    }
    return NT_SUCCESS(QueueReadItem(Ext, NULL));
}

/* Before the thread blocks: let the completion thread catch up with a burst,
 * and never leave finished reads waiting on the list while nothing else is
 * going to wake it. */
static VOID CatchUpCompletions(PDEVICE_EXTENSION Ext, BOOLEAN Blocking)
{
    LARGE_INTEGER timeout;
    ULONG pending;
    ULONG batch;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
    pending = Ext->ReadCompletionCount;
    batch = Ext->ReadCompletionBatch;
    KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
    if (pending == 0) {
        return;
    }
    if (Blocking) {
        KeSetEvent(&Ext->ReadCompletionEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    if (pending >= batch) {
        timeout.QuadPart = COMPLETION_DRAIN_WAIT;
        if (KeWaitForSingleObject(&Ext->ReadCompletionDrainedEvent, Executive, KernelMode, FALSE, &timeout) ==
            STATUS_SUCCESS) {
            KeClearEvent(&Ext->ReadCompletionDrainedEvent);
        }
    }
}

/* The slot to act on: one that is due without waiting, else the first
 * signalled one. */
static ULONG NextSlot(PDEVICE_EXTENSION Ext, PL1_STATE State, PKWAIT_BLOCK WaitBlocks)
{
    BOOLEAN serve;
    NTSTATUS status;
    KIRQL oldIrql;

    CatchUpCompletions(Ext, FALSE);
    if (ReadULongAcquire(&Ext->L2Buffers[Ext->L2NextConsume].BufferState) == L2_COMPLETED &&
        !ReadUCharNoFence(&Ext->ReadL1Stopping)) {
        return L1_SLOT_L2_DATA;
    }
    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
    serve = (BOOLEAN)(State->Item != NULL && RingLevel(Ext) != 0 && FindReadItem(Ext, NULL) != NULL);
    KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
    if (serve) {
        return L1_SLOT_DATA_FOR_IRP;
    }
    CatchUpCompletions(Ext, TRUE);
    status = KeWaitForMultipleObjects(ZR_READ_L1_WAIT_OBJECTS, Ext->ReadL1WaitObjects, WaitAny, Executive, KernelMode,
                                      FALSE, NULL, WaitBlocks);
    return (ULONG)(status - STATUS_WAIT_0);
}

/* Acts on a slot; what the thread does next. */
static L1_NEXT HandleSlot(PDEVICE_EXTENSION Ext, PL1_STATE State, ULONG Slot)
{
    KIRQL oldIrql;

    switch (Slot) {
    case L1_SLOT_PRIVATE:
        KeClearEvent((PKEVENT)Ext->ReadL1WaitObjects[L1_SLOT_PRIVATE]);
        return L1_ARM_ITEM;
    case L1_SLOT_STOP:
        WriteUCharNoFence(&Ext->ReadStopRequested, 1);
        WriteUCharNoFence(&Ext->ReadL1Stopping, 1);
        KeClearEvent(&Ext->ReadStopEvent);
        StopL2Thread(Ext);
        CancelCurrentItem(Ext, State, FALSE);
        State->StopSeen = TRUE;
        return L1_NEXT_PASS;
    case L1_SLOT_RESUME:
        KeClearEvent(&Ext->ReadResumeEvent);
        KeSetEvent(&Ext->ReadL2KickEvent, IO_NO_INCREMENT, FALSE);
        return State->Item != NULL ? L1_ARM_ITEM : L1_NEXT_PASS;
    case L1_SLOT_L2_DATA:
        return DeliverL2Buffer(Ext, State);
    case L1_SLOT_RESET:
        ResetReading(Ext, State);
        return L1_NEXT_PASS;
    case L1_SLOT_DATA_FOR_IRP:
        ServeFromRing(Ext, State);
        return L1_NEXT_PASS;
    case L1_SLOT_TIMEOUT_SWEEP:
        KeClearEvent(&Ext->ReadTimeoutSweepEvent);
        SweepTimedOutReads(Ext);
        return L1_NEXT_PASS;
    case L1_SLOT_CURRENT_TIMEOUT:
        KeClearEvent(&Ext->ReadCurrentTimeoutEvent);
        oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
        if (ReadUCharNoFence(&Ext->ReadItemInProgress) && State->Item != NULL && State->Item->TimedOut) {
            FinishCurrentItem(Ext, State->Item, STATUS_TIMEOUT);
            State->Item = NULL;
            WriteUCharNoFence(&Ext->ReadItemInProgress, 0);
        }
        KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
        return L1_NEXT_PASS;
    default:
        return L1_NEXT_PASS;
    }
}

/* The thread could not get going: StartReadThreads learns so from
 * ReadL1Starting, and a later read asks for the data path again. */
static VOID AbandonStart(PDEVICE_EXTENSION Ext, PKWAIT_BLOCK WaitBlocks)
{
    ExFreePoolWithTag(WaitBlocks, ZR_POOL_TAG);
    Ext->ReadL1WaitObjects[L1_SLOT_PRIVATE] = NULL;
    StopL2Thread(Ext);
    WriteUCharNoFence(&Ext->ReadL1Stopping, 0);
    WriteUCharNoFence(&Ext->ReadL1Starting, 0);
    KeSetEvent(&Ext->ReadL1StartedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_NO_MEMORY);
}

static BOOLEAN ReadQueueEmpty(PDEVICE_EXTENSION Ext)
{
    BOOLEAN empty;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
    empty = (BOOLEAN)(Ext->ReadQueue == NULL);
    KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
    return empty;
}

static VOID ReadL1Thread(PVOID Context)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;
    L1_STATE state = {NULL, TRUE, FALSE, FALSE};
    PKWAIT_BLOCK waitBlocks;
    KEVENT privateEvent;
    L1_NEXT next = L1_NEXT_PASS;
    KIRQL oldIrql;

    PresentFixedModemStatus(ext);
    waitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, READ_L1_WAIT_BLOCKS * sizeof(KWAIT_BLOCK),
                                                     ZR_POOL_TAG);
    if (waitBlocks == NULL) {
        WriteUCharNoFence(&ext->ReadL1Starting, 0);
        KeSetEvent(&ext->ReadL1StartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
    }
    KeSetPriorityThread(KeGetCurrentThread(), READ_L1_PRIORITY);
    ResetL2Buffers(ext);
    KeClearEvent(&ext->L2DataEvent);
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->ReadLock);
    ext->CurrentReadItem = NULL;
    KeReleaseSpinLock(&ext->ReadLock, oldIrql);
    WriteUCharNoFence(&ext->ReadItemInProgress, 0);
    KeInitializeEvent(&privateEvent, NotificationEvent, FALSE);
    ext->ReadL1WaitObjects[L1_SLOT_PRIVATE] = &privateEvent;

    for (;;) {
        if (next == L1_NEXT_PASS) {
            if (!state.Running) {
                break;
            }
            if (!TakeNextItem(ext, &state)) {
                continue;
            }
            if (ReadUCharNoFence(&ext->ReadL1Stopping)) {
                if (state.StopSeen) {
                    state.Running = FALSE;
                    continue;
                }
                if (!state.L2Started) {
                    AbandonStart(ext, waitBlocks);
                    return;
                }
                /* Idle until stopped; queued reads are refused one per
                 * pass. */
                next = HandleSlot(ext, &state, NextSlot(ext, &state, waitBlocks));
                continue;
            }
            if (!QueueCarrier(ext)) {
                WriteUCharNoFence(&ext->ReadL1Stopping, 1);
                continue;
            }
        }
        if (!state.L2Started) {
            if (!StartL2Thread(ext)) {
                AbandonStart(ext, waitBlocks);
                return;
            }
            state.L2Started = TRUE;
            KeSetEvent(&ext->ReadL1StartedEvent, IO_NO_INCREMENT, FALSE);
        }
        if (state.Item != NULL) {
            WriteUCharNoFence(&ext->ReadItemInProgress, 1);
        } else if (!ReadQueueEmpty(ext) && !HoldingOff(ext)) {
            /* What was queued (the carrier) is taken on the next pass. */
            next = L1_NEXT_PASS;
            continue;
        }
        next = HandleSlot(ext, &state, NextSlot(ext, &state, waitBlocks));
    }

    ExFreePoolWithTag(waitBlocks, ZR_POOL_TAG);
    ext->ReadL1WaitObjects[L1_SLOT_PRIVATE] = NULL;
    StopL2Thread(ext);
    KeSetEvent(&ext->ReadL1ExitedEvent, IO_NO_INCREMENT, FALSE);
    WriteUCharNoFence(&ext->ReadStopRequested, 0);
    WriteUCharNoFence(&ext->ReadL1Stopping, 0);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
