/*
 * write_thread.cpp - the port's write thread as open, close, cleanup and
 * Plug and Play use it.
 *
 * The write engine is not in the driver yet: there is no write thread to
 * start or stop (writes are refused by the write dispatch).
 */
#include "core/engines.h"
#include "core/driver.h"
#include "dispatch/dispatch.h"

NTSTATUS StartWriteThread(PDEVICE_EXTENSION Ext)
{
    UNREFERENCED_PARAMETER(Ext);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS StopWriteThread(PDEVICE_EXTENSION Ext)
{
    UNREFERENCED_PARAMETER(Ext);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
