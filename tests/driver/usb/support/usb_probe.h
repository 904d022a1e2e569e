// Views of a port's USB state and direct calls into the driver's USB
// requests, for the tests. Built as kernel code next to the driver; this
// header uses plain types so that test code can include it.
#pragma once

#include <wdm.h>

#include <cstdint>

#ifndef STATUS_DEVICE_CONFIGURATION_ERROR
#define STATUS_DEVICE_CONFIGURATION_ERROR ((NTSTATUS)0xC0000182L)
#endif

extern "C" {

struct YkUsbPortView {
    PDEVICE_OBJECT PortDO;
    PDEVICE_OBJECT Fdo;
    char PortNameAnsi[16];
    uint16_t DeviceState;
    uint8_t DeviceType;
    uint8_t BulkInPipeIndex, BulkOutPipeIndex, InterruptPipeIndex, SavedInterruptPipeIndex;
    uint8_t DataInterfaceNumber;
    uint16_t CommInterfaceNumber;
    // Endpoint addresses of the pipes playing each role (0: none).
    uint8_t BulkInEndpoint, BulkOutEndpoint, InterruptEndpoint;
    uint16_t BulkOutMaxPacketSize, MinInPktSize, WriteUnitSize;
    uint32_t WriteChunkSize;
    uint8_t MdlmGuidMatched, FramingQueryEnabled, CommFeatureSupported, WriteFraming, RemoteWakeupEnabled;
    uint8_t DeviceFailed, RemovalPending, PortOpen, OpenedThroughStack, NoTimeoutOnCtlReq;
    uint8_t DtrRtsState;
    uint8_t Reattached;
    // Bit n set: interface n was selected; its alternate setting.
    uint16_t InterfaceMask;
    uint8_t AlternateSetting[16];
    bool HasConfigurationHandle, HasDeviceDescriptor, HasConfigurationDescriptor;
    uint8_t SelectedConfigurationValue;
    int32_t OutstandingGeneral;
    uint8_t DeviceTimeSent;
};

// The port behind a device object of its stack (the PDO, the FDO or the
// port device object itself); nullptr when there is none.
PDEVICE_OBJECT YkUsbPortOf(PDEVICE_OBJECT device);
void YkUsbView(PDEVICE_OBJECT portDO, YkUsbPortView *view);

// A class or vendor request built from its SETUP fields; `data` holds
// `length` bytes (sent, or filled for an IN request).
NTSTATUS YkUsbControlRequest(PDEVICE_OBJECT portDO, uint8_t requestType, uint8_t request, uint16_t value,
                             uint16_t index, uint16_t length, uint8_t *data, uint32_t *bytes);

enum YkUsbOperation {
    YkUsbConfigure,
    YkUsbUnconfigure,
    YkUsbResetBulkIn,   // arg: clear stall
    YkUsbResetBulkOut,  // arg: clear stall
    YkUsbResetInterrupt,
    YkUsbAbortBulkOut,
    YkUsbAbstractState,  // arg: idle
    YkUsbDeviceTime,
    YkUsbRemoteWakeup,
};
NTSTATUS YkUsbCall(PDEVICE_OBJECT portDO, YkUsbOperation operation, int argument);

// The driver-wide Resident setting, as the registry re-read sets it.
void YkUsbSetResident(uint32_t value);

// The clock message's packed local time for the given calendar fields.
uint32_t YkUsbPackTime(int year, int month, int day, int hour, int minute, int second);
}
