/*
 * write.h - the write engine's own declarations: the write items and their
 * queue, time-outs, cancellation and completion, the immediate character,
 * the multi-transfer write thread with its slots, and the single-transfer
 * write thread with the framing of its data.
 *
 * Locking: WriteLock guards the write queue, the item free list, every
 * write item's Irp, Next, TimedOut, Remaining, SendPosition and timer
 * state, the slot lists and every slot's SlotState and Item, the slot
 * cancel entries, the tracking lists and WriteCompletionList. It may be
 * held while EventLock is taken, never the reverse; the cancel spin lock
 * is never held together with it.
 */
#pragma once

#include <wdm.h>
#include "device/extension.h"

/* IdleBusyBits bit of the write path. */
#define WRITE_BUSY_BIT 0x1

/* Relative times in 100-ns units. */
#define WRITE_WAIT_TIMEOUT (-50000000LL)    /* the thread's wait: 5 s */
#define WRITE_PAUSE_TIMEOUT (-50000000LL)   /* acknowledgement of a pause: 5 s */
#define WRITE_STOP_POLL (-3000000LL)        /* a second stop polls every 300 ms */
#define WRITE_RESET_DELAY (-500000LL)       /* after asking for a pipe reset: 50 ms */

#define WRITE_THREAD_PRIORITY 25
#define WRITE_TRACKING_ENTRIES 16

/* WRITE_SLOT.SlotState */
#define SLOT_IDLE 0
#define SLOT_BUSY 1
#define SLOT_DONE 2

/* Why the multi-transfer thread is cancelling its transfers. */
#define CANCEL_MODE_NONE 0
#define CANCEL_MODE_PAUSE 1
#define CANCEL_MODE_POWER 2
#define CANCEL_MODE_STOP 3
#define CANCEL_MODE_UPLINK 4

/* The upstream pause and the power pause abort the transfers in flight
 * but keep their unfinished items, which go back to the queue to be sent
 * on from the first byte the device did not take. */
FORCEINLINE BOOLEAN KeepsUnsentItems(UCHAR CancelMode)
{
    return (BOOLEAN)(CancelMode == CANCEL_MODE_UPLINK || CancelMode == CANCEL_MODE_POWER);
}

/* The multi-transfer thread's own state; it lives on the thread's stack
 * and only the thread touches it, but for the tracking entries, which are
 * linked into the port's tracking lists under WriteLock. */
typedef struct _MULTI_WRITE_STATE {
    PDEVICE_EXTENSION Ext;
    BOOLEAN Stopping;
    BOOLEAN SendAllowed;
    BOOLEAN ZlpPending;
    BOOLEAN FirstWait;
    /* A pipe reset was asked for after a failed transfer and its pause has
     * not come yet: nothing new is sent meanwhile, or the pause would end
     * it as cancelled. */
    BOOLEAN ResetAsked;
    ULONG RunBytes;
    UCHAR CancelMode;
    KEVENT PrivateEvent;
    PKWAIT_BLOCK WaitBlocks;
    TRACKING_ENTRY Tracking[WRITE_TRACKING_ENTRIES];
} MULTI_WRITE_STATE, *PMULTI_WRITE_STATE;

/* write_items.cpp */
/* A write item for the request, taken from the free list or allocated,
 * and prepared; NULL when none can be had. Caller does not hold
 * WriteLock. */
PIO_ITEM TakeWriteItem(PDEVICE_EXTENSION Ext, PIRP Irp, PUCHAR Buffer, ULONG Length);
/* Puts an item whose timer is stopped (or was never armed) back at the
 * tail of the free list; the Locked form is for a caller holding
 * WriteLock. */
VOID ReleaseWriteItem(PDEVICE_EXTENSION Ext, PIO_ITEM Item);
VOID ReleaseWriteItemLocked(PDEVICE_EXTENSION Ext, PIO_ITEM Item);
/* Stops the item's timer unless a time-out or a cancel already did
 * (TimedOut is set exactly when the timer has been stopped for good). */
VOID RetireItemTimer(PIO_ITEM Item);
/* Sets the request's status and puts it on WriteCompletionList for the
 * notification thread; Information stays as the caller left it. Caller
 * holds WriteLock. */
VOID QueueWriteCompletion(PDEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status);
/* The bytes of the item's request that reached the device so far. */
ULONG WriteProgress(PIO_ITEM Item);
/* Sets the request's Information to the bytes that reached the device. */
VOID RecordBytesSent(PIO_ITEM Item, PIRP Irp);
BOOLEAN IsFlushItem(PIO_ITEM Item);
/* What a write thread does with the head item before any of it is sent:
 * STATUS_PENDING to send it; otherwise the status to finish it with (a
 * flush is done once it reaches the head, everything queued before it
 * having been taken for sending). */
NTSTATUS UnsentItemStatus(PIO_ITEM Item, BOOLEAN Stopping);

/* write_queue.cpp */
/* Queue a prepared write or flush item (at the tail) or immediate
 * character item (at the head): STATUS_PENDING when the request now
 * belongs to the queue, otherwise the status to complete it with. */
