/*
 * manager.cpp - the per-port slot table and the manager thread.
 *
 * A port is deleted on its own dispatch thread, which cannot wait for its
 * own exit. The deletion marks the port's slot PendingCleanup and kicks the
 * manager thread, which stops that dispatch thread, waits for it and frees
 * the slot. At unload the manager reaps the marked slots once more and exits.
 */
#include "core/manager.h"
#include "core/driver.h"

// Hands each port one of 2048 slots and takes it back once the port's dispatch thread has ended.
// AllocateManagerSlot sets InUse, MarkSlotForCleanup sets PendingCleanup and wakes the manager,
// and ReleaseSlot clears both after its wait; once the manager runs, these flags change under
// gManagerLock, while the waits are made without it. StartManager must succeed before slots are
// handed out, and StopManager must return before the table is freed. The kick and stop events stay
// set until the manager thread clears them.
PMANAGER_SLOT gDeviceTable;
KSPIN_LOCK gManagerLock;
KEVENT gManagerKickEvent;
KEVENT gManagerStopEvent;
KEVENT gManagerStartedEvent;
KEVENT gManagerExitedEvent;
UCHAR gManagerStartOk;
HANDLE gManagerThreadHandle;
PKTHREAD gManagerThread;

static KSTART_ROUTINE ManagerThread;

// Only forgets the pointers and frees nothing, so it must not run while a manager thread or a
// table exists. The lock and the events are set up later by StartManager.
VOID ResetManagerState(VOID)
{
    gDeviceTable = NULL;
    gManagerStartOk = 0;
    gManagerThreadHandle = NULL;
    gManagerThread = NULL;
}

// Runs before the manager thread exists. A later reuse of the slot only clears the events, since
// initialising an event again could lose a thread still waiting on it.
static VOID InitializeSlot(PMANAGER_SLOT Slot)
{
    Slot->InUse = 0;
    Slot->PendingCleanup = 0;
    KeInitializeEvent(&Slot->DispatchEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->ReadPipeResetEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->WritePipeResetEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->StartIoEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->ResumeEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->ResumeDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->WakeEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->DispatchStopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->DispatchExitedEvent, NotificationEvent, FALSE);
    Slot->DispatchThreadHandle = NULL;
    Slot->DispatchThread = NULL;
}

static VOID FreeDeviceTable(VOID)
{
    if (gDeviceTable != NULL) {
        ExFreePoolWithTag(gDeviceTable, ZR_POOL_TAG);
        gDeviceTable = NULL;
    }
}

NTSTATUS StartManager(VOID)
{
    OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;
    PVOID object = NULL;
    ULONG i;

    if (gDeviceTable == NULL) {
        gDeviceTable = (PMANAGER_SLOT)ExAllocatePoolWithTag(NonPagedPool, sizeof(MANAGER_SLOT) * ZR_MANAGER_SLOTS,
                                                            ZR_POOL_TAG);
        if (gDeviceTable == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        RtlZeroMemory(gDeviceTable, sizeof(MANAGER_SLOT) * ZR_MANAGER_SLOTS);
    }
    // A manager already running is left alone: initialising the lock and the events again would
    // pull them from under its thread.
    if (gManagerThreadHandle != NULL || gManagerThread != NULL) {
        return STATUS_SUCCESS;
    }

    KeInitializeSpinLock(&gManagerLock);
    for (i = 0; i < ZR_MANAGER_SLOTS; i++) {
        InitializeSlot(&gDeviceTable[i]);
    }
    KeInitializeEvent(&gManagerKickEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&gManagerStartedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&gManagerStopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&gManagerExitedEvent, NotificationEvent, FALSE);

    // Set before the thread is created, because the thread clears it when it cannot run; set
    // afterwards, it could overwrite that report.
    gManagerStartOk = 1;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&gManagerThreadHandle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, ManagerThread,
                                  NULL);
    if (!NT_SUCCESS(status) || gManagerThreadHandle == NULL) {
        FreeDeviceTable();
        gManagerThreadHandle = NULL;
        gManagerThread = NULL;
        gManagerStartOk = 0;
        DbgPrint("<%s> MGR: th failure 0x%x\n", gDriverName, status);
        return STATUS_UNSUCCESSFUL;
    }

    KeWaitForSingleObject(&gManagerStartedEvent, Executive, KernelMode, FALSE, NULL);

    if (gManagerStartOk == 0) {
        /* The thread could not run and has terminated. Its handle is closed
         * here rather than by the thread, which may have run before the
         * handle was stored. */
        FreeDeviceTable();
        if (ExGetPreviousMode() == KernelMode) {
            ZwClose(gManagerThreadHandle);
        }
        gManagerThreadHandle = NULL;
        gManagerThread = NULL;
        DbgPrint("<%s> MGR: th failure-3\n", gDriverName);
        return STATUS_UNSUCCESSFUL;
    }

    // The handle is exchanged for a referenced thread object, which StopManager can wait on until
    // the thread has really ended. If that fails the start still succeeds: the handle is kept, and
    // StopManager waits for gManagerExitedEvent instead.
    status = ObReferenceObjectByHandle(gManagerThreadHandle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object,
                                       NULL);
    if (!NT_SUCCESS(status)) {
        DbgPrint("<%s> MGR: ObReferenceObjectByHandle failed 0x%x\n", gDriverName, status);
        gManagerThread = NULL;
    } else {
        gManagerThread = (PKTHREAD)object;
        if (ExGetPreviousMode() == KernelMode) {
            ZwClose(gManagerThreadHandle);
        }
        gManagerThreadHandle = NULL;
    }
    gManagerStartOk = 0;
    return STATUS_SUCCESS;
}

