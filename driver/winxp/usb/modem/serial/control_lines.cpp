/*
 * control_lines.cpp - the modem control lines DTR and RTS and the break
 * condition: SET_CONTROL_LINE_STATE and SEND_BREAK to a CDC device, only
 * remembered (lines) or ignored (break) on the ports whose device has no
 * such requests.
 *
 * DtrRtsState holds the lines as last set successfully: a request the
 * device refused leaves it as it was, so that GET_DTRRTS reports what the
 * device has.
 */
#include "serial/serial.h"
#include "core/atomic.h"

#define BREAK_ON 0xFFFF
#define BREAK_OFF 0

/* A CDC class request without data stage to the control interface. */
static NTSTATUS SendLineRequest(PDEVICE_OBJECT PortDO, UCHAR Request, USHORT Value)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    CONTROL_REQUEST request;
    ULONG bytes = 0;

    RtlZeroMemory(&request, sizeof(request));
    request.bmRequestType = ZR_CLASS_INTERFACE_OUT;
    request.bRequest = Request;
    request.wValue = Value;
    request.wIndex = ext->CommInterfaceNumber;
    request.wLength = 0;
    return ControlRequest(PortDO, &request, &bytes);
}

/* Raises or drops one line. The request carries both lines: the one named
 * at its new level, the other as it stands. */
static NTSTATUS ChangeLine(PDEVICE_OBJECT PortDO, UCHAR Line, BOOLEAN Raise)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    UCHAR type = ReadUCharNoFence(&ext->DeviceType);
    UCHAR state = ReadUCharNoFence(&ext->DtrRtsState);
    UCHAR lines;
    NTSTATUS status;

    lines = (UCHAR)((Raise ? (state | Line) : (state & ~Line)) & (LINE_DTR | LINE_RTS));
    if (SettingsInDriver(type)) {
        WriteUCharNoFence(&ext->DtrRtsState, lines);
        return STATUS_SUCCESS;
    }
    if (!SettingsOnDevice(type)) {
        return STATUS_UNSUCCESSFUL;
    }
    /* Only raising DTR waits for a started device: the other three may be
     * sent to a device that is present but not started. */
    if (Line == LINE_DTR && Raise && !PortUsable(ext)) {
        return STATUS_UNSUCCESSFUL;
    }
    if ((ReadUShortNoFence(&ext->DeviceState) & DS_PRESENT) == 0) {
        return STATUS_DELETE_PENDING;
    }
    status = SendLineRequest(PortDO, CDC_SET_CONTROL_LINE_STATE, lines);
    if (NT_SUCCESS(status)) {
        WriteUCharNoFence(&ext->DtrRtsState, lines);
    }
    return status;
}

NTSTATUS SetDtr(PDEVICE_OBJECT PortDO)
{
    return ChangeLine(PortDO, LINE_DTR, TRUE);
}

NTSTATUS ClearDtr(PDEVICE_OBJECT PortDO)
{
    return ChangeLine(PortDO, LINE_DTR, FALSE);
}

NTSTATUS SetRts(PDEVICE_OBJECT PortDO)
{
    return ChangeLine(PortDO, LINE_RTS, TRUE);
}

NTSTATUS ClearRts(PDEVICE_OBJECT PortDO)
{
    return ChangeLine(PortDO, LINE_RTS, FALSE);
}

NTSTATUS SerialSetDtr(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Irp);
    return SetDtr(PortDO);
}

NTSTATUS SerialClrDtr(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Irp);
    return ClearDtr(PortDO);
}

NTSTATUS SerialSetRts(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Irp);
    return SetRts(PortDO);
}

NTSTATUS SerialClrRts(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Irp);
    return ClearRts(PortDO);
}

NTSTATUS SerialGetDtrRts(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    NTSTATUS status;

    status = CheckOutputRecord(Buffer, Irp, sizeof(ULONG));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *(PULONG)Buffer = ReadUCharNoFence(&ext->DtrRtsState) & (SERIAL_DTR_STATE | SERIAL_RTS_STATE);
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

/* A break on a CDC device lasts from the on request (the longest duration
 * there is) to the off request. */
static NTSTATUS SendBreak(PDEVICE_OBJECT PortDO, USHORT Duration)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    UCHAR type = ReadUCharNoFence(&ext->DeviceType);

    if (SettingsInDriver(type)) {
        return STATUS_SUCCESS;
    }
    if (!SettingsOnDevice(type)) {
        return STATUS_UNSUCCESSFUL;
    }
    if ((ReadUShortNoFence(&ext->DeviceState) & DS_PRESENT) == 0) {
        return STATUS_DELETE_PENDING;
    }
    return SendLineRequest(PortDO, CDC_SEND_BREAK, Duration);
}

NTSTATUS SerialSetBreakOn(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Irp);
    return SendBreak(PortDO, BREAK_ON);
}

NTSTATUS SerialSetBreakOff(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Irp);
    return SendBreak(PortDO, BREAK_OFF);
}
