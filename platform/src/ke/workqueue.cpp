// The system work queues: critical, delayed and hypercritical, each with its
// own worker threads that run its routines at PASSIVE_LEVEL in the order they
// were queued. Being separate, routines that block in one queue (a work item
// waiting for another) cannot hold up the routines of another queue, such as
// the bus's idle callbacks on the critical queue.
#include "internal/workqueue.h"

#include <deque>

#include "internal/thread.h"
#include "ke/ke_internal.h"

namespace yk::ke {
namespace {

struct WorkQueue {
    const char *threadName;
    KPRIORITY priority;
    int workers;
    std::once_flag started;
    std::mutex lock;
    std::deque<std::function<void()>> items;
    KSEMAPHORE ready;

    WorkQueue(const char *name, KPRIORITY priority, int count) : threadName(name), priority(priority), workers(count)
    {
        ready.Header.Type = SemaphoreObject;
        ready.Header.SignalState = 0;
        InitializeListHead(&ready.Header.WaitListHead);
        ready.Limit = 0x7FFFFFFF;
    }
};

WorkQueue &QueueFor(WORK_QUEUE_TYPE type)
{
    static WorkQueue &critical = *new WorkQueue("critical worker thread", 13, 2);
    static WorkQueue &delayed = *new WorkQueue("delayed worker thread", 12, 2);
    static WorkQueue &hyperCritical = *new WorkQueue("hypercritical worker thread", 15, 1);
    switch (type) {
    case CriticalWorkQueue:
        return critical;
    case HyperCriticalWorkQueue:
        return hyperCritical;
    default:
        return delayed;
    }
}

void WorkerBody(WorkQueue &q)
{
    PVOID ready = &q.ready;
    for (;;) {
        WaitForObjects(1, &ready, WaitAny, nullptr, nullptr);
        std::function<void()> item;
        {
            std::lock_guard<std::mutex> guard(q.lock);
            if (q.items.empty()) {
                continue;
            }
            item = std::move(q.items.front());
            q.items.pop_front();
        }
        item();
        CheckCallbackReturn(PASSIVE_LEVEL, "work item routine", nullptr);
    }
}

}  // namespace

void QueueWork(WORK_QUEUE_TYPE type, std::function<void()> routine)
{
    EnsureSystemThreads();
    WorkQueue &q = QueueFor(type);
    std::call_once(q.started, [&q] {
        for (int i = 0; i < q.workers; ++i) {
            StartInternalThread(q.threadName, q.priority, [&q] { WorkerBody(q); });
        }
    });
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.items.push_back(std::move(routine));
    }
    std::lock_guard guard(DispatcherLock());
    ++q.ready.Header.SignalState;
    SignalObjectLocked(&q.ready.Header);
}

}  // namespace yk::ke
