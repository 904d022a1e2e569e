/*
 * wdm.h - the kernel services a WDM driver is built against.
 *
 * Our own declarations, written from the documented WDM interfaces: real
 * routine names, record layouts (as far as drivers touch them), field names
 * and constant values for Windows x64. The implementation is the platform
 * layer (libyk_platform).
 */
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

/* Declares the kernel-mode interface a driver compiles against, as constants, record layouts and
   prototypes, with small inline helpers for atomics, MDL addresses and IRP stack handling. A
   request travels as an IRP: a dispatch routine found through DRIVER_OBJECT.MajorFunction reads
   its IO_STACK_LOCATION, prepares the next one down, and passes the packet on with IoCallDriver or
   ends it with IoCompleteRequest. Completion then walks back up through the routines stored by
   IoSetCompletionRoutine. Layout matters as much as names here, because the inline helpers and
   macros read and write the records directly. Many calls come in pairs that must balance, such as
   raise and lower, acquire and release, reference and dereference, allocate and free. */
EXTERN_C_START

/* ------------------------------------------------------------------------ */
/* IRQL                                                                      */
/* ------------------------------------------------------------------------ */
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CLOCK_LEVEL 13
#define HIGH_LEVEL 15

NTKERNELAPI KIRQL KeGetCurrentIrql(VOID);
/* Returns the level in force before the raise; keep it, since it is the value KeLowerIrql needs.
   The new level must not be below the current one. */
NTKERNELAPI KIRQL KfRaiseIrql(KIRQL NewIrql);
/* Takes the level saved by the matching raise. Nested raises must be undone in reverse order, or
   the thread continues at the wrong level. */
NTKERNELAPI VOID KeLowerIrql(KIRQL NewIrql);
NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel(VOID);
/* Turns the returned old level into an out parameter: b must point to a KIRQL that lives until the
   matching KeLowerIrql. */
#define KeRaiseIrql(a, b) (*(b) = KfRaiseIrql(a))

/* Does not return, so the compiler may drop code after the call and no cleanup placed there will
   run. */
NTKERNELAPI VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
    __attribute__((noreturn));

