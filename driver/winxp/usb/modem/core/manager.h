/*
 * manager.h - the table of per-port slots and the manager thread that stops
 * and reaps the dispatch threads of deleted ports.
 */
#pragma once

#include <wdm.h>

#define ZR_MANAGER_SLOTS 2048

/* One slot per port: the port's dispatch thread and its events, kept here
 * so that they outlive the port's DEVICE_EXTENSION. */
typedef struct _MANAGER_SLOT {
    UCHAR InUse;
    KEVENT DispatchEvent;
    KEVENT ReadPipeResetEvent;
    KEVENT WritePipeResetEvent;
    KEVENT StartIoEvent;
    KEVENT ResumeEvent;
    KEVENT ResumeDoneEvent;
    KEVENT WakeEvent;
    UCHAR PendingCleanup;
    KEVENT DispatchStopEvent;
    KEVENT DispatchExitedEvent;
    HANDLE DispatchThreadHandle;
    PKTHREAD DispatchThread;
} MANAGER_SLOT, *PMANAGER_SLOT;

extern PMANAGER_SLOT gDeviceTable;
extern KSPIN_LOCK gManagerLock;
extern KEVENT gManagerKickEvent;
extern KEVENT gManagerStopEvent;
extern KEVENT gManagerStartedEvent;
extern KEVENT gManagerExitedEvent;
extern UCHAR gManagerStartOk;
extern HANDLE gManagerThreadHandle;
extern PKTHREAD gManagerThread;

NTSTATUS StartManager(VOID);
VOID StopManager(VOID);
LONG AllocateManagerSlot(VOID);
NTSTATUS ReleaseSlot(LONG Index);
/* Marks a deleted port's slot for the manager and kicks the manager. */
VOID MarkSlotForCleanup(LONG Index);
/* Forgets every manager global (a fresh load). */
VOID ResetManagerState(VOID);
