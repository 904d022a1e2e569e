// What the serial-control tests read of a port's settings that no control
// reports, and the counters the transfer engines keep, set as the engines
// would. Built as kernel code next to the driver; this header uses plain
// types so that test code can include it.
#pragma once

#include <wdm.h>

#include <cstdint>

extern "C" {

struct YkSerialPortView {
    uint8_t DeviceType;
    uint16_t DeviceState;
    uint8_t DtrRtsState;
    uint8_t ReadTimeoutMode, ReadIntervalOnly, ReadReturnOnAnyData;
    uint8_t LsrMstEscapeChar;
    uint8_t CachedLineCodingValid;
    int32_t PurgeSequence;
    uint32_t ReadBufferSize;
};

void YkSerialView(PDEVICE_OBJECT portDO, YkSerialPortView *view);

// The transfer statistics as the read and write threads leave them.
void YkSerialSetStats(PDEVICE_OBJECT portDO, const uint32_t counts[6]);

// Error bits and the end-of-input flag as the read engine notes them.
void YkSerialNoteCommErrors(PDEVICE_OBJECT portDO, uint32_t errors, bool eof);
}