NTSTATUS QueueWriteItem(PIO_ITEM Item);
NTSTATUS QueueImmediateItem(PIO_ITEM Item);
/* Arms the total time-out and installs the cancel routine; FALSE when the
 * remove lock is refused. Caller holds WriteLock. */
BOOLEAN ArmWriteTimer(PIO_ITEM Item);
BOOLEAN WriteThreadExists(PDEVICE_EXTENSION Ext);

/* write_timeout.cpp */
KDEFERRED_ROUTINE WriteTimerDpc;
/* The expiry of a TimedOut item's total time-out; caller holds WriteLock. */
VOID SlotWriteTimerExpired(PIO_ITEM Item);
/* Completes every queued item that timed out. */
VOID SweepTimedOutWrites(PDEVICE_EXTENSION Ext);

/* write_cancel.cpp */
DRIVER_CANCEL CancelWriteIrp;

/* write_completion.cpp */
IO_ITEM_COMPLETE CompleteWriteItem;
/* What a transfer's result does to the transmit-error count and the
 * port's failure state; caller holds WriteLock. */
VOID CountTransmitResult(PDEVICE_EXTENSION Ext, NTSTATUS Status);

/* write_slots.cpp */
/* Links the thread's tracking entries into TrackingFreeList / drops them
 * at the thread's end. */
VOID AttachTrackingEntries(PMULTI_WRITE_STATE State);
VOID DetachTrackingEntries(PMULTI_WRITE_STATE State);
/* Sends the item (or, Item NULL, a zero-length packet) on a slot just put
 * on BusySlotList; called with WriteLock held (taken at OldIrql), returns
 * without it. */
VOID SubmitSlotTransfer(PMULTI_WRITE_STATE State, PWRITE_SLOT Slot, PIO_ITEM Item, KIRQL OldIrql);
/* Processes the oldest completed transfer. TRUE when the thread is to go
 * straight to its wait (it has just cancelled the next transfer of a
 * pause or stop). */
BOOLEAN ProcessCompletedSlot(PMULTI_WRITE_STATE State);
/* Cancels the transfer of the oldest busy slot; caller does not hold
 * WriteLock. */
VOID CancelOldestTransfer(PDEVICE_EXTENSION Ext);
/* Cancels the transfers marked by cancel routines and time-outs. */
VOID CancelMarkedTransfers(PDEVICE_EXTENSION Ext);
/* Completes the items kept through an upstream pause whose requests were
 * cancelled or timed out meanwhile. */
VOID CompleteKeptTimedOutItems(PDEVICE_EXTENSION Ext);
/* Caller holds WriteLock for the routines below. */
/* Marks the slot's transfer to be cancelled by the thread; FALSE when a
 * cancel is already pending. */
BOOLEAN MarkSlotForCancel(PDEVICE_EXTENSION Ext, PWRITE_SLOT Slot);
/* Forgets a pending cancel of the slot. */
VOID ClearSlotCancel(PDEVICE_EXTENSION Ext, PWRITE_SLOT Slot);
/* The busy slot whose transfer carries the request, or NULL. */
PWRITE_SLOT FindBusySlot(PDEVICE_EXTENSION Ext, PIRP Irp);
/* The item carrying the request in a completed slot not yet processed, or
 * (Kept set) in a transfer kept through an upstream pause; NULL when the
 * thread holds no such item. */
PIO_ITEM FindThreadItem(PDEVICE_EXTENSION Ext, PIRP Irp, PBOOLEAN Kept);

/* upstream_pause.cpp */
/* The thread's answer to UplinkPauseEvent. */
VOID BeginUplinkPause(PMULTI_WRITE_STATE State);
/* The answer to a pause while the device is leaving D0: nothing more is
 * sent, and the items of the transfers in flight are kept. TRUE when
 * granted at once (nothing was in flight). */
BOOLEAN BeginPowerPause(PMULTI_WRITE_STATE State);
/* Puts the unfinished items of an upstream or power pause back at the head of the
 * queue; caller holds WriteLock and TrackingList is quiet. */
VOID RequeueTrackedItems(PMULTI_WRITE_STATE State);

/* multi_write_thread.cpp */
KSTART_ROUTINE MultiWriteThread;

/* single_write_thread.cpp */
KSTART_ROUTINE SingleWriteThread;

/* write_framing.cpp */
/* Bytes on the wire for Length data bytes. */
ULONG FramedLength(ULONG Length);
/* Data bytes of a framed item of Length bytes that reached the device
 * when FramedRemaining framed bytes are still to go. */
ULONG FramedDataSent(ULONG Length, ULONG FramedRemaining);
/* Builds the item's framed form at the start of the port's framing buffer
 * (growing it when needed); STATUS_NO_MEMORY when no buffer large enough
 * can be had. Only the write thread calls it, without WriteLock. */
NTSTATUS BuildFramedForm(PDEVICE_EXTENSION Ext, PIO_ITEM Item);
