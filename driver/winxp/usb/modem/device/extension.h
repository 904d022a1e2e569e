/*
 * extension.h - the records of a port: DEVICE_EXTENSION carried by the named
 * port device object PortDO, FDO_EXTENSION carried by each FDO, and the
 * records the port's queues and transfer engines are built from.
 */
#pragma once

#include <wdm.h>
#include <ntddser.h>
#include <usb.h>
#include <wmilib.h>

struct _DEVICE_EXTENSION;
struct _IO_ITEM;

/* DeviceState bits */
#define DS_PRESENT 0x0001
#define DS_CONFIGURED 0x0002
#define DS_STARTED 0x0004
#define DS_STOP_PENDING 0x0008
#define DS_REMOVE_PENDING 0x0010
#define DS_STATUS_REFRESH 0x0020
#define DS_OPEN 0x0040
#define DS_REMOVED 0x0100
#define DS_USABLE (DS_PRESENT | DS_STARTED)

/* DeviceType values chosen at configuration */
#define PORT_TYPE_UNCONFIGURED 0
#define PORT_TYPE_CDC 1
#define PORT_TYPE_SERIAL 3
#define PORT_TYPE_CONTROL 4
#define PORT_TYPE_NONE 0xFF

#define ZR_MAX_INTERFACES 16
#define ZR_MAX_L2_BUFFERS 16
#define ZR_MAX_WRITE_SLOTS 16
#define ZR_WRITE_SLOT_COUNT 8
#define ZR_FRAMING_BUFFER_SIZE 4096

/* Wait-array sizes */
#define ZR_L2_WAIT_FIXED 7
#define ZR_WRITE_WAIT_FIXED 12
#define ZR_READ_L2_WAIT_OBJECTS (ZR_L2_WAIT_FIXED + ZR_MAX_L2_BUFFERS)
#define ZR_READ_L1_WAIT_OBJECTS 8
#define ZR_WRITE_WAIT_OBJECTS (ZR_WRITE_WAIT_FIXED + ZR_MAX_WRITE_SLOTS)
#define ZR_NOTIFY_WAIT_OBJECTS 11

/* Indexes of OutstandingRequests and kinds of DrainCompletionList */
#define OUTSTANDING_GENERAL 0
#define OUTSTANDING_READ 1
#define OUTSTANDING_WRITE 2

/* Marks an FDO_EXTENSION. The value can never be an address, so a port's
 * DEVICE_EXTENSION (whose field at the same place is a pointer) is never
 * taken for an FDO's. */
#define FDO_SIGNATURE 0xF0D0F0D05A52444DULL

/* The FDO's record. */
typedef struct _FDO_EXTENSION {
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT FunctionDeviceObject;
    PDEVICE_OBJECT PortDO;
    ULONGLONG Signature;
} FDO_EXTENSION, *PFDO_EXTENSION;

/* One node of a port's FdoList. */
typedef struct _FDO_NODE {
    PDEVICE_OBJECT Fdo;
    struct _FDO_NODE *Next;
} FDO_NODE, *PFDO_NODE;

/* Completion routine of an item; LockHeld tells that the caller already
 * holds the lock of the item's queue. */
typedef VOID IO_ITEM_COMPLETE(struct _IO_ITEM *Item, BOOLEAN LockHeld);
typedef IO_ITEM_COMPLETE *PIO_ITEM_COMPLETE;

