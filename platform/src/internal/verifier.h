// Verifier: the platform's checks of the driver's use of the kernel, in the
// manner of Driver Verifier. A broken rule is reported with the rule's name,
// a message and the routine that broke it; by default the report stops the
// process like a bug check (tests may record instead, see yk/verifier.hpp).
#pragma once

#include <wdm.h>

#include <string>

namespace yk::verifier {

enum class Rule {
    // IRQL rules
    IrqlBlockingWait,         // wait with a non-zero timeout above APC_LEVEL
    IrqlPageableCall,         // routine that may only run below DISPATCH_LEVEL
    IrqlNotDispatch,          // *AtDpcLevel / FromDpcLevel call below DISPATCH_LEVEL
    IrqlBadLower,             // KeLowerIrql to a higher level, raise to a lower one
    IrqlChangedByDispatch,    // dispatch routine returned at another IRQL
    IrqlChangedByCompletion,  // completion, cancel, DPC or work routine changed IRQL
    // I/O verification
    IrpCompletedTwice,
    IrpCompletedWithCancelRoutine,
    IrpCompletedUnderSpinLock,
    CallDriverUnderSpinLock,
    IrpFreedInUse,
    IrpStackOverrun,          // no stack location left for the next driver
    IrpPendingNotMarked,      // STATUS_PENDING returned without IoMarkIrpPending
    IrpMarkedPendingNotReturned,  // IoMarkIrpPending, then a status other than STATUS_PENDING returned
    IrpReturnedUncompleted,   // a status other than STATUS_PENDING returned for an IRP not yet completed
    IrpCancelledAfterCompletion,  // IoCancelIrp on an IRP completed past its last location
    CancelRoutineSetAfterCompletion,  // IoSetCancelRoutine on an IRP already completed
    DriverIrpCompletedToTop,  // driver-allocated IRP completed with no routine stopping it
    CallDriverNotAnIrp,       // IoCallDriver / PoCallDriver with something that is not an IRP
    IrpsOutstandingAtDelete,  // IoDeleteDevice while the device still holds pended IRPs
    IrpPendingTooLong,        // optional: an IRP pending longer than the configured limit
    IrpInformationTooLarge,   // buffered request completed with more bytes than its buffer
    IrpEventWaitAtApcLevel,   // waiting at APC_LEVEL for the event of a request built for the thread
    // Power
    PowerIrpNotPoCallDriver,  // power IRP passed on with IoCallDriver
    StartNextPowerIrpMissing, // query/set power IRP left the driver without PoStartNextPowerIrp
    StartNextPowerIrpTwice,
    StartNextPowerIrpNotCurrent,  // PoStartNextPowerIrp while the driver's location is not current
    // Pool
    PoolLeak,
    PoolDoubleFree,
    PoolWrongTag,
    PoolBadPointer,
    PoolFreedActiveObject,    // freed memory holds an object still in use (timer, DPC, waited-on
                              // object, held spin lock, buffer the bus holds)
    // Remove locks
    RemoveLockUnknownTag,
    RemoveLockHeldAtDelete,
    RemoveLockHighWatermark,  // more holds than the lock's HighWatermark
    RemoveLockHeldTooLong,    // a hold older than the lock's MaxLockedMinutes
    RemoveLockCountZero,      // count reached zero other than by release-and-wait
    // Locks
    LockOrderInversion,
    SpinLockNotOwned,
    SpinLockAlreadyOwned,
    SpinLockHeldAtExit,       // thread ended, or a callback returned, holding a spin lock
    // Objects and parameters
    NullParameter,
    InvalidParameter,
    WaitBlocksRequired,
    ObjectReference,
    InvalidHandle,
    TimerReinitializedWhileSet,  // KeInitializeTimer on a timer still in the timer queue
    // System
    Deadlock,                 // every thread blocked and nothing due while a host thread waits (virtual clock)
    Stall,                    // a host wait outlasted its virtual-time budget (virtual clock)
    NestedOutsideWait,        // an outside wait, or a kernel wait, inside an outside wait
    BugCheck,
};

const char *RuleName(Rule rule);

// Reports a broken rule. `site` is the return address of the kernel entry the
// driver called (YK_CALLER() there), or nullptr. Returns only when the
// verifier is recording (tests of the verifier itself); callers then carry on
// as safely as they can.
void Report(Rule rule, const void *site, const char *format, ...) __attribute__((format(printf, 3, 4)));

// "Routine+0x1c" for a code address, or "0x..." when it has no symbol.
std::string DescribeAddress(const void *address);

// Whether the per-call checks (IRQL rules, lock-order history) are on.
bool PerCallChecks();

// IRQL rule of a kernel entry: the caller must be at or below `maxIrql`.
void CheckIrql(KIRQL maxIrql, const char *routine, const void *site);

// Allocation-failure injection: true when this driver allocation must fail.
bool ShouldFailAllocation(ULONG tag);

}  // namespace yk::verifier

#define YK_CALLER() __builtin_return_address(0)
