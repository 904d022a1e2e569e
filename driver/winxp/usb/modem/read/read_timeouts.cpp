/*
 * read_timeouts.cpp - the serial read time-outs: the class a SERIAL_TIMEOUTS
 * record puts reads in, the one timer each queued read gets from it (a total
 * time-out, or an interval time-out restarted whenever bytes are copied into
 * the read), and the expiry of that timer.
 *
 * Classes (RI, RM, RC = interval, multiplier, constant; MAX = MAXULONG):
 *   0  no time-outs set yet        wait until the buffer is full
 *   1  RI 0, RM 0, RC 0            wait until the buffer is full
 *   2  RI 0, RM or RC MAX          wait until the buffer is full
 *   3  RI 0, others                total RM x remaining + RC
 *   4  RI MAX, RM 0, RC 0          return at once with what is there
 *   5  RI MAX, RM MAX, 0<RC<MAX    return at once with what is there, else
 *                                  at the first data, or after RC
 *   6  RI MAX, RM MAX, RC 0 or MAX return at once with what is there
 *   7  RI MAX, RC MAX              wait until the buffer is full
 *   8  RI MAX, others              total RM x remaining + RC
 *   9  RI other, RM 0, RC 0        interval RI from the first byte
 *  16  RI other, RM or RC MAX      interval RI from the first byte
 *  17  RI other, others            total until the first byte, then
 *                                  interval RI
 * Products and sums are 32-bit and wrap; a time of 0 arms no timer.
 */
#include "read/read.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "dispatch/dispatch.h"

#define READ_CLASS_NONE 0
#define READ_CLASS_ANY_DATA 5

UCHAR ReadTimeoutClass(ULONG Interval, ULONG Multiplier, ULONG Constant)
{
    if (Interval == 0) {
        if (Multiplier == 0 && Constant == 0) {
            return 1;
        }
        if (Multiplier == MAXULONG || Constant == MAXULONG) {
            return 2;
        }
        return 3;
    }
    if (Interval == MAXULONG) {
        if (Multiplier == 0 && Constant == 0) {
            return 4;
        }
        if (Multiplier == MAXULONG && Constant != 0 && Constant != MAXULONG) {
            return READ_CLASS_ANY_DATA;
        }
        if (Multiplier == MAXULONG) {
            return 6;
        }
        if (Constant == MAXULONG) {
            return 7;
        }
        return 8;
    }
    if (Multiplier == 0 && Constant == 0) {
        return 9;
    }
    if (Multiplier == MAXULONG || Constant == MAXULONG) {
        return 16;
    }
    return 17;
}

VOID SetPortTimeouts(PDEVICE_EXTENSION Ext, const SERIAL_TIMEOUTS *Timeouts)
{
    UCHAR mode = ReadTimeoutClass(Timeouts->ReadIntervalTimeout, Timeouts->ReadTotalTimeoutMultiplier,
                                  Timeouts->ReadTotalTimeoutConstant);
    KIRQL oldIrql;

    /* Reads take the record and the class under the same lock. */
    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
    *Ext->Timeouts = *Timeouts;
    WriteUCharNoFence(&Ext->ReadTimeoutMode, mode);
    WriteUCharNoFence(&Ext->ReadIntervalOnly, (UCHAR)(mode == 9 || mode == 16));
    WriteUCharNoFence(&Ext->ReadReturnOnAnyData, (UCHAR)(mode == READ_CLASS_ANY_DATA));
    KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
}

VOID GetPortTimeouts(PDEVICE_EXTENSION Ext, PSERIAL_TIMEOUTS Timeouts)
{
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
    *Timeouts = *Ext->Timeouts;
    KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
}

/* Arms the item's timer for Milliseconds; 0 arms nothing. FALSE when the
 * timer's remove-lock reference cannot be had (the device is being
 * removed). */
static BOOLEAN ArmItemTimer(PIO_ITEM Item, ULONG Milliseconds)
{
    if (Milliseconds == 0) {
        return TRUE;
    }
    if (!TakeItemTimerReference(Item)) {
        return FALSE;
    }
    SetItemTimer(Item, Milliseconds);
    return TRUE;
}

