/*
 * serial_control.cpp - the serial device controls of a port.
 *
 * The immediate character goes to the write engine. The handlers of the
 * other serial controls (line settings, control lines, purge, status
 * queries, wait masks) are not in the driver yet, except for setting and
 * reading the time-outs, which reads need: any other control the port
 * will accept ends with STATUS_NOT_IMPLEMENTED, any other code with
 * STATUS_INVALID_PARAMETER, as an unknown code always does. The internal
 * controls other drivers send are answered as the port always answers
 * them: no settings are saved or restored.
 */
#include <wdm.h>
#include <ntddser.h>
#include "core/engines.h"
#include "core/driver.h"
#include "dispatch/dispatch.h"

static BOOLEAN IsPortControl(ULONG Code)
{
    if (Code >= IOCTL_SERIAL_SET_BAUD_RATE && Code <= IOCTL_SERIAL_SET_FIFO_CONTROL && (Code & 3) == METHOD_BUFFERED) {
        return TRUE;
    }
    return (BOOLEAN)(Code == WIN2K_DUN_IOCTL || Code == IOCTL_WENXSER_WAIT_NOTIFY || Code == IOCTL_WENXSER_DRIVER_ID ||
                     Code == IOCTL_ZRSER_GET_SERVICE_KEY);
}

/* The serial time-outs, until the serial controls are in: the record is
 * stored and returned, and the read engine classifies its read values. */
static NTSTATUS TimeoutControl(PDEVICE_OBJECT PortDO, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN Set)
{
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;

    if (Set) {
        if (buffer == NULL || Stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(SERIAL_TIMEOUTS)) {
            return STATUS_INVALID_PARAMETER;
        }
        SetPortTimeouts(PortExtension(PortDO), (const SERIAL_TIMEOUTS *)buffer);
    } else {
        if (Stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(SERIAL_TIMEOUTS)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (buffer == NULL) {
            return STATUS_INVALID_PARAMETER;
        }
        GetPortTimeouts(PortExtension(PortDO), (PSERIAL_TIMEOUTS)buffer);
    }
    Irp->IoStatus.Information = sizeof(SERIAL_TIMEOUTS);
    return STATUS_SUCCESS;
}

NTSTATUS SerialDeviceControl(PDEVICE_OBJECT PortDO, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    ULONG code = Stack->Parameters.DeviceIoControl.IoControlCode;

    if (code == IOCTL_SERIAL_IMMEDIATE_CHAR) {
        return ImmediateChar(PortDO, Irp->AssociatedIrp.SystemBuffer, Irp);
    }
    Irp->IoStatus.Information = 0;
    if (code == IOCTL_SERIAL_SET_TIMEOUTS || code == IOCTL_SERIAL_GET_TIMEOUTS) {
        return TimeoutControl(PortDO, Irp, Stack, (BOOLEAN)(code == IOCTL_SERIAL_SET_TIMEOUTS));
    }
    return IsPortControl(code) ? STATUS_NOT_IMPLEMENTED : STATUS_INVALID_PARAMETER;
}

NTSTATUS SerialInternalControl(PDEVICE_OBJECT PortDO, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    UNREFERENCED_PARAMETER(PortDO);
    switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS:
    case IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS:
        return STATUS_NOT_SUPPORTED;
    default:
        Irp->IoStatus.Information = 0;
        return STATUS_INVALID_PARAMETER;
    }
}
