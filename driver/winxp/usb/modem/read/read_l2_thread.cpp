/*
 * read_l2_thread.cpp - the L2 read thread: it keeps one bulk-in transfer in
 * flight for every free second-level buffer, records each transfer as it
 * comes back, and cancels its transfers when it is paused, reset or stopped.
 *
 * A port whose configuration turns the read array off reads one transfer
 * at a time: the same thread fills the same buffers in the same order, but
 * sends the next transfer only once the previous one has come back. Both
 * forms share the buffers' states, the L1 thread, the pause, reset and
 * stop, so the two differ in nothing else.
 *
 * An L2 buffer goes free -> submitted (this thread) -> completed (this
 * thread, once the transfer's completion routine has put it on L2DoneList)
 * -> free (the L1 thread, once it has consumed the data). BufferState is
 * published with release and read with acquire, so that whoever sees a new
 * state also sees the buffer's data and result.
 */
#include "read/read.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "dispatch/dispatch.h"
#include "usb/usb_requests.h"

#define READ_L2_PRIORITY 26
#define SUBMIT_ERROR_PAUSE 3
/* 1 ms and 100 ms in 100-ns units (relative). */
#define SHORT_TRANSFER_DELAY (-10000LL)
#define EMPTY_DONE_LIST_DELAY (-1000000LL)

#define L2_SLOT_PRIVATE 0
#define L2_SLOT_STOP 1
#define L2_SLOT_KICK 2
#define L2_SLOT_SINGLE_DONE 3
#define L2_SLOT_RESET 4
#define L2_SLOT_PAUSE 5
#define L2_SLOT_RESUME 6

/* Acknowledgements owed once every transfer in flight has come back. */
#define ACK_PAUSE 0x1
#define ACK_RESET 0x2
#define ACK_TERMINATE 0x4

static KSTART_ROUTINE ReadL2Thread;

static ULONG BufferState(PL2_BUFFER Buffer)
{
    return ReadULongAcquire(&Buffer->BufferState);
}

VOID ResetL2Buffers(PDEVICE_EXTENSION Ext)
{
    PL2_BUFFER buffer;
    ULONG i;

    Ext->L2NextConsume = 0;
    WriteLongNoFence(&Ext->L2NextSubmit, 0);
    Ext->L2NextDone = 0;
    for (i = 0; i < Ext->NumberOfL2Buffers; i++) {
        buffer = &Ext->L2Buffers[i];
        WriteLongNoFence(&buffer->Status, STATUS_PENDING);
        WriteULongNoFence(&buffer->Length, 0);
        WriteUCharNoFence(&buffer->HasData, 0);
        buffer->Port = Ext;
        IoReuseIrp(buffer->Irp, STATUS_SUCCESS);
        KeClearEvent(&buffer->Event);
        WriteULongRelease(&buffer->BufferState, L2_FREE);
    }
}

BOOLEAN StartL2Thread(PDEVICE_EXTENSION Ext)
{
    if (ReadThreadExists(&Ext->ReadL2ThreadObject, &Ext->ReadL2Thread)) {
        return TRUE;
    }
    KeClearEvent(&Ext->ReadL2StartedEvent);
    WriteUCharNoFence(&Ext->ReadL2Starting, 1);
    return CreateReadThread(ReadL2Thread, Ext, &Ext->ReadL2StartedEvent, &Ext->ReadL2Starting,
                            &Ext->ReadL2ThreadObject, &Ext->ReadL2Thread);
}

VOID StopL2Thread(PDEVICE_EXTENSION Ext)
{
    EndReadThread(&Ext->ReadL2StopEvent, &Ext->ReadL2ExitedEvent, &Ext->ReadL2ThreadObject, &Ext->ReadL2Thread);
}

