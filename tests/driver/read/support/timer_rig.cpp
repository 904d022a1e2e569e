// The item-timer rig: kernel code with the driver's headers.
#include "timer_rig.h"

#include "core/engines.h"
#include "device/extension.h"

// Runs the driver's item-timer functions on a single item with a kernel timer and deferred
// routine, and counts how far each run gets. Arming takes a reference and sets the timer; the
// routine reports its start, spins while held, and only then takes ReadLock to ask whether the
// expiry still counts. A test can thus stop or reuse the item in that gap, release the routine and
// compare the counters.
#define RIG_TAG 0x67695254u /* "TRig" */

struct YkTimerRig {
    DEVICE_OBJECT PortDO;
    DEVICE_EXTENSION Ext;
    IO_ITEM Item;
    KEVENT Started;
    LONG StartedCount;
    LONG Hold;
    LONG Expiries;
    LONG Done;
};

static VOID RigTimerRoutine(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    YkTimerRig *rig = (YkTimerRig *)Context;

    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    // The count rises before the signal. The other way round, a waiter could wake, see the old
    // count and sleep again with no signal left.
    InterlockedIncrement(&rig->StartedCount);
    KeSetEvent(&rig->Started, IO_NO_INCREMENT, FALSE);
    // A deferred routine may not block, so it spins. The acquire load pairs with the release store
    // in YkTimerHoldRoutine.
    while (__atomic_load_n(&rig->Hold, __ATOMIC_ACQUIRE)) {
        /* The test thread has the time it needs: nothing else runs on
         * this processor meanwhile. */
    }
    /* The contract of every item-timer deferred routine. */
    KeAcquireSpinLockAtDpcLevel(&rig->Ext.ReadLock);
    // A run turned away here raises only Done, so once all runs have finished, Done less Expiries
    // is the number turned away.
    if (ItemTimerFired(&rig->Item)) {
        InterlockedIncrement(&rig->Expiries);
        /* The item carries no request: nothing to time out. */
        StopItemTimer(&rig->Item);
    }
    KeReleaseSpinLockFromDpcLevel(&rig->Ext.ReadLock);
    // This is the routine's last touch of the rig, made after the lock is released.
    InterlockedIncrement(&rig->Done);
}

YkTimerRig *YkTimerRigCreate(void)
{
    YkTimerRig *rig = (YkTimerRig *)ExAllocatePoolWithTag(NonPagedPool, sizeof(YkTimerRig), RIG_TAG);

    if (rig == NULL) {
        return NULL;
    }
    RtlZeroMemory(rig, sizeof(*rig));
    rig->PortDO.DeviceExtension = &rig->Ext;
    rig->Ext.PortDO = &rig->PortDO;
    KeInitializeSpinLock(&rig->Ext.ReadLock);
    // The remove lock must be initialised before the rig takes its own hold, which the release in
    // YkTimerRigDestroy later gives back under the same tag.
    IoInitializeRemoveLockEx(&rig->Ext.RemoveLockBlock, RIG_TAG, 0, 0, sizeof(IO_REMOVE_LOCK));
    rig->Ext.RemoveLock = &rig->Ext.RemoveLockBlock;
    /* The rig's own hold, as the port's open or start keeps one. */
    IoAcquireRemoveLockEx(rig->Ext.RemoveLock, rig, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK));
    KeInitializeEvent(&rig->Started, SynchronizationEvent, FALSE);
    KeInitializeTimer(&rig->Item.Timer);
    KeInitializeDpc(&rig->Item.TimerDpc, RigTimerRoutine, rig);
    PrepareIoItem(&rig->Item, &rig->PortDO, NULL);
    return rig;
}

void YkTimerRigDestroy(YkTimerRig *rig)
{
    // The lock lies inside the rig, so the memory can go only after the last reference has been
    // returned.
    IoReleaseRemoveLockAndWaitEx(rig->Ext.RemoveLock, rig, sizeof(IO_REMOVE_LOCK));
    ExFreePoolWithTag(rig, RIG_TAG);
}

void YkTimerArm(YkTimerRig *rig, uint32_t milliseconds)
{
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&rig->Ext.ReadLock);
    // The timer is set only when a reference was taken. The routine needs the same lock, so even a
    // 0 ms timer cannot be handled between the two steps.
    if (TakeItemTimerReference(&rig->Item)) {
        SetItemTimer(&rig->Item, milliseconds);
    }
    KeReleaseSpinLock(&rig->Ext.ReadLock, oldIrql);
}

void YkTimerStop(YkTimerRig *rig)
{
    // The routine decides under this lock too, so a stop and an expiry are settled one after the
    // other, never half-way.
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&rig->Ext.ReadLock);
    StopItemTimer(&rig->Item);
    KeReleaseSpinLock(&rig->Ext.ReadLock, oldIrql);
}

void YkTimerReuse(YkTimerRig *rig)
{
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&rig->Ext.ReadLock);
    // The timer and its deferred routine are not initialised again, so a run already started still
    // finds its rig.
    PrepareIoItem(&rig->Item, &rig->PortDO, NULL);
    KeReleaseSpinLock(&rig->Ext.ReadLock, oldIrql);
}

void YkTimerHoldRoutine(YkTimerRig *rig, bool hold)
{
    __atomic_store_n(&rig->Hold, hold ? 1 : 0, __ATOMIC_RELEASE);
}

void YkTimerWaitRoutineStarted(YkTimerRig *rig, uint32_t count)
{
    // Several signals can merge into one, so the count decides: if two starts came before a wait
    // for 2, the loop never sleeps. A stale signal costs one more pass.
    while ((uint32_t)InterlockedCompareExchange(&rig->StartedCount, 0, 0) < count) {
        KeWaitForSingleObject(&rig->Started, Executive, KernelMode, FALSE, NULL);
    }
}

uint32_t YkTimerExpiries(YkTimerRig *rig)
{
    // Exchanging 0 for 0 reads the counter atomically and changes nothing.
    return (uint32_t)InterlockedCompareExchange(&rig->Expiries, 0, 0);
}

uint32_t YkTimerRoutinesDone(YkTimerRig *rig)
{
    return (uint32_t)InterlockedCompareExchange(&rig->Done, 0, 0);
}

int32_t YkTimerReferences(YkTimerRig *rig)
{
    return InterlockedCompareExchange(&rig->Ext.ItemTimerRefs, 0, 0);
}
