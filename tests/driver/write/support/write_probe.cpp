// The write probe: kernel code with the driver's headers.
#include "write_probe.h"

#include <ntddser.h>

#include "core/atomic.h"
#include "core/engines.h"
#include "device/extension.h"
#include "dispatch/dispatch.h"

static PDEVICE_EXTENSION PortExt(PDEVICE_OBJECT portDO)
{
    return (PDEVICE_EXTENSION)portDO->DeviceExtension;
}

// Walks the circular list from the head's Flink until it comes back to the head, so an initialised
// empty list, whose Flink is the head itself, gives 0. The caller must hold the lock that guards
// the list, since an entry unlinked during the walk could lead it astray.
static uint32_t ListLength(PLIST_ENTRY head)
{
    uint32_t n = 0;
    for (PLIST_ENTRY link = head->Flink; link != head; link = link->Flink) {
        n++;
    }
    return n;
}

// The view is put together in steps, not in one atomic snapshot: write engine fields under
// WriteLock, EventState under EventLock, the rest by plain or no-fence reads. Tests that need a
// settled value poll this through WaitUntil.
void YkWriteViewOf(PDEVICE_OBJECT portDO, YkWriteView *view)
{
    PDEVICE_EXTENSION ext = PortExt(portDO);
    KIRQL oldIrql;

    RtlZeroMemory(view, sizeof(*view));
    // Called before WriteLock is taken, so this byte count can belong to a slightly earlier moment
    // than the queue and slot counts below.
    view->PendingBytes = PendingWriteBytes(ext);
    // One hold covers the counters, the queue walk and the four list walks, so these numbers fit
    // together as far as changes to them are made under WriteLock.
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    view->ItemsInUse = ext->WriteItemsInUse;
    view->ItemsAllocated = ext->WriteItemsAllocated;
    for (PIO_ITEM item = ext->WriteQueue; item != NULL; item = item->Next) {
        view->Queued++;
    }
    view->SlotCount = ext->WriteSlotCount;
    view->FreeSlots = ListLength(&ext->FreeSlotList);
    view->BusySlots = ListLength(&ext->BusySlotList);
    view->DoneSlots = ListLength(&ext->DoneSlotList);
    view->Tracked = ListLength(&ext->TrackingList);
    view->Transmitted = ext->PerfStats != NULL ? ext->PerfStats->TransmittedCount : 0;
    view->WriteInFlight = ext->WriteInFlight;
    // Only the fact that an item is current is passed on, not its pointer, which could go stale
    // once the lock is released.
    view->CurrentItem = ext->CurrentWriteItem != NULL;
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
    view->WriteFraming = ReadUCharNoFence(&ext->WriteFraming);
    view->WriteChunkSize = ext->WriteChunkSize;
    /* Only the write thread changes the framing buffer: read it when it
     * is idle. */
    view->FramingBufferSize = ext->FramingBufferSize;
    for (int i = 0; i < 3; i++) {
        view->Outstanding[i] = ReadLongNoFence(&ext->OutstandingRequests[i]);
    }
    view->ItemTimerRefs = ReadLongNoFence(&ext->ItemTimerRefs);
    // WriteLock has already been released here, so the two spin locks are not nested and no lock
    // order is imposed on the driver.
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->EventLock);
    view->EventState = ext->EventState;
    KeReleaseSpinLock(&ext->EventLock, oldIrql);
    view->DeviceState = ReadUShortNoFence(&ext->DeviceState);
    view->TxErrorCount = ReadUCharNoFence(&ext->TxErrorCount);
    view->DeviceFailed = ReadUCharNoFence(&ext->DeviceFailed);
    view->WritePaused = ReadUCharNoFence(&ext->WritePaused);
    view->PortOpen = ReadUCharNoFence(&ext->PortOpen);
    view->RetryLimit = ext->NumOfRetriesOnError;
    view->BulkOutMaxPacketSize = ext->BulkOutMaxPacketSize;
    // Either one is enough: this turns false only when both the thread object and the thread
    // handle are cleared.
    view->Thread = ReadPointerNoFence((PVOID const volatile *)&ext->WriteThreadObject) != NULL ||
                   ReadPointerNoFence((PVOID const volatile *)&ext->WriteThreadHandle) != NULL;
}

void YkWriteSetTimeouts(PDEVICE_OBJECT portDO, uint32_t multiplier, uint32_t constant)
{
    // The two values are stored one after the other without a lock, so a write queued in between
    // could combine the new multiplier with the old constant. Set them before starting the write
    // they are meant for.
    PSERIAL_TIMEOUTS timeouts = PortExt(portDO)->Timeouts;
    WriteULongNoFence(&timeouts->WriteTotalTimeoutMultiplier, multiplier);
    WriteULongNoFence(&timeouts->WriteTotalTimeoutConstant, constant);
}

