// Views of a port's write engine and the calls a test needs to play the
// parts of the driver that are not written yet (serial time-outs, the
// upstream pause the notification thread asks for, a held wait-notify
// request). Built as kernel code next to the driver; this header uses
// plain types so that test code can include it.
#pragma once

#include <wdm.h>

#include <cstdint>

extern "C" {

struct YkWriteView {
    int32_t ItemsInUse, ItemsAllocated;
    uint32_t Queued;                      // items on the write queue
    uint32_t SlotCount, FreeSlots, BusySlots, DoneSlots;
    uint32_t Tracked;                     // transfers on the tracking list
    uint32_t PendingBytes;                // what a status query reports
    uint32_t Transmitted;                 // bytes counted as transmitted
    int32_t Outstanding[3];
    int32_t ItemTimerRefs;
    uint16_t EventState, DeviceState;
    uint8_t TxErrorCount, DeviceFailed, WritePaused, WriteInFlight, PortOpen;
    uint32_t RetryLimit;
    uint16_t BulkOutMaxPacketSize;
    bool Thread;
    // The single-transfer thread and its framing.
    bool CurrentItem;
    uint8_t WriteFraming;
    uint32_t WriteChunkSize, FramingBufferSize;
};

void YkWriteViewOf(PDEVICE_OBJECT portDO, YkWriteView *view);
// The write total time-out of the port's serial time-outs.
void YkWriteSetTimeouts(PDEVICE_OBJECT portDO, uint32_t multiplier, uint32_t constant);
// Takes the pending serial events out of the event word, as a completed
// wait would, and returns them.
uint16_t YkWriteTakeEvents(PDEVICE_OBJECT portDO);
// The upstream pause and resume as the notification thread asks for them:
// true when the write thread acknowledged the pause within 10 s.
bool YkWriteUplinkPause(PDEVICE_OBJECT portDO);
void YkWriteUplinkResume(PDEVICE_OBJECT portDO);
// The dispatch thread's pause of the write thread, and the resume.
NTSTATUS YkWritePauseThread(PDEVICE_OBJECT portDO);
// True while a pause of the write thread has been asked for and the thread
// has not taken it yet.
bool YkWritePauseAsked(PDEVICE_OBJECT portDO);
void YkWriteResumeThread(PDEVICE_OBJECT portDO);
// The write thread's stop as close and Plug and Play call it.
NTSTATUS YkWriteStopThread(PDEVICE_OBJECT portDO);
// Holds `irp` (from yk::io::AllocateIrp with the port's stack size) as the
// port's IOCTL_WENXSER_WAIT_NOTIFY request with `buffer` (4 bytes) as its
// system buffer, the way the port holds one it accepted.
NTSTATUS YkWriteHoldNotify(PDEVICE_OBJECT portDO, PIRP irp, void *buffer);
}
