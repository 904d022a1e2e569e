/*
 * control_table.cpp - every device control the port accepts, with the
 * handler of each, and the one routine through which the request
 * processor reaches them.
 *
 * Codes the port refuses - SET_XOFF, SET_XON, CONFIG_SIZE, GET_COMMCONFIG,
 * SET_COMMCONFIG, GET_MODEM_CONTROL, SET_MODEM_CONTROL, SET_FIFO_CONTROL,
 * the serial enumerator's controls and every code not listed - end with
 * STATUS_INVALID_PARAMETER.
 */
#include "serial/serial.h"
#include "core/atomic.h"
#include "core/engines.h"
#include "dispatch/dispatch.h"

typedef struct _SERIAL_CONTROL {
    ULONG Code;
    PSERIAL_CONTROL_HANDLER Handler;
} SERIAL_CONTROL;

/* The write engine queues the character ahead of the writes once the
 * character is there and the port's type is known. */
static NTSTATUS SerialImmediateChar(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    if (Buffer == NULL || InputLength(Irp) < sizeof(UCHAR)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ReadUCharNoFence(&PortExtension(PortDO)->DeviceType) == PORT_TYPE_NONE) {
        return STATUS_UNSUCCESSFUL;
    }
    return ImmediateChar(PortDO, Buffer, Irp);
}

static const SERIAL_CONTROL gSerialControls[] = {
    /* line settings */
    {IOCTL_SERIAL_SET_BAUD_RATE, SerialSetBaudRate},
    {IOCTL_SERIAL_GET_BAUD_RATE, SerialGetBaudRate},
    {IOCTL_SERIAL_SET_LINE_CONTROL, SerialSetLineControl},
    {IOCTL_SERIAL_GET_LINE_CONTROL, SerialGetLineControl},
    {IOCTL_SERIAL_RESET_DEVICE, SerialResetDevice},
    /* handshake, flow and special characters */
    {IOCTL_SERIAL_SET_HANDFLOW, SerialSetHandflow},
    {IOCTL_SERIAL_GET_HANDFLOW, SerialGetHandflow},
    {IOCTL_SERIAL_SET_CHARS, SerialSetChars},
    {IOCTL_SERIAL_GET_CHARS, SerialGetChars},
    {IOCTL_SERIAL_LSRMST_INSERT, SerialLsrMstInsert},
    {IOCTL_SERIAL_XOFF_COUNTER, SerialXoffCounter},
    /* time-outs and queue sizes */
    {IOCTL_SERIAL_SET_TIMEOUTS, SerialSetTimeouts},
    {IOCTL_SERIAL_GET_TIMEOUTS, SerialGetTimeouts},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, SerialSetQueueSize},
    /* properties and statistics */
    {IOCTL_SERIAL_GET_PROPERTIES, SerialGetProperties},
    {IOCTL_SERIAL_GET_STATS, SerialGetStats},
    {IOCTL_SERIAL_CLEAR_STATS, SerialClearStats},
    /* control lines and break */
    {IOCTL_SERIAL_SET_DTR, SerialSetDtr},
    {IOCTL_SERIAL_CLR_DTR, SerialClrDtr},
    {IOCTL_SERIAL_SET_RTS, SerialSetRts},
    {IOCTL_SERIAL_CLR_RTS, SerialClrRts},
    {IOCTL_SERIAL_GET_DTRRTS, SerialGetDtrRts},
    {IOCTL_SERIAL_SET_BREAK_ON, SerialSetBreakOn},
    {IOCTL_SERIAL_SET_BREAK_OFF, SerialSetBreakOff},
    /* purge and status */
    {IOCTL_SERIAL_PURGE, SerialPurge},
    {IOCTL_SERIAL_GET_COMMSTATUS, SerialGetCommStatus},
    /* the write engine */
    {IOCTL_SERIAL_IMMEDIATE_CHAR, SerialImmediateChar},
    /* serial events */
    {IOCTL_SERIAL_GET_WAIT_MASK, GetWaitMask},
    {IOCTL_SERIAL_SET_WAIT_MASK, SetWaitMask},
    {IOCTL_SERIAL_WAIT_ON_MASK, WaitOnMask},
    {IOCTL_SERIAL_GET_MODEMSTATUS, GetModemStatus},
    {IOCTL_WENXSER_WAIT_NOTIFY, WaitNotify},
    /* this driver's own */
    {IOCTL_WENXSER_DRIVER_ID, SerialDriverId},
    {IOCTL_ZRSER_GET_SERVICE_KEY, SerialGetServiceKey},
    {WIN2K_DUN_IOCTL, SerialWin2kDun},
};

static PSERIAL_CONTROL_HANDLER FindControlHandler(ULONG Code)
{
    ULONG i;

    for (i = 0; i < sizeof(gSerialControls) / sizeof(gSerialControls[0]); i++) {
        if (gSerialControls[i].Code == Code) {
            return gSerialControls[i].Handler;
        }
    }
    return NULL;
}

/* Runs on the dispatch thread, and for the two wait-mask controls in the
 * caller's context at the caller's IRQL. */
NTSTATUS SerialDeviceControl(PDEVICE_OBJECT PortDO, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    PSERIAL_CONTROL_HANDLER handler = FindControlHandler(Stack->Parameters.DeviceIoControl.IoControlCode);
    ULONG outputLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status;

    if (handler == NULL) {
        Irp->IoStatus.Information = 0;
        return STATUS_INVALID_PARAMETER;
    }
    status = handler(PortDO, Irp->AssociatedIrp.SystemBuffer, Irp);
    if (status == STATUS_PENDING) {
        return status;
    }
    /* The I/O manager copies Information bytes back into the caller's
     * output buffer when there is one: a set control answering with the
     * size of its input record never makes it copy more than that buffer
     * holds. */
    if (outputLength != 0 && Irp->IoStatus.Information > outputLength) {
        Irp->IoStatus.Information = outputLength;
    }
    return status;
}
