/*
 * read_thread_control.cpp - creating and ending the two read threads. Each
 * is started with a handshake (it says when it runs, or that it could not)
 * and ended with its stop event and a wait for its thread object.
 */
#include "read/read.h"
#include "core/atomic.h"
#include "core/driver.h"

BOOLEAN CreateReadThread(PKSTART_ROUTINE Routine, PDEVICE_EXTENSION Ext, PKEVENT Started, PUCHAR Starting,
                         PKTHREAD *Object, PHANDLE Handle)
{
    OBJECT_ATTRIBUTES attributes;
    HANDLE handle = NULL;
    PVOID object = NULL;
    NTSTATUS status;

    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, Routine, Ext);
    if (!NT_SUCCESS(status) || handle == NULL) {
        WriteUCharNoFence(Starting, 0);
        return FALSE;
    }
    KeWaitForSingleObject(Started, Executive, KernelMode, FALSE, NULL);
    if (ReadUCharNoFence(Starting) == 0) {
        /* It could not run and has terminated. */
        ZwClose(handle);
        return FALSE;
    }
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, NULL);
    if (NT_SUCCESS(status)) {
        WritePointerNoFence((PVOID *)Object, object);
        ZwClose(handle);
    } else {
        /* Without the object the handle stays, for the stop to close; the
         * stop waits for the thread's exited event instead. */
        WritePointerNoFence((PVOID *)Handle, handle);
    }
    WriteUCharNoFence(Starting, 0);
    return TRUE;
}

BOOLEAN ReadThreadExists(PKTHREAD *Object, PHANDLE Handle)
{
    return (BOOLEAN)(ReadPointerNoFence((PVOID const volatile *)Object) != NULL ||
                     ReadPointerNoFence((PVOID const volatile *)Handle) != NULL);
}

VOID EndReadThread(PKEVENT Stop, PKEVENT Exited, PKTHREAD *Object, PHANDLE Handle)
{
    PKTHREAD object = (PKTHREAD)ReadPointerNoFence((PVOID const volatile *)Object);
    HANDLE handle = (HANDLE)ReadPointerNoFence((PVOID const volatile *)Handle);

    if (object == NULL && handle == NULL) {
        return;
    }
    KeClearEvent(Exited);
    KeSetEvent(Stop, IO_NO_INCREMENT, FALSE);
    if (object != NULL) {
        KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(object);
    } else {
        KeWaitForSingleObject(Exited, Executive, KernelMode, FALSE, NULL);
    }
    KeClearEvent(Exited);
    if (handle != NULL) {
        ZwClose(handle);
    }
    WritePointerNoFence((PVOID *)Object, NULL);
    WritePointerNoFence((PVOID *)Handle, NULL);
}
