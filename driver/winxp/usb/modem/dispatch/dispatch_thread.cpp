/*
 * dispatch_thread.cpp - the port's dispatch thread: it performs the queued
 * requests one at a time and serves the per-port events through which other
 * paths ask for passive-level work (pipe resets, I/O thread starts, resume
 * after power-up, wake-up of a suspended device).
 */
#include "dispatch/dispatch.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"

// Runs one kernel thread per port that empties the port's dispatch queue and does slower jobs when
// events in the port's manager slot ask for them. StartDispatchThread creates the thread and
// blocks until it reports a result through DispatchStartedEvent and DispatchStartOk. The thread
// then loops: wait, clear the event that fired, do its job, and make one pass over the queue. Jobs
// and queued requests therefore run one after another in this thread. Once a pass reports the port
// deleted, only the slot may be used, and the thread waits for its stop event.
#define DISPATCH_THREAD_PRIORITY 24
// A wait on more than THREAD_WAIT_OBJECTS (3) objects needs wait blocks supplied by the caller.
// The loop waits on 7, so 10 leaves room for 3 more events.
#define DISPATCH_WAIT_BLOCKS 10

// Each value is both an index into objects[] and the offset from STATUS_WAIT_0 that the wait
// returns: StartIoEvent sits at index 4 and wakes the loop with STATUS_WAIT_0 + 4. A new event
// goes before WAIT_OBJECT_COUNT and needs its own objects[] entry.
enum {
    WAIT_STOP,
    WAIT_DISPATCH,
    WAIT_READ_PIPE_RESET,
    WAIT_WRITE_PIPE_RESET,
    WAIT_START_IO,
    WAIT_RESUME,
    WAIT_WAKE,
    WAIT_OBJECT_COUNT
};

static KSTART_ROUTINE DispatchThread;

// Must be called at PASSIVE_LEVEL. A second call while the slot already holds a thread or handle
// succeeds without creating another.
NTSTATUS StartDispatchThread(PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PMANAGER_SLOT slot;
    OBJECT_ATTRIBUTES attributes;
    HANDLE handle = NULL;
    PVOID object = NULL;
    NTSTATUS status;

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    slot = PortSlot(ext);
    if (slot == NULL) {
        return STATUS_DELETE_PENDING;
    }
    if (slot->DispatchThread != NULL || slot->DispatchThreadHandle != NULL) {
        return STATUS_SUCCESS;
    }

    KeClearEvent(&ext->DispatchStartedEvent);
    // Set before the thread exists, because the thread only ever lowers it, when it fails to
    // start.
    ext->DispatchStartOk = 1;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, DispatchThread, ext);
    if (!NT_SUCCESS(status) || handle == NULL) {
        slot->DispatchThreadHandle = NULL;
        slot->DispatchThread = NULL;
        ext->DispatchStartOk = 0;
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    slot->DispatchThreadHandle = handle;

    // The thread signals this after its first queue pass, so requests already waiting have had
    // their turn when the wait ends.
    KeWaitForSingleObject(&ext->DispatchStartedEvent, Executive, KernelMode, FALSE, NULL);
    if (ext->DispatchStartOk == 0) {
        /* The thread could not run and has terminated; its handle is closed
         * here, where it is known to be stored. */
        if (ExGetPreviousMode() == KernelMode) {
            ZwClose(handle);
        }
        slot->DispatchThreadHandle = NULL;
        slot->DispatchThread = NULL;
        return STATUS_UNSUCCESSFUL;
    }

    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, NULL);
    if (!NT_SUCCESS(status)) {
        slot->DispatchThread = NULL;
        return status;
    }
    // The reference keeps the thread object valid after the handle is closed. If the previous mode
    // is not KernelMode, the handle stays in the slot and the thread closes it on exit.
    slot->DispatchThread = (PKTHREAD)object;
    if (ExGetPreviousMode() == KernelMode) {
        ZwClose(handle);
        slot->DispatchThreadHandle = NULL;
    }
    ext->DispatchStartOk = 0;
    return status;
}

static BOOLEAN PortGoingAway(PDEVICE_EXTENSION Ext)
{
    return (BOOLEAN)(ReadUCharNoFence(&Ext->RemovalPending) == 1 ||
                     (ReadUShortNoFence(&Ext->DeviceState) & DS_REMOVED) != 0);
}

static VOID HandleReadPipeReset(PDEVICE_EXTENSION Ext)
{
    if (PortGoingAway(Ext)) {
        return;
    }
    // Reading is paused before the reset and resumed after it, so the two don't overlap on the
    // pipe.
    PauseReading(Ext);
    /* A halted endpoint stays halted until its stall is cleared: without
     * that, reading would never get going again. */
    ResetBulkInPipe(Ext->PortDO, TRUE);
    if (Ext->ReadL2ThreadObject != NULL || Ext->ReadL2Thread != NULL) {
        KeSetEvent(&Ext->ReadL2ResumeEvent, IO_NO_INCREMENT, FALSE);
    }
}

static VOID HandleWritePipeReset(PDEVICE_EXTENSION Ext)
{
    if (PortGoingAway(Ext)) {
        return;
    }
    PauseWriteThread(Ext);
    ResetBulkOutPipe(Ext->PortDO, FALSE);
    if (Ext->WriteThreadObject != NULL || Ext->WriteThreadHandle != NULL) {
        KeSetEvent(&Ext->WriteResumeEvent, IO_NO_INCREMENT, FALSE);
    }
}

