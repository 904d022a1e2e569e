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

void ReportPendingMismatch(const CallFrame &frame);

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
// it, and notes that completion has come back to the location above. Returns
// the frames whose pending mark disagrees with what their dispatch routine
// returned; those still running are judged when they return.
std::vector<CallFrame> PassLocation(PIRP irp, PIO_STACK_LOCATION sp, bool marked, std::vector<PowerLocation> *unstarted)
{
    std::vector<CallFrame> wrong;
    IrpAccess access(irp);
    IrpRecord *record = access.Find();
    if (record == nullptr) {
        return wrong;
    }
    if (!record->power.empty()) {
        std::erase_if(record->power, [&](const PowerLocation &power) {
            if (power.location != sp) {
                return false;
            }
            if (!power.started) {
                unstarted->push_back(power);
            }
            return true;
        });
    }
    for (CallFrame *frame = record->frames, *next = nullptr; frame != nullptr; frame = next) {
        next = frame->next;
        if (frame->orphan) {
            continue;
        }
        if (frame->location == sp + 1) {
            frame->reached = true;
            UpdateOutstanding(*frame);
        }
        if (frame->location != sp || frame->passed) {
            continue;
        }
        if (!frame->returned) {
            // Its routine still runs: judged and released on its return.
            frame->passed = true;
            frame->passedMarked = marked;
            continue;
        }
        // The routine returned before completion reached its location: only
        // STATUS_PENDING with the location marked is right.
        frame->passedMarked = marked;
        if ((frame->returnedPending && !marked) || (!frame->returnedPending && !frame->markedOnEntry)) {
            wrong.push_back(*frame);
        }
        record->ReleaseFrame(frame);
    }
    return wrong;
}

// Calls the completion routine stored in `sp` for the driver now at the
// current location; reports the IRQL or a spin lock it leaves changed.
NTSTATUS CallCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE routine, PVOID context)
{
    PDEVICE_OBJECT device =
        Irp->CurrentLocation > Irp->StackCount ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
    KIRQL before = KeGetCurrentIrql();
    size_t heldBefore = yk::ke::SpinLocksHeld();
    NTSTATUS result = routine(device, Irp, context);
    KIRQL after = KeGetCurrentIrql();
    size_t heldAfter = yk::ke::SpinLocksHeld();
    auto *where = reinterpret_cast<const void *>(routine);
    if (heldAfter > heldBefore) {
        // The raised IRQL that usually comes with it is the same fault.
        Report(Rule::SpinLockHeldAtExit, where, "completion routine %s returned holding %zu spin lock(s)",
               DescribeAddress(where).c_str(), heldAfter - heldBefore);
    } else if (after != before) {
        Report(Rule::IrqlChangedByCompletion, where, "completion routine %s was called at IRQL %u and returned at IRQL %u",
               DescribeAddress(where).c_str(), before, after);
    }
    return result;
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
        IrpAccess access(Irp);
        IrpRecord &record = access.Get();
        // A request of the I/O manager's own may come back once more after a
        // routine stopped its completion at the top (the caller hands it
        // back for its final completion); a driver's own IRP may not.
        if (record.completed || (record.walkedOut && record.driverAllocated) ||
            Irp->CurrentLocation > Irp->StackCount + 1) {
            Report(Rule::IrpCompletedTwice, site, "IRP %p completed again after it had been completed (status 0x%08x)",
                   static_cast<void *>(Irp), static_cast<unsigned>(Irp->IoStatus.Status));
            return;
        }
        if (record.activeWalks != 0) {
            Report(Rule::IrpCompletedTwice, site, "IRP %p completed while its completion is in progress",
                   static_cast<void *>(Irp));
            return;
        }
        ++record.activeWalks;
        ++record.completions;
        record.sent = false;
        UnwatchPendingTime(record);
    }
    if (PDRIVER_CANCEL left = __atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE); left != nullptr) {
        Report(Rule::IrpCompletedWithCancelRoutine, site, "IRP %p completed with cancel routine %s still set",
               static_cast<void *>(Irp), DescribeAddress(reinterpret_cast<const void *>(left)).c_str());
        ExchangeCancelRoutine(Irp, nullptr);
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
        std::vector<PowerLocation> unstarted;
        for (const CallFrame &frame : PassLocation(Irp, sp, Irp->PendingReturned, &unstarted)) {
            ReportPendingMismatch(frame);
        }
        for (const PowerLocation &power : unstarted) {
            ReportStartNextMissing(power);
        }
        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                      (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                      (__atomic_load_n(&Irp->Cancel, __ATOMIC_ACQUIRE) && (control & SL_INVOKE_ON_CANCEL));
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        ClearLocation(sp);
        if (invoke && routine != nullptr) {
            // The routine may free the IRP: whether this was the top location
            // is known before.
            bool top = Irp->CurrentLocation > Irp->StackCount;
            uint64_t completionsBefore;
            IrpPin pin;
            {
                IrpAccess access(Irp);
                IrpRecord &record = access.Get();
                --record.activeWalks;
                completionsBefore = record.completions;
                pin = access.Pin();
            }
            NTSTATUS result = CallCompletionRoutine(Irp, routine, context);
            // The routine may have freed the IRP (it then returns
            // STATUS_MORE_PROCESSING_REQUIRED): touch only a record that is
            // still this IRP's.
            bool completedMeanwhile = false;
            {
                IrpAccess access(pin, false);
                bool freed = access.Unpin(pin);
                if (IrpRecord *record = access.Find(); record != nullptr && !freed) {
                    completedMeanwhile = record->completions != completionsBefore;
                    if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                        // Stopped at the top, nobody below can complete it
                        // again; otherwise the driver holds the IRP again at
                        // its location.
                        record->walkedOut = top;
                        for (CallFrame *frame = record->frames; frame != nullptr; frame = frame->next) {
                            if (frame->location == sp + 1 && !frame->orphan) {
                                frame->reached = false;
                                UpdateOutstanding(*frame);
                            }
                        }
                    } else if (!completedMeanwhile) {
                        ++record->activeWalks;
                    }
                }
                if (freed) {
                    return;  // freed by its owner in the routine: nothing of it is left to walk
                }
            }
            if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                return;  // the routine's driver owns the request again
            }
            if (completedMeanwhile) {
                Report(Rule::IrpCompletedTwice, reinterpret_cast<const void *>(routine),
                       "IRP %p was completed again while completion routine %s ran, and the routine let the first "
                       "completion go on (it must return STATUS_MORE_PROCESSING_REQUIRED)",
                       static_cast<void *>(Irp), DescribeAddress(reinterpret_cast<const void *>(routine)).c_str());
                return;
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
    }

    std::function<void(PIRP)> finalizer;
    bool driverAllocated;
    {
        IrpAccess access(Irp);
        IrpRecord &record = access.Get();
        record.completed = true;
        record.walkedOut = true;
        --record.activeWalks;
        finalizer = std::move(record.finalizer);
        record.finalizer = nullptr;
        driverAllocated = record.driverAllocated && !finalizer;
    }
    if (driverAllocated) {
        // Nobody above owns the request: on Windows the I/O manager would take
        // it for one of its own and finish it for a thread it does not have.
        Report(Rule::DriverIrpCompletedToTop, site,
               "IRP %p, which a driver allocated, was completed past its last stack location; the driver's "
               "completion routine must return STATUS_MORE_PROCESSING_REQUIRED",
               static_cast<void *>(Irp));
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
