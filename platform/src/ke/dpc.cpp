// The DPC queue and the DPC thread: DPCs, timer DPCs and dispatch callbacks
// run there at DISPATCH_LEVEL, in the order they were queued.
#include "internal/thread.h"
#include "internal/verifier.h"
#include "ke/dispatcher_state.h"
#include "ke/ke_internal.h"

namespace yk::ke {

void InsertDpcLocked(PKDPC dpc, PVOID arg1, PVOID arg2)
{
    Dispatcher &d = D();
    if (dpc->DpcData != nullptr) {
        return;
    }
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    dpc->DpcData = &d.dpcQueue;
    d.dpcQueue.push_back(DpcItem{dpc, {}});
    d.dpcIdle.Header.SignalState = 0;
    d.dpcWake.Header.SignalState = 1;
    SignalObjectLocked(&d.dpcWake.Header);
}

BOOLEAN InsertQueueDpc(PKDPC dpc, PVOID arg1, PVOID arg2)
{
    EnsureSystemThreads();
    std::lock_guard<std::mutex> guard(D().lock);
    if (dpc->DpcData != nullptr) {
        return FALSE;
    }
    InsertDpcLocked(dpc, arg1, arg2);
    return TRUE;
}

BOOLEAN RemoveQueueDpc(PKDPC dpc)
{
    Dispatcher &d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    if (dpc->DpcData == nullptr) {
        return FALSE;
    }
    for (auto it = d.dpcQueue.begin(); it != d.dpcQueue.end(); ++it) {
        if (it->dpc == dpc) {
            d.dpcQueue.erase(it);
            break;
        }
    }
    dpc->DpcData = nullptr;
    return TRUE;
}

void QueueDispatchCallback(std::function<void()> callback)
{
    EnsureSystemThreads();
    Dispatcher &d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    d.dpcQueue.push_back(DpcItem{nullptr, std::move(callback)});
    d.dpcIdle.Header.SignalState = 0;
    d.dpcWake.Header.SignalState = 1;
    SignalObjectLocked(&d.dpcWake.Header);
}

void FlushQueuedDpcs()
{
    PVOID idle = &D().dpcIdle;
    WaitForObjects(1, &idle, WaitAny, nullptr, nullptr);
}

void DpcThreadBody()
{
    Dispatcher &d = D();
    PVOID wake = &d.dpcWake;
    for (;;) {
        WaitForObjects(1, &wake, WaitAny, nullptr, nullptr);
        for (;;) {
            DpcItem item;
            {
                std::lock_guard<std::mutex> guard(d.lock);
                if (d.dpcQueue.empty()) {
                    d.dpcIdle.Header.SignalState = 1;
                    SignalObjectLocked(&d.dpcIdle.Header);
                    break;
                }
                item = std::move(d.dpcQueue.front());
                d.dpcQueue.pop_front();
                if (item.dpc != nullptr) {
                    item.dpc->DpcData = nullptr;
                }
            }
            PKTHREAD self = CurrentThread();
            self->Irql = DISPATCH_LEVEL;
            const void *routine;
            if (item.dpc != nullptr) {
                routine = reinterpret_cast<const void *>(item.dpc->DeferredRoutine);
                item.dpc->DeferredRoutine(item.dpc, item.dpc->DeferredContext, item.dpc->SystemArgument1,
                                          item.dpc->SystemArgument2);
            } else {
                routine = nullptr;
                item.callback();
            }
            CheckCallbackReturn(DISPATCH_LEVEL, "DPC routine", routine);
            self->Irql = PASSIVE_LEVEL;
        }
    }
}

// Shared check after a driver callback: same IRQL, no spin lock held.
void CheckCallbackReturn(KIRQL expected, const char *what, const void *routine)
{
    PKTHREAD self = CurrentThread();
    if (self->Irql != expected) {
        yk::verifier::Report(yk::verifier::Rule::IrqlChangedByCompletion, routine,
                             "%s returned at IRQL %u, entered at %u", what, self->Irql, expected);
        self->Irql = expected;
    }
    if (!self->Held.empty()) {
        yk::verifier::Report(yk::verifier::Rule::SpinLockHeldAtExit, routine,
                             "%s returned holding %zu spin lock(s)", what, self->Held.size());
    }
}

}  // namespace yk::ke
