/*
 * wdmguid.h - GUIDs of the standard WMI data blocks a device driver serves.
 * Define INITGUID in one translation unit before including it to define them.
 */
#pragma once

#include "ntdef.h"

/* The device may be powered down to save power. Data: one BOOLEAN. */
DEFINE_GUID(GUID_POWER_DEVICE_ENABLE, 0x827c0a6fL, 0xfeb0, 0x11d0, 0xbd, 0x26, 0x00, 0xaa, 0x00, 0xb7, 0xb3, 0x2a);
/* The device may wake the system. Data: one BOOLEAN. */
DEFINE_GUID(GUID_POWER_DEVICE_WAKE_ENABLE, 0xa9546a82L, 0xfeb0, 0x11d0, 0xbd, 0x26, 0x00, 0xaa, 0x00, 0xb7, 0xb3,
            0x2a);
/* Device idle time-outs. */
DEFINE_GUID(GUID_POWER_DEVICE_TIMEOUTS, 0xa45da735L, 0xfeb0, 0x11d0, 0xbd, 0x26, 0x00, 0xaa, 0x00, 0xb7, 0xb3, 0x2a);