/* ------------------------------------------------------------------------ */
/* Interlocked operations                                                    */
/* ------------------------------------------------------------------------ */
FORCEINLINE LONG InterlockedIncrement(LONG volatile *Addend)
{
    /* add_fetch yields the value after the addition: a counter at 4 becomes 5 and 5 is returned. */
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedDecrement(LONG volatile *Addend)
{
    /* Returns the new value, so with a reference count exactly one caller sees 0 and can take on
       the teardown. Rereading the counter afterwards would lose that guarantee. */
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchange(LONG volatile *Target, LONG Value)
{
    /* Stores and reads back the old value in one step, which lets a caller claim a flag: of
       several callers writing 1 over 0, one gets 0 back. */
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile *Addend, LONG Value)
{
    /* Returns the value before the addition, unlike InterlockedIncrement. With 5 in memory and
       Value 3, memory becomes 8 and the result is 5. */
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
/* Adds v once more to the old value to give the new one: 5 plus 3 returns 5 + 3 = 8. The argument
   v is expanded twice, so it must not have side effects. */
#define InterlockedAdd(a, v) (InterlockedExchangeAdd((a), (v)) + (v))
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange, LONG Comperand)
{
    /* On a mismatch the builtin writes the value it found into the local Comperand; on a match
       Comperand already equals the old value. The fourth argument 0 selects the strong form, which
       does not fail spuriously. */
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    /* This is the old value in both outcomes, so the exchange took place exactly when the result
       equals the comperand passed in. With 7 in memory, comperand 7 and exchange 9 return 7 and
       store 9; with 8 in memory the result is 8 and nothing changes. */
    return Comperand;
}
FORCEINLINE LONG InterlockedOr(LONG volatile *Destination, LONG Value)
{
    /* Returns the mask before the OR, so the caller can tell whether it was the one to set a bit:
       old 0x1 with Value 0x2 stores 0x3 and returns 0x1. */
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAnd(LONG volatile *Destination, LONG Value)
{
    /* Returns the mask before the AND. To clear a bit, pass its complement; the old value then
       shows whether the bit had been set. */
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONGLONG InterlockedIncrement64(LONGLONG volatile *Addend)
{
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONGLONG InterlockedExchange64(LONGLONG volatile *Target, LONGLONG Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONGLONG InterlockedCompareExchange64(LONGLONG volatile *Destination, LONGLONG Exchange,
                                                  LONGLONG Comperand)
{
    /* Works as in the 32-bit form: a failed compare overwrites the local Comperand with the
       current 64-bit value, so the return below is the old content either way. */
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comperand;
}
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile *Target, PVOID Value)
{
    /* Swaps in the new pointer and hands the old one to a single caller. Exchanging with NULL is a
       common way to take over a pointer so that two paths do not both free it. */
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile *Destination, PVOID Exchange, PVOID Comperand)
{
    /* Typical use is one-time publication: with NULL as comperand, the first caller installs its
       pointer and gets NULL back, while a later caller gets the installed pointer and must dispose
       of its own. */
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comperand;
}
FORCEINLINE VOID KeMemoryBarrier(VOID)
{
    /* A full fence: it keeps both the compiler and the processor from moving loads and stores
       across it. It does not make neighbouring plain accesses atomic. */
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

/* ------------------------------------------------------------------------ */
/* Pool                                                                      */
/* ------------------------------------------------------------------------ */
typedef enum _POOL_TYPE {
    /* The base values combine as bits: 1 selects paged memory and 4 cache alignment, so
       PagedPoolCacheAligned is 4 + 1 = 5. Nonpaged memory stays resident and may be touched at
       DISPATCH_LEVEL. */
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    /* May be touched only below DISPATCH_LEVEL, because a page fault cannot be resolved at or
       above it. Data used under a spin lock or in a DPC must not live here. */
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    /* A separate high bit over base type 0, giving nonpaged memory that cannot be executed. */
    NonPagedPoolNx = 512,
} POOL_TYPE;

/* Returns NULL when memory runs out, so the result needs a check before use. The contents are not
   zeroed. */
NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
/* Tag must be the one given at allocation. Freeing is allowed at DISPATCH_LEVEL for nonpaged
   blocks, while paged blocks need APC_LEVEL or lower. */
NTKERNELAPI VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
NTKERNELAPI VOID ExFreePool(PVOID P);
/* The four-character constant is written backwards: its lowest byte is 'W', so on little-endian
   x64 the tag lies in memory as "Wdm ". */
#define ExAllocatePool(t, n) ExAllocatePoolWithTag((t), (n), ' mdW')

/* ------------------------------------------------------------------------ */
/* Spin locks                                                                */
/* ------------------------------------------------------------------------ */
NTKERNELAPI VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
/* Raises to DISPATCH_LEVEL before taking the lock and returns the old level. While the lock is
   held the code must not wait or touch paged memory, and a second acquire by the same holder
   deadlocks. */
NTKERNELAPI KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
/* Releases the lock and then drops to NewIrql, which must be the level returned by the acquire
   that this call matches. */
NTKERNELAPI VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
/* Skips the IRQL change, so the caller must already be at DISPATCH_LEVEL, for example in a DPC or
   while holding another spin lock. */
NTKERNELAPI VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
/* Leaves the IRQL untouched; pair it with KeAcquireSpinLockAtDpcLevel. Mixing it with the raising
   acquire would leave the processor at DISPATCH_LEVEL. */
NTKERNELAPI VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
/* OldIrql should be a local variable of the acquiring code. A shared one could be overwritten by
   another holder and restore the wrong level. */
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))

/* ------------------------------------------------------------------------ */
/* Dispatcher objects: events, timers, waits                                 */
/* ------------------------------------------------------------------------ */
typedef struct _DISPATCHER_HEADER {
    /* This header is the first member of KEVENT, KSEMAPHORE and KTIMER, which is what lets the
       wait routines take a plain PVOID and use this field to tell the kinds apart. */
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    /* Above zero means signaled. For a semaphore this is the current count, which is why
       KSEMAPHORE adds nothing but the limit. */
    LONG SignalState;
    /* Links the KWAIT_BLOCK records of waiting threads, so the object's storage must stay valid
       until the last waiter has gone. */
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

/* A notification event stays signaled until it is reset and releases all its waiters. A
   synchronization event releases one waiter and resets itself. */
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
/* The same distinction for timers: the first kind stays signaled after expiry, the second resets
   once a wait has been satisfied. */
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
/* WaitAll is 0, so a zeroed or forgotten argument asks for all objects, not for any of them. */
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;
typedef enum _KWAIT_REASON {
    Executive = 0,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
} KWAIT_REASON;
/* KernelMode is 0 and UserMode 1. The same values appear in IRP.RequestorMode and in the
   AccessMode and WaitMode arguments. */
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    /* The ceiling for the count kept in Header.SignalState. */
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

struct _KDPC;
/* Runs at DISPATCH_LEVEL in an arbitrary thread context, so it must not block or touch paged
   memory. The two system arguments are those given when the DPC was queued. */
typedef VOID KDEFERRED_ROUTINE(struct _KDPC *Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE *PKDEFERRED_ROUTINE;

/* One record stands for one queue slot: it must be in nonpaged memory and must not be freed or
   initialized again while it is queued. */
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    /* Fixed by KeInitializeDpc and the same for each run, whereas the two fields after it are
       supplied at queue time. */
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData; /* non-NULL while queued */
} KDPC, *PKDPC, *PRKDPC;

/* Embeds a dispatcher header, so a timer can be waited on, can queue a DPC on expiry, or both. It
   has to stay allocated until it has been cancelled or has expired and its DPC has finished. */
typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime; /* interrupt time at which the timer expires */
    LIST_ENTRY TimerListEntry;
    /* May be NULL when nothing but waiting on the timer is wanted. */
    struct _KDPC *Dpc;
    ULONG Processor;
    /* Repeat interval in milliseconds; 0 makes the timer fire once. The first due time uses
       100-nanosecond units instead. */
    LONG Period;
} KTIMER, *PKTIMER, *PRKTIMER;

struct _KTHREAD;
typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;
/* Names the same structure as PKTHREAD, so the cast in PsGetCurrentThread changes no bits. */
typedef struct _KTHREAD *PETHREAD;
typedef struct _KPROCESS *PKPROCESS, *PEPROCESS;

/* Ties one waiting thread to one object: WaitListEntry hangs in the object's WaitListHead and
   NextWaitBlock chains the blocks of a single wait. A caller-supplied array must remain valid
   until that wait ends. */
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    struct _KTHREAD *Thread;
    PVOID Object;
    struct _KWAIT_BLOCK *NextWaitBlock;
    USHORT WaitKey;
    UCHAR WaitType;
    UCHAR BlockState;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

/* A thread has built-in room for this many wait blocks. KeWaitForMultipleObjects on 4 or more
   objects needs its own WaitBlockArray with one entry per object, up to MAXIMUM_WAIT_OBJECTS. */
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

NTKERNELAPI VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
/* Returns the previous state, nonzero if the event was already set. Wait set to TRUE promises that
   a wait call follows immediately; pass FALSE otherwise. */
NTKERNELAPI LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
/* Reports the state before the reset; KeClearEvent does the same without reporting it. */
NTKERNELAPI LONG KeResetEvent(PRKEVENT Event);
NTKERNELAPI VOID KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG KeReadStateEvent(PRKEVENT Event);
NTKERNELAPI VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
/* Adds Adjustment to the count and returns the previous count. Going over the limit raises an
   exception instead of clamping, so releases must match what was consumed. */
NTKERNELAPI LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
/* A NULL timeout waits without end, zero just tests the object, negative values are relative and
   positive ones absolute, in 100-nanosecond units: -10,000,000 is one second. STATUS_TIMEOUT
   passes NT_SUCCESS, so compare for it explicitly. A nonzero wait needs an IRQL below
   DISPATCH_LEVEL. */
NTKERNELAPI NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                           BOOLEAN Alertable, PLARGE_INTEGER Timeout);
/* With WaitAny the status is STATUS_WAIT_0 plus the index of the object that ended the wait.
   WaitBlockArray may be NULL for up to THREAD_WAIT_OBJECTS objects. */
NTKERNELAPI NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                              KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                              BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                              PKWAIT_BLOCK WaitBlockArray);
/* Interval follows the timeout convention of the wait routines: negative is relative, so -10,000
   sleeps for at least one millisecond. */
NTKERNELAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
#define KeWaitForMutexObject KeWaitForSingleObject

NTKERNELAPI VOID KeInitializeTimer(PKTIMER Timer);
NTKERNELAPI VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
/* Returns TRUE if the timer was already pending, in which case the earlier setting is replaced. A
   negative DueTime is relative and a positive one an absolute system time. */
NTKERNELAPI BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
NTKERNELAPI BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
/* FALSE means the timer was not pending, so its DPC may be queued or running already. Before
   freeing the timer or its context, follow with KeRemoveQueueDpc or KeFlushQueuedDpcs. */
NTKERNELAPI BOOLEAN KeCancelTimer(PKTIMER Timer);
NTKERNELAPI BOOLEAN KeReadStateTimer(PKTIMER Timer);

NTKERNELAPI VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
/* Returns FALSE if the DPC is already queued, and then the new arguments are dropped. The routine
   can therefore run once for several requests and must handle all the work it finds. */
NTKERNELAPI BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
/* Takes the DPC off the queue if it has not started. FALSE does not prove it has finished, since
   it may be running on another processor. */
NTKERNELAPI BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
/* Waits until DPCs queued so far have run on all processors, so it must be called at
   PASSIVE_LEVEL. It belongs in teardown, after timers are cancelled and before their memory goes. */
NTKERNELAPI VOID KeFlushQueuedDpcs(VOID);

/* ------------------------------------------------------------------------ */
/* Time                                                                      */
/* ------------------------------------------------------------------------ */
typedef struct _KSYSTEM_TIME {
    ULONG LowPart;
    /* The high half is kept twice so that a reader can detect a torn update without a lock: read
       High1Time, LowPart and High2Time, and start again if the two high halves differ. */
    LONG High1Time;
    LONG High2Time;
} KSYSTEM_TIME, *PKSYSTEM_TIME;

/* The first fields of the shared user data page, at their documented
 * offsets. The platform keeps them current. */
typedef struct _KUSER_SHARED_DATA {
    ULONG TickCountLowDeprecated;      /* 0x00 */
    ULONG TickCountMultiplier;         /* 0x04 */
    /* KSYSTEM_TIME is three 4-byte fields, 12 bytes, so the next members fall at 0x08 + 0x0C =
       0x14 and 0x14 + 0x0C = 0x20. A type with 8-byte alignment here would break those offsets. */
    volatile KSYSTEM_TIME InterruptTime; /* 0x08 */
    volatile KSYSTEM_TIME SystemTime;  /* 0x14 */
    volatile KSYSTEM_TIME TimeZoneBias; /* 0x20 */
} KUSER_SHARED_DATA, *PKUSER_SHARED_DATA;

/* The pointer is constant but the data behind it changes at any time, which is why the time
   members are volatile. */
extern KUSER_SHARED_DATA *const YkSharedUserData;
#define SharedUserData YkSharedUserData

typedef struct _TIME_FIELDS {
    CSHORT Year;
    CSHORT Month;
    CSHORT Day;
    CSHORT Hour;
    CSHORT Minute;
    CSHORT Second;
    CSHORT Milliseconds;
    /* Filled in by RtlTimeToTimeFields with 0 for Sunday; RtlTimeFieldsToTime ignores it. */
    CSHORT Weekday;
} TIME_FIELDS, *PTIME_FIELDS;

/* Yields UTC in 100-nanosecond units since the start of 1601. It can jump when the clock is set,
   so measure intervals with KeQueryInterruptTime or tick counts. */
NTKERNELAPI VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI ULONGLONG KeQueryInterruptTime(VOID);
NTKERNELAPI VOID KeQueryTickCount(PLARGE_INTEGER TickCount);
/* Length of one tick in 100-nanosecond units. Tick count times this gives elapsed time: with an
   increment of 156,250, 64 ticks make 10,000,000 units, or one second. */
NTKERNELAPI ULONG KeQueryTimeIncrement(VOID);
/* Spins the processor instead of yielding it, so keep the delay to a few tens of microseconds and
   use KeDelayExecutionThread for longer ones. */
NTKERNELAPI VOID KeStallExecutionProcessor(ULONG MicroSeconds);
NTKERNELAPI VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);
NTKERNELAPI VOID ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime);
NTSYSAPI VOID RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields);
/* Returns FALSE when a field is out of range, and then Time must not be used. */
NTSYSAPI BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time);

