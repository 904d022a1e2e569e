/*
 * line_coding.cpp - baud rate and line control: the line coding a CDC
 * device keeps (read and written with GET/SET_LINE_CODING) or the one the
 * driver keeps for the ports whose device has no such requests, and the
 * controls that set, report and forget it.
 *
 * A set control reads the whole coding first and writes it back with one
 * field changed, so that the device keeps the settings the control does
 * not name.
 */
#include "serial/serial.h"
#include "core/atomic.h"

/* What a CDC port reports when its device cannot tell. */
#define DEVICE_DEFAULT_BAUD_RATE 0x200000
/* What a port keeping its coding in the driver reports before any set. */
#define DRIVER_DEFAULT_BAUD_RATE 115200

static VOID FillLineCoding(PLINE_CODING LineCoding, ULONG BaudRate, UCHAR StopBits, UCHAR Parity, UCHAR WordLength)
{
    LineCoding->dwDTERate = BaudRate;
    LineCoding->bCharFormat = StopBits;
    LineCoding->bParityType = Parity;
    LineCoding->WordLength = WordLength;
}

static VOID PrepareSetup(PDEVICE_EXTENSION Ext, PLINE_CODING LineCoding, UCHAR RequestType, UCHAR Request)
{
    LineCoding->bmRequestType = RequestType;
    LineCoding->bRequest = Request;
    LineCoding->wValue = 0;
    LineCoding->wIndex = Ext->CommInterfaceNumber;
    LineCoding->wLength = LINE_CODING_DATA_SIZE;
}