NTSTATUS PauseReading(PDEVICE_EXTENSION Ext)
{
    LARGE_INTEGER timeout;
    NTSTATUS status;

    if (!ReadThreadExists(&Ext->ReadL2ThreadObject, &Ext->ReadL2Thread)) {
        return STATUS_UNSUCCESSFUL;
    }
    KeClearEvent(&Ext->ReadPauseDoneEvent);
    KeSetEvent(&Ext->ReadPauseEvent, IO_NO_INCREMENT, FALSE);
    timeout.QuadPart = -50000000LL;
    status = KeWaitForSingleObject(&Ext->ReadPauseDoneEvent, Executive, KernelMode, FALSE, &timeout);
    if (status == STATUS_TIMEOUT) {
        KeClearEvent(&Ext->ReadPauseEvent);
    }
    KeClearEvent(&Ext->ReadPauseDoneEvent);
    return status;
}

static NTSTATUS ReadL2TransferDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PL2_BUFFER buffer = (PL2_BUFFER)Context;
    PDEVICE_EXTENSION ext = buffer->Port;
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);

    oldIrql = AcquireLockAt(&ext->L2DoneLock, irql);
    InsertTailList(&ext->L2DoneList, &buffer->Link);
    KeSetEvent(&buffer->Event, IO_NO_INCREMENT, FALSE);
    ReleaseLockAt(&ext->L2DoneLock, oldIrql, irql);
    RearmIdleTimer(ext, 0, FALSE);
    /* The request stays with its buffer for the next transfer. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* The buffer of the oldest transfer still in flight, or NULL. */
static PL2_BUFFER OldestPendingL2Buffer(PDEVICE_EXTENSION Ext)
{
    ULONG count = Ext->NumberOfL2Buffers;
    ULONG index = (ULONG)Ext->L2NextDone;
    ULONG i;

    for (i = 0; i < count; i++) {
        if (BufferState(&Ext->L2Buffers[(index + i) % count]) == L2_SUBMITTED) {
            return &Ext->L2Buffers[(index + i) % count];
        }
    }
    return NULL;
}

/* Bytes to ask for: a full transfer, or a short one once the port holds
 * 80 % of the ring, so that less waits in flight as the ring fills. */
static ULONG NextTransferLength(PDEVICE_EXTENSION Ext)
{
    if (InputQueueLevelNow(Ext) < Ext->ReadBuf80Pct) {
        return Ext->MaxPipeXferSize;
    }
    Delay(Ext, SHORT_TRANSFER_DELAY);
    WriteUCharNoFence(&Ext->RxEventLatch, 0);
    RaiseRxEvents(Ext, TRUE);
    /* Never more than a buffer holds: the bulk-out packet size raises
     * MinInPktSize, and a device may declare one above MaxPipeXferSize. */
    return Ext->MinInPktSize < Ext->MaxPipeXferSize ? Ext->MinInPktSize : Ext->MaxPipeXferSize;
}

