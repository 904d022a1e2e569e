// A view of a port's read engine for the tests, and the few settings the
// tests need that no control sets yet. Built as kernel code next to the
// driver; this header uses plain types so that test code can include it.
#pragma once

#include <wdm.h>

#include <cstdint>

extern "C" {

struct YkReadView {
    // Receive ring and flow control.
    uint32_t RingSize, Ring80Pct, Ring90Pct;
    uint32_t RingLevel, InputLevel;
    // Items and requests.
    int32_t ItemsInUse, ItemsAllocated, ItemTimerRefs;
    int32_t OutstandingRead, OutstandingGeneral;
    uint32_t QueueLength, CompletionListLength;
    bool CurrentItem;
    // Threads.
    bool L1Thread, L2Thread;
    uint8_t L2Paused, L1Stopping, StopRequested;
    uint32_t L2Buffers, L2Submitted, L2Completed;
    uint32_t MaxPipeXferSize;
    // Time-out class.
    uint8_t TimeoutMode, IntervalOnly, ReturnOnAnyData;
    // Errors and statistics.
    uint32_t Errors;
    uint32_t ReceivedCount, BufferOverrunErrorCount;
    uint8_t ReadErrorCount, DeviceFailed;
    uint16_t DeviceState;
};

// The read engine of the port a device object of its stack belongs to.
void YkReadViewOf(PDEVICE_OBJECT portDO, YkReadView *view);

// What a purge of received data will ask of the read engine for the read
// the L1 thread is serving: marked as purged, it is dropped with the data
// in flight, and the purge waits (at most 2 s) for the L1 thread to say so.
// Whether there was such a read.
bool YkReadPurgeCurrentRead(PDEVICE_OBJECT portDO);

}
