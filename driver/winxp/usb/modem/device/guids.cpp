/*
 * guids.cpp - the one translation unit that defines the device interface
 * GUIDs declared in device.h.
 */
#define INITGUID
#include "device/device.h"
