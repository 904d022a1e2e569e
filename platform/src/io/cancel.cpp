// Cancellation: the system cancel spin lock and IoCancelIrp.
#include "internal/thread.h"
#include "internal/verifier.h"
#include "io/io_internal.h"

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

}  // namespace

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

extern "C" BOOLEAN IoCancelIrp(PIRP Irp)
{
    CheckIrql(DISPATCH_LEVEL, "IoCancelIrp", YK_CALLER());
    if (Irp == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "IoCancelIrp(NULL)");
        return FALSE;
    }
    if (Irp->Type != IO_TYPE_IRP) {
        Report(Rule::InvalidParameter, YK_CALLER(), "IoCancelIrp on %p, which is not an IRP", static_cast<void *>(Irp));
        return FALSE;
    }
    KIRQL callerIrql = KeGetCurrentIrql();
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_RELEASE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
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
    if (after != callerIrql) {
        Report(Rule::IrqlChangedByCompletion, reinterpret_cast<const void *>(routine),
               "cancel routine %s returned at IRQL %u; IoCancelIrp was called at IRQL %u (did it release the cancel "
               "spin lock at Irp->CancelIrql?)",
               DescribeAddress(reinterpret_cast<const void *>(routine)).c_str(), after, callerIrql);
    }
    return TRUE;
}
