/*
 * serial.h - the serial device controls of a port: the shape of a control
 * handler, the buffer checks every handler starts with, the line coding in
 * its working form and the control-line operations the handlers share.
 *
 * Every handler runs on the port's dispatch thread at PASSIVE_LEVEL, one
 * request at a time (the two wait-mask controls excepted, which the events
 * code serves), so the settings records need no lock of their own. The
 * request processor has cleared the request's Information before the
 * handler runs; a handler sets it only on success.
 */
#pragma once

#include <wdm.h>
#include <ntddser.h>
#include "device/extension.h"
#include "usb/usb_requests.h"

/* A control handler: the port device object, the request's system buffer
 * (NULL when the request has none) and the request. It returns the
 * request's status and leaves its Information; STATUS_PENDING means the
 * handler handed the request on and it must not be touched again. */
typedef NTSTATUS SERIAL_CONTROL_HANDLER(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp);
typedef SERIAL_CONTROL_HANDLER *PSERIAL_CONTROL_HANDLER;

FORCEINLINE ULONG InputLength(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
}

FORCEINLINE ULONG OutputLength(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

/* The checks of a control that takes a record of Size bytes: no buffer at
 * all is an invalid request, a short one is too small. */
FORCEINLINE NTSTATUS CheckInputRecord(PVOID Buffer, PIRP Irp, ULONG Size)
{
    if (Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return InputLength(Irp) < Size ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

/* The checks of a control that returns a record of Size bytes: the length
 * is looked at first, then the buffer. */
FORCEINLINE NTSTATUS CheckOutputRecord(PVOID Buffer, PIRP Irp, ULONG Size)
{
    if (OutputLength(Irp) < Size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return Buffer == NULL ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

/* Port types as the serial controls see them: a CDC port sends its line
 * coding, control lines and break to the device; SERIAL, CONTROL and NONE
 * ports keep them in the driver; a port of any other type (not configured
 * yet) has no line settings at all. */
FORCEINLINE BOOLEAN SettingsOnDevice(UCHAR DeviceType)
{
    return (BOOLEAN)(DeviceType == PORT_TYPE_CDC);
}

FORCEINLINE BOOLEAN SettingsInDriver(UCHAR DeviceType)
{
    return (BOOLEAN)(DeviceType >= PORT_TYPE_SERIAL);
}

/* DtrRtsState bits */
#define LINE_DTR 0x1
#define LINE_RTS 0x2

/* Word length codes of the working line coding. */
#define WORD_LENGTH_7 2
#define WORD_LENGTH_8 3

/* line_coding.cpp */
NTSTATUS GetLineCoding(PDEVICE_OBJECT PortDO, PLINE_CODING LineCoding);
NTSTATUS SetLineCoding(PDEVICE_OBJECT PortDO, PLINE_CODING LineCoding);
SERIAL_CONTROL_HANDLER SerialSetBaudRate;
SERIAL_CONTROL_HANDLER SerialGetBaudRate;
SERIAL_CONTROL_HANDLER SerialSetLineControl;
SERIAL_CONTROL_HANDLER SerialGetLineControl;
SERIAL_CONTROL_HANDLER SerialResetDevice;

/* handflow.cpp */
SERIAL_CONTROL_HANDLER SerialSetHandflow;
SERIAL_CONTROL_HANDLER SerialGetHandflow;
SERIAL_CONTROL_HANDLER SerialSetChars;
SERIAL_CONTROL_HANDLER SerialGetChars;
SERIAL_CONTROL_HANDLER SerialLsrMstInsert;
SERIAL_CONTROL_HANDLER SerialXoffCounter;

/* timeouts.cpp */
SERIAL_CONTROL_HANDLER SerialSetTimeouts;
SERIAL_CONTROL_HANDLER SerialGetTimeouts;
SERIAL_CONTROL_HANDLER SerialSetQueueSize;

/* properties.cpp */
SERIAL_CONTROL_HANDLER SerialGetProperties;
SERIAL_CONTROL_HANDLER SerialGetStats;
SERIAL_CONTROL_HANDLER SerialClearStats;

/* control_lines.cpp: the four line operations; each sends the line state
 * to a CDC device or only remembers it, and changes DtrRtsState when it
 * succeeded. */
NTSTATUS SetDtr(PDEVICE_OBJECT PortDO);
NTSTATUS ClearDtr(PDEVICE_OBJECT PortDO);
NTSTATUS SetRts(PDEVICE_OBJECT PortDO);
NTSTATUS ClearRts(PDEVICE_OBJECT PortDO);
SERIAL_CONTROL_HANDLER SerialSetDtr;
SERIAL_CONTROL_HANDLER SerialClrDtr;
SERIAL_CONTROL_HANDLER SerialSetRts;
SERIAL_CONTROL_HANDLER SerialClrRts;
SERIAL_CONTROL_HANDLER SerialGetDtrRts;
SERIAL_CONTROL_HANDLER SerialSetBreakOn;
SERIAL_CONTROL_HANDLER SerialSetBreakOff;

/* purge.cpp */
SERIAL_CONTROL_HANDLER SerialPurge;

/* comm_status.cpp */
SERIAL_CONTROL_HANDLER SerialGetCommStatus;

/* private_controls.cpp */
SERIAL_CONTROL_HANDLER SerialDriverId;
SERIAL_CONTROL_HANDLER SerialGetServiceKey;
SERIAL_CONTROL_HANDLER SerialWin2kDun;
