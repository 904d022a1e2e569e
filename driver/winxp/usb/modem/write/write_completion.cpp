/*
 * write_completion.cpp - how a finished write item becomes a completed
 * request, and what a transfer's result does to the port's transmit-error
 * count.
 *
 * No request is completed here: it goes to WriteCompletionList with its
 * status and byte count, and the notification thread completes it at
 * passive level. The caller puts the item back on the free list.
 */
#include "write/write.h"
#include <ntddser.h>
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "dispatch/dispatch.h"

VOID CountTransmitResult(PDEVICE_EXTENSION Ext, NTSTATUS Status)
{
    ULONG limit = Ext->NumOfRetriesOnError;
    UCHAR count;

    switch (Status) {
    case STATUS_SUCCESS:
        WriteUCharNoFence(&Ext->TxErrorCount, 0);
        break;
    case STATUS_DEVICE_DATA_ERROR:
    case STATUS_DEVICE_NOT_READY:
    case STATUS_UNSUCCESSFUL:
        /* An 8-bit count: with a limit above 255 it wraps before it can
         * pass the limit. */
        count = (UCHAR)(ReadUCharNoFence(&Ext->TxErrorCount) + 1);
        WriteUCharNoFence(&Ext->TxErrorCount, count);
        if (count > limit && ReadUCharNoFence(&Ext->ContinueOnDataError) == 0) {
            ClearUShortBits(&Ext->DeviceState, DS_STARTED);
            WriteUCharNoFence(&Ext->TxErrorCount, (UCHAR)limit);
            WriteUCharNoFence(&Ext->DeviceFailed, 1);
            SignalDeviceError(Ext);
        }
        break;
    case STATUS_DELETE_PENDING:
        ClearUShortBits(&Ext->DeviceState, DS_STARTED);
        WriteUCharNoFence(&Ext->DeviceFailed, 1);
        break;
    default:
        break;
    }
}

VOID CompleteWriteItem(PIO_ITEM Item, BOOLEAN LockHeld)
{
    PDEVICE_EXTENSION ext = PortExtension(Item->PortDevice);
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql = irql;
    NTSTATUS status = Item->Status;
    PIRP irp;

    if (!LockHeld) {
        oldIrql = AcquireLockAt(&ext->WriteLock, irql);
    }
    irp = Item->Irp;
    Item->Irp = NULL;
    /* The time-out has no more work whoever ends the request. */
    RetireItemTimer(Item);
    if (irp != NULL) {
        RecordBytesSent(Item, irp);
        if (IoSetCancelRoutine(irp, NULL) != NULL) {
            if (status == STATUS_TIMEOUT && ReadUCharNoFence(&irp->Cancel)) {
                /* Cancelled by the application while its transfer was in
                 * flight: the caller asked for the cancel, and learns how
                 * much went out. */
                status = STATUS_CANCELLED;
            }
            QueueWriteCompletion(ext, irp, status);
        }
        /* Otherwise the cancel routine owns the request: waiting for
         * WriteLock, it finds no item and completes the request as
         * cancelled, with the byte count left here. */
    }
    if (ext->WriteQueue == NULL) {
        UpdateEventState(ext, SERIAL_EV_TXEMPTY, SERIAL_EV_TXEMPTY, FALSE);
    }
    if (!LockHeld) {
        ReleaseLockAt(&ext->WriteLock, oldIrql, irql);
    }
}
