// The system work queue: two worker threads run queued routines at
// PASSIVE_LEVEL, in the order they were queued.
#include "internal/workqueue.h"

#include <deque>

#include "internal/thread.h"
#include "ke/ke_internal.h"

namespace yk::ke {
namespace {

constexpr int kWorkers = 2;

struct WorkQueue {
    std::mutex lock;
    std::deque<std::function<void()>> items;
    KSEMAPHORE ready;
    WorkQueue()
    {
        ready.Header.Type = SemaphoreObject;
        ready.Header.SignalState = 0;
        InitializeListHead(&ready.Header.WaitListHead);
        ready.Limit = 0x7FFFFFFF;
    }
};

WorkQueue &Q()
{
    static WorkQueue &q = *new WorkQueue;
    return q;
}

void WorkerBody()
{
    WorkQueue &q = Q();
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

void StartWorkerThreads()
{
    for (int i = 0; i < kWorkers; ++i) {
        StartInternalThread("worker thread", 12, WorkerBody);
    }
}

void QueueWork(WORK_QUEUE_TYPE queue, std::function<void()> routine)
{
    (void)queue;  // one delayed queue serves every type here
    EnsureSystemThreads();
    WorkQueue &q = Q();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.items.push_back(std::move(routine));
    }
    std::lock_guard<std::mutex> guard(DispatcherLock());
    ++q.ready.Header.SignalState;
    SignalObjectLocked(&q.ready.Header);
}

}  // namespace yk::ke
