/*
 * read_threads.cpp - the port's read threads and its receive ring, as open,
 * close, cleanup and Plug and Play use them.
 *
 * The read engine is not in the driver yet: there are no read threads to
 * start or stop (reads are refused by the read dispatch), and the ring only
 * needs to be rewound to empty.
 */
#include "core/engines.h"
#include "core/driver.h"
#include "dispatch/dispatch.h"

/* Nothing to start: the port's other I/O threads start after this. */
NTSTATUS StartReadThreads(PDEVICE_EXTENSION Ext)
{
    UNREFERENCED_PARAMETER(Ext);
    return STATUS_SUCCESS;
}

NTSTATUS StopReadThreads(PDEVICE_EXTENSION Ext)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    RewindReadBuffer(Ext);
    return STATUS_SUCCESS;
}

VOID RewindReadBuffer(PDEVICE_EXTENSION Ext)
{
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
    Ext->ReadIn = Ext->ReadBuffer;
    Ext->ReadOut = Ext->ReadBuffer;
    Ext->ReadBufferRewound = 1;
    KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
}
