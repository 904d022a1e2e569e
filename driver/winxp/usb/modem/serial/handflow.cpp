/*
 * handflow.cpp - handshake and flow settings, the special characters and
 * the flow controls the port accepts without acting on them.
 *
 * The records are read by the read and write threads while a set control
 * may be writing them: every field is written (and read here) as one
 * whole value.
 */
#include "serial/serial.h"
#include "core/atomic.h"

NTSTATUS SerialSetHandflow(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PSERIAL_HANDFLOW handFlow = (PSERIAL_HANDFLOW)Buffer;

    if (InputLength(Irp) < sizeof(SERIAL_HANDFLOW)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (handFlow == NULL || (handFlow->ControlHandShake & SERIAL_CONTROL_INVALID) != 0 ||
        (handFlow->FlowReplace & SERIAL_FLOW_INVALID) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    WriteULongNoFence(&ext->HandFlow->ControlHandShake, handFlow->ControlHandShake);
    WriteULongNoFence(&ext->HandFlow->FlowReplace, handFlow->FlowReplace);
    WriteLongNoFence(&ext->HandFlow->XonLimit, handFlow->XonLimit);
    WriteLongNoFence(&ext->HandFlow->XoffLimit, handFlow->XoffLimit);
    Irp->IoStatus.Information = sizeof(SERIAL_HANDFLOW);

    /* A handshake line is raised for the device to see it; it is never
     * dropped here, and the control (not handshake) modes are only kept.
     * The settings stand whatever the lines' requests answer. */
    if (handFlow->FlowReplace & SERIAL_RTS_HANDSHAKE) {
        SetRts(PortDO);
    }
    if (handFlow->ControlHandShake & SERIAL_DTR_HANDSHAKE) {
        SetDtr(PortDO);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SerialGetHandflow(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PSERIAL_HANDFLOW handFlow = (PSERIAL_HANDFLOW)Buffer;
    NTSTATUS status;

    status = CheckOutputRecord(Buffer, Irp, sizeof(SERIAL_HANDFLOW));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    handFlow->ControlHandShake = ReadULongNoFence(&ext->HandFlow->ControlHandShake);
    handFlow->FlowReplace = ReadULongNoFence(&ext->HandFlow->FlowReplace);
    handFlow->XonLimit = ReadLongNoFence(&ext->HandFlow->XonLimit);
    handFlow->XoffLimit = ReadLongNoFence(&ext->HandFlow->XoffLimit);
    Irp->IoStatus.Information = sizeof(SERIAL_HANDFLOW);
    return STATUS_SUCCESS;
}

NTSTATUS SerialSetChars(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PSERIAL_CHARS chars = (PSERIAL_CHARS)Buffer;
    NTSTATUS status;

    status = CheckInputRecord(Buffer, Irp, sizeof(SERIAL_CHARS));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WriteUCharNoFence(&ext->SpecialChars->EofChar, chars->EofChar);
    WriteUCharNoFence(&ext->SpecialChars->ErrorChar, chars->ErrorChar);
    WriteUCharNoFence(&ext->SpecialChars->BreakChar, chars->BreakChar);
    WriteUCharNoFence(&ext->SpecialChars->EventChar, chars->EventChar);
    WriteUCharNoFence(&ext->SpecialChars->XonChar, chars->XonChar);
    WriteUCharNoFence(&ext->SpecialChars->XoffChar, chars->XoffChar);
    Irp->IoStatus.Information = sizeof(SERIAL_CHARS);
    return STATUS_SUCCESS;
}

NTSTATUS SerialGetChars(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PSERIAL_CHARS chars = (PSERIAL_CHARS)Buffer;
    NTSTATUS status;

    status = CheckOutputRecord(Buffer, Irp, sizeof(SERIAL_CHARS));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    chars->EofChar = ReadUCharNoFence(&ext->SpecialChars->EofChar);
    chars->ErrorChar = ReadUCharNoFence(&ext->SpecialChars->ErrorChar);
    chars->BreakChar = ReadUCharNoFence(&ext->SpecialChars->BreakChar);
    chars->EventChar = ReadUCharNoFence(&ext->SpecialChars->EventChar);
    chars->XonChar = ReadUCharNoFence(&ext->SpecialChars->XonChar);
    chars->XoffChar = ReadUCharNoFence(&ext->SpecialChars->XoffChar);
    Irp->IoStatus.Information = sizeof(SERIAL_CHARS);
    return STATUS_SUCCESS;
}

/* The escape character is kept; the port never inserts line or modem
 * status into the received data. */
NTSTATUS SerialLsrMstInsert(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    NTSTATUS status;

    status = CheckInputRecord(Buffer, Irp, sizeof(UCHAR));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ext->LsrMstEscapeChar = *(PUCHAR)Buffer;
    Irp->IoStatus.Information = sizeof(UCHAR);
    return STATUS_SUCCESS;
}

/* The port sends no XOFF of its own, so there is no counter to run. */
NTSTATUS SerialXoffCounter(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    UNREFERENCED_PARAMETER(PortDO);
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Irp);
    return STATUS_SUCCESS;
}
