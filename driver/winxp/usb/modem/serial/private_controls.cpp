/*
 * private_controls.cpp - the controls of this driver's own applications:
 * the role of the port (which of the modem's functions it is), the path of
 * the driver's service key, and the dial-up networking control the port
 * does not support.
 */
#include "serial/serial.h"
#include "core/atomic.h"
#include "core/driver.h"

#define ROLE_PREFIX "{F6447613-A9C0-4df7-997C-0C8332BF642B}:"

static const char gDataRole[] = ROLE_PREFIX "DATA";
static const char gUnknownRole[] = ROLE_PREFIX "UNKNOWN";
static const char gDiagRole[] = ROLE_PREFIX "DIAG";

/* The port's role string, ASCII, returned without a terminator: the data
 * port is the CDC one, the bulk-only ports are diagnostic. */
NTSTATUS SerialDriverId(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    UCHAR type = ReadUCharNoFence(&ext->DeviceType);
    const char *role;
    ULONG length;
    NTSTATUS status;

    if (SettingsOnDevice(type)) {
        role = gDataRole;
        length = sizeof(gDataRole) - 1;
    } else if (SettingsInDriver(type)) {
        role = gDiagRole;
        length = sizeof(gDiagRole) - 1;
    } else {
        role = gUnknownRole;
        length = sizeof(gUnknownRole) - 1;
    }
    status = CheckOutputRecord(Buffer, Irp, length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlCopyMemory(Buffer, role, length);
    Irp->IoStatus.Information = length;
    return STATUS_SUCCESS;
}

/* The service key path as 8-bit characters (the low byte of each) with a
 * terminating NUL, which the buffer must have room for but the returned
 * length does not count. */
NTSTATUS SerialGetServiceKey(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    ULONG count = gServicePath.Length / sizeof(WCHAR);
    PUCHAR out = (PUCHAR)Buffer;
    NTSTATUS status;
    ULONG i;

    UNREFERENCED_PARAMETER(PortDO);
    status = CheckOutputRecord(Buffer, Irp, count + 1);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (i = 0; i < count; i++) {
        out[i] = (UCHAR)(gServicePath.Buffer[i] & 0xFF);
    }
    out[count] = 0;
    Irp->IoStatus.Information = count;
    return STATUS_SUCCESS;
}

NTSTATUS SerialWin2kDun(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    UNREFERENCED_PARAMETER(PortDO);
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Irp);
    return STATUS_NOT_SUPPORTED;
}
