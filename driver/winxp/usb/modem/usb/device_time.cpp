/*
 * device_time.cpp - the clock message: once per load of the driver the
 * device is told the local time, packed into 32 bits.
 */
#include "usb/usb_requests.h"
#include "core/atomic.h"
#include "core/driver.h"

UCHAR gDeviceTimeSent;

/* Bits 0..5 second, 6..11 minute, 12..16 hour, 17..21 day, 22..25 month,
 * 26..31 the year counted from 1980 (modulo 64, and 63 from 2044 on). */
ULONG PackDeviceTime(const TIME_FIELDS *Time)
{
    ULONG year;

    if (Time->Year >= 2044) {
        year = 63;
    } else {
        year = (ULONG)(Time->Year - 1980) & 0x3F;
    }
    return ((ULONG)Time->Second & 0x3F) | (((ULONG)Time->Minute & 0x3F) << 6) | (((ULONG)Time->Hour & 0x1F) << 12) |
           (((ULONG)Time->Day & 0x1F) << 17) | (((ULONG)Time->Month & 0xF) << 22) | (year << 26);
}

NTSTATUS SendDeviceTime(PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    LARGE_INTEGER systemTime;
    LARGE_INTEGER localTime;
    TIME_FIELDS fields;
    PCONTROL_REQUEST request;
    ULONG packed;
    ULONG bytes;
    ULONG size = CONTROL_REQUEST_SIZE(sizeof(ULONG)) + 1;
    NTSTATUS status;

    /* Tested and set without a lock: two ports starting at the same moment
     * may both send it, which the device tolerates. */
    if (ReadUCharNoFence(&gDeviceTimeSent)) {
        return STATUS_SUCCESS;
    }
    WriteUCharNoFence(&gDeviceTimeSent, 1);

    KeQuerySystemTime(&systemTime);
    ExSystemTimeToLocalTime(&systemTime, &localTime);
    RtlTimeToTimeFields(&localTime, &fields);
    packed = PackDeviceTime(&fields);
    DbgPrint("BR_ZRUSB_SET_TIMER: timeValue = 0x%x\n", packed);

    request = (PCONTROL_REQUEST)ExAllocatePoolWithTag(NonPagedPool, size, ZR_POOL_TAG);
    if (request == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(request, size);
    request->bmRequestType = ZR_CLASS_INTERFACE_OUT;
    request->bRequest = ZR_REQUEST_SET_TIMER;
    request->wValue = 0;
    request->wIndex = 0;
    request->wLength = sizeof(ULONG);
    RtlCopyMemory(request->Data, &packed, sizeof(packed));

    if ((ReadUShortNoFence(&ext->DeviceState) & DS_PRESENT) == 0) {
        status = STATUS_DELETE_PENDING;
    } else {
        status = ControlRequest(PortDO, request, &bytes);
    }
    ExFreePoolWithTag(request, ZR_POOL_TAG);
    return status;
}
