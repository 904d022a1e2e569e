/*
 * events.h - what the files of the serial event machinery share: the
 * layout of the event word, the wait-notify values, and the routines the
 * controls and the notification thread call on each other.
 */
#pragma once

#include <wdm.h>
#include <ntddser.h>
#include "core/engines.h"

/* EventState: the line levels (CTS, DSR, RLSD, break, error, ring) and the
 * events pending since the last completed wait. */
#define EVENT_LEVEL_BITS 0x01F8
#define EVENT_PENDING_BITS 0xFE07

/* Values a wait-notify request completes with. */
#define WAIT_NOTIFY_DEVICE_FAILED 1
#define WAIT_NOTIFY_ALREADY_HELD 2

/* serial_events.cpp */
/* Re-reports every asserted line as a change (levels are taken as stale);
 * pending events stay. Returns the event word with QueryOnly. */
USHORT RefreshModemStatus(PDEVICE_OBJECT PortDO, BOOLEAN QueryOnly);
/* Completes a held wait-on-mask with the value 0: the mask changed. */
VOID CompleteWaitOnSetMask(PDEVICE_EXTENSION Ext);
/* Puts a finished request on ControlCompletionList for the notification
 * thread; caller holds EventLock. */
VOID QueueControlCompletion(PDEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
/* Holds Irp in *Slot with its cancel routine; a request cancelled as it
 * came goes to the completion list at once. STATUS_PENDING either way;
 * caller holds EventLock. */
NTSTATUS HoldRequest(PDEVICE_EXTENSION Ext, PIRP *Slot, PIRP Irp, PDRIVER_CANCEL CancelRoutine);
DRIVER_CANCEL CancelWaitOnMaskIrp;
DRIVER_CANCEL CancelWaitNotifyIrp;

/* speed_change.cpp: pauses or resumes the two data directions after a
 * CONNECTION_SPEED_CHANGE; a rate of 0 pauses, any other resumes. */
VOID HandleSpeedChange(PDEVICE_EXTENSION Ext, ULONG DownstreamRate, ULONG UpstreamRate);

/* registry_poll.cpp: re-reads the values an administrator may change
 * while the port runs; FALSE when a key could not be opened (the values
 * not read keep their settings). */
BOOLEAN PollRegistry(PDEVICE_EXTENSION Ext);
