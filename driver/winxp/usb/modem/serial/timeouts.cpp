/*
 * timeouts.cpp - the serial time-outs (the read engine keeps them, with the
 * read time-out class it works from), and the queue sizes the port accepts
 * and does not need (its ring and write queue have sizes of their own).
 */
#include "serial/serial.h"
#include "core/engines.h"

/* Exactly one record: a longer buffer is as wrong as a shorter one. The
 * read engine takes the record with the read time-out class it gives. */
NTSTATUS SerialSetTimeouts(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    if (Buffer == NULL || InputLength(Irp) != sizeof(SERIAL_TIMEOUTS)) {
        return STATUS_INVALID_PARAMETER;
    }
    SetPortTimeouts(PortExtension(PortDO), (const SERIAL_TIMEOUTS *)Buffer);
    Irp->IoStatus.Information = sizeof(SERIAL_TIMEOUTS);
    return STATUS_SUCCESS;
}

NTSTATUS SerialGetTimeouts(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    NTSTATUS status;

    status = CheckOutputRecord(Buffer, Irp, sizeof(SERIAL_TIMEOUTS));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    GetPortTimeouts(PortExtension(PortDO), (PSERIAL_TIMEOUTS)Buffer);
    Irp->IoStatus.Information = sizeof(SERIAL_TIMEOUTS);
    return STATUS_SUCCESS;
}

/* Accepted whatever it asks for; nothing is read from the buffer. */
NTSTATUS SerialSetQueueSize(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    UNREFERENCED_PARAMETER(PortDO);
    UNREFERENCED_PARAMETER(Buffer);
    Irp->IoStatus.Information = sizeof(SERIAL_QUEUE_SIZE);
    return STATUS_SUCCESS;
}
