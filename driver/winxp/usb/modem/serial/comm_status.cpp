/*
 * comm_status.cpp - IOCTL_SERIAL_GET_COMMSTATUS: the errors gathered since
 * the last query and how much data waits in each direction.
 */
#include "serial/serial.h"
#include "core/atomic.h"
#include "core/engines.h"

static_assert(sizeof(SERIAL_STATUS) == 20, "record size");

/* What a port that is not started reports: every error, and the end of
 * its input. */
#define ALL_ERRORS                                                                                                     \
    (SERIAL_ERROR_BREAK | SERIAL_ERROR_FRAMING | SERIAL_ERROR_OVERRUN | SERIAL_ERROR_QUEUEOVERRUN | SERIAL_ERROR_PARITY)

NTSTATUS SerialGetCommStatus(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PSERIAL_STATUS status = (PSERIAL_STATUS)Buffer;
    NTSTATUS result;
    KIRQL oldIrql;

    result = CheckOutputRecord(Buffer, Irp, sizeof(SERIAL_STATUS));
    if (!NT_SUCCESS(result)) {
        return result;
    }
    RtlZeroMemory(status, sizeof(SERIAL_STATUS));
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->ReadLock);
    if (PortUsable(ext)) {
        /* Read and cleared in one step: an error the engines note
         * meanwhile goes to this query or the next, never to neither. */
        status->Errors = (ULONG)InterlockedExchange((LONG volatile *)&ext->CommStatus->Errors, 0);
        status->EofReceived = ext->CommStatus->EofReceived;
        ext->CommStatus->EofReceived = FALSE;
        status->WaitForImmediate = ext->CommStatus->WaitForImmediate;
    } else {
        status->Errors = ALL_ERRORS;
        status->EofReceived = TRUE;
    }
    status->AmountInInQueue = InputQueueLevel(ext);
    KeReleaseSpinLock(&ext->ReadLock, oldIrql);
    /* PendingWriteBytes takes WriteLock itself: never both locks here. */
    status->AmountInOutQueue = PendingWriteBytes(ext);
    status->HoldReasons = 0;
    Irp->IoStatus.Information = sizeof(SERIAL_STATUS);
    return STATUS_SUCCESS;
}