VOID StopManager(VOID)
{
    if (gManagerThreadHandle == NULL && gManagerThread == NULL) {
        return;
    }
    KeClearEvent(&gManagerExitedEvent);
    KeSetEvent(&gManagerStopEvent, IO_NO_INCREMENT, FALSE);
    if (gManagerThread != NULL) {
        KeWaitForSingleObject(gManagerThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(gManagerThread);
    } else {
        KeWaitForSingleObject(&gManagerExitedEvent, Executive, KernelMode, FALSE, NULL);
    }
    KeClearEvent(&gManagerExitedEvent);
    if (gManagerThreadHandle != NULL && ExGetPreviousMode() == KernelMode) {
        ZwClose(gManagerThreadHandle);
    }
    gManagerThreadHandle = NULL;
    gManagerThread = NULL;
}

/* A slot handed out again starts with every event cleared: its previous
 * port may have left one set, which the new port's dispatch thread would
 * take for a request of its own. */
static VOID ClearSlotEvents(PMANAGER_SLOT Slot)
{
    KeClearEvent(&Slot->DispatchEvent);
    KeClearEvent(&Slot->ReadPipeResetEvent);
    KeClearEvent(&Slot->WritePipeResetEvent);
    KeClearEvent(&Slot->StartIoEvent);
    KeClearEvent(&Slot->ResumeEvent);
    KeClearEvent(&Slot->ResumeDoneEvent);
    KeClearEvent(&Slot->WakeEvent);
    KeClearEvent(&Slot->DispatchStopEvent);
    KeClearEvent(&Slot->DispatchExitedEvent);
}

// Takes the lowest free slot, so the first port gets index 0, and returns -1 when there is no
// table or no free slot. Finding and claiming happen under one hold of the lock, which keeps two
// callers from getting the same slot.
LONG AllocateManagerSlot(VOID)
{
    KIRQL oldIrql;
    LONG found = -1;
    LONG i;

    if (gDeviceTable != NULL) {
        oldIrql = KeAcquireSpinLockRaiseToDpc(&gManagerLock);
        for (i = 0; i < ZR_MANAGER_SLOTS; i++) {
            if (gDeviceTable[i].InUse == 0) {
                gDeviceTable[i].InUse = 1;
                ClearSlotEvents(&gDeviceTable[i]);
                found = i;
                break;
            }
        }
        KeReleaseSpinLock(&gManagerLock, oldIrql);
    }
    if (found < 0) {
        DbgPrint("<%s> MGR: fatal-no mgr id\n", gDriverName);
    }
    return found;
}

VOID MarkSlotForCleanup(LONG Index)
{
    KIRQL oldIrql;

    if (gDeviceTable == NULL || Index < 0 || Index >= ZR_MANAGER_SLOTS) {
        return;
    }
    oldIrql = KeAcquireSpinLockRaiseToDpc(&gManagerLock);
    // The mark is made before the kick, so a woken manager finds it. The routine does not wait for
    // the cleanup, which lets a dispatch thread mark its own slot.
    gDeviceTable[Index].PendingCleanup = 1;
    KeSetEvent(&gManagerKickEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&gManagerLock, oldIrql);
}

// Must not be called on the slot's own dispatch thread, which would wait for itself without end.
// Index is used as it comes, so the caller has to pass one inside the table.
NTSTATUS ReleaseSlot(LONG Index)
{
    PMANAGER_SLOT slot;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL oldIrql;

    // The waits below have no time limit and need PASSIVE_LEVEL; a call from a higher level leaves
    // the slot as it was.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    slot = &gDeviceTable[Index];
    if (slot->DispatchThreadHandle != NULL || slot->DispatchThread != NULL) {
        KeClearEvent(&slot->DispatchExitedEvent);
        KeSetEvent(&slot->DispatchStopEvent, IO_NO_INCREMENT, FALSE);
        if (slot->DispatchThread != NULL) {
            status = KeWaitForSingleObject(slot->DispatchThread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(slot->DispatchThread);
            slot->DispatchThread = NULL;
        } else {
            status = KeWaitForSingleObject(&slot->DispatchExitedEvent, Executive, KernelMode, FALSE, NULL);
        }
        KeClearEvent(&slot->DispatchExitedEvent);
        KeClearEvent(&slot->DispatchStopEvent);
        if (slot->DispatchThreadHandle != NULL && ExGetPreviousMode() == KernelMode) {
            if (NT_SUCCESS(ZwClose(slot->DispatchThreadHandle))) {
                slot->DispatchThreadHandle = NULL;
            }
        }
    }
    // Freed only after the thread is gone: an earlier InUse of 0 would let AllocateManagerSlot
    // give a new port the events the old thread still uses.
    oldIrql = KeAcquireSpinLockRaiseToDpc(&gManagerLock);
    slot->InUse = 0;
    slot->PendingCleanup = 0;
    KeReleaseSpinLock(&gManagerLock, oldIrql);
    return status;
}

static BOOLEAN SlotPendingCleanup(LONG Index)
{
    KIRQL oldIrql;
    BOOLEAN pending;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&gManagerLock);
    pending = (BOOLEAN)(gDeviceTable[Index].PendingCleanup == 1);
    KeReleaseSpinLock(&gManagerLock, oldIrql);
    return pending;
}

static VOID ReapMarkedSlots(VOID)
{
    LONG i;

    // The lock is held for one look at a time and not across the loop, because ReleaseSlot waits
    // at PASSIVE_LEVEL and takes the same lock itself.
    for (i = 0; i < ZR_MANAGER_SLOTS; i++) {
        if (SlotPendingCleanup(i)) {
            ReleaseSlot(i);
        }
    }
}

static VOID ManagerThread(PVOID Context)
{
    PKWAIT_BLOCK waitBlocks;
    PVOID objects[2];
    NTSTATUS status;

    UNREFERENCED_PARAMETER(Context);

    waitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, 2 * sizeof(KWAIT_BLOCK), ZR_POOL_TAG);
    if (waitBlocks == NULL) {
        DbgPrint("<%s> MGR: no MEM\n", gDriverName);
        // Cleared before the started event is set, so StartManager reads the failure when it
        // wakes. PsTerminateSystemThread does not return, so the loop below is not reached.
        gManagerStartOk = 0;
        KeSetEvent(&gManagerStartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
    }
    KeSetEvent(&gManagerStartedEvent, IO_NO_INCREMENT, FALSE);

    objects[0] = &gManagerKickEvent;
    objects[1] = &gManagerStopEvent;
    for (;;) {
        // With both events set the kick is reported first, as the lower index; the stop stays set
        // and is seen on a later pass.
        status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, waitBlocks);
        if (status == STATUS_WAIT_0) {
            // Cleared before the scan: if slot 3 is marked after the scan has passed it, the event
            // is set again and brings another pass. Clearing it afterwards would drop that kick.
            KeClearEvent(&gManagerKickEvent);
            ReapMarkedSlots();
        } else if (status == STATUS_WAIT_1) {
            break;
        } else {
            DbgPrint("<%s> Mth: unknown event %u\n", gDriverName, (ULONG)status);
        }
    }

    KeClearEvent(&gManagerStopEvent);
    // Catches slots marked after the last scan and before the stop was seen.
    ReapMarkedSlots();

    ExFreePoolWithTag(waitBlocks, ZR_POOL_TAG);
    DbgPrint("<%s> Mth: OUT\n", gDriverName);
    /* The handle is closed before the exit is announced, so that unload,
     * woken by the announcement, never closes it a second time. */
    if (gManagerThreadHandle != NULL && ExGetPreviousMode() == KernelMode) {
        ZwClose(gManagerThreadHandle);
        gManagerThreadHandle = NULL;
    }
    KeSetEvent(&gManagerExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
