// I/O work items: routines run at PASSIVE_LEVEL on a system worker thread
// while the device object stays referenced.
#include <atomic>
#include <cstring>
#include <new>

#include "internal/object.h"
#include "internal/pool.h"
#include "internal/verifier.h"
#include "internal/workqueue.h"
#include "io/io_internal.h"

using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace {
// Allocates, queues and frees work items that carry a driver routine to a worker thread. An item's
// Queued flag goes up when it is queued and down just before its routine runs, which rejects
// double queuing and freeing while queued. The device is referenced from queuing until the routine
// returns. Allocation and free must use this same tag.
constexpr ULONG kWorkItemTag = yk::io::PoolTag("IoWk");
}

struct _IO_WORKITEM {
    PDEVICE_OBJECT DeviceObject;
    std::atomic<bool> Queued;
};

extern "C" PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    const void *site = YK_CALLER();
    CheckIrql(DISPATCH_LEVEL, "IoAllocateWorkItem", site);
    if (DeviceObject == nullptr) {
        Report(Rule::NullParameter, site, "IoAllocateWorkItem(NULL)");
        return nullptr;
    }
    void *memory = yk::pool::Allocate(NonPagedPool, sizeof(_IO_WORKITEM), kWorkItemTag, site, true);
    if (memory == nullptr) {
        return nullptr;
    }
    // Placement new starts the life of the atomic flag in the raw pool memory; IoFreeWorkItem ends
    // it by an explicit destructor call.
    auto *item = new (memory) _IO_WORKITEM;
    item->DeviceObject = DeviceObject;
    item->Queued.store(false);
    return item;
}

extern "C" VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                WORK_QUEUE_TYPE QueueType, PVOID Context)
{
    const void *site = YK_CALLER();
    CheckIrql(DISPATCH_LEVEL, "IoQueueWorkItem", site);
    if (IoWorkItem == nullptr || WorkerRoutine == nullptr) {
        Report(Rule::NullParameter, site, "IoQueueWorkItem: %s is NULL",
               IoWorkItem == nullptr ? "IoWorkItem" : "WorkerRoutine");
        return;
    }
    // Test and set in one step, so of two threads queuing the same item only one gets through.
    if (IoWorkItem->Queued.exchange(true)) {
        Report(Rule::InvalidParameter, site, "IoQueueWorkItem: work item %p is already queued",
               static_cast<void *>(IoWorkItem));
        return;
    }
    PDEVICE_OBJECT device = IoWorkItem->DeviceObject;
    // Taken before queuing, because the worker may run and drop its reference before QueueWork
    // returns.
    yk::ob::Reference(device, site);
    // The device is captured by value, since after the routine the item may be gone and the
    // reference must still be dropped.
    yk::ke::QueueWork(QueueType, [IoWorkItem, WorkerRoutine, Context, device] {
        // The item may be freed or queued again by the routine itself.
        IoWorkItem->Queued.store(false);
        WorkerRoutine(device, Context);
        yk::ob::Dereference(device, nullptr);
    });
}

extern "C" VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    const void *site = YK_CALLER();
    CheckIrql(DISPATCH_LEVEL, "IoFreeWorkItem", site);
    if (IoWorkItem == nullptr) {
        Report(Rule::NullParameter, site, "IoFreeWorkItem(NULL)");
        return;
    }
    // The flag is already down while the routine runs, so a routine may free its own item.
    if (IoWorkItem->Queued.load()) {
        Report(Rule::InvalidParameter, site, "IoFreeWorkItem on work item %p, which is still queued",
               static_cast<void *>(IoWorkItem));
        return;
    }
    IoWorkItem->~_IO_WORKITEM();
    yk::pool::Free(IoWorkItem, kWorkItemTag, site);
}
