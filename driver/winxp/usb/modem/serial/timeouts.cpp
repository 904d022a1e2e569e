/*
 * timeouts.cpp - the serial time-outs with the read time-out class the read
 * engine works from, and the queue sizes the port accepts and does not
 * need (its ring and write queue have sizes of their own).
 */
#include "serial/serial.h"
#include "core/atomic.h"

#define NO_TIMEOUT 0xFFFFFFFF

/* The read time-out class of three read values: the first matching row
 * of the read engine's table. */
static UCHAR ReadTimeoutClass(ULONG Interval, ULONG Multiplier, ULONG Constant)
{
    if (Interval == 0) {
        if (Multiplier == 0 && Constant == 0) {
            return 1;
        }
        if (Multiplier == NO_TIMEOUT || Constant == NO_TIMEOUT) {
            return 2;
        }
        return 3;
    }
    if (Interval == NO_TIMEOUT) {
        if (Multiplier == 0 && Constant == 0) {
            return 4;
        }
        if (Multiplier == NO_TIMEOUT) {
            return (Constant > 0 && Constant < NO_TIMEOUT) ? 5 : 6;
        }
        return Constant == NO_TIMEOUT ? 7 : 8;
    }
    if (Multiplier == 0 && Constant == 0) {
        return 9;
    }
    if (Multiplier == NO_TIMEOUT || Constant == NO_TIMEOUT) {
        return 16;
    }
    return 17;
}

/* Exactly one record: a longer buffer is as wrong as a shorter one. */
NTSTATUS SerialSetTimeouts(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PSERIAL_TIMEOUTS timeouts = (PSERIAL_TIMEOUTS)Buffer;
    UCHAR mode;

    if (Buffer == NULL || InputLength(Irp) != sizeof(SERIAL_TIMEOUTS)) {
        return STATUS_INVALID_PARAMETER;
    }
    WriteULongNoFence(&ext->Timeouts->ReadIntervalTimeout, timeouts->ReadIntervalTimeout);
    WriteULongNoFence(&ext->Timeouts->ReadTotalTimeoutMultiplier, timeouts->ReadTotalTimeoutMultiplier);
    WriteULongNoFence(&ext->Timeouts->ReadTotalTimeoutConstant, timeouts->ReadTotalTimeoutConstant);
    WriteULongNoFence(&ext->Timeouts->WriteTotalTimeoutMultiplier, timeouts->WriteTotalTimeoutMultiplier);
    WriteULongNoFence(&ext->Timeouts->WriteTotalTimeoutConstant, timeouts->WriteTotalTimeoutConstant);
    Irp->IoStatus.Information = sizeof(SERIAL_TIMEOUTS);

    mode = ReadTimeoutClass(timeouts->ReadIntervalTimeout, timeouts->ReadTotalTimeoutMultiplier,
                            timeouts->ReadTotalTimeoutConstant);
    WriteUCharNoFence(&ext->ReadIntervalOnly, (UCHAR)(mode == 9 || mode == 16));
    WriteUCharNoFence(&ext->ReadReturnOnAnyData, (UCHAR)(mode == 5));
    WriteUCharNoFence(&ext->ReadTimeoutMode, mode);
    return STATUS_SUCCESS;
}

NTSTATUS SerialGetTimeouts(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PSERIAL_TIMEOUTS timeouts = (PSERIAL_TIMEOUTS)Buffer;
    NTSTATUS status;

    status = CheckOutputRecord(Buffer, Irp, sizeof(SERIAL_TIMEOUTS));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    timeouts->ReadIntervalTimeout = ReadULongNoFence(&ext->Timeouts->ReadIntervalTimeout);
    timeouts->ReadTotalTimeoutMultiplier = ReadULongNoFence(&ext->Timeouts->ReadTotalTimeoutMultiplier);
    timeouts->ReadTotalTimeoutConstant = ReadULongNoFence(&ext->Timeouts->ReadTotalTimeoutConstant);
    timeouts->WriteTotalTimeoutMultiplier = ReadULongNoFence(&ext->Timeouts->WriteTotalTimeoutMultiplier);
    timeouts->WriteTotalTimeoutConstant = ReadULongNoFence(&ext->Timeouts->WriteTotalTimeoutConstant);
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
