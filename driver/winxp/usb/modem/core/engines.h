/*
 * engines.h - entry points of the port's transfer engines, power handling and
 * USB requests that the core, device and dispatch code call into.
 */
#pragma once

#include <wdm.h>
#include "device/extension.h"

/* read/item_timer.cpp: the timer of a read or write item. Callers hold
 * the lock of the item's queue. */
/* Makes a taken item fresh for a new request: everything is cleared but
 * the timer's own state, which a deferred routine still on its way may
 * need; the deferred routine object is initialised once, when the item is
 * allocated. */
VOID PrepareIoItem(PIO_ITEM Item, PDEVICE_OBJECT PortDO, PIO_ITEM_COMPLETE Complete);
/* The remove-lock reference the timer will hold (tag = the item): taken
 * unless the item's timer already holds one. FALSE when removal has
 * begun. */
BOOLEAN TakeItemTimerReference(PIO_ITEM Item);
/* Arms (or re-arms) the item's timer for Milliseconds with its deferred
 * routine; the reference must be held. */
VOID SetItemTimer(PIO_ITEM Item, ULONG Milliseconds);
/* Stops the item's timer and gives its reference back, exactly once
 * whichever of this routine and the deferred routine comes first. */
VOID StopItemTimer(PIO_ITEM Item);
/* Called first by an item timer's deferred routine, under the queue lock:
 * TRUE when this is the expiry of the timer's current arming (the
 * reference stays held until StopItemTimer); FALSE for an expiry that was
 * stopped or overtaken by a new arming, which needs nothing more. */
BOOLEAN ItemTimerFired(PIO_ITEM Item);

/* read/ */
NTSTATUS ReadDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
/* Asks the L2 read thread to cancel its transfers and to submit no more
 * until ReadL2ResumeEvent; waits up to 5 s for it. */
NTSTATUS PauseReading(PDEVICE_EXTENSION Ext);
/* Starts the L1 read thread, which starts the L2 thread; PASSIVE_LEVEL. */
NTSTATUS StartReadThreads(PDEVICE_EXTENSION Ext);
/* Stops the read threads and rewinds the receive ring; PASSIVE_LEVEL only. */
NTSTATUS StopReadThreads(PDEVICE_EXTENSION Ext);
/* Empties the receive ring (both positions back at its start). */
VOID RewindReadBuffer(PDEVICE_EXTENSION Ext);
/* Takes a new SERIAL_TIMEOUTS record for the port and the read time-out
 * class its three read values give. */
VOID SetPortTimeouts(PDEVICE_EXTENSION Ext, const SERIAL_TIMEOUTS *Timeouts);
/* The port's SERIAL_TIMEOUTS record as last set. */
VOID GetPortTimeouts(PDEVICE_EXTENSION Ext, PSERIAL_TIMEOUTS Timeouts);
/* Received bytes not yet read: the ring's and those of the L2 buffers
 * still holding data. Caller holds ReadLock. */
ULONG InputQueueLevel(PDEVICE_EXTENSION Ext);
/* Queues an item for a read request, or, with Irp NULL, a carrier item
 * that moves received data into the ring while no read waits (nothing is
 * done when the queue is not empty). STATUS_PENDING when queued. */
NTSTATUS QueueReadItem(PDEVICE_EXTENSION Ext, PIRP Irp);
/* Raises EV_RXCHAR / EV_RXFLAG for data already in the ring, once until
 * RxEventLatch is cleared. */
VOID RaiseRxEvents(PDEVICE_EXTENSION Ext, BOOLEAN TakeLock);

/* write/ */
NTSTATUS WriteDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
/* Stops starting transfers and cancels those in flight; waits at most 5 s
 * for the thread to acknowledge. The pause lasts until WriteResumeEvent. */
NTSTATUS PauseWriteThread(PDEVICE_EXTENSION Ext);
NTSTATUS StartWriteThread(PDEVICE_EXTENSION Ext);
/* Stops the write thread; PASSIVE_LEVEL only. Queued writes stay queued. */
NTSTATUS StopWriteThread(PDEVICE_EXTENSION Ext);
/* IOCTL_SERIAL_IMMEDIATE_CHAR, once the request processor has checked the
 * input buffer and the port type. */
NTSTATUS ImmediateChar(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp);
/* Bytes written by applications and not yet taken by the device. */
ULONG PendingWriteBytes(PDEVICE_EXTENSION Ext);

/* usb/ */
NTSTATUS ResetBulkInPipe(PDEVICE_OBJECT PortDO, BOOLEAN ClearStall);
NTSTATUS ResetBulkOutPipe(PDEVICE_OBJECT PortDO, BOOLEAN ClearStall);
NTSTATUS SendAbstractState(PDEVICE_OBJECT PortDO, UCHAR InterfaceNumber, BOOLEAN Idle);

/* events/ */
NTSTATUS StartNotifyThread(PDEVICE_OBJECT PortDO);
/* Stops the notification thread and waits for it; PASSIVE_LEVEL only. */
VOID StopNotifyThread(PDEVICE_EXTENSION Ext);
/* Takes the port out of WMI when its device goes; the next start of the
 * notification thread (or the next device bound to a kept port) registers
 * it again. */