// Tells the device whether the port is open (the last argument is TRUE when it is closed), then
// wakes the notify, read and write threads.
static VOID HandleResume(PDEVICE_EXTENSION Ext, PMANAGER_SLOT Slot)
{
    if (PortUsable(Ext)) {
        SendAbstractState(Ext->PortDO, Ext->DataInterfaceNumber, (BOOLEAN)(ReadUCharNoFence(&Ext->PortOpen) == 0));
        KeClearEvent(&Ext->NotifyResumeEvent);
        KeSetEvent(&Ext->NotifyResumeEvent, IO_NO_INCREMENT, FALSE);
        if (Ext->ReadL2ThreadObject != NULL || Ext->ReadL2Thread != NULL) {
            KeSetEvent(&Ext->ReadL2ResumeEvent, IO_NO_INCREMENT, FALSE);
        }
        if (Ext->WriteThreadObject != NULL || Ext->WriteThreadHandle != NULL) {
            KeSetEvent(&Ext->WriteResumeEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    // Set even when the port is not usable, so that a waiter for the resume is released either
    // way.
    KeSetEvent(&Slot->ResumeDoneEvent, IO_NO_INCREMENT, FALSE);
}

static VOID DispatchThread(PVOID Context)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;
    // Fetched once and kept: PortSlot returns NULL after deletion begins, yet the slot's events
    // are needed until the thread exits.
    PMANAGER_SLOT slot = PortSlot(ext);
    PKWAIT_BLOCK waitBlocks;
    PVOID objects[WAIT_OBJECT_COUNT];
    BOOLEAN portAlive;
    NTSTATUS status;

    waitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, DISPATCH_WAIT_BLOCKS * sizeof(KWAIT_BLOCK),
                                                     ZR_POOL_TAG);
    if (waitBlocks == NULL) {
        ext->DispatchStartOk = 0;
        KeSetEvent(&ext->DispatchStartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
    }
    // Priority 24 lies in the real-time range (16 to 31), ahead of ordinary threads.
    KeSetPriorityThread(KeGetCurrentThread(), DISPATCH_THREAD_PRIORITY);
    ext->CleanupActive = 0;

    objects[WAIT_STOP] = &slot->DispatchStopEvent;
    objects[WAIT_DISPATCH] = &slot->DispatchEvent;
    objects[WAIT_READ_PIPE_RESET] = &slot->ReadPipeResetEvent;
    objects[WAIT_WRITE_PIPE_RESET] = &slot->WritePipeResetEvent;
    objects[WAIT_START_IO] = &slot->StartIoEvent;
    objects[WAIT_RESUME] = &slot->ResumeEvent;
    objects[WAIT_WAKE] = &slot->WakeEvent;

    portAlive = ProcessDispatchQueue(ext);
    KeSetEvent(&ext->DispatchStartedEvent, IO_NO_INCREMENT, FALSE);

    for (;;) {
        if (!portAlive) {
            /* The port is gone: only the manager's stop is awaited. */
            KeWaitForSingleObject(&slot->DispatchStopEvent, Executive, KernelMode, FALSE, NULL);
            break;
        }
        status = KeWaitForMultipleObjects(WAIT_OBJECT_COUNT, objects, WaitAny, Executive, KernelMode, FALSE, NULL,
                                          waitBlocks);
        if (status == STATUS_WAIT_0 + WAIT_STOP) {
            break;
        }
        switch (status) {
        case STATUS_WAIT_0 + WAIT_DISPATCH:
            // Each event is cleared before its work, so a signal arriving meanwhile survives to
            // the next wait. Nothing more is needed here, since the queue pass below follows every
            // wake-up.
            KeClearEvent(&slot->DispatchEvent);
            break;
        case STATUS_WAIT_0 + WAIT_READ_PIPE_RESET:
            KeClearEvent(&slot->ReadPipeResetEvent);
            HandleReadPipeReset(ext);
            break;
        case STATUS_WAIT_0 + WAIT_WRITE_PIPE_RESET:
            KeClearEvent(&slot->WritePipeResetEvent);
            HandleWritePipeReset(ext);
            break;
        case STATUS_WAIT_0 + WAIT_START_IO:
            KeClearEvent(&slot->StartIoEvent);
            // Checked again here because the port may have closed between the signal and this
            // wake-up.
            if (PortUsable(ext) && ReadUCharNoFence(&ext->PortOpen) == 1) {
                StartIoThreads(ext);
            }
            break;
        case STATUS_WAIT_0 + WAIT_RESUME:
            KeClearEvent(&slot->ResumeEvent);
            HandleResume(ext, slot);
            break;
        case STATUS_WAIT_0 + WAIT_WAKE:
            KeClearEvent(&slot->WakeEvent);
            if (ReadUCharNoFence(&ext->LowPower)) {
                WakeSuspendedDevice(ext);
            }
            break;
        default:
            break;
        }
        portAlive = ProcessDispatchQueue(ext);
    }

    KeClearEvent(&slot->DispatchStopEvent);
    ExFreePoolWithTag(waitBlocks, ZR_POOL_TAG);
    /* The handle is closed before the exit is announced, so that the manager,
     * woken by the announcement, never closes it a second time. */
    if (slot->DispatchThreadHandle != NULL && ExGetPreviousMode() == KernelMode) {
        ZwClose(slot->DispatchThreadHandle);
        slot->DispatchThreadHandle = NULL;
    }
    KeSetEvent(&slot->DispatchExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
