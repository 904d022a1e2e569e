/*
 * guids.cpp - the one translation unit that defines the device interface
 * GUIDs device.h brings in (ntddser.h, ntddmodm.h).
 */
#define INITGUID
#include "device/device.h"
