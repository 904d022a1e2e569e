/*
 * item_timer.cpp - the one timer of a read or write item and the
 * remove-lock reference it holds while it may still fire.
 *
 * Every caller holds the lock of the item's queue (ReadLock or WriteLock).
 * The reference is taken when the timer is armed and given back exactly
 * once: by StopItemTimer when the timer is stopped before its deferred
 * routine ran, or by the deferred routine's path when it did run. A timer
 * that fired just as it was stopped has its deferred routine already
 * running (waiting for the queue lock): that routine finds the timer
 * disarmed and gives the reference back itself, even when the item has
 * been reused meanwhile, which is why the timer state survives
 * PrepareIoItem.
 */
#include "core/engines.h"
#include "core/driver.h"

/* The ranges PrepareIoItem clears rely on this order of the fields. */
static_assert(offsetof(IO_ITEM, PortDevice) < offsetof(IO_ITEM, Timer) &&
                  offsetof(IO_ITEM, TimerDpc) >= offsetof(IO_ITEM, Timer) + sizeof(KTIMER) &&
                  offsetof(IO_ITEM, TimedOut) >= offsetof(IO_ITEM, TimerDpc) + sizeof(KDPC) &&
                  offsetof(IO_ITEM, TimerArmed) > offsetof(IO_ITEM, Next) &&
                  offsetof(IO_ITEM, TimerReference) > offsetof(IO_ITEM, TimerArmed),
              "IO_ITEM: timer fields where PrepareIoItem expects them");

/* Clears the item's bytes from From up to To. */
static VOID ClearItemRange(PIO_ITEM Item, SIZE_T From, SIZE_T To)
{
    RtlZeroMemory((PUCHAR)Item + From, To - From);
}

VOID PrepareIoItem(PIO_ITEM Item, PDEVICE_OBJECT PortDO, PIO_ITEM_COMPLETE Complete)
{
    /* Left alone: the timer and its deferred routine object, which a
     * deferred routine still on its way may be using, the timer's own
     * state, and the port device object, which that routine reads to find
     * the queue lock before it takes it. An item never changes port, so
     * the field is written only the first time. */
    ClearItemRange(Item, 0, offsetof(IO_ITEM, PortDevice));
    ClearItemRange(Item, offsetof(IO_ITEM, PortDevice) + sizeof(Item->PortDevice), offsetof(IO_ITEM, Timer));
    ClearItemRange(Item, offsetof(IO_ITEM, TimedOut), offsetof(IO_ITEM, TimerArmed));
    if (Item->PortDevice != PortDO) {
        Item->PortDevice = PortDO;
    }
    Item->Complete = Complete;
}

BOOLEAN TakeItemTimerReference(PIO_ITEM Item)
{
    PDEVICE_EXTENSION ext = PortExtension(Item->PortDevice);

    if (Item->TimerReference) {
        /* A re-armed timer keeps the reference it already holds. */
        return TRUE;
    }
    if (!NT_SUCCESS(IoAcquireRemoveLockEx(ext->RemoveLock, Item, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK)))) {
        return FALSE;
    }
    InterlockedIncrement(&ext->ItemTimerRefs);
    Item->TimerReference = 1;
    return TRUE;
}

/* Gives the timer's reference back, when the timer holds one. */
static VOID DropItemTimerReference(PIO_ITEM Item)
{
    PDEVICE_EXTENSION ext = PortExtension(Item->PortDevice);

    if (!Item->TimerReference) {
        return;
    }
    Item->TimerReference = 0;
    InterlockedDecrement(&ext->ItemTimerRefs);
    IoReleaseRemoveLockEx(ext->RemoveLock, Item, sizeof(IO_REMOVE_LOCK));
}

VOID SetItemTimer(PIO_ITEM Item, ULONG Milliseconds)
{
    LARGE_INTEGER due;

    if (!Item->TimerArmed) {
        KeInitializeTimer(&Item->Timer);
    }
    Item->TimerArmed = 1;
    Item->TimeoutMs = Milliseconds;
    due.QuadPart = -(LONGLONG)Milliseconds * 10000;
    KeSetTimer(&Item->Timer, due, &Item->TimerDpc);
}

VOID StopItemTimer(PIO_ITEM Item)
{
    if (Item->TimerArmed) {
        Item->TimerArmed = 0;
        if (!KeCancelTimer(&Item->Timer) && !KeRemoveQueueDpc(&Item->TimerDpc)) {
            /* It fired and its deferred routine is running: the routine
             * finds the timer disarmed and gives the reference back. */
            return;
        }
    }
    DropItemTimerReference(Item);
}

BOOLEAN ItemTimerFired(PIO_ITEM Item)
{
    if (Item->TimerArmed && KeReadStateTimer(&Item->Timer)) {
        /* The expiry of the current arming: the reference stays until the
         * caller's path stops the timer. */
        Item->TimerArmed = 0;
        return TRUE;
    }
    if (!Item->TimerArmed) {
        /* Stopped as it fired: the reference is this routine's to give
         * back. */
        DropItemTimerReference(Item);
    }
    /* Otherwise the timer was set again before this routine got the lock:
     * the new arming owns the reference and will fire on its own. */
    return FALSE;
}
