/*
 * usbioctl.h - internal device controls a client driver sends to the USB bus
 * driver below it (IRP_MJ_INTERNAL_DEVICE_CONTROL), and the records they carry.
 *
 * The codes are FILE_DEVICE_USB (0x22) controls; the values are spelled out so
 * that this header does not depend on the order in which wdm.h is included.
 */
#pragma once

#include "ntdef.h"

#define FILE_DEVICE_USB 0x00000022
#define USB_SUBMIT_URB 0
#define USB_RESET_PORT 1
#define USB_GET_ROOTHUB_PDO 3
#define USB_GET_PORT_STATUS 4
#define USB_ENABLE_PORT 5
#define USB_GET_HUB_COUNT 6
#define USB_CYCLE_PORT 7
#define USB_GET_HUB_NAME 8
#define USB_IDLE_NOTIFICATION 9

/* URB in Parameters.Others.Argument1. */
#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003
#define IOCTL_INTERNAL_USB_RESET_PORT 0x00220007
#define IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO 0x0022000F
/* ULONG port status in Parameters.Others.Argument1. */
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS 0x00220013
#define IOCTL_INTERNAL_USB_ENABLE_PORT 0x00220017
#define IOCTL_INTERNAL_USB_GET_HUB_COUNT 0x0022001B
#define IOCTL_INTERNAL_USB_CYCLE_PORT 0x0022001F
#define IOCTL_INTERNAL_USB_GET_HUB_NAME 0x00220020
/* USB_IDLE_CALLBACK_INFO in Parameters.DeviceIoControl.Type3InputBuffer. */
#define IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION 0x00220027

/* Port status bits of IOCTL_INTERNAL_USB_GET_PORT_STATUS. */
#define USBD_PORT_ENABLED 0x00000001
#define USBD_PORT_CONNECTED 0x00000002

#ifdef __cplusplus
extern "C" {
#endif

/* Called by the bus driver, at PASSIVE_LEVEL, when the device may be
 * suspended now. */
typedef VOID (*USB_IDLE_CALLBACK)(PVOID Context);

typedef struct _USB_IDLE_CALLBACK_INFO {
    USB_IDLE_CALLBACK IdleCallback;
    PVOID IdleContext;
} USB_IDLE_CALLBACK_INFO, *PUSB_IDLE_CALLBACK_INFO;

#ifdef __cplusplus
}
static_assert(sizeof(USB_IDLE_CALLBACK_INFO) == 16, "idle callback record is 16 bytes");
#endif
