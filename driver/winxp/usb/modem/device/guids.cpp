/*
 * guids.cpp - the one translation unit that defines the device interface
 * GUIDs device.h brings in (ntddser.h, ntddmodm.h) and the WMI data block
 * GUIDs the port serves (wdmguid.h).
 */
#define INITGUID
#include "device/device.h"
#include <wdmguid.h>
