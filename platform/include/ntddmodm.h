/*
 * ntddmodm.h - the modem device interface class.
 *
 * Our own declaration of the documented GUID. Define INITGUID in one
 * translation unit before including it to define the GUID there.
 */
#pragma once

#include "ntdef.h"

/* Device interface class of modems. */
DEFINE_GUID(GUID_DEVINTERFACE_MODEM, 0x2C7089AA, 0x2E0E, 0x11D1, 0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4);
#define GUID_CLASS_MODEM GUID_DEVINTERFACE_MODEM
