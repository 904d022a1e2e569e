/*
 * usb_requests.h - the port's USB transport: synchronous URB submission,
 * class and vendor control requests, pipe resets and abort, the small
 * control messages the driver sends, and the configuration of the device
 * with its interface selection.
 */
#pragma once

#include <wdm.h>
#include <usbdi.h>
#include <usbdlib.h>
#include "device/extension.h"

#ifndef STATUS_DEVICE_CONFIGURATION_ERROR
#define STATUS_DEVICE_CONFIGURATION_ERROR ((NTSTATUS)0xC0000182L)
#endif

/* No pipe of that role. */
#define ZR_NO_PIPE 0xFF

#pragma pack(push, 1)

/* An 8-byte USB SETUP packet immediately followed by its data stage
 * (wLength bytes: sent for host-to-device, filled for device-to-host). */
typedef struct _CONTROL_REQUEST {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
    UCHAR Data[1];
} CONTROL_REQUEST, *PCONTROL_REQUEST;

/* The line settings in their working form: the 7-byte CDC line coding
 * after the SETUP packet of GET/SET_LINE_CODING, so that the record is sent
 * as it stands with ControlRequest. Inside the driver the last byte holds
 * the word length code (2 = 7 data bits, 3 = 8 data bits); it becomes the
 * CDC bDataBits only on the wire. */
typedef struct _LINE_CODING {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
    ULONG dwDTERate;
    UCHAR bCharFormat;
    UCHAR bParityType;
    UCHAR WordLength;
} LINE_CODING, *PLINE_CODING;

/* Bytes of the CDC line coding on the wire. */
#define LINE_CODING_DATA_SIZE 7

#pragma pack(pop)

#define CONTROL_SETUP_SIZE 8
/* Bytes of a CONTROL_REQUEST with DataLength data bytes. */
#define CONTROL_REQUEST_SIZE(DataLength) (CONTROL_SETUP_SIZE + (DataLength))

/* bmRequestType values */
#define ZR_CLASS_INTERFACE_OUT 0x21
#define ZR_CLASS_INTERFACE_IN 0xA1
#define ZR_VENDOR_DEVICE_IN 0xC0

/* CDC class requests */
#define CDC_SET_COMM_FEATURE 0x02
#define CDC_SET_LINE_CODING 0x20
#define CDC_GET_LINE_CODING 0x21
#define CDC_SET_CONTROL_LINE_STATE 0x22
#define CDC_SEND_BREAK 0x23
#define CDC_ABSTRACT_STATE 0x0001

/* Vendor requests: the clock message and the framing query. */
#define ZR_REQUEST_SET_TIMER 0xFD
#define ZR_REQUEST_FRAMING_QUERY 0xFE

/* Time limits of a synchronous request, in 100-ns units (relative). */
#define ZR_URB_TIMEOUT (-20000000LL)
#define ZR_URB_FINISH_TIMEOUT (-10000000LL)
#define ZR_PIPE_RESET_RETRY_DELAY (-50000LL)

/* Idle busy bit of the dispatch path. */
#define ZR_IDLE_BUSY_DISPATCH 0x2

/* Set once the clock message has been sent in this load of the driver. */
extern UCHAR gDeviceTimeSent;

/* submit_urb.cpp */
NTSTATUS SubmitUrb(PDEVICE_OBJECT PortDO, PURB Urb);

/* control_request.cpp */
NTSTATUS ControlRequest(PDEVICE_OBJECT PortDO, PCONTROL_REQUEST Request, PULONG BytesTransferred);
NTSTATUS SendAbstractState(PDEVICE_OBJECT PortDO, UCHAR InterfaceNumber, BOOLEAN Idle);
NTSTATUS EnableRemoteWakeup(PDEVICE_OBJECT PortDO);

/* device_time.cpp */
NTSTATUS SendDeviceTime(PDEVICE_OBJECT PortDO);
/* The packed local time of the clock message. */
ULONG PackDeviceTime(const TIME_FIELDS *Time);

/* pipes.cpp */
NTSTATUS ResetBulkInPipe(PDEVICE_OBJECT PortDO, BOOLEAN ClearStall);
NTSTATUS ResetBulkOutPipe(PDEVICE_OBJECT PortDO, BOOLEAN ClearStall);
NTSTATUS ResetInterruptPipe(PDEVICE_OBJECT PortDO);
NTSTATUS AbortPipe(PDEVICE_OBJECT PortDO, UCHAR PipeIndex, UCHAR InterfaceNumber);
/* The selected pipe at PipeIndex of interface InterfaceNumber, or NULL when
 * the interface was not selected or has no such pipe. */
PUSBD_PIPE_INFORMATION PipeAt(PDEVICE_EXTENSION Ext, ULONG InterfaceNumber, ULONG PipeIndex);

/* configure.cpp */
NTSTATUS ConfigureDevice(PDEVICE_OBJECT PortDO);
NTSTATUS UnconfigureDevice(PDEVICE_OBJECT PortDO);
/* Frees the device and configuration descriptors and the interface copies
 * of a port (at every configuration and when the port is deleted). */
VOID FreeUsbConfiguration(PDEVICE_EXTENSION Ext);
VOID FreeInterfaceCopies(PDEVICE_EXTENSION Ext);

/* select_interfaces.cpp */
NTSTATUS SelectInterfaces(PDEVICE_OBJECT PortDO, PUSB_CONFIGURATION_DESCRIPTOR Config);

/* descriptor_check.cpp */
/* Checks a configuration read from the device before anything looks into
 * it: every descriptor inside wTotalLength with a usable bLength, interface
 * numbers below 16, endpoint counts as declared. */
NTSTATUS CheckConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Config, PCSTR PortName);
/* Scans the class-specific interface descriptors for the MDLM signature,
 * its detail bits and the abstract-control capabilities. */
VOID ScanFunctionalDescriptors(PDEVICE_EXTENSION Ext, PUSB_CONFIGURATION_DESCRIPTOR Config);

/* banners.cpp */
VOID PrintConfigurationBanner(PDEVICE_EXTENSION Ext);