NTSTATUS GetLineCoding(PDEVICE_OBJECT PortDO, PLINE_CODING LineCoding)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    UCHAR type = ReadUCharNoFence(&ext->DeviceType);
    ULONG bytes = 0;
    NTSTATUS status;

    if (SettingsOnDevice(type)) {
        RtlZeroMemory(LineCoding, sizeof(LINE_CODING));
        PrepareSetup(ext, LineCoding, ZR_CLASS_INTERFACE_IN, CDC_GET_LINE_CODING);
        if (ReadUShortNoFence(&ext->DeviceState) & DS_PRESENT) {
            status = ControlRequest(PortDO, (PCONTROL_REQUEST)LineCoding, &bytes);
            /* A shorter answer is no line coding: the bytes it left out
             * would be taken for settings the device never gave. */
            if (NT_SUCCESS(status) && bytes == LINE_CODING_DATA_SIZE) {
                LineCoding->WordLength = (LineCoding->WordLength == 7) ? WORD_LENGTH_7 : WORD_LENGTH_8;
                return status;
            }
        }
        FillLineCoding(LineCoding, DEVICE_DEFAULT_BAUD_RATE, STOP_BIT_1, NO_PARITY, WORD_LENGTH_8);
        return STATUS_SUCCESS;
    }
    if (SettingsInDriver(type)) {
        if (ext->CachedLineCodingValid == 1) {
            FillLineCoding(LineCoding, ext->CachedBaudRate, ext->CachedStopBits, ext->CachedParity,
                           ext->CachedWordLength);
        } else {
            FillLineCoding(LineCoding, DRIVER_DEFAULT_BAUD_RATE, STOP_BIT_1, NO_PARITY, WORD_LENGTH_8);
        }
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS SetLineCoding(PDEVICE_OBJECT PortDO, PLINE_CODING LineCoding)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    UCHAR type = ReadUCharNoFence(&ext->DeviceType);
    ULONG bytes = 0;

    if (SettingsOnDevice(type)) {
        LineCoding->WordLength = (LineCoding->WordLength == WORD_LENGTH_7) ? 7 : 8;
        PrepareSetup(ext, LineCoding, ZR_CLASS_INTERFACE_OUT, CDC_SET_LINE_CODING);
        if ((ReadUShortNoFence(&ext->DeviceState) & DS_PRESENT) == 0) {
            return STATUS_DELETE_PENDING;
        }
        return ControlRequest(PortDO, (PCONTROL_REQUEST)LineCoding, &bytes);
    }
    if (SettingsInDriver(type)) {
        ext->CachedBaudRate = LineCoding->dwDTERate;
        ext->CachedStopBits = LineCoding->bCharFormat;
        ext->CachedParity = LineCoding->bParityType;
        ext->CachedWordLength = LineCoding->WordLength;
        ext->CachedLineCodingValid = 1;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

/* The buffer checks of a line control (a set control takes its record, a
 * get control returns it), then the coding as it stands. */
static NTSTATUS StartLineControl(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp, ULONG Size, BOOLEAN Set,
                                 PLINE_CODING LineCoding)
{
    NTSTATUS status = Set ? CheckInputRecord(Buffer, Irp, Size) : CheckOutputRecord(Buffer, Irp, Size);

    if (!NT_SUCCESS(status)) {
        return status;
    }
    return GetLineCoding(PortDO, LineCoding);
}

/* Sends or keeps the changed coding; the set control answers with the size
 * of its record. */
static NTSTATUS FinishSetControl(PDEVICE_OBJECT PortDO, PIRP Irp, ULONG Size, PLINE_CODING LineCoding)
{
    NTSTATUS status = SetLineCoding(PortDO, LineCoding);

    if (NT_SUCCESS(status)) {
        Irp->IoStatus.Information = Size;
    }
    return status;
}

NTSTATUS SerialSetBaudRate(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    LINE_CODING lineCoding;
    NTSTATUS status;

    status = StartLineControl(PortDO, Buffer, Irp, sizeof(SERIAL_BAUD_RATE), TRUE, &lineCoding);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    /* Any rate is passed on: the device is the judge of what it can do. */
    lineCoding.dwDTERate = ((PSERIAL_BAUD_RATE)Buffer)->BaudRate;
    return FinishSetControl(PortDO, Irp, sizeof(SERIAL_BAUD_RATE), &lineCoding);
}

/* A port without line settings has no rate to report: its failure is the
 * request's, not a rate read from nowhere. */
NTSTATUS SerialGetBaudRate(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    LINE_CODING lineCoding;
    NTSTATUS status;

    status = StartLineControl(PortDO, Buffer, Irp, sizeof(SERIAL_BAUD_RATE), FALSE, &lineCoding);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ((PSERIAL_BAUD_RATE)Buffer)->BaudRate = lineCoding.dwDTERate;
    Irp->IoStatus.Information = sizeof(SERIAL_BAUD_RATE);
    return STATUS_SUCCESS;
}

NTSTATUS SerialSetLineControl(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PSERIAL_LINE_CONTROL lineControl = (PSERIAL_LINE_CONTROL)Buffer;
    LINE_CODING lineCoding;
    NTSTATUS status;

    status = StartLineControl(PortDO, Buffer, Irp, sizeof(SERIAL_LINE_CONTROL), TRUE, &lineCoding);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    /* Stop bits and parity use the CDC codes already and go as given. */
    lineCoding.bCharFormat = lineControl->StopBits;
    lineCoding.bParityType = lineControl->Parity;
    switch (lineControl->WordLength) {
    case 7:
        lineCoding.WordLength = WORD_LENGTH_7;
        break;
    case 8:
        lineCoding.WordLength = WORD_LENGTH_8;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return FinishSetControl(PortDO, Irp, sizeof(SERIAL_LINE_CONTROL), &lineCoding);
}

NTSTATUS SerialGetLineControl(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PSERIAL_LINE_CONTROL lineControl = (PSERIAL_LINE_CONTROL)Buffer;
    LINE_CODING lineCoding;
    NTSTATUS status;

    status = StartLineControl(PortDO, Buffer, Irp, sizeof(SERIAL_LINE_CONTROL), FALSE, &lineCoding);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    lineControl->StopBits = lineCoding.bCharFormat;
    lineControl->Parity = lineCoding.bParityType;
    lineControl->WordLength = (lineCoding.WordLength == WORD_LENGTH_7) ? 7 : 8;
    Irp->IoStatus.Information = sizeof(SERIAL_LINE_CONTROL);
    return STATUS_SUCCESS;
}

/* Forgets the coding kept in the driver; nothing is sent to a device. */
NTSTATUS SerialResetDevice(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);

    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Irp);
    ext->CachedLineCodingValid = 0;
    return ReadUCharNoFence(&ext->DeviceType) == PORT_TYPE_NONE ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}
