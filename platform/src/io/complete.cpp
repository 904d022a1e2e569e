// IofCompleteRequest: walks the stack locations upward, calling completion
// routines, and finishes the request at the top.
#include <cstring>

#include "internal/thread.h"
#include "internal/verifier.h"
#include "io/io_internal.h"

using yk::verifier::CheckIrql;
using yk::verifier::DescribeAddress;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::io {

void ReportPendingNotMarked(const CallFrame &frame);

namespace {

// Clears a location the request has left, as the I/O manager does (the
// major function and device object stay for diagnostics).
void ClearLocation(PIO_STACK_LOCATION sp)
{
    sp->MinorFunction = 0;
    sp->Flags = 0;
    sp->Control = 0;
    std::memset(&sp->Parameters, 0, sizeof sp->Parameters);
    sp->FileObject = nullptr;
}

// Settles the IofCallDriver frames that received `sp` once completion passes
// it; returns the frames whose dispatch routine returned STATUS_PENDING
// without the location being marked.
std::vector<std::shared_ptr<CallFrame>> PassLocation(PIRP irp, PIO_STACK_LOCATION sp, bool marked)
{
    std::vector<std::shared_ptr<CallFrame>> unmarked;
    std::lock_guard<std::mutex> guard(IrpLock());
    IrpRecord *record = FindIrpLocked(irp);
    if (record == nullptr) {
        return unmarked;
    }
    std::erase_if(record->frames, [&](const std::shared_ptr<CallFrame> &frame) {
        if (frame->location != sp) {
            return false;
        }
        if (frame->returnedPending) {
            if (!marked) {
                unmarked.push_back(frame);
            }
        } else {
            frame->passed = true;
            frame->passedMarked = marked;
        }
        return true;
    });
    return unmarked;
}

}  // namespace

void CompleteRequest(PIRP Irp, const void *site)
{
    CheckIrql(DISPATCH_LEVEL, "IoCompleteRequest", site);
    if (Irp == nullptr) {
        Report(Rule::NullParameter, site, "IoCompleteRequest(NULL)");
        return;
    }
    if (Irp->Type != IO_TYPE_IRP) {
        Report(Rule::InvalidParameter, site, "IoCompleteRequest on %p, which is not an IRP", static_cast<void *>(Irp));
        return;
    }
    {
        std::lock_guard<std::mutex> guard(IrpLock());
        IrpRecord &record = IrpRecordLocked(Irp);
        if (record.completed || Irp->CurrentLocation > Irp->StackCount + 1) {
            Report(Rule::IrpCompletedTwice, site, "IRP %p completed again after it had been completed (status 0x%08x)",
                   static_cast<void *>(Irp), static_cast<unsigned>(Irp->IoStatus.Status));
            return;
        }
        record.sent = false;
    }
    if (PDRIVER_CANCEL left = __atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE); left != nullptr) {
        Report(Rule::IrpCompletedWithCancelRoutine, site, "IRP %p completed with cancel routine %s still set",
               static_cast<void *>(Irp), DescribeAddress(reinterpret_cast<const void *>(left)).c_str());
        IoSetCancelRoutine(Irp, nullptr);
    }
    size_t held = yk::ke::SpinLocksHeld();
    if (held != 0) {
        Report(Rule::IrpCompletedUnderSpinLock, site, "IRP %p completed while holding %zu spin lock(s)",
               static_cast<void *>(Irp), held);
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        Report(Rule::InvalidParameter, site, "IRP %p completed with status STATUS_PENDING", static_cast<void *>(Irp));
    }

    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        UCHAR control = sp->Control;
        Irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
        for (const auto &frame : PassLocation(Irp, sp, Irp->PendingReturned)) {
            ReportPendingNotMarked(*frame);
        }
        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                      (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                      (__atomic_load_n(&Irp->Cancel, __ATOMIC_ACQUIRE) && (control & SL_INVOKE_ON_CANCEL));
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        ClearLocation(sp);
        if (invoke && routine != nullptr) {
            PDEVICE_OBJECT device = Irp->CurrentLocation > Irp->StackCount
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            KIRQL before = KeGetCurrentIrql();
            NTSTATUS result = routine(device, Irp, context);
            KIRQL after = KeGetCurrentIrql();
            if (after != before) {
                Report(Rule::IrqlChangedByCompletion, reinterpret_cast<const void *>(routine),
                       "completion routine %s was called at IRQL %u and returned at IRQL %u",
                       DescribeAddress(reinterpret_cast<const void *>(routine)).c_str(), before, after);
            }
            if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                return;  // the routine's driver owns the request again
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
    }

    std::function<void(PIRP)> finalizer;
    {
        std::lock_guard<std::mutex> guard(IrpLock());
        IrpRecord &record = IrpRecordLocked(Irp);
        record.completed = true;
        finalizer = record.finalizer;
    }
    if (finalizer) {
        finalizer(Irp);
    }
}

}  // namespace yk::io

extern "C" VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    (void)PriorityBoost;  // no scheduler boost in this system
    yk::io::CompleteRequest(Irp, YK_CALLER());
}