/* ------------------------------------------------------------------------ */
/* Objects, handles, threads                                                 */
/* ------------------------------------------------------------------------ */
typedef struct _OBJECT_TYPE *POBJECT_TYPE;
/* These are pointers to the type pointer, so callers pass *PsThreadType to
   ObReferenceObjectByHandle, not the symbol itself. */
extern POBJECT_TYPE *PsThreadType;
extern POBJECT_TYPE *IoFileObjectType;
extern POBJECT_TYPE *ExEventObjectType;

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
/* The union of the four rights from DELETE to WRITE_OWNER: 0x10000 + 0x20000 + 0x40000 + 0x80000 =
   0xF0000. STANDARD_RIGHTS_ALL adds SYNCHRONIZE for 0x1F0000. */
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
/* Generic rights occupy the top four bits and are translated into object-specific rights when an
   object is opened, so do not test for them in a granted mask. */
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
/* Works out to 0xF0000 | 0x100000 | 0xFFFF = 0x1FFFFF. */
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

#define LOW_PRIORITY 0
/* Priorities from 16 up to 31 are real-time and are not adjusted by the scheduler.
   MAXIMUM_PRIORITY is the number of levels, not a level that can be set. */
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE *PKSTART_ROUTINE;

/* The returned handle must be closed with ZwClose. To wait for the thread to end, first turn the
   handle into an object with ObReferenceObjectByHandle, since the wait routines take object
   pointers. */
NTKERNELAPI NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                          POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                          PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext);
/* Ends the calling thread and no other. It does not come back despite its NTSTATUS type, so
   release locks and memory before the call. */
NTKERNELAPI NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) __attribute__((noreturn));
NTKERNELAPI PKTHREAD KeGetCurrentThread(VOID);
#define PsGetCurrentThread() ((PETHREAD)KeGetCurrentThread())
NTKERNELAPI KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
NTKERNELAPI KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);
NTKERNELAPI KPROCESSOR_MODE ExGetPreviousMode(VOID);

/* On success the object carries a reference that ObDereferenceObject must drop. With UserMode the
   handle's access is checked against DesiredAccess, so pass the requestor's mode for handles that
   came from an application. */
NTKERNELAPI NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                               KPROCESSOR_MODE AccessMode, PVOID *Object,
                                               POBJECT_HANDLE_INFORMATION HandleInformation);
NTKERNELAPI LONG_PTR ObfReferenceObject(PVOID Object);
/* Dropping the last reference may delete the object, so the pointer must not be used after the
   caller's own reference is gone. */
NTKERNELAPI LONG_PTR ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)
NTSYSAPI NTSTATUS ZwClose(HANDLE Handle);

/* ------------------------------------------------------------------------ */
/* I/O manager records                                                       */
/* ------------------------------------------------------------------------ */
#define IRP_MJ_CREATE 0x00
/* Major codes index DRIVER_OBJECT.MajorFunction directly, so their values cannot be rearranged. */
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
/* Sent when the last reference to a file object goes, whereas IRP_MJ_CLEANUP arrives earlier, when
   its last handle is closed. Pending requests of that file are cancelled at cleanup. */
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_PNP_POWER IRP_MJ_PNP
/* The highest index, not a count: the dispatch table has 0x1b + 1 = 28 entries. */
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

/* Plug and Play minor functions */
#define IRP_MN_START_DEVICE 0x00
/* A query may be refused; the system follows it with either the real operation or the matching
   cancel code, so a driver must be able to return to its earlier state. */
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
/* Reports that the hardware has already gone, with no query before it. IRP_MN_REMOVE_DEVICE still
   follows once open handles are closed. */
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_QUERY_LEGACY_BUS_INFORMATION 0x18

/* Power minor functions */
#define IRP_MN_WAIT_WAKE 0x00
/* Minor codes have meaning just together with their major code: value 0x02 is IRP_MN_SET_POWER
   under IRP_MJ_POWER but IRP_MN_REMOVE_DEVICE under IRP_MJ_PNP. */
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

/* WMI minor functions */
#define IRP_MN_QUERY_ALL_DATA 0x00
#define IRP_MN_QUERY_SINGLE_INSTANCE 0x01
#define IRP_MN_CHANGE_SINGLE_INSTANCE 0x02
#define IRP_MN_CHANGE_SINGLE_ITEM 0x03
#define IRP_MN_ENABLE_EVENTS 0x04
#define IRP_MN_DISABLE_EVENTS 0x05
#define IRP_MN_ENABLE_COLLECTION 0x06
#define IRP_MN_DISABLE_COLLECTION 0x07
#define IRP_MN_REGINFO 0x08
#define IRP_MN_EXECUTE_METHOD 0x09
#define IRP_MN_REGINFO_EX 0x0b

/* Device types and characteristics */
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_MODEM 0x0000002b
#define FILE_DEVICE_SERIAL_PORT 0x0000001b
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_NULL 0x00000015
/* This value and the two below are characteristic bits that may be combined, while the FILE_DEVICE
   type numbers above are plain values. IoCreateDevice takes the two in separate arguments. */
#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_REMOVABLE_MEDIA 0x00000001

/* The transfer method decides where a control request's buffers are found: method 0 uses
   SystemBuffer for both directions, 1 and 2 put the output buffer in MdlAddress, and 3 leaves raw
   caller addresses that the driver must validate. */
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
/* Packs the type from bit 16, access at bits 14 and 15, function at bits 2 to 13 and method in
   bits 0 and 1. CTL_CODE(0x22, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) is 0x220000 + 0x2000 =
   0x222000. A function above 0xFFF would spill into the access bits. */
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
/* Undoes the top part of CTL_CODE: 0x222000 masks to 0x220000 and shifts down to 0x22. */
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode)&0xffff0000) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)((ctrlCode)&3))

/* Device object flags */
#define DO_VERIFY_VOLUME 0x00000002
/* Together with DO_DIRECT_IO this chooses how read and write data arrive: in SystemBuffer or
   through MdlAddress. A filter must copy these bits from the device below it, or buffers will be
   described in a way one of the two does not expect. Control requests follow their own method
   bits. */
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_HAS_NAME 0x00000040
/* Set by IoCreateDevice. A device created in an AddDevice routine stays closed to opens and
   attachments until the driver clears this bit as its last setup step. */
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SHUTDOWN_REGISTERED 0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

#define IO_NO_INCREMENT 0
#define IO_SERIAL_INCREMENT 2
#define IO_KEYBOARD_INCREMENT 6

