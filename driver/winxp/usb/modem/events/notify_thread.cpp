/*
 * notify_thread.cpp - the port's notification thread.
 *
 * The thread as it stands while the interrupt pipe, the registry polling,
 * WMI registration and selective suspend are not in the driver yet: it is
 * the port's completion thread, draining the four completion lists, and it
 * acknowledges suspend and poll-stop requests at once since it uses neither
 * the pipe nor the registry.
 */
#include "core/engines.h"
#include "core/driver.h"
#include "dispatch/dispatch.h"

#define NOTIFY_WAIT_BLOCKS 12

static KSTART_ROUTINE NotifyThread;

NTSTATUS StartNotifyThread(PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    OBJECT_ATTRIBUTES attributes;
    HANDLE handle = NULL;
    PVOID object = NULL;
    NTSTATUS status;

    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (ext->NotifyThreadObject != NULL || ext->NotifyThreadHandle != NULL) {
        KeClearEvent(&ext->NotifyResumeEvent);
        KeSetEvent(&ext->NotifyResumeEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_SUCCESS;
    }
    ext->NotifyBuffer = NULL;

    KeClearEvent(&ext->NotifyThreadStartedEvent);
    ext->NotifyThreadStarting = 1;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, NotifyThread, ext);
    if (!NT_SUCCESS(status) || handle == NULL) {
        ext->NotifyThreadHandle = NULL;
        ext->NotifyThreadObject = NULL;
        ext->NotifyThreadStarting = 0;
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    ext->NotifyThreadHandle = handle;

    KeWaitForSingleObject(&ext->NotifyThreadStartedEvent, Executive, KernelMode, FALSE, NULL);
    if (ext->NotifyThreadStarting == 0) {
        if (ExGetPreviousMode() == KernelMode) {
            ZwClose(handle);
        }
        ext->NotifyThreadHandle = NULL;
        ext->NotifyThreadObject = NULL;
        return STATUS_UNSUCCESSFUL;
    }

    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, NULL);
    if (!NT_SUCCESS(status)) {
        ext->NotifyThreadObject = NULL;
    } else {
        ext->NotifyThreadObject = (PKTHREAD)object;
        if (ExGetPreviousMode() == KernelMode) {
            ZwClose(handle);
            ext->NotifyThreadHandle = NULL;
        }
    }
    ext->NotifyThreadStarting = 0;
    return status;
}

static VOID NotifyThread(PVOID Context)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)Context;
    PKWAIT_BLOCK waitBlocks;
    KEVENT privateEvent;
    NTSTATUS status;
    BOOLEAN stop = FALSE;

    waitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, NOTIFY_WAIT_BLOCKS * sizeof(KWAIT_BLOCK),
                                                     ZR_POOL_TAG);
    if (waitBlocks == NULL) {
        ext->NotifyThreadStarting = 0;
        KeSetEvent(&ext->NotifyThreadStartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
    }
    KeInitializeEvent(&privateEvent, NotificationEvent, FALSE);
    ext->NotifyWaitObjects[0] = &privateEvent;
    KeClearEvent(&ext->NotifyIrpDoneEvent);
    KeClearEvent(&ext->NotifyStopEvent);
    KeClearEvent(&ext->NotifySuspendEvent);
    KeClearEvent(&ext->NotifyResumeEvent);
    KeSetEvent(&ext->NotifyThreadStartedEvent, IO_NO_INCREMENT, FALSE);

    while (!stop) {
        status = KeWaitForMultipleObjects(ZR_NOTIFY_WAIT_OBJECTS, ext->NotifyWaitObjects, WaitAny, Executive,
                                          KernelMode, FALSE, NULL, waitBlocks);
        switch (status) {
        case STATUS_WAIT_0 + 1:
            KeClearEvent(&ext->NotifyStopEvent);
            stop = TRUE;
            break;
        case STATUS_WAIT_0 + 3:
            KeClearEvent(&ext->NotifySuspendEvent);
            KeSetEvent(&ext->NotifySuspendDoneEvent, IO_NO_INCREMENT, FALSE);
            break;
        case STATUS_WAIT_0 + 5:
            KeClearEvent(&ext->ReadCompletionEvent);
            DrainCompletionList(ext, &ext->ReadCompletionList, &ext->ReadLock, OUTSTANDING_READ);
            break;
        case STATUS_WAIT_0 + 6:
            KeClearEvent(&ext->WriteCompletionEvent);
            DrainCompletionList(ext, &ext->WriteCompletionList, &ext->WriteLock, OUTSTANDING_WRITE);
            break;
        case STATUS_WAIT_0 + 7:
            KeClearEvent(&ext->CancelledEvent);
            DrainCompletionList(ext, &ext->CancelledList, &ext->PortLock, OUTSTANDING_GENERAL);
            break;
        case STATUS_WAIT_0 + 8:
            KeClearEvent(&ext->ControlCompletionEvent);
            DrainCompletionList(ext, &ext->ControlCompletionList, &ext->EventLock, OUTSTANDING_GENERAL);
            break;
        case STATUS_WAIT_0 + 10:
            KeClearEvent(&ext->RegistryPollStopEvent);
            KeSetEvent(&ext->RegistryPollStopDoneEvent, IO_NO_INCREMENT, FALSE);
            break;
        default:
            if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + ZR_NOTIFY_WAIT_OBJECTS) {
                KeClearEvent((PKEVENT)ext->NotifyWaitObjects[status - STATUS_WAIT_0]);
            }
            break;
        }
    }

    ExFreePoolWithTag(waitBlocks, ZR_POOL_TAG);
    ext->NotifyWaitObjects[0] = NULL;
    if (ext->NotifyThreadHandle != NULL && ExGetPreviousMode() == KernelMode) {
        ZwClose(ext->NotifyThreadHandle);
        ext->NotifyThreadHandle = NULL;
    }
    KeSetEvent(&ext->NotifyThreadExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