/* One read or write request in a port queue. */
typedef struct _IO_ITEM {
    LIST_ENTRY Link;
    PDEVICE_OBJECT PortDevice;
    /* PurgeSequence when the item was last queued */
    LONG PurgeSnapshot;
    PUCHAR Data;
    /* write items */
    PUCHAR Buffer;
    ULONG Length;
    PUCHAR SendPosition;
    union {
        ULONG DataLength; /* read items */
        ULONG Remaining;  /* write items */
    };
    NTSTATUS Status;
    PIO_ITEM_COMPLETE Complete;
    PIRP Irp;
    KTIMER Timer;
    KDPC TimerDpc;
    UCHAR TimedOut;
    ULONG TimeoutMs;
    ULONG IntervalMs;
    UCHAR IntervalTimerSet;
    UCHAR Purged;
    UCHAR AnyDataCompletes;
    UCHAR Framed; /* write items: Remaining counts framed bytes */
    LONG QueuedNumber; /* read items: ReadItemsQueued when it was queued */
    struct _IO_ITEM *Next;
    /* The timer's own state, kept when the item is reused (its deferred
     * routine may still be on its way): TimerArmed while the timer is set
     * for the current arming, TimerReference while the timer holds a
     * remove-lock reference (tag = the item). Changed under the lock of the
     * item's queue. */
    UCHAR TimerArmed;
    UCHAR TimerReference;
} IO_ITEM, *PIO_ITEM;

/* L2_BUFFER.BufferState */
#define L2_FREE 0
#define L2_SUBMITTED 1
#define L2_COMPLETED 2

/* One second-level read buffer. */
typedef struct _L2_BUFFER {
    LIST_ENTRY Link;
    NTSTATUS Status;
    PUCHAR Data;
    ULONG Length;
    UCHAR HasData;
    struct _DEVICE_EXTENSION *Port;
    UCHAR Index;
    PIRP Irp;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER Urb;
    ULONG BufferState;
    LONG ReadsQueuedAtEnd; /* ReadItemsQueued when the transfer came back */
    KEVENT Event;
} L2_BUFFER, *PL2_BUFFER;

/* One in-flight bulk-out transfer of the multi-transfer write thread. */
typedef struct _WRITE_SLOT {
    LIST_ENTRY Link;
    struct _DEVICE_EXTENSION *Port;
    PIO_ITEM Item;
    PIRP Irp;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER Urb;
    KEVENT Event;
    ULONG Bytes;
    ULONG Index;
    ULONG SlotState;
} WRITE_SLOT, *PWRITE_SLOT;

typedef struct _SLOT_CANCEL {
    LIST_ENTRY Link;
    LONG Index;
} SLOT_CANCEL, *PSLOT_CANCEL;

typedef struct _TRACKING_ENTRY {
    PIO_ITEM Item;
    PIRP Irp;
    ULONG InfoAfter;
    PWRITE_SLOT Slot;
    UCHAR Done;
    LIST_ENTRY Link;
} TRACKING_ENTRY, *PTRACKING_ENTRY;

typedef struct _POWER_IRP_CONTEXT {
    struct _DEVICE_EXTENSION *Ext;
    PIRP SystemIrp;
} POWER_IRP_CONTEXT, *PPOWER_IRP_CONTEXT;

struct _DISPATCH_ENTRY;

