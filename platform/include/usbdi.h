/*
 * usbdi.h - the USB driver interface as a client driver includes it: the URB
 * interface (usb.h) and the internal USB device controls (usbioctl.h).
 */
#pragma once

#include "usb.h"
#include "usbioctl.h"

/* Interface version reported by USBD_GetUSBDIVersion: USBDI 6.00, USB 2.00. */
#define USBDI_VERSION 0x00000600
#define USB_SUPPORTED_VERSION 0x00000200
