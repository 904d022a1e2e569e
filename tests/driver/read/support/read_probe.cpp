// The read probe: kernel code with the driver's headers.
#include "read_probe.h"

#include <ntddser.h>

#include "core/atomic.h"
#include "device/extension.h"
#include "core/engines.h"
#include "read/read.h"

// Copies the state of a port's read engine into a plain record, and can mark the read being served
// as purged. The view takes the ring, queue and statistics in one hold of ReadLock, so those
// values agree with each other; the rest are read singly afterwards and may belong to slightly
// later moments. The purge uses the same lock for its mark, then trades events with the read
// thread outside it.
static uint32_t ItemCount(PIO_ITEM item)
{
    uint32_t n = 0;
    for (; item != NULL; item = item->Next) {
        n++;
    }
    return n;
}

// The head is a link and no entry: an empty list points back to its head and gives 0. ReadLock
// must be held, or the links could change during the walk.
static uint32_t ListLength(PLIST_ENTRY head)
{
    uint32_t n = 0;
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
        n++;
    }
    return n;
}

void YkReadViewOf(PDEVICE_OBJECT portDO, YkReadView *view)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)portDO->DeviceExtension;
    KIRQL oldIrql;

    // The L2 counts below are built up by addition and need this start from zero.
    RtlZeroMemory(view, sizeof(*view));
    view->RingSize = ext->ReadBufferSize;
    view->Ring80Pct = ext->ReadBuf80Pct;
    view->Ring90Pct = ext->ReadBuf90Pct;
    view->L2Buffers = ext->NumberOfL2Buffers;
    view->MaxPipeXferSize = ext->MaxPipeXferSize;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->ReadLock);
    view->RingLevel = RingLevel(ext);
    view->InputLevel = InputQueueLevel(ext);
    view->QueueLength = ItemCount(ext->ReadQueue);
    view->CompletionListLength = ListLength(&ext->ReadCompletionList);
    view->CurrentItem = ext->CurrentReadItem != NULL;
    view->TimeoutMode = ext->ReadTimeoutMode;
    view->IntervalOnly = ext->ReadIntervalOnly;
    view->ReturnOnAnyData = ext->ReadReturnOnAnyData;
    view->ReceivedCount = ext->PerfStats->ReceivedCount;
    view->BufferOverrunErrorCount = ext->PerfStats->BufferOverrunErrorCount;
    KeReleaseSpinLock(&ext->ReadLock, oldIrql);

    // Without a buffer array both counts stay 0. Each state is read once, so a buffer changing
    // meanwhile is never counted twice; one in neither state is not counted at all.
    for (ULONG i = 0; ext->L2Buffers != NULL && i < ext->NumberOfL2Buffers; i++) {
        ULONG state = ReadULongAcquire(&ext->L2Buffers[i].BufferState);
        view->L2Submitted += state == L2_SUBMITTED ? 1 : 0;
        view->L2Completed += state == L2_COMPLETED ? 1 : 0;
    }
    view->ItemsInUse = ReadLongNoFence(&ext->ReadItemsInUse);
    view->ItemsAllocated = ReadLongNoFence(&ext->ReadItemsAllocated);
    view->ItemTimerRefs = ReadLongNoFence(&ext->ItemTimerRefs);
    view->OutstandingRead = ReadLongNoFence(&ext->OutstandingRequests[OUTSTANDING_READ]);
    view->OutstandingGeneral = ReadLongNoFence(&ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    view->L1Thread = ReadPointerNoFence((PVOID const volatile *)&ext->ReadL1ThreadObject) != NULL ||
                     ReadPointerNoFence((PVOID const volatile *)&ext->ReadL1Thread) != NULL;
    view->L2Thread = ReadPointerNoFence((PVOID const volatile *)&ext->ReadL2ThreadObject) != NULL ||
                     ReadPointerNoFence((PVOID const volatile *)&ext->ReadL2Thread) != NULL;
    view->L2Paused = ReadUCharNoFence(&ext->ReadL2Paused);
    view->L1Stopping = ReadUCharNoFence(&ext->ReadL1Stopping);
    view->StopRequested = ReadUCharNoFence(&ext->ReadStopRequested);
    // An OR with 0 reads the error bits atomically and leaves them set.
    view->Errors = (uint32_t)InterlockedOr((LONG volatile *)&ext->CommStatus->Errors, 0);
    view->ReadErrorCount = ReadUCharNoFence(&ext->ReadErrorCount);
    view->DeviceFailed = ReadUCharNoFence(&ext->DeviceFailed);
    view->DeviceState = ReadUShortNoFence(&ext->DeviceState);
}

bool YkReadPurgeCurrentRead(PDEVICE_OBJECT portDO)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)portDO->DeviceExtension;
    PIO_ITEM item;
    bool marked;
    LARGE_INTEGER timeout;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->ReadLock);
    item = ext->CurrentReadItem;
    /* As a purge dispatched now: every read queued so far is its to end. */
    marked = item != NULL && item->Irp != NULL;
    if (marked) {
        item->Purged = 1;
    }
    KeReleaseSpinLock(&ext->ReadLock, oldIrql);
    // The wait comes after the lock is released, because a thread must not block while it holds a
    // spin lock. With no item in progress, the mark alone is left and nothing is waited for.
    if (marked && ReadUCharNoFence(&ext->ReadItemInProgress)) {
        // The answer is cleared before the question is put: a leftover signal would end the wait
        // at once, and clearing later could wipe out a quick answer.
        KeClearEvent(&ext->ReadResetDoneEvent);
        KeSetEvent(&ext->ReadResetEvent, IO_NO_INCREMENT, FALSE);
        // Negative means relative, in units of 100 ns: 20,000,000 of them make 2 s. The result of
        // the wait is not looked at, so true says that a read was marked, not that it has ended.
        timeout.QuadPart = -20000000LL;
        KeWaitForSingleObject(&ext->ReadResetDoneEvent, Executive, KernelMode, FALSE, &timeout);
    }
    return marked;
}
