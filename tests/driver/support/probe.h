// Read-only views of the driver's internal state for the tests, and direct
// calls into a few of its routines. The probe is built as kernel code next
// to the driver; this header uses plain types only, so that ordinary test
// code can include it.
#pragma once

#include <wdm.h>

#include <cstddef>
#include <cstdint>

extern "C" {

struct YkVendorConfigView {
    uint8_t ContinueOnOverflow, ContinueOnDataError;
    uint8_t Use128ByteInPkt, Use256ByteInPkt, Use512ByteInPkt, Use1024ByteInPkt, Use2048ByteInPkt;
    uint8_t Use1kByteOutPkt, Use2kByteOutPkt, Use4kByteOutPkt;
    uint8_t Use128KReadBuffer, Use256KReadBuffer;
    uint8_t NoTimeoutOnCtlReq, RetryOnTxError, UseReadArray, UseMultiWrites;
    uint8_t LoggingWriteThrough, EnableLogging, LogLatestPkts;
    uint16_t MinInPktSize, WriteUnitSize;
    uint32_t InternalReadBufSize, NumOfRetriesOnError, MaxPipeXferSize, NumberOfL2Buffers;
    uint32_t DebugMask;
    uint8_t DebugLevel;
    uint32_t Resident;
    char PortNames[256];
};

struct YkDriverView {
    char DriverName[256];
    char ServicePath[512];
    uint32_t ServicePathLength;
    YkVendorConfigView Config;
    int32_t AddDeviceState;
    uint16_t PortCount;
    int32_t DeviceNumber;
    bool DeviceTable;
    bool ManagerThread;
};

struct YkPortView {
    PDEVICE_OBJECT PortDO, Pdo, Fdo, LowerDeviceObject;
    char PortNameAnsi[16];
    char DeviceMapEntry[256];
    char UnprotectedLink[256];
    char PortName[256];
    char InterfaceName[512];
    uint16_t DeviceState;
    uint8_t Reattached, DeviceFailed, RemovalPending, PortOpen, OpenedThroughStack;
    uint32_t NumberOfL2Buffers, L2BuffersReady, WriteSlotCount, WriteSlotsReady, FreeSlots;
    // Stack locations of the port device object, and the fewest any of the
    // port's preallocated requests (read buffers, write slots) has.
    int32_t PortStackSize, ShallowestRequest;
    uint32_t ReadBufferSize, ReadBuf80Pct, ReadBuf90Pct;
    bool RingAtStart;
    uint8_t ReadBufferRewound;
    uint32_t MaxPipeXferSize, NumOfRetriesOnError;
    uint16_t MinInPktSize, WriteUnitSize;
    uint8_t UseReadArray, UseMultiWrites, ContinueOnOverflow, ContinueOnDataError, RetryOnTxError;
    uint8_t NoTimeoutOnCtlReq, EnableLogging, LogLatestPkts, LoggingWriteThrough;
    uint32_t DebugMask;
    uint8_t DebugLevel;
    uint8_t LoggingDirectoryPresent;
    char LoggingDirectory[256];
    uint8_t PowerManagementEnabled, WaitWakeEnabled;
    uint16_t WdmVersion;
    uint32_t WaitMask;
    uint32_t FramingBufferSize;
    bool FramingAllFF;
    bool SerialRecordsZeroed;
    int32_t ManagerSlot;
    uint32_t SystemPowerState, DevicePowerState, IdleDevicePowerState;
    uint32_t CapDeviceState[7];
    uint32_t D1Latency, D2Latency;
    int32_t DispatchEntriesAllocated, DispatchEntriesQueued;
    int32_t Outstanding[3];
    uint32_t FdoCount;
    uint32_t FdoDeviceType;
    uint32_t QueueLength, CancelledLength;
    int32_t PurgeSequence;
    bool NotifyThread;
};

struct YkSlotView {
    bool InUse, PendingCleanup, Thread;
};

// The port whose ANSI port name is `portName`, from the driver's port list.
bool YkProbePort(const char *portName, YkPortView *view);
// The port a device object belongs to (port device object or FDO).
bool YkProbePortOf(PDEVICE_OBJECT device, YkPortView *view);
void YkProbeDriver(YkDriverView *view);
bool YkProbeSlot(int32_t index, YkSlotView *view);
// The requests waiting on a port's dispatch queue, in queue order.
size_t YkProbeQueue(PDEVICE_OBJECT portDO, PIRP *irps, size_t max);
// Takes the lowest free manager slot as a port creation would; -1 when none.
int32_t YkProbeAllocateSlot(void);
// Sets every event of a slot, as a port's work may leave them; whether any
// of them is set.
void YkProbeSignalSlotEvents(int32_t index);
bool YkProbeSlotEventsSet(int32_t index);
// Frees a slot that has no dispatch thread.
NTSTATUS YkProbeReleaseSlot(int32_t index);
// A slot marked for cleanup, as a deleted port leaves it, with a thread
// that plays its dispatch thread, but without waking the manager: only the
// manager's last pass at unload reaps it. The slot's index, -1 on failure.
int32_t YkProbePlantPendingSlot(void);
// Whether the planted thread was told to stop and exited.
bool YkProbePlantedThreadStopped(void);
// The request trace line the driver would print.
size_t YkProbeFormatTrace(char *out, size_t size, PIRP irp, PDEVICE_OBJECT device, PDEVICE_OBJECT portDO,
                          KIRQL irql);
}