typedef struct _IO_STATUS_BLOCK {
    union {
        /* Shares its slot with an 8-byte pointer, so Information sits at offset 8 on x64 although
           a status takes 4 bytes. */
        NTSTATUS Status;
        PVOID Pointer;
    };
    /* Usually the number of bytes transferred. For buffered requests it also sets how much is
       copied back to the caller, so it must not exceed the output length. Some Plug and Play
       requests return a pointer or flags here. */
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

/* Memory descriptor lists */
typedef struct _MDL {
    struct _MDL *Next;
    CSHORT Size;
    /* Tells which of the other fields can be relied on: MappedSystemVa is meaningful once one of
       the two flags tested in MmGetSystemAddressForMdlSafe is set. */
    CSHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    /* Page-aligned start of the buffer; ByteOffset holds the rest. A buffer at 0x12345678 gives
       0x12345000 and 0x678. */
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_PARTIAL 0x0010
#define MDL_IO_SPACE 0x0800

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;
/* Not a priority level but a flag to OR into the Priority argument, asking for a mapping that
   cannot be executed. */
#define MdlMappingNoExecute 0x40000000
typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;
typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

struct _IRP;
/* Creates the description but neither locks nor maps the pages, and returns NULL on failure. One
   of MmBuildMdlForNonPagedPool or MmProbeAndLockPages must fill it in before use. With a non-NULL
   Irp the MDL is attached to that request. */
NTKERNELAPI PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                               struct _IRP *Irp);
NTKERNELAPI VOID IoFreeMdl(PMDL Mdl);
/* For buffers already resident, so there is no lock to undo: free the MDL without calling
   MmUnlockPages. */
NTKERNELAPI VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
/* Reports bad addresses by raising an exception rather than by a status. Once it succeeds,
   MmUnlockPages has to run before IoFreeMdl. */
NTKERNELAPI VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
NTKERNELAPI VOID MmUnlockPages(PMDL MemoryDescriptorList);
NTKERNELAPI PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                               MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                               ULONG BugCheckOnFailure, ULONG Priority);
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
/* Joins the page base and the offset into the original address. For a user buffer that address is
   valid in the owning process alone, so use it as an index or key and read the data through the
   system address. */
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
FORCEINLINE PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority)
{
    /* Memory already mapped, or taken from nonpaged pool, has a usable system address, so calling
       this repeatedly on one MDL does not create further mappings. */
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        return Mdl->MappedSystemVa;
    }
    /* FALSE asks for NULL instead of a bug check when no mapping can be made, so callers must test
       the result. */
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL, FALSE, Priority);
}

/* Power */
typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    /* Working is 1 because 0 is reserved for unspecified, so the sleep states are one above their
       S number: PowerSystemSleeping3, S3, is 4. */
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;
/* Equals PowerSystemMaximum, written as a plain number because it sizes the DeviceState array. */
#define POWER_SYSTEM_MAXIMUM 7

typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    /* Full power is 1, not 0, and a larger value means less power. PowerDeviceD3 is therefore 4,
       and a test such as state > PowerDeviceD0 means some power saving is in effect. */
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

/* Nothing in the union says which member is valid; the accompanying POWER_STATE_TYPE does. The
   overlap is a trap, since value 4 reads as PowerSystemSleeping3 or as PowerDeviceD3. */
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE, *PPOWER_STATE_TYPE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject
} POWER_ACTION, *PPOWER_ACTION;

typedef struct _POWER_SEQUENCE {
    ULONG SequenceD1;
    ULONG SequenceD2;
    ULONG SequenceD3;
} POWER_SEQUENCE, *PPOWER_SEQUENCE;

/* Plug and Play records */
typedef struct _DEVICE_CAPABILITIES {
    /* The sender of a capabilities query fills in Size and Version, and presets Address and
       UINumber to all ones to mean unknown, before drivers in the stack add their answers. */
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    /* Pads the bit fields to one ULONG: 19 single bits plus 13 make 32. A new flag has to take its
       bit from this field, or the members after it would move. */
    ULONG Reserved : 13;
    ULONG Address;
    ULONG UINumber;
    /* Indexed by SYSTEM_POWER_STATE and giving the highest-powered device state possible in that
       system state. Entry 1 belongs to PowerSystemWorking and entry 4 to PowerSystemSleeping3;
       entry 0 is unspecified. */
    DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    /* Worst-case time to return to D0 from this state, in units of 100 microseconds, so 10 means
       one millisecond. */
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

struct _DEVICE_OBJECT;
typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    /* Declared with one element but used as an array of Count. Three devices need
       sizeof(DEVICE_RELATIONS) + 2 * 8 = 32 bytes on x64. The driver references each listed
       object; the receiver drops the references and frees the block. */
    struct _DEVICE_OBJECT *Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    /* Hardware and compatible IDs are returned as lists of strings closed by an extra null
       character, whereas device and instance IDs are single strings. */
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE, *PBUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 } DEVICE_TEXT_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile
} DEVICE_USAGE_NOTIFICATION_TYPE;

/* A bit mask returned in IoStatus.Information for IRP_MN_QUERY_PNP_DEVICE_STATE. Drivers OR their
   bits in so that those set by others survive; IoInvalidateDeviceState triggers a new query. */
typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;
#define PNP_DEVICE_DISABLED 0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI 0x00000002
#define PNP_DEVICE_FAILED 0x00000004
#define PNP_DEVICE_REMOVED 0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE 0x00000020

/* Common head of driver-defined interfaces, which place their own function pointers after it. The
   provider takes a reference before handing it out, and the user calls InterfaceDereference with
   Context when finished. */
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    VOID (*InterfaceReference)(PVOID Context);
    VOID (*InterfaceDereference)(PVOID Context);
} INTERFACE, *PINTERFACE;

/* File information */
typedef enum _FILE_INFORMATION_CLASS {
    FileDirectoryInformation = 1,
    FileFullDirectoryInformation = 2,
    FileBothDirectoryInformation = 3,
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileInternalInformation = 6,
    FileEaInformation = 7,
    FileAccessInformation = 8,
    FileNameInformation = 9,
    FileRenameInformation = 10,
    FileLinkInformation = 11,
    FileNamesInformation = 12,
    FileDispositionInformation = 13,
    FilePositionInformation = 14,
    FileFullEaInformation = 15,
    FileModeInformation = 16,
    FileAlignmentInformation = 17,
    FileAllInformation = 18,
    FileAllocationInformation = 19,
    FileEndOfFileInformation = 20,
    FileMaximumInformation = 56
} FILE_INFORMATION_CLASS, *PFILE_INFORMATION_CLASS;

typedef struct _FILE_BASIC_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;

typedef struct _FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    /* Must follow the two 8-byte sizes directly, since this record is copied to callers as it lies
       in memory. */
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;

typedef struct _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

typedef struct _FILE_END_OF_FILE_INFORMATION {
    LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION, *PFILE_END_OF_FILE_INFORMATION;

typedef struct _FILE_ALLOCATION_INFORMATION {
    LARGE_INTEGER AllocationSize;
} FILE_ALLOCATION_INFORMATION, *PFILE_ALLOCATION_INFORMATION;

typedef enum _FS_INFORMATION_CLASS { FileFsVolumeInformation = 1, FileFsDeviceInformation = 4 } FS_INFORMATION_CLASS;

struct _DRIVER_OBJECT;
struct _FILE_OBJECT;
struct _IO_STACK_LOCATION;

/* Must either complete the IRP and return its status, pass it down, or mark it pending and return
   STATUS_PENDING. Dispatch entries for the different major codes share this signature. */
typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp);
typedef DRIVER_DISPATCH *PDRIVER_DISPATCH;
/* Can run at DISPATCH_LEVEL in an arbitrary thread. Returning STATUS_MORE_PROCESSING_REQUIRED
   stops completion and leaves the IRP with the driver; STATUS_CONTINUE_COMPLETION lets it go on. */