/* The port record, carried by PortDO. */
typedef struct _DEVICE_EXTENSION {
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT PortDO;
    PDEVICE_OBJECT FunctionDeviceObject;
    PDEVICE_OBJECT TopOfStackDevice;
    PFDO_NODE FdoList;
    IO_REMOVE_LOCK RemoveLockBlock;
    PIO_REMOVE_LOCK RemoveLock;
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    PUSBD_INTERFACE_INFORMATION InterfaceInfo[ZR_MAX_INTERFACES];
    USHORT CommInterfaceNumber;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    UCHAR PortOpen;
    UCHAR OpenedThroughStack;
    UCHAR ReadTimeoutMode;
    UCHAR ReadIntervalOnly;
    UCHAR ReadReturnOnAnyData;
    LIST_ENTRY ReadCompletionList;
    LIST_ENTRY WriteCompletionList;
    LIST_ENTRY CancelledList;
    LIST_ENTRY ControlCompletionList;
    LIST_ENTRY ReadItemFreeList;
    LIST_ENTRY WriteItemFreeList;
    LIST_ENTRY DispatchFreeList;
    LIST_ENTRY DispatchQueue;
    struct _DISPATCH_ENTRY *CurrentDispatchEntry;
    PUCHAR NotifyBuffer;
    USHORT BulkOutMaxPacketSize;
    UCHAR BulkOutPipeIndex;
    UCHAR BulkInPipeIndex;
    UCHAR InterruptPipeIndex;
    UCHAR SavedInterruptPipeIndex;
    UCHAR DataInterfaceNumber;
    UCHAR DtrRtsState;
    UCHAR ModemStatus;
    UCHAR LsrMstEscapeChar;
    PSERIALPERF_STATS PerfStats;
    PSERIAL_COMMPROP CommProp;
    PSERIAL_STATUS CommStatus;
    PSERIAL_HANDFLOW HandFlow;
    PSERIAL_TIMEOUTS Timeouts;
    PSERIAL_CHARS SpecialChars;
    ULONG WaitMask;
    PIRP PendingWaitIrp;
    PIRP PendingNotifyIrp;
    KEVENT DelayEvent;
    UCHAR DeviceType;
    ULONG CachedBaudRate;
    UCHAR CachedStopBits;
    UCHAR CachedParity;
    UCHAR CachedWordLength;
    UCHAR CachedLineCodingValid;
    USHORT EventState;
    KSPIN_LOCK PortLock;
    KSPIN_LOCK ReadLock;
    KSPIN_LOCK WriteLock;
    KSPIN_LOCK EventLock;
    USHORT DeviceState;
    UNICODE_STRING ucUnprotectedLink;
    UNICODE_STRING ucDeviceMapEntry;
    UNICODE_STRING ucPortName;
    UNICODE_STRING ucInterfaceName;
    char PortNameAnsi[16];
    ULONG WriteChunkSize;
    ULONG ReadBufferSize;
    ULONG ReadBuf80Pct;
    ULONG ReadBuf90Pct;
    /* The number of the last purge dispatched (atomic); a purge cancels
     * only the reads queued before it was dispatched (IO_ITEM
     * PurgeSnapshot < its number). */
    LONG PurgeSequence;
    PUCHAR ReadBuffer;
    PUCHAR ReadOut;
    PUCHAR ReadIn;
    DEVICE_CAPABILITIES SavedCapabilities;
    UCHAR LowPower;
    ULONG SystemPowerState;
    ULONG DevicePowerState;
    UCHAR WmiRegistered;
    UCHAR RemoteWakeupEnabled;
    UCHAR PowerManagementEnabled;
    UCHAR WaitWakeEnabled;
    UCHAR CommFeatureSupported;
    PIRP WaitWakeIrp;
    /* Set by the first of CancelWaitWake (once it took the request) and the
     * request's completion in this stack: with the request taken, whoever
     * comes second completes it, so the canceller never cancels a freed
     * request. 0 when a wait-wake is requested. */
    LONG WaitWakeCancelFlag;
    ULONG IdleDevicePowerState;
    UCHAR IdleBusyBits;
    UCHAR IdleTimerArmed;
    KTIMER IdleTimer;
    KDPC IdleTimerDpc;
    PIRP IdleIrp;
    /* Holders of the idle request: its completion, and a canceller that
     * took it from IdleIrp (under EventLock); the last to let go frees
     * it. */
    LONG IdleIrpHolders;
    /* Idle requests, idle callbacks, wait-wake requests and power-ups not
     * yet ended: a removal waits for them before the device objects go. */
    LONG WakeRequestsInFlight;
    /* Set when the last of them ends (under EventLock), so the removal
     * waiting for them wakes at once. */
    KEVENT WakeRequestsEndedEvent;
    /* Set while a stop or a removal waits for them (WaitForWakeRequests):
     * a power-up among them then does not wait for the dispatch thread,
     * the waiter, to resume the port. */
    UCHAR WaitingForWakeRequests;
    /* A wait-wake request is being made (guarded by EventLock). */
    UCHAR WaitWakeArming;
    /* From a wait-wake request being made until its end is handled
     * (WaitWakeDone; guarded by EventLock): no other is made meanwhile, so
     * WaitWakeIrp and WaitWakeCancelFlag are that request's alone. */
    UCHAR WaitWakeOutstanding;
    USHORT WdmVersion;
    ULONG SelectiveSuspendIdleTime;
    UCHAR SuspendWhileOpen;
    WMILIB_CONTEXT WmiLibInfo;
    UCHAR SystemSleepQueried;
    POWER_IRP_CONTEXT PowerIrpContext;
    PVOID ReadL2WaitObjects[ZR_READ_L2_WAIT_OBJECTS];
    PVOID ReadL1WaitObjects[ZR_READ_L1_WAIT_OBJECTS];
    PVOID WriteWaitObjects[ZR_WRITE_WAIT_OBJECTS];
    PVOID NotifyWaitObjects[ZR_NOTIFY_WAIT_OBJECTS];
    KEVENT ReadL1ExitedEvent;
    KEVENT ReadL2ExitedEvent;
    KEVENT ReadResetDoneEvent;
    KEVENT WriteThreadExitedEvent;
    KEVENT NotifyThreadExitedEvent;
    KEVENT NotifySuspendEvent;
    KEVENT NotifySuspendDoneEvent;
    KEVENT NotifyResumeEvent;
    KEVENT ReadCompletionEvent;
    KEVENT WriteCompletionEvent;
    KEVENT CancelledEvent;
    KEVENT ControlCompletionEvent;
    KEVENT RegistryPollStopEvent;
    KEVENT RegistryPollStopDoneEvent;
    KEVENT IdleRequestDoneEvent;
    KEVENT IdleRequestEvent;
    KEVENT ReadL2StopEvent;
    KEVENT ReadStopEvent;
    KEVENT ReadCurrentTimeoutEvent;
    KEVENT WriteCancelEvent;
    KEVENT WriteStopEvent;
    KEVENT NotifyStopEvent;
    KEVENT WriteTransferDoneEvent;
    KEVENT ReadL2TransferDoneEvent;
    KEVENT L2DataEvent;
    KEVENT ReadDataForIrpEvent;
    KEVENT ReadTimeoutSweepEvent;
    KEVENT ReadL2ResetEvent;
    KEVENT ReadL2ResetDoneEvent;
    KEVENT ReadResetEvent;
    KEVENT ReadPauseEvent;
    KEVENT ReadPauseDoneEvent;
    KEVENT ReadL2ResumeEvent;
    KEVENT WritePauseEvent;
    KEVENT WritePauseDoneEvent;
    KEVENT WriteResumeEvent;
    KEVENT WriteAbortEvent;
    KEVENT WriteTimeoutSweepEvent;
    KEVENT WriteKickEvent;
    KEVENT ReadL2KickEvent;
    KEVENT ReadResumeEvent;
    KEVENT ReadL1StartedEvent;
    KEVENT ReadL2StartedEvent;
    KEVENT WriteThreadStartedEvent;
    KEVENT DispatchStartedEvent;
    KEVENT NotifyThreadStartedEvent;
    KEVENT NotifyIrpDoneEvent;
    KEVENT ReadCompletionDrainedEvent;
    KEVENT UplinkResumeEvent;
    KEVENT UplinkPauseEvent;
    KEVENT UplinkPauseDoneEvent;
    KEVENT SlotTimeoutEvent;
    LIST_ENTRY TrackingList;
    LIST_ENTRY TrackingFreeList;
    LONG BusyWriteSlots;
    UCHAR DeviceFailed;
    UCHAR RemovalPending;
    HANDLE NotifyThreadHandle;
    HANDLE ReadL1Thread;
    HANDLE ReadL2Thread;
    HANDLE WriteThreadHandle;
    PKTHREAD NotifyThreadObject;
    PKTHREAD ReadL1ThreadObject;
    PKTHREAD ReadL2ThreadObject;
    PKTHREAD WriteThreadObject;
    UNICODE_STRING LoggingDirectory;
    UCHAR LoggingDirectoryPresent;
    PIO_ITEM ReadQueue;
    PIO_ITEM WriteQueue;
    PIO_ITEM CurrentReadItem;
    PIO_ITEM CurrentWriteItem;
    UCHAR ReadStopInProgress;
    UCHAR WriteStopInProgress;
    UCHAR ReadL1Starting;
    UCHAR ReadL2Starting;
    UCHAR WriteThreadStarting;
    UCHAR NotifyThreadStarting;
    UCHAR DispatchStartOk;
    UCHAR ReadItemInProgress;
    UCHAR WriteInFlight;
    UCHAR ReadBufferRewound;
    UCHAR ReadStopRequested;
    PL2_BUFFER L2Buffers;
    LIST_ENTRY L2DoneList;
    KSPIN_LOCK L2DoneLock;
    LONG L2NextDone;
    LONG L2NextSubmit;
    LONG L2NextConsume;
    LONG L2NextFill;
    PWRITE_SLOT WriteSlots[ZR_MAX_WRITE_SLOTS];
    SLOT_CANCEL SlotCancelEntries[ZR_MAX_WRITE_SLOTS];
    ULONG WriteSlotCount;
    LIST_ENTRY FreeSlotList;
    LIST_ENTRY BusySlotList;
    LIST_ENTRY DoneSlotList;
    LIST_ENTRY SlotCancelList;
    UCHAR MdlmGuidMatched;
    UCHAR FramingQueryEnabled;
    UCHAR WriteFraming;
    PUCHAR FramingBuffer;
    ULONG FramingBufferSize;
    UCHAR Reattached;
    UCHAR ContinueOnOverflow;
    UCHAR ContinueOnDataError;
    UCHAR RetryOnTxError;
    UCHAR UseReadArray;
    UCHAR UseMultiWrites;
    UCHAR EnableLogging;
    UCHAR LogLatestPkts;
    UCHAR NoTimeoutOnCtlReq;
    UCHAR LoggingWriteThrough;
    USHORT MinInPktSize;
    USHORT WriteUnitSize;
    ULONG NumOfRetriesOnError;
    ULONG MaxPipeXferSize;
    ULONG NumberOfL2Buffers;
    ULONG DebugMask;
    UCHAR DebugLevel;
    ULONG ReadCompletionCount;
    ULONG ReadCompletionBatch;
    LONG DispatchEntriesAllocated;
    LONG DispatchEntriesQueued;
    LONG ReadItemsInUse;
    LONG ReadItemsQueued; /* read items ever queued, numbering them */
    LONG ReadItemsAllocated;
    LONG WriteItemsInUse;
    LONG WriteItemsAllocated;
    LONG OutstandingRequests[3];
    LONG ItemTimerRefs;
    UCHAR ReadErrorCount;
    UCHAR TxErrorCount;
    UCHAR ReadL1Stopping;
    UCHAR ReadL2Paused;
    UCHAR WritePaused;
    UCHAR RxEventLatch;
    LONG ManagerSlot;
    UCHAR CleanupActive;
    /* 1 while the notification thread is being stopped */
    UCHAR NotifyStopInProgress;
    /* Bytes of NotifyBuffer (the interrupt pipe's packet size). */
    ULONG NotifyBufferSize;
    /* Notifications dropped because a field lay beyond the bytes that
     * arrived. */
    LONG DroppedNotifications;
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

/* The port record behind a port device object. */
FORCEINLINE PDEVICE_EXTENSION PortExtension(PDEVICE_OBJECT PortDO)
{
    return (PDEVICE_EXTENSION)PortDO->DeviceExtension;
}

/* Port usable: Present and Started both set. */
BOOLEAN PortUsable(PDEVICE_EXTENSION Ext);
/* Sets DeviceState to exactly Bits, as binding and configuring a port do;
 * an open port keeps its Open and StatusRefresh bits, which only its close
 * clears. */
VOID ResetDeviceState(PDEVICE_EXTENSION Ext, USHORT Bits);
