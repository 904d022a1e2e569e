/*
 * device.h - creation of a port: the add-device sequence with its FDO, the
 * port device object with its names, links and device-map entry, and the
 * port's preallocated resources.
 */
#pragma once

#include <wdm.h>
#include "device/extension.h"

/* GUID_DEVINTERFACE_COMPORT {86E0D1E0-8089-11D0-9CE4-08003E301F73} */
DEFINE_GUID(GUID_DEVINTERFACE_COMPORT, 0x86E0D1E0, 0x8089, 0x11D0, 0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73);
/* GUID_DEVINTERFACE_MODEM {2C7089AA-2E0E-11D1-B114-00C04FC2AAE4} */
DEFINE_GUID(GUID_DEVINTERFACE_MODEM, 0x2C7089AA, 0x2E0E, 0x11D1, 0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4);

/* Longest text kept in PortNames before numbers stop being appended. */
#define ZR_PORT_NAMES_LIMIT 220

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
ULONG DetectDeviceType(PDEVICE_OBJECT PortDO);
NTSTATUS AddFdoToPort(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT Fdo);
NTSTATUS QueryCapabilities(PDEVICE_EXTENSION Ext);
VOID AdjustPowerMapping(PDEVICE_EXTENSION Ext);
NTSTATUS AllocateL2Buffers(PDEVICE_EXTENSION Ext);
NTSTATUS AllocateWriteSlots(PDEVICE_EXTENSION Ext);
/* A port bound to a deeper stack than its preallocated requests were made
 * for gets new ones; those that cannot be replaced are given up. */
NTSTATUS FitRequestsToStack(PDEVICE_EXTENSION Ext);
NTSTATUS AllocateSerialRecords(PDEVICE_OBJECT PortDO);

/* The port named by the device's PortName: a kept port that is not bound
 * to a present device (Reused TRUE; nothing of it is changed), or a new
 * one with its manager slot, on gPortList. */
PDEVICE_OBJECT FindOrCreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo, PBOOLEAN Reused);
PDEVICE_OBJECT CreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo, PUNICODE_STRING ucPortName,
                                const char *PortNameAnsi);
BOOLEAN CreatePortLinks(PDEVICE_OBJECT PortDO);
VOID RemovePortLinks(PDEVICE_OBJECT PortDO);
/* Adds the number of an ANSI port name (COM5 -> 5) to PortNames. */
VOID AddToPortNames(const char *PortNameAnsi);