typedef NTSTATUS IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE *PIO_COMPLETION_ROUTINE;
/* Entered with the system cancel lock held; it must call IoReleaseCancelSpinLock with
   Irp->CancelIrql, then complete the request as cancelled. */
typedef VOID DRIVER_CANCEL(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp);
typedef DRIVER_CANCEL *PDRIVER_CANCEL;
/* Called once per device found: creates a device object and attaches it above
   PhysicalDeviceObject. It is registered through DriverExtension, not through the dispatch table. */
typedef NTSTATUS DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT *DriverObject, struct _DEVICE_OBJECT *PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE *PDRIVER_ADD_DEVICE;
/* Returns nothing and so cannot refuse; threads, timers, DPCs and work items using driver code
   must be finished before it returns. */
typedef VOID DRIVER_UNLOAD(struct _DRIVER_OBJECT *DriverObject);
typedef DRIVER_UNLOAD *PDRIVER_UNLOAD;
/* The driver's entry point, which fills in the dispatch table and other callbacks. RegistryPath
   belongs to the caller, so copy the string if it is needed later. */
typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT *DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE *PDRIVER_INITIALIZE;
typedef VOID DRIVER_STARTIO(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp);
typedef DRIVER_STARTIO *PDRIVER_STARTIO;

typedef struct _IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PVOID AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

typedef struct _KDEVICE_QUEUE {
    CSHORT Type;
    CSHORT Size;
    LIST_ENTRY DeviceListHead;
    KSPIN_LOCK Lock;
    /* TRUE while a request is being processed. An insert on an idle queue sets this and queues
       nothing, telling the caller to start the request at once. */
    BOOLEAN Busy; /* x64 keeps a hint in the rest of this 8-byte slot */
} KDEVICE_QUEUE, *PKDEVICE_QUEUE, *PRKDEVICE_QUEUE;

/* Asynchronous procedure calls are the kernel's own business; the record is
 * declared for its size, which IRP.Tail overlays. */
typedef struct _KAPC {
    UCHAR Type;
    UCHAR SpareByte0;
    UCHAR Size;
    UCHAR SpareByte1;
    ULONG SpareLong0;
    struct _KTHREAD *Thread;
    LIST_ENTRY ApcListEntry;
    PVOID KernelRoutine;
    PVOID RundownRoutine;
    PVOID NormalRoutine;
    PVOID NormalContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    CCHAR ApcStateIndex;
    KPROCESSOR_MODE ApcMode;
    BOOLEAN Inserted;
} KAPC, *PKAPC;

typedef VOID IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE *PIO_APC_ROUTINE;

/* Puts a 32-bit member at the start of an 8-byte slot, so that the parameter views keep the
   documented x64 offsets. Removing it would shift the members behind it. */
#define POINTER_ALIGNMENT DECLSPEC_ALIGN(8)

