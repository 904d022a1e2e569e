// What the event tests read of a port's event machinery, and the parts of
// port teardown they play. Built as kernel code next to the driver; this
// header uses plain types so that test code can include it.
#pragma once

#include <wdm.h>

#include <cstdint>

extern "C" {

struct YkEventView {
    uint16_t EventState, DeviceState;
    uint8_t ModemStatus;  // with its change bits, which GET_MODEMSTATUS clears
    uint32_t WaitMask;
    int32_t DroppedNotifications;
    uint8_t InterruptPipeIndex;
    bool WaitHeld, NotifyHeld, NotifyThread;
    uint32_t Resident, DebugMask, SelectiveSuspendIdleTime;
};

void YkEventViewOf(PDEVICE_OBJECT portDO, YkEventView *view);

// The notification parser on `length` bytes: its kind (0 none, 1 ignored,
// 2 malformed, 3 SERIAL_STATE, 4 CONNECTION_SPEED_CHANGE) and fields.
int YkParseNotification(const uint8_t *bytes, uint32_t length, uint16_t *serialState, uint32_t *downstream,
                        uint32_t *upstream);
uint16_t YkSerialStateLines(uint16_t bitmap);

// Stops the registry polling as removal does; true when acknowledged.
bool YkStopRegistryPoll(PDEVICE_OBJECT portDO);
}

extern "C" {
// Sets the driver-wide Resident switch (a test that changed it puts it
// back).
void YkSetResident(uint32_t value);
}
