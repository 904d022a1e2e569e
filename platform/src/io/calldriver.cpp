// IofCallDriver: hands an IRP to the next driver.
#include "internal/thread.h"
#include "internal/verifier.h"
#include "io/io_internal.h"

using yk::verifier::CheckIrql;
using yk::verifier::DescribeAddress;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::io {

// Reports a dispatch routine whose return disagrees with the pending mark of
// its stack location when completion went past it: STATUS_PENDING without
// IoMarkIrpPending, or IoMarkIrpPending and then another status.
void ReportPendingMismatch(const CallFrame &frame)
{
    // The mismatch lies with the dispatch routine, so its address, not the IofCallDriver call
    // site, is what the report names.
    auto *where = reinterpret_cast<const void *>(frame.routine);
    if (frame.returnedPending) {
        Report(Rule::IrpPendingNotMarked, where,
               "dispatch routine %s returned STATUS_PENDING for an IRP (major 0x%02x, minor 0x%02x) to device %p "
               "without marking it pending (IoMarkIrpPending)",
               DescribeAddress(where).c_str(), frame.major, frame.minor, static_cast<void *>(frame.device));
    } else if (!frame.passedMarked) {
        // Completion came to its location only after the routine returned:
        // a routine that does not complete an IRP must return STATUS_PENDING.
        Report(Rule::IrpReturnedUncompleted, where,
               "dispatch routine %s returned 0x%08x for an IRP (major 0x%02x, minor 0x%02x) to device %p that was "
               "not yet completed, instead of marking it pending and returning STATUS_PENDING",
               DescribeAddress(where).c_str(), static_cast<unsigned>(frame.returnedStatus), frame.major, frame.minor,
               static_cast<void *>(frame.device));
    } else {
        Report(Rule::IrpMarkedPendingNotReturned, where,
               "dispatch routine %s marked an IRP (major 0x%02x, minor 0x%02x) to device %p pending but returned "
               "0x%08x instead of STATUS_PENDING",
               DescribeAddress(where).c_str(), frame.major, frame.minor, static_cast<void *>(frame.device),
               static_cast<unsigned>(frame.returnedStatus));
    }
}

// Returns what the dispatch routine returned. The STATUS_INVALID_PARAMETER exits leave the IRP
// uncompleted, while both STATUS_INVALID_DEVICE_REQUEST exits have already completed it, so the
// caller must not touch it after those. The site and routineName values identify the caller in
// reports.
NTSTATUS CallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, const void *site, const char *routineName)
{
    CheckIrql(DISPATCH_LEVEL, routineName, site);
    if (DeviceObject == nullptr || Irp == nullptr) {
        Report(Rule::NullParameter, site, "%s(%p, %p)", routineName, static_cast<void *>(DeviceObject),
               static_cast<void *>(Irp));
        return STATUS_INVALID_PARAMETER;
    }
    if (Irp->Type != IO_TYPE_IRP) {
        Report(Rule::CallDriverNotAnIrp, site, "%s to device %p with %p, which is not an IRP", routineName,
               static_cast<void *>(DeviceObject), static_cast<void *>(Irp));
        return STATUS_INVALID_PARAMETER;
    }
    if (DeviceObject->Type != IO_TYPE_DEVICE || DeviceObject->DriverObject == nullptr) {
        Report(Rule::InvalidParameter, site, "%s: %p is not a device object", routineName,
               static_cast<void *>(DeviceObject));
        return STATUS_INVALID_PARAMETER;
    }
    // This is only reported: the call goes on with the locks still held.
    size_t held = yk::ke::SpinLocksHeld();
    if (held != 0) {
        Report(Rule::CallDriverUnderSpinLock, site, "%s to device %p while holding %zu spin lock(s)", routineName,
               static_cast<void *>(DeviceObject), held);
    }
    // CurrentLocation counts down from StackCount + 1. An IRP with 2 locations starts at 3, two
    // sends bring it to 1, and a third is refused here before the location pointer leaves the
    // array.
    if (Irp->CurrentLocation <= 1) {
        Report(Rule::IrpStackOverrun, site,
               "%s to device %p: the IRP (%d stack locations) has no location left for the next driver",
               routineName, static_cast<void *>(DeviceObject), Irp->StackCount);
        // Finish the request as the caller's own failure so that whoever waits
        // for it is released.
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Completion and cancellation read the device back from this location to pass it to the
    // driver's routines.
    stack->DeviceObject = DeviceObject;

    PDRIVER_DISPATCH dispatch = nullptr;
    // The major function comes from the caller, so it is checked before it indexes the table. One
    // out of range leaves dispatch null and is handled like a missing routine.
    if (stack->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION) {
        dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    }
    // Copied now because the reports below need it after the IRP may have been freed.
    UCHAR major = stack->MajorFunction;
    uint32_t seq;
    IrpPin pin;
    {
        IrpAccess access(Irp);
        IrpRecord &record = access.Get();
        // Only the first send sets the time. An IRP forwarded through three drivers keeps the time
        // of the topmost send, until CompleteRequest clears sent.
        if (!record.sent) {
            record.sentAt = KeQueryInterruptTime();
        }
        record.sent = true;
        // A driver may send the same IRP again after stopping its completion. Without this reset
        // CompleteRequest would take the next completion for a second one.
        record.completed = false;
        record.walkedOut = false;
        CallFrame &frame = record.NewFrame();
        frame.irp = Irp;
        frame.location = stack;
        frame.device = DeviceObject;
        frame.major = stack->MajorFunction;
        frame.minor = stack->MinorFunction;
        // The mark can be there already when the driver above skipped its location and shares it
        // with this one. The routine is then not blamed for a mark it did not set.
        frame.markedOnEntry = (stack->Control & SL_PENDING_RETURNED) != 0;
        frame.routine = dispatch;
        // The frame is looked up again by this number after the call, since it may no longer exist
        // by then.
        seq = frame.seq;
        WatchPendingTime(Irp, record);
        // The IRP may be completed and freed before the routine returns:
        // its record stays until then.
        pin = access.Pin();
    }
    if (dispatch == nullptr) {
        Report(Rule::InvalidParameter, site, "%s: driver of device %p has no routine for major function 0x%02x",
               routineName, static_cast<void *>(DeviceObject), major);
        // No driver will ever complete this request, so it is failed here and the drivers above
        // still get their completion routines called.
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        // Completion leaves a frame whose routine has not returned, so it is released here. The
        // record is reached through the pin because the IRP itself may be gone.
        IrpAccess access(pin, true);
        access.Unpin(pin);
        if (IrpRecord *record = access.Find()) {
            if (CallFrame *frame = record->FindFrame(seq)) {
                record->ReleaseFrame(frame);
            }
        }
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    KIRQL before = KeGetCurrentIrql();
    NTSTATUS status = dispatch(DeviceObject, Irp);
    KIRQL after = KeGetCurrentIrql();
    // The changed IRQL is reported but not restored.
    if (after != before) {
        Report(Rule::IrqlChangedByDispatch, reinterpret_cast<const void *>(dispatch),
               "dispatch routine %s (major 0x%02x) was called at IRQL %u and returned at IRQL %u",
               DescribeAddress(reinterpret_cast<const void *>(dispatch)).c_str(), major, before, after);
    }

    bool wrong = false;
    CallFrame judged;
    {
        // From here on Irp may be a dangling pointer; only the pin leads to its record.
        IrpAccess access(pin, true);
        access.Unpin(pin);
        IrpRecord *record = access.Find();
        CallFrame *frame = record == nullptr ? nullptr : record->FindFrame(seq);
        if (frame != nullptr) {
            frame->returned = true;
            frame->returnedPending = status == STATUS_PENDING;
            frame->returnedStatus = status;
            if (frame->passed) {
                // Completion went past the location while the routine ran.
                wrong = frame->returnedPending != frame->passedMarked &&
                        (frame->returnedPending || !frame->markedOnEntry);
            }
            // Otherwise it is judged when completion goes past the location.
            if (frame->passed || frame->orphan) {
                // Copied before the release so that the report can be made outside the IrpAccess
                // scope.
                judged = *frame;
                record->ReleaseFrame(frame);
            } else {
                UpdateOutstanding(*frame);
            }
        }
    }
    if (wrong) {
        ReportPendingMismatch(judged);
    }
    return status;
}

}  // namespace yk::io

extern "C" NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const void *site = YK_CALLER();
    // The type and location are checked before the next location is read. At CurrentLocation 1
    // there is none, and CallDriver reports the overrun.
    if (Irp != nullptr && Irp->Type == IO_TYPE_IRP && Irp->CurrentLocation > 1 &&
        IoGetNextIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) {
        Report(Rule::PowerIrpNotPoCallDriver, site,
               "IoCallDriver with a power IRP (minor 0x%02x) to device %p: power IRPs go with PoCallDriver",
               IoGetNextIrpStackLocation(Irp)->MinorFunction, static_cast<void *>(DeviceObject));
        // After the report the IRP still takes the power path instead of being failed.
        return yk::io::SendPowerIrp(DeviceObject, Irp, site, "IoCallDriver");
    }
    return yk::io::CallDriver(DeviceObject, Irp, site, "IoCallDriver");
}
