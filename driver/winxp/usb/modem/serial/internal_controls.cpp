/*
 * internal_controls.cpp - the internal device controls other kernel drivers
 * send to a serial port. The port saves and restores no settings for them
 * and leaves wait-wake to its own power handling.
 */
#include "serial/serial.h"
#include "core/engines.h"

NTSTATUS SerialInternalControl(PDEVICE_OBJECT PortDO, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    UNREFERENCED_PARAMETER(PortDO);
    switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS:
    case IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS:
        /* The sender's Information is left as it came. */
        return STATUS_NOT_SUPPORTED;
    default:
        /* DO_WAIT_WAKE, CANCEL_WAIT_WAKE and every unknown code. */
        Irp->IoStatus.Information = 0;
        return STATUS_INVALID_PARAMETER;
    }
}