BOOLEAN SetReadTimeouts(PIO_ITEM Item)
{
    PDEVICE_EXTENSION ext = PortExtension(Item->PortDevice);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Item->Irp);
    ULONG copied = (ULONG)Item->Irp->IoStatus.Information;
    ULONG remaining = stack->Parameters.Read.Length - copied;
    ULONG interval = ext->Timeouts->ReadIntervalTimeout;
    ULONG multiplier = ext->Timeouts->ReadTotalTimeoutMultiplier;
    ULONG constant = ext->Timeouts->ReadTotalTimeoutConstant;
    ULONG total = multiplier * remaining + constant;

    switch (ReadUCharNoFence(&ext->ReadTimeoutMode)) {
    case 4:
    case 6:
        return FALSE;
    case READ_CLASS_ANY_DATA:
        if (copied != 0) {
            return FALSE;
        }
        Item->AnyDataCompletes = 1;
        return ArmItemTimer(Item, constant);
    case 3:
    case 8:
        return ArmItemTimer(Item, total);
    case 9:
    case 16:
        Item->IntervalMs = interval;
        Item->IntervalTimerSet = 0;
        if (copied != 0) {
            return ArmIntervalTimer(Item);
        }
        return TRUE;
    case 17:
        if (!ArmItemTimer(Item, copied != 0 ? interval : total)) {
            return FALSE;
        }
        /* From the first bytes on, the interval replaces the total. */
        Item->IntervalTimerSet = 1;
        Item->IntervalMs = interval;
        return TRUE;
    default:
        /* READ_CLASS_NONE, 1, 2, 7: no timer, the read waits until full. */
        return TRUE;
    }
}

BOOLEAN ArmIntervalTimer(PIO_ITEM Item)
{
    if (Item->IntervalMs == 0 || Item->IntervalMs == MAXULONG || Item->TimedOut) {
        return FALSE;
    }
    if (!TakeItemTimerReference(Item)) {
        return FALSE;
    }
    /* Setting a running timer restarts it. */
    SetItemTimer(Item, Item->IntervalMs);
    Item->IntervalTimerSet = 1;
    return TRUE;
}

/* Times the read of Item out: it completes with STATUS_TIMEOUT and the
 * bytes it holds. Called from the timer's deferred routine, ReadLock held. */
static VOID ReadTimerExpired(PDEVICE_EXTENSION Ext, PIO_ITEM Item)
{
    BOOLEAN queued = ReadItemQueued(Ext, Item);
    PIRP irp = Item->Irp;

    if (!queued && Ext->CurrentReadItem != Item) {
        /* In nobody's hands just now: whoever meets the item next finishes
         * it as timed out, and stops its timer then. */
        KeSetEvent(&Ext->ReadTimeoutSweepEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    if (IoSetCancelRoutine(irp, NULL) == NULL) {
        /* Being cancelled: the cancel routine completes it. */
        return;
    }
    StopItemTimer(Item);
    if (queued) {
        UnlinkItem(Item, &Ext->ReadQueue);
    }
    irp->IoStatus.Status = STATUS_TIMEOUT;
    Item->Irp = NULL;
    QueueReadCompletion(Ext, irp, TRUE);
    if (queued) {
        FreeReadItem(Ext, Item);
    }
    /* A current item is let go by the L1 thread. */
}

VOID ReadTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    PIO_ITEM item = (PIO_ITEM)DeferredContext;
    PDEVICE_EXTENSION ext = PortExtension(item->PortDevice);

    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);

    KeAcquireSpinLockAtDpcLevel(&ext->ReadLock);
    if (!ItemTimerFired(item)) {
        KeReleaseSpinLockFromDpcLevel(&ext->ReadLock);
        return;
    }
    if (item->Irp == NULL) {
        StopItemTimer(item);
        KeReleaseSpinLockFromDpcLevel(&ext->ReadLock);
        return;
    }
    item->TimedOut = 1;
    ReadTimerExpired(ext, item);
    KeReleaseSpinLockFromDpcLevel(&ext->ReadLock);
}