/* One driver's share of an IRP. On x64 the 4 leading bytes are padded to 8, Parameters takes 32
   and four pointers follow, giving 8 + 32 + 32 = 72 bytes. */
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    /* Which member is valid depends on MajorFunction and often MinorFunction. Reading another
       member yields reinterpreted bytes, so check the codes first. */
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            /* The top 8 bits hold the create disposition and the lower 24 the create options. */
            ULONG Options;
            USHORT POINTER_ALIGNMENT FileAttributes;
            USHORT ShareAccess;
            ULONG POINTER_ALIGNMENT EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            /* Lands at offset 16 of the union, because Length and the aligned Key take one 8-byte
               slot apiece. */
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG Length;
            FILE_INFORMATION_CLASS POINTER_ALIGNMENT FileInformationClass;
        } QueryFile;
        struct {
            ULONG Length;
            FILE_INFORMATION_CLASS POINTER_ALIGNMENT FileInformationClass;
            struct _FILE_OBJECT *FileObject;
            union {
                struct {
                    BOOLEAN ReplaceIfExists;
                    BOOLEAN AdvanceOnly;
                };
                ULONG ClusterCount;
                HANDLE DeleteHandle;
            };
        } SetFile;
        struct {
            ULONG Length;
            FS_INFORMATION_CLASS POINTER_ALIGNMENT FsInformationClass;
        } QueryVolume;
        struct {
            /* The four members fall at offsets 0, 8, 16 and 24. Both lengths come from the
               requester and must be checked against the structure a control code expects before
               its buffer is touched. */
            ULONG OutputBufferLength;
            ULONG POINTER_ALIGNMENT InputBufferLength;
            ULONG POINTER_ALIGNMENT IoControlCode;
            /* The caller's raw input address, used with METHOD_NEITHER; the output address is then
               in Irp->UserBuffer. Neither has been probed. */
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            const GUID *InterfaceType;
            USHORT Size;
            USHORT Version;
            /* Points to a buffer supplied by the sender. Compare Size and Version with the layout
               to be written before filling it. */
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            ULONG POINTER_ALIGNMENT LocaleId;
        } QueryDeviceText;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE POINTER_ALIGNMENT Type;
        } UsageNotification;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            PPOWER_SEQUENCE PowerSequence;
        } PowerSequence;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE POINTER_ALIGNMENT Type;
            /* Read SystemState or DeviceState according to Type in the slot before it. */
            POWER_STATE POINTER_ALIGNMENT State;
            POWER_ACTION POINTER_ALIGNMENT ShutdownType;
        } Power;
        struct {
            /* Bus-relative resources; the second list describes the same ones as translated for
               the processor and is what drivers map and connect. Either may be NULL for a device
               without resources. */
            PVOID AllocatedResources;
            PVOID AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            /* Holds the target device object's address as an integer. A driver compares it with
               its own device and passes the request down if they differ. */
            ULONG_PTR ProviderId;
            PVOID DataPath;
            ULONG BufferSize;
            PVOID Buffer;
        } WMI;
        struct {
            /* Four untyped pointers covering the full 32 bytes of the union, for requests that
               have no view of their own. */
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    struct _DEVICE_OBJECT *DeviceObject;
    struct _FILE_OBJECT *FileObject;
    /* Belongs to the driver above: IoSetCompletionRoutine writes it into the next lower location,
       and it is called as completion leaves that location. */
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

/* IO_STACK_LOCATION.Control */
#define SL_PENDING_RETURNED 0x01
/* Set by IoMarkIrpPending in the driver's own location, while the SL_INVOKE bits are written into
   the location below it. On completion the pending bit is carried into Irp->PendingReturned. */
#define SL_ERROR_RETURNED 0x02
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

/* IO_STACK_LOCATION.Flags */
#define SL_CASE_SENSITIVE 0x80
#define SL_OPEN_PAGING_FILE 0x02
#define SL_FORCE_ACCESS_CHECK 0x01

/* Goes into the Type field at the start of a record, so that a stray pointer can be recognised. */
#define IO_TYPE_IRP 6
#define IO_TYPE_DEVICE 3
#define IO_TYPE_DRIVER 4
#define IO_TYPE_FILE 5

typedef struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP *MasterIrp;
        LONG IrpCount;
        /* The kernel copy of a buffered request's data. A buffered control request uses it for
           input and output alike, so read the input before writing any output. */
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    /* Shows a completion routine whether the level below marked the IRP pending. If it did and
       completion is to continue, the routine normally calls IoMarkIrpPending so that the mark
       travels upwards. */
    BOOLEAN PendingReturned;
    CHAR StackCount;
    /* Counts down from StackCount + 1 as the request moves to lower drivers and must change in
       step with Tail.Overlay.CurrentStackLocation. */
    CHAR CurrentLocation;
    /* Set by IoCancelIrp. Test it after installing a cancel routine, because the cancellation may
       have come just before. */
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    /* The volatile applies to the pointer, which canceller and driver compete for. Change it
       through IoSetCancelRoutine so that one side gets it. */
    volatile PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    /* The views overlap. While drivers handle the IRP the Overlay view applies; afterwards the I/O
       manager may use the same bytes as an APC or completion key, so nothing stored here outlives
       completion. */
    union {
        struct {
            union {
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                struct {
                    /* Scratch space for the driver currently holding the IRP. It overlaps
                       DeviceQueueEntry, so it cannot be used while the request sits in a device
                       queue, and a lower driver may overwrite it. */
                    PVOID DriverContext[4];
                };
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct {
                /* Free for the owning driver to link a held IRP into its own list; recover the IRP
                   with CONTAINING_RECORD. Unlink it before passing the IRP on or completing it. */
                LIST_ENTRY ListEntry;
                union {
                    struct _IO_STACK_LOCATION *CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            struct _FILE_OBJECT *OriginalFileObject;
        } Overlay;
        KAPC Apc;
        PVOID CompletionKey;
    } Tail;
} IRP, *PIRP;

/* IRP.Flags */
#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
#define IRP_BUFFERED_IO 0x00000010
/* Marks SystemBuffer as allocated for this request, to be freed when the request is finished. */
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400
#define IRP_DEFER_IO_COMPLETION 0x00000800

typedef enum _IO_ALLOCATION_ACTION {
    KeepObject = 1,
    DeallocateObject,
    DeallocateObjectKeepRegisters
} IO_ALLOCATION_ACTION, *PIO_ALLOCATION_ACTION;

typedef IO_ALLOCATION_ACTION DRIVER_CONTROL(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp,
                                            PVOID MapRegisterBase, PVOID Context);
typedef DRIVER_CONTROL *PDRIVER_CONTROL;

/* A DMA adapter's wait entry; overlays the device queue link of a device
 * object. */
typedef struct _WAIT_CONTEXT_BLOCK {
    /* Sits first in Queue.Wcb, so its list link shares storage with Queue.ListEntry in
       DEVICE_OBJECT. */
    KDEVICE_QUEUE_ENTRY WaitQueueEntry;
    PDRIVER_CONTROL DeviceRoutine;
    PVOID DeviceContext;
    ULONG NumberOfMapRegisters;
    PVOID DeviceObject;
    PVOID CurrentIrp;
    PKDPC BufferChainingDpc;
} WAIT_CONTEXT_BLOCK, *PWAIT_CONTEXT_BLOCK;

typedef struct _DEVOBJ_EXTENSION {
    CSHORT Type;
    USHORT Size;
    struct _DEVICE_OBJECT *DeviceObject;
} DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT *DriverObject;
    /* Next device of the same driver, starting from DRIVER_OBJECT.DeviceObject. It has nothing to
       do with stacking, which AttachedDevice describes. */
    struct _DEVICE_OBJECT *NextDevice;
    /* Points up to the device attached on top, or is NULL at the top. There is no downward link
       here, so a driver must save the result of IoAttachDeviceToDeviceStack. */
    struct _DEVICE_OBJECT *AttachedDevice;
    struct _IRP *CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    /* Per-device memory of the size passed to IoCreateDevice, allocated zeroed in nonpaged memory
       and freed along with the device object. Pointers into it must not outlive the device. */
    PVOID DeviceExtension;
    ULONG DeviceType;
    /* Stack locations an IRP needs when sent to this device. Attaching sets it to the lower
       device's value plus one, so use the target's value in IoAllocateIrp. */
    CCHAR StackSize;
    union {
        LIST_ENTRY ListEntry;
        WAIT_CONTEXT_BLOCK Wcb;
    } Queue;
    /* An alignment mask, one less than the alignment: 3 means 4-byte boundaries. */
    ULONG AlignmentRequirement;
    KDEVICE_QUEUE DeviceQueue;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PVOID SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
    PVOID Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT *DriverObject;
    /* Has to be set during driver initialization for Plug and Play devices to be offered to the
       driver. */
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    /* Indexed by major code. Slots left alone by the driver point to a system routine that fails
       the request, so they can be called but should be replaced where requests must be passed
       down. */
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    /* Together with FsContext2, free for the driver that handles the open to store per-open state;
       release that state on close. */
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT *RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    ULONG Waiters;
    ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    PVOID CompletionContext;
    KSPIN_LOCK IrpListLock;
    LIST_ENTRY IrpList;
    PVOID FileObjectExtension;
} FILE_OBJECT, *PFILE_OBJECT;

#define FO_SYNCHRONOUS_IO 0x00000002
#define FO_HANDLE_CREATED 0x00040000

/* ------------------------------------------------------------------------ */
/* IRP routines                                                              */
/* ------------------------------------------------------------------------ */
NTKERNELAPI PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
NTKERNELAPI VOID IoFreeIrp(PIRP Irp);
/* Prepares an IRP from IoAllocateIrp for another trip once it has come back. Its completion
   routine and parameters must be set again. */
NTKERNELAPI VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
NTKERNELAPI VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
/* Moves to the next stack location, then calls the target's dispatch routine. The IRP may be
   complete and freed when this returns, so do not touch it unless a completion routine held on to
   it. */
NTKERNELAPI NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
/* The IRP may be gone on return. Set IoStatus and clear any cancel routine first, hold no spin
   locks that a completion routine might need, and keep the status in a local variable for the
   return. */
NTKERNELAPI VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
/* Sets Cancel and calls the cancel routine if one is installed; TRUE means one was called. The
   request still completes through the usual path, so the caller must wait for that. */
NTKERNELAPI BOOLEAN IoCancelIrp(PIRP Irp);
NTKERNELAPI VOID IoAcquireCancelSpinLock(PKIRQL Irql);
/* In a cancel routine pass Irp->CancelIrql; elsewhere pass the level stored by
   IoAcquireCancelSpinLock. */
NTKERNELAPI VOID IoReleaseCancelSpinLock(KIRQL Irql);
#define IoCallDriver(a, b) IofCallDriver(a, b)
#define IoCompleteRequest(a, b) IofCompleteRequest(a, b)
/* A completion routine's answer to let completion go on up the stack. */
#define STATUS_CONTINUE_COMPLETION STATUS_SUCCESS

/* The IRP is tied to the calling thread and freed by the I/O manager on completion, so do not call
   IoFreeIrp. If sending it returns STATUS_PENDING, wait on Event; the event and status block must
   stay valid until then. Returns NULL on failure. */
NTKERNELAPI PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                               ULONG InputBufferLength, PVOID OutputBuffer,
                                               ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                               PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
/* For reads, writes and similar simple requests, with the same thread and lifetime rules as
   IoBuildDeviceIoControlRequest. */
NTKERNELAPI PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                              ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                              PIO_STATUS_BLOCK IoStatusBlock);

FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation;
}

FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp)
{
    /* Lower drivers use lower addresses, so the next location is one element before the current
       one. The lowest driver has no next location and must not call this. */
    return (Irp->Tail.Overlay.CurrentStackLocation) - 1;
}

FORCEINLINE VOID IoSetNextIrpStackLocation(PIRP Irp)
{
    /* The counter and the pointer describe the same position and must move together. IoCallDriver
       makes this move itself, so do not combine the two for one hop. */
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}

FORCEINLINE VOID IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    /* Cancels out the step down that IoCallDriver makes, so the lower driver gets this same
       location: with CurrentLocation at 2, this gives 3 and the call returns it to 2. Do not set a
       completion routine afterwards, as it would land in this driver's own location. */
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

