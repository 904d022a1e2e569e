// The serial probe: kernel code with the driver's headers.
#include "serial_probe.h"

#include "core/atomic.h"
#include "device/extension.h"

// Reads and writes a port's device extension directly, so tests can see state that no control
// reports and can plant counters and errors without moving data. The functions cast
// DeviceExtension, so the device object must be a port of this driver. Fields are copied one at a
// time without a lock; a view taken while the driver is busy can mix values from different
// moments.
void YkSerialView(PDEVICE_OBJECT portDO, YkSerialPortView *view)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)portDO->DeviceExtension;

    RtlZeroMemory(view, sizeof(*view));
    view->DeviceType = ReadUCharNoFence(&ext->DeviceType);
    view->DeviceState = ReadUShortNoFence(&ext->DeviceState);
    view->DtrRtsState = ReadUCharNoFence(&ext->DtrRtsState);
    view->ReadTimeoutMode = ReadUCharNoFence(&ext->ReadTimeoutMode);
    view->ReadIntervalOnly = ReadUCharNoFence(&ext->ReadIntervalOnly);
    view->ReadReturnOnAnyData = ReadUCharNoFence(&ext->ReadReturnOnAnyData);
    view->LsrMstEscapeChar = ReadUCharNoFence(&ext->LsrMstEscapeChar);
    view->CachedLineCodingValid = ReadUCharNoFence(&ext->CachedLineCodingValid);
    view->PurgeSequence = ReadLongNoFence(&ext->PurgeSequence);
    view->ReadBufferSize = ext->ReadBufferSize;
}

void YkSerialSetStats(PDEVICE_OBJECT portDO, const uint32_t counts[6])
{
    PSERIALPERF_STATS stats = ((PDEVICE_EXTENSION)portDO->DeviceExtension)->PerfStats;

    WriteULongNoFence(&stats->ReceivedCount, counts[0]);
    WriteULongNoFence(&stats->TransmittedCount, counts[1]);
    WriteULongNoFence(&stats->FrameErrorCount, counts[2]);
    WriteULongNoFence(&stats->SerialOverrunErrorCount, counts[3]);
    WriteULongNoFence(&stats->BufferOverrunErrorCount, counts[4]);
    WriteULongNoFence(&stats->ParityErrorCount, counts[5]);
}

void YkSerialNoteCommErrors(PDEVICE_OBJECT portDO, uint32_t errors, bool eof)
{
    PSERIAL_STATUS status = ((PDEVICE_EXTENSION)portDO->DeviceExtension)->CommStatus;

    // New error bits join those already noted, so calls with 1 and then 4 leave 5 if nothing
    // cleared them in between. The end-of-input flag is replaced on each call.
    InterlockedOr((LONG volatile *)&status->Errors, (LONG)errors);
    WriteUCharNoFence(&status->EofReceived, eof ? TRUE : FALSE);
}
