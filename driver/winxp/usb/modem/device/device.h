/*
 * device.h - creation of a port: the add-device sequence with its FDO, the
 * port device object with its names, links and device-map entry, and the
 * port's preallocated resources.
 */
#pragma once

#include <wdm.h>
#include <ntddser.h> /* GUID_DEVINTERFACE_COMPORT */
#include <ntddmodm.h> /* GUID_DEVINTERFACE_MODEM */
#include "device/extension.h"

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