FORCEINLINE VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION nextIrpSp = IoGetNextIrpStackLocation(Irp);
    /* Copies the first 56 bytes on x64, stopping before CompletionRoutine and Context. Copying
       those as well would make the upper driver's completion routine run twice. */
    __builtin_memcpy(nextIrpSp, irpSp, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
    /* Clears the copied pending and invoke bits, which describe this level and not the one below.
       Call IoSetCompletionRoutine after this copy, or its flags are lost. */
    nextIrpSp->Control = 0;
}

FORCEINLINE VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                        BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    /* Writes to the location below, so that location must exist and must not be the result of a
       skip. */
    PIO_STACK_LOCATION irpSp = IoGetNextIrpStackLocation(Irp);
    irpSp->CompletionRoutine = CompletionRoutine;
    irpSp->Context = Context;
    /* Starts from zero, so earlier bits vanish and the plain assignment for success further down
       loses nothing. With all three choices TRUE, Control becomes 0x40 | 0x80 | 0x20 = 0xE0. */
    irpSp->Control = 0;
    if (InvokeOnSuccess) {
        irpSp->Control = SL_INVOKE_ON_SUCCESS;
    }
    if (InvokeOnError) {
        irpSp->Control |= SL_INVOKE_ON_ERROR;
    }
    if (InvokeOnCancel) {
        irpSp->Control |= SL_INVOKE_ON_CANCEL;
    }
}

FORCEINLINE VOID IoMarkIrpPending(PIRP Irp)
{
    /* Call before queuing the IRP or handing it to other code, since it could be completed and
       freed first. The dispatch routine must then return STATUS_PENDING. */
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

/* Swaps the routine atomically and returns the old one. When clearing with NULL, getting NULL back
   for an IRP that had a routine means cancellation has claimed it, so the cancel routine must
   complete it, not the caller. */
NTKERNELAPI PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine);

/* The packet plus its stack in a single block: with a 208-byte IRP and 72-byte locations, 3 levels
   take 208 + 216 = 424 bytes. The result is cut to 16 bits. */
#define IoSizeOfIrp(Size) ((USHORT)(sizeof(IRP) + ((Size) * (sizeof(IO_STACK_LOCATION)))))

/* ------------------------------------------------------------------------ */
/* Remove locks                                                              */
/* ------------------------------------------------------------------------ */
typedef struct _IO_REMOVE_LOCK_COMMON_BLOCK {
    /* Once set, new acquires fail, while those counted in IoCount may still finish; RemoveEvent is
       signaled when the last hold goes. */
    BOOLEAN Removed;
    BOOLEAN Reserved[3];
    LONG IoCount;
    KEVENT RemoveEvent;
} IO_REMOVE_LOCK_COMMON_BLOCK;

typedef struct _IO_REMOVE_LOCK_DBG_BLOCK {
    LONG Signature;
    ULONG HighWatermark;
    LONGLONG MaxLockedTicks;
    LONG AllocateTag;
    LIST_ENTRY LockList;
    KSPIN_LOCK Spin;
    LONG LowMemoryCount;
    ULONG Reserved1[4];
    PVOID Reserved2;
    PVOID Blocks; /* the verifier's record of outstanding holds */
} IO_REMOVE_LOCK_DBG_BLOCK;

/* Usually kept in the device extension. The macros pass its full size, which tells the routines
   whether the Dbg part is present, so code sharing one lock must agree on that size. */
typedef struct _IO_REMOVE_LOCK {
    IO_REMOVE_LOCK_COMMON_BLOCK Common;
    IO_REMOVE_LOCK_DBG_BLOCK Dbg;
} IO_REMOVE_LOCK, *PIO_REMOVE_LOCK;

NTKERNELAPI VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                                          ULONG HighWatermark, ULONG RemlockSize);
/* Fails with STATUS_DELETE_PENDING once removal has begun; the request must then be failed and the
   lock not released. Tag identifies the hold and has to be repeated on release, usually the IRP. */
NTKERNELAPI NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                                           ULONG RemlockSize);
NTKERNELAPI VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize);
/* Releases the caller's own hold, blocks new ones and waits for the rest. The remove handler must
   therefore have acquired the lock first and run at PASSIVE_LEVEL, and it may detach and delete
   the device afterwards. */
NTKERNELAPI VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize);
#define IoInitializeRemoveLock(Lock, Tag, Maxmin, HighWater) \
    IoInitializeRemoveLockEx(Lock, Tag, Maxmin, HighWater, sizeof(IO_REMOVE_LOCK))
/* Records the place of the call for tracking outstanding holds, which is why it has to be a macro. */
#define IoAcquireRemoveLock(RemoveLock, Tag) \
    IoAcquireRemoveLockEx(RemoveLock, Tag, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLock(RemoveLock, Tag) IoReleaseRemoveLockEx(RemoveLock, Tag, sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLockAndWait(RemoveLock, Tag) \
    IoReleaseRemoveLockAndWaitEx(RemoveLock, Tag, sizeof(IO_REMOVE_LOCK))

/* ------------------------------------------------------------------------ */
/* Device objects, names, interfaces, properties                             */
/* ------------------------------------------------------------------------ */
NTKERNELAPI NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                    PUNICODE_STRING DeviceName, ULONG DeviceType, ULONG DeviceCharacteristics,
                                    BOOLEAN Exclusive, PDEVICE_OBJECT *DeviceObject);
/* Detach from the lower device and drop the symbolic links first. The device extension goes with
   the object. */
NTKERNELAPI VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
/* Returns the device that was on top before, which is where to send requests with IoCallDriver, or
   NULL on failure. It can differ from TargetDevice if others had attached already. */
NTKERNELAPI PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
/* Takes the lower device, the value returned by the attach, and not the driver's own device
   object. */
NTKERNELAPI VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice);
/* Returns the top of the stack with a reference that ObDereferenceObject must drop;
   IoGetAttachedDevice takes no reference. */
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTKERNELAPI NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTKERNELAPI NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
NTKERNELAPI BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion);
/* Allocates the buffer in SymbolicLinkName, which the driver frees with RtlFreeUnicodeString. The
   interface stays disabled until IoSetDeviceInterfaceState turns it on. */
NTKERNELAPI NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID *InterfaceClassGuid,
                                               PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
NTKERNELAPI NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
/* Makes the Plug and Play manager send a new relations query. A bus driver calls it when children
   arrive or leave, and reports the change in its answer to that query. */
NTKERNELAPI VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type);
NTKERNELAPI VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject);

typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16,
    DevicePropertyUINumber = 17,
    DevicePropertyInstallState = 18,
    DevicePropertyRemovalPolicy = 19
} DEVICE_REGISTRY_PROPERTY;

/* With too small a buffer it returns STATUS_BUFFER_TOO_SMALL and puts the needed byte count in
   ResultLength, so a call with length 0 can be used to size the allocation. */
NTKERNELAPI NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                         ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
/* A modifier bit to combine with one of the two key types above, not a third type. */
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
NTKERNELAPI NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                             ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);

#define WMIREG_ACTION_REGISTER 1
#define WMIREG_ACTION_DEREGISTER 2
#define WMIREG_ACTION_REREGISTER 3
#define WMIREG_ACTION_UPDATE_GUIDS 4
#define WMIREG_ACTION_BLOCK_IRPS 5
/* Register once the device can answer WMI requests, and deregister before it is deleted. */
NTKERNELAPI NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action);

/* ------------------------------------------------------------------------ */
/* Work items                                                                */
/* ------------------------------------------------------------------------ */
typedef struct _IO_WORKITEM *PIO_WORKITEM;
typedef VOID IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE *PIO_WORKITEM_ROUTINE;
/* CriticalWorkQueue is 0. Ordinary driver work belongs in DelayedWorkQueue, since its routine may
   take some time or block. */
typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue,
    DelayedWorkQueue,
    HyperCriticalWorkQueue,
    MaximumWorkQueue
} WORK_QUEUE_TYPE;