uint16_t YkWriteTakeEvents(PDEVICE_OBJECT portDO)
{
    PDEVICE_EXTENSION ext = PortExt(portDO);
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->EventLock);
    // Bits 3 to 8 (0x01F8) stay in the word and are not returned. With EventState 0x0109 the
    // caller gets 0x0001 and 0x0108 remains. Reading and clearing share one hold of EventLock, so
    // an event set under that lock in between is not lost.
    uint16_t events = ext->EventState & ~0x01F8;
    ext->EventState &= 0x01F8;
    KeReleaseSpinLock(&ext->EventLock, oldIrql);
    return events;
}

bool YkWriteUplinkPause(PDEVICE_OBJECT portDO)
{
    PDEVICE_EXTENSION ext = PortExt(portDO);
    LARGE_INTEGER timeout;

    // The acknowledgement must be cleared before the request is set. The other way round, one left
    // from an earlier pause could satisfy the wait, or a quick new one could be wiped out.
    KeClearEvent(&ext->UplinkPauseDoneEvent);
    KeSetEvent(&ext->UplinkPauseEvent, IO_NO_INCREMENT, FALSE);
    // A negative value is a relative time in units of 100 ns: 100,000,000 of them are 10 s.
    timeout.QuadPart = -100000000LL;
    if (KeWaitForSingleObject(&ext->UplinkPauseDoneEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        // Withdraws the unanswered request, so that it does not stay set after the caller has
        // given up.
        KeClearEvent(&ext->UplinkPauseEvent);
        return false;
    }
    return true;
}

void YkWriteUplinkResume(PDEVICE_OBJECT portDO)
{
    KeSetEvent(&PortExt(portDO)->UplinkResumeEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS YkWritePauseThread(PDEVICE_OBJECT portDO)
{
    return PauseWriteThread(PortExt(portDO));
}

bool YkWritePauseAsked(PDEVICE_OBJECT portDO)
{
    // Reading the state does not reset the event, so a test can poll this without taking the
    // request away from the write thread.
    return KeReadStateEvent(&PortExt(portDO)->WritePauseEvent) != 0;
}

void YkWriteResumeThread(PDEVICE_OBJECT portDO)
{
    KeSetEvent(&PortExt(portDO)->WriteResumeEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS YkWriteStopThread(PDEVICE_OBJECT portDO)
{
    return StopWriteThread(PortExt(portDO));
}

// Cancel routine of the request that YkWriteHoldNotify parks. It does not complete the IRP itself:
// it sets the result, puts the IRP on ControlCompletionList and signals ControlCompletionEvent.
static VOID CancelHeldNotify(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION ext = PortExt(DeviceObject);
    KIRQL oldIrql;

    // The I/O manager calls a cancel routine with the cancel spin lock held and the old IRQL saved
    // in the IRP. It is released before EventLock is taken, so the two are not held together.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->EventLock);
    // The slot is cleared only if it still names this IRP, so a different request held there is
    // left alone.
    if (ext->PendingNotifyIrp == Irp) {
        ext->PendingNotifyIrp = NULL;
    }
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    InsertTailList(&ext->ControlCompletionList, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&ext->ControlCompletionEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&ext->EventLock, oldIrql);
}

NTSTATUS YkWriteHoldNotify(PDEVICE_OBJECT portDO, PIRP irp, void *buffer)
{
    PDEVICE_EXTENSION ext = PortExt(portDO);
    PIO_STACK_LOCATION stack;
    NTSTATUS status;
    KIRQL oldIrql;

    // A newly allocated IRP has no current stack location. The next one is filled in and then made
    // current, which leaves the IRP as if it had been sent to portDO by IoCallDriver.
    stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->DeviceObject = portDO;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_WENXSER_WAIT_NOTIFY;
    stack->Parameters.DeviceIoControl.OutputBufferLength = 4;
    irp->AssociatedIrp.SystemBuffer = buffer;
    IoSetNextIrpStackLocation(irp);
    // The IRP is the tag of the remove lock, so the release must name the same IRP. On failure
    // nothing has been counted or marked pending yet, and the IRP stays with the caller.
    status = IoAcquireRemoveLockEx(ext->RemoveLock, irp, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Counting and marking come before the IRP is published in PendingNotifyIrp, because from then
    // on another thread may take it and finish it.
    InterlockedIncrement(&ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    IoMarkIrpPending(irp);
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->EventLock);
    ext->PendingNotifyIrp = irp;
    IoSetCancelRoutine(irp, CancelHeldNotify);
    KeReleaseSpinLock(&ext->EventLock, oldIrql);
    return STATUS_PENDING;
}
