// The DPC queue and the DPC threads, one per simulated processor: DPCs, timer
// DPCs and dispatch callbacks run there at DISPATCH_LEVEL, taken from the
// queue in the order they were queued. As on a multiprocessor, routines of
// different objects may run at the same time; a DPC object runs on two
// processors at once only when it is queued again while it runs.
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
    std::lock_guard guard(D().lock);
    if (dpc->DpcData != nullptr) {
        return FALSE;
    }
    InsertDpcLocked(dpc, arg1, arg2);
    return TRUE;
}

BOOLEAN RemoveQueueDpc(PKDPC dpc)
{
    Dispatcher &d = D();
    std::lock_guard guard(d.lock);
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
    std::lock_guard guard(d.lock);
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

namespace {

constexpr int kProcessors = 2;

void DpcThreadBody()
{
    Dispatcher &d = D();
    PKTHREAD self = CurrentThread();
    PVOID wake = &d.dpcWake;
    for (;;) {
        WaitForObjects(1, &wake, WaitAny, nullptr, nullptr);
        bool ran = false;
        for (;;) {
            DpcItem item;
            PVOID arg1 = nullptr;
            PVOID arg2 = nullptr;
            {
                std::lock_guard guard(d.lock);
                if (ran) {
                    --d.dpcRunning;
                }
                if (d.dpcQueue.empty()) {
                    if (d.dpcRunning == 0) {
                        d.dpcIdle.Header.SignalState = 1;
                        SignalObjectLocked(&d.dpcIdle.Header);
                    }
                    break;
                }
                item = std::move(d.dpcQueue.front());
                d.dpcQueue.pop_front();
                ++d.dpcRunning;
                if (!d.dpcQueue.empty()) {
                    // Two DPCs queued before either processor woke signalled
                    // the wake event once: hand it on, so that the other
                    // processor takes the rest while this one runs its DPC.
                    d.dpcWake.Header.SignalState = 1;
                    SignalObjectLocked(&d.dpcWake.Header);
                }
                if (item.dpc != nullptr) {
                    // The DPC may be queued again, with new arguments, from
                    // here on.
                    arg1 = item.dpc->SystemArgument1;
                    arg2 = item.dpc->SystemArgument2;
                    item.dpc->DpcData = nullptr;
                }
            }
            ran = true;
            self->Irql = DISPATCH_LEVEL;
            const void *routine;
            if (item.dpc != nullptr) {
                routine = reinterpret_cast<const void *>(item.dpc->DeferredRoutine);
                item.dpc->DeferredRoutine(item.dpc, item.dpc->DeferredContext, arg1, arg2);
            } else {
                routine = nullptr;
                item.callback();
            }
            CheckCallbackReturn(DISPATCH_LEVEL, "DPC routine", routine);
            self->Irql = PASSIVE_LEVEL;
        }
    }
}

}  // namespace

void StartDpcThreads()
{
    for (int i = 0; i < kProcessors; ++i) {
        StartInternalThread("DPC thread", 31, DpcThreadBody);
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