NTKERNELAPI PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
/* Runs the routine later on a system thread at PASSIVE_LEVEL, which is how DPC code gets work done
   that must wait. An item must not be queued again until its routine has started. */
NTKERNELAPI VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                 WORK_QUEUE_TYPE QueueType, PVOID Context);
/* Not allowed while the item is still queued; its own routine may free it. */
NTKERNELAPI VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem);

/* ------------------------------------------------------------------------ */
/* Power manager                                                             */
/* ------------------------------------------------------------------------ */
typedef VOID REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE *PREQUEST_POWER_COMPLETE;

/* Like IoCallDriver, consumes the current position, so prepare the next location or skip first. */
NTKERNELAPI NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
/* Call while the driver's own stack location is still current, which means before skipping,
   copying down or completing the power IRP. */
NTKERNELAPI VOID PoStartNextPowerIrp(PIRP Irp);
/* Returns STATUS_PENDING when the request has been sent; the outcome arrives in
   CompletionFunction. The IRP is allocated and freed by the power manager, so it must not be freed
   by the driver. */
NTKERNELAPI NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                       PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp);
/* Announces a change and returns the previous state. Call it before lowering power, but after the
   device is back when raising it. */
NTKERNELAPI POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);

/* ------------------------------------------------------------------------ */
/* Registry                                                                  */
/* ------------------------------------------------------------------------ */
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
/* A run of null-terminated strings ended by one more null; the data length includes that last one. */
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_QWORD 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
/* Evaluates to 0x20000 + 0x1 + 0x8 + 0x10 = 0x20019; KEY_WRITE likewise gives 0x20006. Masking out
   SYNCHRONIZE has no effect on the bits combined here. */
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & (~SYNCHRONIZE))
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
/* The standard rights 0xF0000 with the six key rights, whose bits 0x01 to 0x20 add up to 0x3F. */
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
    KeyValueFullInformationAlign64 = 3,
    KeyValuePartialInformationAlign64 = 4
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    /* Not null-terminated, so use NameLength, which counts bytes and not characters. The same
       holds for the name in the full record. */
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    /* Counted in bytes from the start of this record; the data lies behind the variable-length
       name. */
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    /* Data begins at offset 12, so a REG_DWORD needs a buffer of 12 + 4 = 16 bytes. Check Type and
       DataLength before interpreting it, and do not count on strings being terminated. */
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

NTSYSAPI NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
/* Opens the key if it already exists; Disposition, when supplied, tells which of the two REG_
   results happened. Close the handle with ZwClose. */
NTSYSAPI NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
/* A short buffer gives STATUS_BUFFER_TOO_SMALL or STATUS_BUFFER_OVERFLOW, with the full size in
   ResultLength. The value can change between a sizing call and the real one, so check the second
   status too. */
NTSYSAPI NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                  KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                  PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
/* DataSize is in bytes and, for string types, should include the terminating null. */
NTSYSAPI NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                PVOID Data, ULONG DataSize);
NTSYSAPI NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
NTSYSAPI NTSTATUS ZwFlushKey(HANDLE KeyHandle);

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_WINDOWS_NT 3
#define RTL_REGISTRY_DEVICEMAP 4
#define RTL_REGISTRY_USER 5
#define RTL_REGISTRY_MAXIMUM 6
/* A flag saying that the Path argument is really an open key handle. Like RTL_REGISTRY_OPTIONAL it
   lies outside the range of the small base numbers, so it can be told apart from them. */
#define RTL_REGISTRY_HANDLE 0x40000000
#define RTL_REGISTRY_OPTIONAL 0x80000000

NTSYSAPI NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                                        PVOID ValueData, ULONG ValueLength);
NTSYSAPI NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName);
NTSYSAPI NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);
NTSYSAPI NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path);

/* ------------------------------------------------------------------------ */
/* Run-time library                                                          */
/* ------------------------------------------------------------------------ */
NTSYSAPI VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
/* These Init routines just point at the source and set the lengths, copying nothing, so the source
   must outlive the counted string, which must not be freed. */
NTSYSAPI VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
NTSYSAPI VOID RtlInitString(PSTRING DestinationString, PCSZ SourceString);
/* Copies no more than the destination's MaximumLength and returns no status, so truncation shows
   just in the resulting Length. */
NTSYSAPI VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
/* Needs a destination with spare capacity: it returns STATUS_BUFFER_TOO_SMALL and leaves the
   string alone if the sum of the two lengths exceeds MaximumLength. */
NTSYSAPI NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSYSAPI NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSYSAPI LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                      BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                       BOOLEAN CaseInSensitive);
/* Tests whether String1 is the start of String2, so the argument order matters. */
NTSYSAPI BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                        BOOLEAN CaseInSensitive);
NTSYSAPI WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
NTSYSAPI NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                               BOOLEAN AllocateDestinationString);
/* With AllocateDestinationString TRUE the routine allocates the buffer and RtlFreeUnicodeString
   must release it; otherwise the destination needs enough MaximumLength beforehand. The Unicode to
   ANSI direction pairs with RtlFreeAnsiString. */
NTSYSAPI NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                               BOOLEAN AllocateDestinationString);
NTSYSAPI VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTSYSAPI VOID RtlFreeAnsiString(PANSI_STRING AnsiString);
/* The caller supplies the buffer; too little room gives STATUS_BUFFER_TOO_SMALL. Base 0 is treated
   as decimal. */
NTSYSAPI NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSYSAPI NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
/* Allocates the result buffer, to be released with RtlFreeUnicodeString. */
NTSYSAPI NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString);
/* Returns how many leading bytes match, not an ordering as memcmp does. The blocks are equal when
   the result is Length, so testing for zero would be wrong: "abcd" against "abxd" gives 2. */
NTSYSAPI SIZE_T RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length);

/* Kernel C run-time: formatted output follows the Windows printf rules
 * (%ld is 32-bit, %p prints 16 upper-case hex digits, %ws/%wZ/%Z take
 * Windows strings). */
int _ykcrt_sprintf(char *Buffer, const char *Format, ...);
int _ykcrt_vsnprintf(char *Buffer, size_t Count, const char *Format, va_list ArgList);
/* Count limits what is written to Buffer, which _ykcrt_sprintf has no means of doing. */
int _ykcrt_snprintf(char *Buffer, size_t Count, const char *Format, ...);

/* ------------------------------------------------------------------------ */
/* Debug output                                                              */
/* ------------------------------------------------------------------------ */
NTSYSAPI ULONG DbgPrint(PCSTR Format, ...);
NTSYSAPI ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
NTSYSAPI ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCCH Format, va_list arglist);
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3

#if DBG
/* The argument carries its own parentheses, as in KdPrint(("x=%d\n", x)), because the whole list
   is pasted behind DbgPrint. In builds without DBG the call disappears along with its arguments. */
#define KdPrint(_x_) DbgPrint _x_
/* Usable as an expression giving TRUE or FALSE. Without DBG the condition is not evaluated at all,
   so it must not contain work the driver depends on. */
#define ASSERT(exp) ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, NULL), FALSE) : TRUE)
#else
#define KdPrint(_x_)
#define ASSERT(exp) ((void)0)
#endif
NTSYSAPI VOID RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber, PSTR MutableMessage);

EXTERN_C_END

/* In a kernel-mode build the C run-time names bind to the kernel's own
 * routines, exactly as the kernel C library would provide them. */
#if defined(_KERNEL_MODE)
#define sprintf _ykcrt_sprintf
#define _snprintf _ykcrt_snprintf
#define _vsnprintf _ykcrt_vsnprintf
#define strstr __builtin_strstr
#define strlen __builtin_strlen
#define strcmp __builtin_strcmp
#define strncmp __builtin_strncmp
#define memcmp __builtin_memcmp
#define memcpy __builtin_memcpy
#define memset __builtin_memset
#endif
