/*
 * engines.h - entry points of the port's transfer engines, power handling and
 * USB requests that the core, device and dispatch code call into.
 */
#pragma once

#include <wdm.h>
#include "device/extension.h"

/* read/ */
NTSTATUS ReadDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PauseReading(PDEVICE_EXTENSION Ext);

/* write/ */
NTSTATUS WriteDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PauseWriteThread(PDEVICE_EXTENSION Ext);

/* usb/ */
NTSTATUS ResetBulkInPipe(PDEVICE_OBJECT PortDO, BOOLEAN ClearStall);
NTSTATUS ResetBulkOutPipe(PDEVICE_OBJECT PortDO, BOOLEAN ClearStall);
NTSTATUS SendAbstractState(PDEVICE_OBJECT PortDO, UCHAR InterfaceNumber, BOOLEAN Idle);

/* events/ */
NTSTATUS StartNotifyThread(PDEVICE_OBJECT PortDO);
/* Stops the notification thread and waits for it; PASSIVE_LEVEL only. */
VOID StopNotifyThread(PDEVICE_EXTENSION Ext);

/* power/ */
NTSTATUS PowerDispatch(PDEVICE_EXTENSION Ext, PIRP Irp, PIO_STACK_LOCATION IoStack);
VOID RearmIdleTimer(PDEVICE_EXTENSION Ext, UCHAR ClearBits, BOOLEAN OnlyIfExpired);
BOOLEAN PowerGate(PDEVICE_EXTENSION Ext, PIRP Irp, UCHAR BusyBit);
VOID CancelIdleRequest(PDEVICE_EXTENSION Ext);
KDEFERRED_ROUTINE IdleTimerExpired;

/* dispatch/pnp.cpp */
NTSTATUS HandlePnpRequest(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN PortDeleted);
NTSTATUS StartIoThreads(PDEVICE_EXTENSION Ext);
