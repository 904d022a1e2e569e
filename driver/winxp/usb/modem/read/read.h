/*
 * read.h - routines the files of the read engine share: the read queue and
 * its items, the time-outs of a queued read, the receive ring, the
 * completion of read items and the two read threads.
 *
 * Every routine marked "ReadLock held" expects the caller to hold the port's
 * ReadLock.
 */
#pragma once

#include <wdm.h>
#include "device/extension.h"

/* Wait-slot indexes of the L1 read thread. */
#define L1_SLOT_PRIVATE 0
#define L1_SLOT_STOP 1
#define L1_SLOT_RESUME 2
#define L1_SLOT_L2_DATA 3
#define L1_SLOT_RESET 4
#define L1_SLOT_DATA_FOR_IRP 5
#define L1_SLOT_TIMEOUT_SWEEP 6
#define L1_SLOT_CURRENT_TIMEOUT 7

/* read_queue.cpp */
/* Takes an item off the free list or allocates one; NULL when none can be
 * had. ReadLock held. */
PIO_ITEM TakeReadItem(PDEVICE_EXTENSION Ext);
/* Returns an item to the tail of the free list. ReadLock held. */
VOID FreeReadItem(PDEVICE_EXTENSION Ext, PIO_ITEM Item);
/* QueueReadItem with ReadLock held. */
NTSTATUS QueueReadItemLocked(PDEVICE_EXTENSION Ext, PIRP Irp);
/* With Irp: the item carrying it. With NULL: the first item that carries a
 * request and is not purged. The current item is looked at first, then the
 * queue in order. ReadLock held. */
PIO_ITEM FindReadItem(PDEVICE_EXTENSION Ext, PIRP Irp);
/* TRUE when Item is on the read queue. ReadLock held. */
BOOLEAN ReadItemQueued(PDEVICE_EXTENSION Ext, PIO_ITEM Item);
DRIVER_CANCEL CancelReadIrp;

/* read_timeouts.cpp */
/* The time-out class of a read, from the interval, multiplier and constant
 * of SERIAL_TIMEOUTS. */
UCHAR ReadTimeoutClass(ULONG Interval, ULONG Multiplier, ULONG Constant);
/* Applies the port's time-out class to a new read item; FALSE when the read
 * completes at once with what it was given. ReadLock held. */
BOOLEAN SetReadTimeouts(PIO_ITEM Item);
/* (Re)arms the interval timer of a read that holds bytes; FALSE when no
 * interval applies. ReadLock held. */
BOOLEAN ArmIntervalTimer(PIO_ITEM Item);
KDEFERRED_ROUTINE ReadTimerDpc;

/* receive_ring.cpp */
/* Unread bytes in the ring. ReadLock held. */
ULONG RingLevel(PDEVICE_EXTENSION Ext);
/* InputQueueLevel, taking ReadLock for it. */
ULONG InputQueueLevelNow(PDEVICE_EXTENSION Ext);
/* Empties the ring. ReadLock held. */
VOID RewindRing(PDEVICE_EXTENSION Ext);
/* Copies ring bytes into the read; TRUE when the read is to complete now.
 * ReadLock held. */
BOOLEAN CopyRingToIrp(PDEVICE_EXTENSION Ext, PIRP Irp, PIO_ITEM Item);
/* Stores a received chunk in the ring. ReadLock held. */
VOID StoreReceivedData(PDEVICE_EXTENSION Ext, PUCHAR Data, ULONG Length);

/* read_completion.cpp */
/* The Complete routine of every read item. */
VOID CompleteReadItem(PIO_ITEM Item, BOOLEAN LockHeld);
/* Puts a finished read on ReadCompletionList; Signal wakes the completion
 * thread at once. ReadLock held. */
VOID QueueReadCompletion(PDEVICE_EXTENSION Ext, PIRP Irp, BOOLEAN Signal);
/* Finishes the L1 thread's current item with Status and frees it. ReadLock
 * held. */
VOID FinishCurrentItem(PDEVICE_EXTENSION Ext, PIO_ITEM Item, NTSTATUS Status);
/* Finishes every queued item whose timer has fired. */
VOID SweepTimedOutReads(PDEVICE_EXTENSION Ext);

/* read_thread_control.cpp */
/* Creates a read thread and waits until it says it runs; FALSE (and
 * *Starting 0) when it could not. The caller has set *Starting and cleared
 * Started. The thread object, or the handle when the object cannot be
 * had, is kept in *Object / *Handle. */
BOOLEAN CreateReadThread(PKSTART_ROUTINE Routine, PDEVICE_EXTENSION Ext, PKEVENT Started, PUCHAR Starting,
                         PKTHREAD *Object, PHANDLE Handle);
BOOLEAN ReadThreadExists(PKTHREAD *Object, PHANDLE Handle);
/* Signals Stop and waits for the thread to end. */
VOID EndReadThread(PKEVENT Stop, PKEVENT Exited, PKTHREAD *Object, PHANDLE Handle);

/* read_l2_thread.cpp */
/* Starts the L2 thread (from the L1 thread); FALSE when it could not run. */
BOOLEAN StartL2Thread(PDEVICE_EXTENSION Ext);
/* Stops the L2 thread (from the L1 thread) and waits for it. */
VOID StopL2Thread(PDEVICE_EXTENSION Ext);
/* Puts every L2 buffer back to free, before the threads start. */
VOID ResetL2Buffers(PDEVICE_EXTENSION Ext);
