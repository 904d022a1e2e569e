/*
 * serial_control.cpp - the serial device controls of a port.
 *
 * The immediate character goes to the write engine. The handlers of the
 * other serial controls (line settings, control lines, purge, status
 * queries, wait masks) are not in the driver yet: a control the port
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

NTSTATUS SerialDeviceControl(PDEVICE_OBJECT PortDO, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_IMMEDIATE_CHAR) {
        return ImmediateChar(PortDO, Irp->AssociatedIrp.SystemBuffer, Irp);
    }
    Irp->IoStatus.Information = 0;
    return IsPortControl(Stack->Parameters.DeviceIoControl.IoControlCode) ? STATUS_NOT_IMPLEMENTED
                                                                          : STATUS_INVALID_PARAMETER;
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
