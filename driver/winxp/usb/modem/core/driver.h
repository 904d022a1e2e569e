/*
 * driver.h - driver-wide state of the USB modem port driver: the service
 * name and path, the add-device serialisation, the list of port devices and
 * the driver entry points.
 */
#pragma once

#include <wdm.h>

/* Every pool block of the driver carries this tag ("ZRDM" in memory). */
#define ZR_POOL_TAG ((ULONG)0x4D44525A)

/* Version string printed in banners and written as DriverVersion. */
#define ZR_DRIVER_VERSION "1.4.006X"
#define ZR_DRIVER_VERSION_W L"1.4.006X"

#define ZR_DRIVER_NAME_SIZE 255

/* gAddDeviceState values */
#define ADD_DEVICE_IDLE 0
#define ADD_DEVICE_RUNNING 1
#define ADD_DEVICE_RETIRING 2

/* One node of gPortList. */
typedef struct _PORT_LIST_NODE {
    PDEVICE_OBJECT PortDO;
    struct _PORT_LIST_NODE *Next;
} PORT_LIST_NODE, *PPORT_LIST_NODE;

extern char gDriverName[ZR_DRIVER_NAME_SIZE];
extern UNICODE_STRING gServicePath;
extern KEVENT gAddDeviceEvent;
extern LONG gAddDeviceState;
extern KSPIN_LOCK gAddDeviceLock;
extern PPORT_LIST_NODE gPortList;
extern KSPIN_LOCK gPortListLock;
extern BOOLEAN gPortListLockReady;
extern USHORT gPortCount;
/* Device numbers of \Device\YKUSB_<port>_<n>; never reused while loaded. */
extern LONG gDeviceNumber;

EXTERN_C NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID DriverUnload(PDRIVER_OBJECT DriverObject);

/* Takes a spin lock at DISPATCH_LEVEL when the caller is already there,
 * raising otherwise. */
KIRQL AcquireLockAt(PKSPIN_LOCK Lock, KIRQL CurrentIrql);
VOID ReleaseLockAt(PKSPIN_LOCK Lock, KIRQL OldIrql, KIRQL CurrentIrql);

/* Unlinks PortDO's node from gPortList (under gPortListLock) and frees it;
 * FALSE when the port was not on the list. */
BOOLEAN UnlinkPortNode(PDEVICE_OBJECT PortDO);
