/*
 * properties.cpp - what the port tells applications it can do, and the
 * transfer statistics the read and write threads count.
 */
#include "serial/serial.h"
#include "core/atomic.h"

/* The record applications know, 64 bytes with its one-character tail. */
static_assert(sizeof(SERIAL_COMMPROP) == 64, "record size");
// Six ULONG counters of 4 bytes make 24. SerialGetStats checks the caller's buffer against this
// size and returns it as Information, so a changed record breaks applications built with the old
// one.
static_assert(sizeof(SERIALPERF_STATS) == 24, "record size");

#define COMMPROP_VERSION 2
#define PORT_CAPABILITIES                                                                                              \
    (SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_CD | SERIAL_PCF_PARITY_CHECK | SERIAL_PCF_TOTALTIMEOUTS |      \
     SERIAL_PCF_INTTIMEOUTS)
#define PORT_SETTABLE_PARAMS                                                                                           \
    (SERIAL_SP_PARITY | SERIAL_SP_BAUD | SERIAL_SP_DATABITS | SERIAL_SP_STOPBITS | SERIAL_SP_HANDSHAKING |             \
     SERIAL_SP_PARITY_CHECK | SERIAL_SP_CARRIER_DETECT)
/* Every rate from 75 to 115200 bit/s but the 57600 bit, and any rate. */
#define PORT_SETTABLE_BAUD 0x1003FFFF
#define PORT_SETTABLE_DATA (SERIAL_DATABITS_5 | SERIAL_DATABITS_6 | SERIAL_DATABITS_7 | SERIAL_DATABITS_8)
#define PORT_SETTABLE_STOP_PARITY                                                                                      \
    (SERIAL_STOPBITS_10 | SERIAL_STOPBITS_15 | SERIAL_STOPBITS_20 | SERIAL_PARITY_NONE | SERIAL_PARITY_ODD |           \
     SERIAL_PARITY_EVEN | SERIAL_PARITY_MARK | SERIAL_PARITY_SPACE)

// The record is put together in the extension's CommProp and copied out whole at the end. No lock
// is taken around CommProp, so the caller must not run two of these requests for one port at once.
NTSTATUS SerialGetProperties(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PSERIAL_COMMPROP prop = ext->CommProp;
    NTSTATUS status;

    status = CheckOutputRecord(Buffer, Irp, sizeof(SERIAL_COMMPROP));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Clears what an earlier request left, so fields not set below, such as MaxTxQueue and the
    // provider-specific ones, reach the application as zero. A MaxTxQueue of zero means that no
    // maximum is imposed.
    RtlZeroMemory(prop, sizeof(SERIAL_COMMPROP));
    prop->PacketLength = sizeof(SERIAL_COMMPROP);
    prop->PacketVersion = COMMPROP_VERSION;
    prop->ServiceMask = SERIAL_SP_SERIALCOMM;
    prop->MaxRxQueue = ext->ReadBufferSize;
    prop->MaxBaud = SERIAL_BAUD_USER;
    // A port with no type yet still gets a full record and success; only the subtype differs.
    prop->ProvSubType = (ReadUCharNoFence(&ext->DeviceType) == PORT_TYPE_NONE) ? SERIAL_SP_UNSPECIFIED : SERIAL_SP_RS232;
    prop->ProvCapabilities = PORT_CAPABILITIES;
    prop->SettableParams = PORT_SETTABLE_PARAMS;
    // 57600 has no bit of its own here but falls under the any-rate bit, in keeping with
    // SerialSetBaudRate, which passes on whatever rate it is given.
    prop->SettableBaud = PORT_SETTABLE_BAUD;
    prop->SettableData = PORT_SETTABLE_DATA;
    prop->SettableStopParity = PORT_SETTABLE_STOP_PARITY;
    prop->CurrentTxQueue = 0;
    prop->CurrentRxQueue = ext->ReadBufferSize;
    RtlCopyMemory(Buffer, prop, sizeof(SERIAL_COMMPROP));
    Irp->IoStatus.Information = sizeof(SERIAL_COMMPROP);
    return STATUS_SUCCESS;
}

/* The counters are raised by the transfer threads as the request reads
 * them: each is read (and cleared) as one whole value. */
NTSTATUS SerialGetStats(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PSERIALPERF_STATS stats = (PSERIALPERF_STATS)Buffer;
    NTSTATUS status;

    status = CheckOutputRecord(Buffer, Irp, sizeof(SERIALPERF_STATS));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The six reads are not one snapshot: a transfer that ends between them can show in a later
    // counter and be absent from an earlier one.
    stats->ReceivedCount = ReadULongNoFence(&ext->PerfStats->ReceivedCount);
    stats->TransmittedCount = ReadULongNoFence(&ext->PerfStats->TransmittedCount);
    stats->FrameErrorCount = ReadULongNoFence(&ext->PerfStats->FrameErrorCount);
    stats->SerialOverrunErrorCount = ReadULongNoFence(&ext->PerfStats->SerialOverrunErrorCount);
    stats->BufferOverrunErrorCount = ReadULongNoFence(&ext->PerfStats->BufferOverrunErrorCount);
    stats->ParityErrorCount = ReadULongNoFence(&ext->PerfStats->ParityErrorCount);
    Irp->IoStatus.Information = sizeof(SERIALPERF_STATS);
    return STATUS_SUCCESS;
}

// Counts added after the last SerialGetStats are lost, as the old values are not returned.
NTSTATUS SerialClearStats(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);

    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Irp);
    // The counters are cleared one after another without a lock, so data received after this write
    // can leave ReceivedCount above zero by the time the request ends.
    WriteULongNoFence(&ext->PerfStats->ReceivedCount, 0);
    WriteULongNoFence(&ext->PerfStats->TransmittedCount, 0);
    WriteULongNoFence(&ext->PerfStats->FrameErrorCount, 0);
    WriteULongNoFence(&ext->PerfStats->SerialOverrunErrorCount, 0);
    WriteULongNoFence(&ext->PerfStats->BufferOverrunErrorCount, 0);
    WriteULongNoFence(&ext->PerfStats->ParityErrorCount, 0);
    return STATUS_SUCCESS;
}