/* Sends one bulk-in transfer into Buffer. */
static NTSTATUS SubmitL2Buffer(PDEVICE_EXTENSION Ext, PL2_BUFFER Buffer)
{
    PUSBD_PIPE_INFORMATION pipe = PipeAt(Ext, Ext->DataInterfaceNumber, Ext->BulkInPipeIndex);
    ULONG length = NextTransferLength(Ext);
    PIO_STACK_LOCATION next;

    if (pipe == NULL) {
        return STATUS_DEVICE_NOT_READY;
    }
    IoReuseIrp(Buffer->Irp, STATUS_SUCCESS);
    RtlZeroMemory(&Buffer->Urb, sizeof(Buffer->Urb));
    Buffer->Urb.Hdr.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    Buffer->Urb.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    Buffer->Urb.PipeHandle = pipe->PipeHandle;
    Buffer->Urb.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    Buffer->Urb.TransferBufferLength = length;
    Buffer->Urb.TransferBuffer = Buffer->Data;
    Buffer->Urb.TransferBufferMDL = NULL;
    Buffer->Urb.UrbLink = NULL;

    next = IoGetNextIrpStackLocation(Buffer->Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &Buffer->Urb;
    IoSetCompletionRoutine(Buffer->Irp, ReadL2TransferDone, Buffer, TRUE, TRUE, TRUE);

    WriteULongRelease(&Buffer->BufferState, L2_SUBMITTED);
    return IoCallDriver(Ext->LowerDeviceObject, Buffer->Irp);
}

typedef struct _L2_STATE {
    ULONG SubmitErrors;
    ULONG CompletionErrors;
    /* ACK_ bits owed once nothing is in flight any more */
    ULONG PendingAck;
    /* a cancelled transfer is on its way back */
    BOOLEAN Draining;
} L2_STATE, *PL2_STATE;

/* Keeps a transfer in flight for every free buffer, in index order; with
 * the read array off, one transfer at most. */
static VOID SubmitTransfers(PDEVICE_EXTENSION Ext, PL2_STATE State)
{
    PL2_BUFFER buffer;
    NTSTATUS status;

    for (;;) {
        buffer = &Ext->L2Buffers[ReadLongNoFence(&Ext->L2NextSubmit)];
        if (BufferState(buffer) != L2_FREE || !PortUsable(Ext) || ReadUCharNoFence(&Ext->ReadL2Paused)) {
            return;
        }
        if (Ext->UseReadArray == 0 && OldestPendingL2Buffer(Ext) != NULL) {
            return;
        }
        status = SubmitL2Buffer(Ext, buffer);
        if (status == STATUS_DEVICE_NOT_READY && BufferState(buffer) == L2_FREE) {
            /* No pipe to send it to: nothing was sent. */
            State->SubmitErrors = SUBMIT_ERROR_PAUSE + 1;
        } else if (NT_SUCCESS(status)) {
            State->SubmitErrors = 0;
        } else {
            /* The transfer has come back already, through the completion
             * routine, and is recorded from L2DoneList like any other. */
            State->SubmitErrors++;
        }
        if (State->SubmitErrors > SUBMIT_ERROR_PAUSE) {
            /* The pause cancels what is still in flight and waits for
             * ReadL2ResumeEvent. */
            WriteUCharNoFence(&Ext->ReadL2Paused, 1);
            KeSetEvent(&Ext->ReadPauseEvent, IO_NO_INCREMENT, FALSE);
            if (BufferState(buffer) == L2_FREE) {
                return;
            }
        }
        WriteLongNoFence(&Ext->L2NextSubmit,
                         (LONG)((ReadLongNoFence(&Ext->L2NextSubmit) + 1) % Ext->NumberOfL2Buffers));
    }
}

/* Cancels the oldest transfer in flight; FALSE when none is. */
static BOOLEAN CancelOldestTransfer(PDEVICE_EXTENSION Ext)
{
    PL2_BUFFER buffer = OldestPendingL2Buffer(Ext);

    if (buffer == NULL) {
        return FALSE;
    }
    IoCancelIrp(buffer->Irp);
    return TRUE;
}

/* Acknowledges what was owed once nothing is in flight; TRUE when the
 * thread is to end. */
static BOOLEAN Acknowledge(PDEVICE_EXTENSION Ext, PL2_STATE State)
{
    ULONG owed = State->PendingAck;

    State->PendingAck = 0;
    if (owed & ACK_PAUSE) {
        KeSetEvent(&Ext->ReadPauseDoneEvent, IO_NO_INCREMENT, FALSE);
    }
    if (owed & ACK_RESET) {
        KeSetEvent(&Ext->ReadL2ResetDoneEvent, IO_NO_INCREMENT, FALSE);
    }
    return (BOOLEAN)((owed & ACK_TERMINATE) != 0);
}

/* Cancels what is in flight, one transfer at a time, oldest first, and
 * acknowledges Ack once everything has come back. TRUE when the thread is
 * to end. */
static BOOLEAN DrainTransfers(PDEVICE_EXTENSION Ext, PL2_STATE State, ULONG Ack)
{
    State->PendingAck |= Ack;
    if (State->Draining) {
        /* A cancel is already on its way; its return carries on. */
        return FALSE;
    }
    if (CancelOldestTransfer(Ext)) {
        State->Draining = TRUE;
        return FALSE;
    }
    return Acknowledge(Ext, State);
}

/* Records the next transfer that came back. TRUE when the thread is to
 * end. */
static BOOLEAN RecordCompletion(PDEVICE_EXTENSION Ext, PL2_STATE State, PKEVENT Signalled)
{
    PL2_BUFFER buffer;
    NTSTATUS status;
    ULONG length;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->L2DoneLock);
    if (IsListEmpty(&Ext->L2DoneList)) {
        KeClearEvent(Signalled);
        KeReleaseSpinLock(&Ext->L2DoneLock, oldIrql);
        Delay(Ext, EMPTY_DONE_LIST_DELAY);
        return FALSE;
    }
    buffer = CONTAINING_RECORD(RemoveHeadList(&Ext->L2DoneList), L2_BUFFER, Link);
    KeClearEvent(&buffer->Event);
    KeReleaseSpinLock(&Ext->L2DoneLock, oldIrql);

    status = buffer->Irp->IoStatus.Status;
    length = buffer->Urb.TransferBufferLength;
    WriteLongNoFence(&buffer->Status, status);
    WriteULongNoFence(&buffer->Length, length);
    WriteUCharNoFence(&buffer->HasData, (UCHAR)(length != 0 || status != STATUS_SUCCESS));
    buffer->ReadsQueuedAtEnd = ReadLongNoFence(&Ext->ReadItemsQueued);
    WriteULongRelease(&buffer->BufferState, L2_COMPLETED);
    Ext->L2NextDone = (LONG)((buffer->Index + 1) % Ext->NumberOfL2Buffers);

    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED) {
        State->CompletionErrors++;
        if (State->CompletionErrors >= Ext->NumOfRetriesOnError + 2 && !State->Draining) {
            /* Too many failed transfers: L2 pauses until resumed. */
            WriteUCharNoFence(&Ext->ReadL2Paused, 1);
            State->CompletionErrors = 0;
            KeSetEvent(&Ext->ReadPauseEvent, IO_NO_INCREMENT, FALSE);
            KeSetEvent(&Ext->L2DataEvent, IO_NO_INCREMENT, FALSE);
            return FALSE;
        }
    }
    KeSetEvent(&Ext->L2DataEvent, IO_NO_INCREMENT, FALSE);
    if (State->Draining) {
        if (CancelOldestTransfer(Ext)) {
            return FALSE;
        }
        State->Draining = FALSE;
        if (Acknowledge(Ext, State)) {
            return TRUE;
        }
    }
    if (ReadUCharNoFence(&Ext->DeviceFailed) == 1) {
        KeSetEvent(&Ext->ReadPauseEvent, IO_NO_INCREMENT, FALSE);
        WriteUCharNoFence(&Ext->ReadL2Paused, 1);
    }
    return FALSE;
}

