/*
 * write_thread.cpp - starting, stopping and pausing the port's write
 * thread.
 *
 * The port runs the multi-transfer thread (up to one bulk-out transfer per
 * write slot in flight) unless its configuration turns multiple writes
 * off, or its device asked for framed data: only the single-transfer
 * thread frames, and a framed port never sends its data unframed.
 *
 * Start, stop and pause are called at PASSIVE_LEVEL by the dispatch
 * thread; the queueing paths read the thread fields without a lock to
 * learn whether a thread exists.
 */
#include "write/write.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "dispatch/dispatch.h"

static VOID ForgetWriteThread(PDEVICE_EXTENSION Ext)
{
    WritePointerNoFence((PVOID volatile *)&Ext->WriteThreadHandle, NULL);
    WritePointerNoFence((PVOID volatile *)&Ext->WriteThreadObject, NULL);
}

NTSTATUS StartWriteThread(PDEVICE_EXTENSION Ext)
{
    KIRQL irql = KeGetCurrentIrql();
    OBJECT_ATTRIBUTES attributes;
    HANDLE handle = NULL;
    PVOID object = NULL;
    PKSTART_ROUTINE body;
    KIRQL oldIrql;
    NTSTATUS status;

    oldIrql = AcquireLockAt(&Ext->WriteLock, irql);
    if (WriteThreadExists(Ext)) {
        ReleaseLockAt(&Ext->WriteLock, oldIrql, irql);
        return STATUS_SUCCESS;
    }
    if (irql != PASSIVE_LEVEL || ReadUCharNoFence(&Ext->WriteThreadStarting) == 1) {
        ReleaseLockAt(&Ext->WriteLock, oldIrql, irql);
        return STATUS_UNSUCCESSFUL;
    }
    WriteUCharNoFence(&Ext->WriteThreadStarting, 1);
    ReleaseLockAt(&Ext->WriteLock, oldIrql, irql);

    KeClearEvent(&Ext->WriteThreadStartedEvent);
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    body = (Ext->UseMultiWrites == 1 && ReadUCharNoFence(&Ext->WriteFraming) == 0) ? MultiWriteThread
                                                                                     : SingleWriteThread;
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, body, Ext);
    if (!NT_SUCCESS(status) || handle == NULL) {
        ForgetWriteThread(Ext);
        WriteUCharNoFence(&Ext->WriteThreadStarting, 0);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    WritePointerNoFence((PVOID volatile *)&Ext->WriteThreadHandle, handle);

    KeWaitForSingleObject(&Ext->WriteThreadStartedEvent, Executive, KernelMode, FALSE, NULL);
    if (ReadUCharNoFence(&Ext->WriteThreadStarting) == 0) {
        /* The thread could not run and has ended; its handle is closed
         * here, where it is known to be stored. */
        if (ExGetPreviousMode() == KernelMode) {
            ZwClose(handle);
        }
        ForgetWriteThread(Ext);
        return STATUS_UNSUCCESSFUL;
    }

    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, NULL);
    if (NT_SUCCESS(status)) {
        WritePointerNoFence((PVOID volatile *)&Ext->WriteThreadObject, object);
        if (ExGetPreviousMode() == KernelMode) {
            ZwClose(handle);
            WritePointerNoFence((PVOID volatile *)&Ext->WriteThreadHandle, NULL);
        }
    }
    /* Without the object the handle stays: the stop waits for the
     * thread's exit event instead. */
    WriteUCharNoFence(&Ext->WriteThreadStarting, 0);
    return STATUS_SUCCESS;
}

/* Marks a stop as running; FALSE when another one already runs. The mark
 * is tested and set in one step, so that two stops never both wait for
 * the thread and both let its object go. */
static BOOLEAN BeginStop(PDEVICE_EXTENSION Ext)
{
    BOOLEAN first;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->WriteLock);
    first = (BOOLEAN)(Ext->WriteStopInProgress == 0);
    Ext->WriteStopInProgress = 1;
    KeReleaseSpinLock(&Ext->WriteLock, oldIrql);
    return first;
}

static VOID EndStop(PDEVICE_EXTENSION Ext)
{
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->WriteLock);
    Ext->WriteStopInProgress = 0;
    KeReleaseSpinLock(&Ext->WriteLock, oldIrql);
}

NTSTATUS StopWriteThread(PDEVICE_EXTENSION Ext)
{
    PKTHREAD thread;
    HANDLE handle;

    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!BeginStop(Ext)) {
        /* Another stop runs: wait until it has finished. */
        while (WriteThreadExists(Ext)) {
            Delay(Ext, WRITE_STOP_POLL);
        }
        return STATUS_SUCCESS;
    }
    if (WriteThreadExists(Ext)) {
        KeClearEvent(&Ext->WriteThreadExitedEvent);
        KeSetEvent(&Ext->WriteStopEvent, IO_NO_INCREMENT, FALSE);
        thread = (PKTHREAD)ReadPointerNoFence((PVOID const volatile *)&Ext->WriteThreadObject);
        if (thread != NULL) {
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(thread);
        } else {
            KeWaitForSingleObject(&Ext->WriteThreadExitedEvent, Executive, KernelMode, FALSE, NULL);
        }
        KeClearEvent(&Ext->WriteThreadExitedEvent);
        handle = (HANDLE)ReadPointerNoFence((PVOID const volatile *)&Ext->WriteThreadHandle);
        if (handle != NULL && ExGetPreviousMode() == KernelMode) {
            ZwClose(handle);
        }
        ForgetWriteThread(Ext);
    }
    EndStop(Ext);
    return STATUS_SUCCESS;
}

NTSTATUS PauseWriteThread(PDEVICE_EXTENSION Ext)
{
    LARGE_INTEGER timeout;
    NTSTATUS status;

    if (!WriteThreadExists(Ext)) {
        return STATUS_UNSUCCESSFUL;
    }
    KeClearEvent(&Ext->WritePauseDoneEvent);
    KeSetEvent(&Ext->WritePauseEvent, IO_NO_INCREMENT, FALSE);
    timeout.QuadPart = WRITE_PAUSE_TIMEOUT;
    status = KeWaitForSingleObject(&Ext->WritePauseDoneEvent, Executive, KernelMode, FALSE, &timeout);
    if (status == STATUS_TIMEOUT) {
        KeClearEvent(&Ext->WritePauseEvent);
    }
    KeClearEvent(&Ext->WritePauseDoneEvent);
    return status;
}
