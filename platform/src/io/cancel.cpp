// Cancellation: the system cancel spin lock and IoCancelIrp.
#include <atomic>
#include <functional>
#include <mutex>

#include "internal/thread.h"
#include "internal/verifier.h"
#include "io/io_internal.h"
#include "yk/iokernel.hpp"

using yk::verifier::CheckIrql;
using yk::verifier::DescribeAddress;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace {

// The one system-wide cancel spin lock; a real spin lock, so it takes part
// in the lock-order and IRQL checks like any other.
KSPIN_LOCK &CancelLock()
{
    static KSPIN_LOCK &lock = *new KSPIN_LOCK(0);
    return lock;
}

struct CancelHook {
    std::mutex lock;
    std::function<void(PIRP)> hook;
    std::atomic<bool> set{false};
};

CancelHook &H()
{
    static CancelHook &h = *new CancelHook;
    return h;
}

void CallCancelHook(PIRP irp)
{
    if (!H().set.load(std::memory_order_acquire)) {
        return;
    }
    std::function<void(PIRP)> hook;
    {
        std::lock_guard<std::mutex> guard(H().lock);
        hook = H().hook;
    }
    if (hook) {
        hook(irp);
    }
}

}  // namespace

namespace yk::io {

void SetCancelHook(std::function<void(PIRP irp)> hook)
{
    std::lock_guard<std::mutex> guard(H().lock);
    H().set.store(static_cast<bool>(hook), std::memory_order_release);
    H().hook = std::move(hook);
}

}  // namespace yk::io

extern "C" VOID IoAcquireCancelSpinLock(PKIRQL Irql)
{
    CheckIrql(DISPATCH_LEVEL, "IoAcquireCancelSpinLock", YK_CALLER());
    if (Irql == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "IoAcquireCancelSpinLock(NULL)");
        return;
    }
    *Irql = KeAcquireSpinLockRaiseToDpc(&CancelLock());
}

extern "C" VOID IoReleaseCancelSpinLock(KIRQL Irql)
{
    KeReleaseSpinLock(&CancelLock(), Irql);
}

namespace yk::io {

PDRIVER_CANCEL ExchangeCancelRoutine(PIRP irp, PDRIVER_CANCEL routine)
{
    return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_ACQ_REL);
}

}  // namespace yk::io

// A real call rather than the usual inline exchange, so that the verifier
// sees a cancel routine set on, or taken from, an IRP already completed.
extern "C" PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    const void *site = YK_CALLER();
    if (Irp == nullptr) {
        Report(Rule::NullParameter, site, "IoSetCancelRoutine(NULL)");
        return nullptr;
    }
    bool completed = false;
    {
        yk::io::IrpAccess access(Irp);
        if (yk::io::IrpRecord *record = access.Find()) {
            completed = record->completed || record->activeWalks != 0;
        }
    }
    if (completed) {
        Report(Rule::CancelRoutineSetAfterCompletion, site,
               "IoSetCancelRoutine(%s) on IRP %p, which has been completed: the driver no longer owns it",
               CancelRoutine == nullptr ? "NULL" : DescribeAddress(reinterpret_cast<const void *>(CancelRoutine)).c_str(),
               static_cast<void *>(Irp));
        return nullptr;
    }
    return yk::io::ExchangeCancelRoutine(Irp, CancelRoutine);
}

namespace yk::io {

BOOLEAN CancelIrp(PIRP Irp, const void *site)
{
    KIRQL callerIrql = KeGetCurrentIrql();
    size_t heldBefore = yk::ke::SpinLocksHeld();
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_RELEASE);
    PDRIVER_CANCEL routine = ExchangeCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = nullptr;
    if (Irp->CurrentLocation <= Irp->StackCount) {
        device = IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
    }
    // The routine releases the cancel spin lock (at Irp->CancelIrql).
    routine(device, Irp);
    KIRQL after = KeGetCurrentIrql();
    size_t heldAfter = yk::ke::SpinLocksHeld();
    auto *where = reinterpret_cast<const void *>(routine);
    if (heldAfter > heldBefore) {
        Report(Rule::SpinLockHeldAtExit, where,
               "cancel routine %s returned holding %zu spin lock(s) (did it release the cancel spin lock at "
               "Irp->CancelIrql?)",
               DescribeAddress(where).c_str(), heldAfter - heldBefore);
    } else if (after != callerIrql) {
        Report(Rule::IrqlChangedByCompletion, where,
               "cancel routine %s returned at IRQL %u; IoCancelIrp was called at IRQL %u",
               DescribeAddress(where).c_str(), after, callerIrql);
    }
    return TRUE;
}

BOOLEAN CancelRequest(PIRP irp) { return CancelIrp(irp, YK_CALLER()); }

}  // namespace yk::io

extern "C" BOOLEAN IoCancelIrp(PIRP Irp)
{
    const void *site = YK_CALLER();
    CheckIrql(DISPATCH_LEVEL, "IoCancelIrp", site);
    if (Irp == nullptr) {
        Report(Rule::NullParameter, site, "IoCancelIrp(NULL)");
        return FALSE;
    }
    CallCancelHook(Irp);
    if (Irp->Type != IO_TYPE_IRP) {
        Report(Rule::InvalidParameter, site, "IoCancelIrp on %p, which is not an IRP", static_cast<void *>(Irp));
        return FALSE;
    }
    bool completed = false;
    {
        yk::io::IrpAccess access(Irp);
        if (yk::io::IrpRecord *record = access.Find()) {
            // A request built for a thread stays until the APC to the thread
            // finishes it: cancelling it meanwhile is the documented way to
            // end a wait that timed out.
            completed = record->completed && !record->threaded;
        }
    }
    if (completed) {
        Report(Rule::IrpCancelledAfterCompletion, site,
               "IoCancelIrp on IRP %p, which has been completed past its last stack location",
               static_cast<void *>(Irp));
        return FALSE;
    }
    return yk::io::CancelIrp(Irp, site);
}