static VOID ReadL2Thread(PVOID Context)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;
    ULONG count = ZR_L2_WAIT_FIXED + ext->NumberOfL2Buffers;
    PKWAIT_BLOCK waitBlocks;
    KEVENT privateEvent;
    L2_STATE state = {0, 0, 0, FALSE};
    BOOLEAN firstWait = TRUE;
    BOOLEAN terminate = FALSE;
    BOOLEAN submit = TRUE;
    NTSTATUS status;
    ULONG slot;
    ULONG i;
    KIRQL oldIrql;

    waitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, count * sizeof(KWAIT_BLOCK), ZR_POOL_TAG);
    if (waitBlocks == NULL) {
        WriteUCharNoFence(&ext->ReadL2Starting, 0);
        KeSetEvent(&ext->ReadL2StartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
    }
    KeSetPriorityThread(KeGetCurrentThread(), READ_L2_PRIORITY);
    KeInitializeEvent(&privateEvent, NotificationEvent, FALSE);
    ext->ReadL2WaitObjects[L2_SLOT_PRIVATE] = &privateEvent;
    for (i = 0; i < ext->NumberOfL2Buffers; i++) {
        ext->ReadL2WaitObjects[ZR_L2_WAIT_FIXED + i] = &ext->L2Buffers[i].Event;
    }
    WriteLongNoFence(&ext->L2NextSubmit, 0);
    ext->L2NextDone = 0;
    WriteUCharNoFence(&ext->ReadL2Paused, ReadUCharNoFence(&ext->LowPower));

    while (!terminate) {
        if (submit) {
            SubmitTransfers(ext, &state);
        }
        submit = TRUE;
        if (firstWait) {
            KeSetEvent(&ext->ReadL2StartedEvent, IO_NO_INCREMENT, FALSE);
            firstWait = FALSE;
        }
        status = KeWaitForMultipleObjects(count, ext->ReadL2WaitObjects, WaitAny, Executive, KernelMode, FALSE, NULL,
                                          waitBlocks);
        slot = (ULONG)(status - STATUS_WAIT_0);
        switch (slot) {
        case L2_SLOT_PRIVATE:
            KeClearEvent(&privateEvent);
            submit = FALSE;
            break;
        case L2_SLOT_STOP:
            KeClearEvent(&ext->ReadL2StopEvent);
            WriteUCharNoFence(&ext->ReadL2Paused, 1);
            terminate = DrainTransfers(ext, &state, ACK_TERMINATE);
            submit = FALSE;
            break;
        case L2_SLOT_KICK:
            KeClearEvent(&ext->ReadL2KickEvent);
            break;
        case L2_SLOT_SINGLE_DONE:
            KeClearEvent(&ext->ReadL2TransferDoneEvent);
            break;
        case L2_SLOT_RESET:
            KeClearEvent(&ext->ReadL2ResetEvent);
            /* Paused until the L1 thread has dropped what came back. */
            WriteUCharNoFence(&ext->ReadL2Paused, 1);
            terminate = DrainTransfers(ext, &state, ACK_RESET);
            submit = !state.Draining;
            break;
        case L2_SLOT_PAUSE:
            KeClearEvent(&ext->ReadPauseEvent);
            WriteUCharNoFence(&ext->ReadL2Paused, 1);
            terminate = DrainTransfers(ext, &state, ACK_PAUSE);
            submit = !state.Draining;
            break;
        case L2_SLOT_RESUME:
            KeClearEvent(&ext->ReadL2ResumeEvent);
            if (PortUsable(ext) && !(state.PendingAck & ACK_TERMINATE)) {
                WriteUCharNoFence(&ext->ReadL2Paused, ReadUCharNoFence(&ext->LowPower));
                if (!ReadUCharNoFence(&ext->ReadL2Paused)) {
                    KeSetEvent(&ext->ReadL2KickEvent, IO_NO_INCREMENT, FALSE);
                }
            }
            submit = FALSE;
            break;
        default:
            if (slot >= ZR_L2_WAIT_FIXED && slot < count) {
                terminate = RecordCompletion(ext, &state, (PKEVENT)ext->ReadL2WaitObjects[slot]);
                submit = !state.Draining;
            } else {
                submit = FALSE;
            }
            break;
        }
    }

    ExFreePoolWithTag(waitBlocks, ZR_POOL_TAG);
    ext->ReadL2WaitObjects[L2_SLOT_PRIVATE] = NULL;
    WriteUCharNoFence(&ext->ReadL2Paused, 0);
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->L2DoneLock);
    while (!IsListEmpty(&ext->L2DoneList)) {
        RemoveHeadList(&ext->L2DoneList);
    }
    KeReleaseSpinLock(&ext->L2DoneLock, oldIrql);
    KeSetEvent(&ext->ReadL2ExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