VOID DeregisterWmiProvider(PDEVICE_EXTENSION Ext);
/* Completes a held wait-notify request with the device-gone value. */
VOID SignalDeviceError(PDEVICE_EXTENSION Ext);
/* Complete the held wait-on-mask / wait-notify request with
 * STATUS_CANCELLED. */
VOID CancelWaitOnMask(PDEVICE_OBJECT DeviceObject);
VOID CancelWaitNotify(PDEVICE_OBJECT DeviceObject);
USHORT UpdateEventState(PDEVICE_EXTENSION Ext, USHORT Bits, USHORT Mask, BOOLEAN QueryOnly);
/* The event controls, each with the port device object, the request's
 * system buffer and the request, as the serial controls are called;
 * STATUS_PENDING when the request was taken over. */
NTSTATUS GetWaitMask(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp);
NTSTATUS SetWaitMask(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp);
NTSTATUS WaitOnMask(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp);
NTSTATUS GetModemStatus(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp);
NTSTATUS WaitNotify(PDEVICE_OBJECT PortDO, PVOID Buffer, PIRP Irp);

/* power/ */
/* Selective-suspend idle time in seconds when the value is absent, and its
 * bounds (0 turns selective suspend off). */
#define IDLE_TIME_DEFAULT 5
#define IDLE_TIME_MIN 3
#define IDLE_TIME_MAX 120
#define IDLE_TIME_SUSPEND_WHILE_OPEN 0x80000000UL
#define IDLE_TIME_SECONDS 0x00FFFFFFUL
NTSTATUS PowerDispatch(PDEVICE_EXTENSION Ext, PIRP Irp, PIO_STACK_LOCATION IoStack);
VOID RearmIdleTimer(PDEVICE_EXTENSION Ext, UCHAR ClearBits, BOOLEAN OnlyIfExpired);
BOOLEAN PowerGate(PDEVICE_EXTENSION Ext, PIRP Irp, UCHAR BusyBit);
/* TRUE when there was an idle request to cancel. */
BOOLEAN CancelIdleRequest(PDEVICE_EXTENSION Ext);
/* A request needs the suspended device (the dispatch thread, on WakeEvent). */
VOID WakeSuspendedDevice(PDEVICE_EXTENSION Ext);
/* At a start: the system is working, and a device left in low power is
 * brought back to D0. */
VOID PowerAtStart(PDEVICE_EXTENSION Ext);
/* Issues the selective-suspend idle request the idle timer asked for
 * (IdleRequestEvent); called by the notification thread. */
NTSTATUS SubmitIdleRequest(PDEVICE_EXTENSION Ext);
/* Before a system state the device cannot wake from: cancels wait-wake and
 * stops the idle countdown once a pending idle expiry has been handled. */
VOID PrepareDeepSleep(PDEVICE_EXTENSION Ext);
/* Stops the notification pipe and the idle countdown; with StopWake also a
 * pending idle request and the wait-wake request. */
NTSTATUS SuspendNotifyPipe(PDEVICE_EXTENSION Ext, BOOLEAN StopWake);
VOID StopIdleTimer(PDEVICE_EXTENSION Ext, UCHAR SetBits, BOOLEAN CancelRequest);
NTSTATUS RequestWaitWake(PDEVICE_EXTENSION Ext);
VOID CancelWaitWake(PDEVICE_EXTENSION Ext);
/* What a wait-wake request's pass through the port ends with: the next
 * power request may come, and its remove-lock hold goes. */
VOID FinishWaitWakePass(PDEVICE_EXTENSION Ext, PIRP Irp);
/* One of the requests counted in WakeRequestsInFlight has ended; its last
 * touch of the port. */
VOID EndWakeRequest(PDEVICE_EXTENSION Ext);
/* The WMI power controls (power/wmi.cpp). InitializeWmiContext fills the
 * port's WMI library context before the port registers as a provider. */
VOID InitializeWmiContext(PDEVICE_EXTENSION Ext);
VOID SetPowerManagementEnabled(PDEVICE_EXTENSION Ext, UCHAR Value);
VOID SetWaitWakeEnabled(PDEVICE_EXTENSION Ext, UCHAR Value);
/* Which setting WritePowerSetting stores in the service key. */
#define POWER_SETTING_MANAGEMENT 0
#define POWER_SETTING_WAIT_WAKE 1
NTSTATUS WritePowerSetting(PDEVICE_EXTENSION Ext, UCHAR Which, UCHAR Value);

/* serial/ */
/* The handler of a device control (its status; STATUS_PENDING when the
 * handler took the request over). */
NTSTATUS SerialDeviceControl(PDEVICE_OBJECT PortDO, PIRP Irp, PIO_STACK_LOCATION Stack);
NTSTATUS SerialInternalControl(PDEVICE_OBJECT PortDO, PIRP Irp, PIO_STACK_LOCATION Stack);
/* Gives a purge request its number as it is dispatched, before it waits in
 * the queue (never 0: 0 is a request that was not numbered). */
VOID NumberPurge(PDEVICE_EXTENSION Ext, PIRP Irp);
KDEFERRED_ROUTINE IdleTimerExpired;

/* dispatch/pnp.cpp */
NTSTATUS HandlePnpRequest(PDEVICE_EXTENSION Ext, PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN PortDeleted);
NTSTATUS StartIoThreads(PDEVICE_EXTENSION Ext);
