// Kernel APCs to a thread. The last step of a request built for a thread
// (IoBuildDeviceIoControlRequest, IoBuildSynchronousFsdRequest) runs in that
// thread, as the I/O manager's APC does on Windows: at once when the
// completing thread is the issuing one below APC_LEVEL, otherwise when the
// issuing thread waits below APC_LEVEL (the wait is interrupted, the APC
// runs, the wait goes on) or lowers its IRQL below APC_LEVEL. A thread that
// waits at APC_LEVEL for the event such a step would set never gets it.
#include "internal/apc.h"

#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "internal/thread.h"
#include "internal/verifier.h"
#include "ke/ke_internal.h"

namespace yk::ke {
namespace {

struct ThreadApcs {
    std::mutex lock;
    std::deque<std::pair<const void *, std::function<void()>>> queued;
    std::map<const void *, PKEVENT> expected;  // by key: the event its APC sets
    std::atomic<bool> pending{false};
    KEVENT ready;  // synchronization: an APC was queued

    ThreadApcs() { KeInitializeEvent(&ready, SynchronizationEvent, FALSE); }
};

struct Registry {
    std::mutex lock;
    std::unordered_map<PKTHREAD, std::unique_ptr<ThreadApcs>> threads;
    std::unordered_map<const void *, ThreadApcs *> keys;
};

Registry &R()
{
    static Registry &registry = *new Registry;
    return registry;
}

// The calling thread's APC record, once it has expected an APC.
thread_local ThreadApcs *tApcs = nullptr;

ThreadApcs &ApcsOf(PKTHREAD thread)
{
    std::lock_guard<std::mutex> guard(R().lock);
    auto &slot = R().threads[thread];
    if (!slot) {
        slot = std::make_unique<ThreadApcs>();
    }
    return *slot;
}

// Whether the thread may still receive an APC, and whether one it expects
// sets one of `objects`.
bool Expecting(ThreadApcs &apcs, ULONG count, PVOID objects[], bool *setsOne)
{
    std::lock_guard<std::mutex> guard(apcs.lock);
    *setsOne = false;
    for (const auto &[key, event] : apcs.expected) {
        for (ULONG i = 0; i < count; ++i) {
            *setsOne = *setsOne || (event != nullptr && objects[i] == event);
        }
    }
    return !apcs.expected.empty() || !apcs.queued.empty();
}

}  // namespace

void ExpectApc(PKTHREAD thread, const void *key, PKEVENT event)
{
    ThreadApcs &apcs = ApcsOf(thread);
    if (thread == CurrentThread()) {
        tApcs = &apcs;
    }
    {
        std::lock_guard<std::mutex> guard(apcs.lock);
        apcs.expected[key] = event;
    }
    std::lock_guard<std::mutex> guard(R().lock);
    R().keys[key] = &apcs;
}

void ForgetExpectedApc(const void *key)
{
    ThreadApcs *apcs;
    {
        std::lock_guard<std::mutex> guard(R().lock);
        auto it = R().keys.find(key);
        if (it == R().keys.end()) {
            return;
        }
        apcs = it->second;
        R().keys.erase(it);
    }
    std::lock_guard<std::mutex> guard(apcs->lock);
    apcs->expected.erase(key);
}

void QueueApc(PKTHREAD thread, const void *key, std::function<void()> routine)
{
    ThreadApcs &apcs = ApcsOf(thread);
    {
        std::lock_guard<std::mutex> guard(apcs.lock);
        apcs.queued.emplace_back(key, std::move(routine));
        apcs.pending = true;
    }
    KeSetEvent(&apcs.ready, IO_NO_INCREMENT, FALSE);
    if (thread == CurrentThread()) {
        DeliverApcs();
    }
}

void DeliverApcs()
{
    ThreadApcs *apcs = tApcs;
    if (apcs == nullptr || !apcs->pending.load()) {
        return;
    }
    PKTHREAD self = CurrentThread();
    if (self->Irql >= APC_LEVEL) {
        return;
    }
    for (;;) {
        std::pair<const void *, std::function<void()>> apc;
        {
            std::lock_guard<std::mutex> guard(apcs->lock);
            if (apcs->queued.empty()) {
                apcs->pending = false;
                return;
            }
            apc = std::move(apcs->queued.front());
            apcs->queued.pop_front();
        }
        KIRQL saved = self->Irql;
        self->Irql = APC_LEVEL;
        apc.second();
        CheckCallbackReturn(APC_LEVEL, "kernel APC routine", nullptr);
        self->Irql = saved;
        ForgetExpectedApc(apc.first);
    }
}

NTSTATUS WaitLettingApcsIn(ULONG count, PVOID objects[], WAIT_TYPE waitType, PLARGE_INTEGER timeout,
                           PKWAIT_BLOCK waitBlocks, const char *routine, const void *site)
{
    ThreadApcs *apcs = tApcs;
    bool setsOne = false;
    if (apcs == nullptr || !Expecting(*apcs, count, objects, &setsOne)) {
        return WaitForObjects(count, objects, waitType, timeout, waitBlocks, site);
    }
    if (CurrentThread()->Irql >= APC_LEVEL && setsOne) {
        yk::verifier::Report(yk::verifier::Rule::IrpEventWaitAtApcLevel, site,
                             "%s at IRQL %u for the event of a request built for this thread: the I/O manager sets "
                             "it from an APC to the thread, which cannot run at APC_LEVEL",
                             routine, CurrentThread()->Irql);
        // Recording: let the APC in all the same so that the test can end.
    } else if (CurrentThread()->Irql >= APC_LEVEL) {
        return WaitForObjects(count, objects, waitType, timeout, waitBlocks, site);
    }
    if (waitType == WaitAll || count >= MAXIMUM_WAIT_OBJECTS) {
        // The APC cannot end such a wait; it runs before it.
        KIRQL saved = CurrentThread()->Irql;
        CurrentThread()->Irql = PASSIVE_LEVEL;
        DeliverApcs();
        CurrentThread()->Irql = saved;
        return WaitForObjects(count, objects, waitType, timeout, waitBlocks, site);
    }
    // Relative timeouts count from the start of the whole wait.
    ULONGLONG deadline = 0;
    if (timeout != nullptr && timeout->QuadPart < 0) {
        deadline = InterruptTime() + static_cast<ULONGLONG>(-timeout->QuadPart);
    }
    std::vector<PVOID> all(objects, objects + count);
    all.push_back(&apcs->ready);
    std::vector<KWAIT_BLOCK> blocks(waitBlocks != nullptr ? count + 1 : 0);
    for (;;) {
        KIRQL saved = CurrentThread()->Irql;
        CurrentThread()->Irql = PASSIVE_LEVEL;
        DeliverApcs();
        CurrentThread()->Irql = saved;
        LARGE_INTEGER remaining;
        PLARGE_INTEGER wait = timeout;
        if (deadline != 0) {
            ULONGLONG now = InterruptTime();
            remaining.QuadPart = now >= deadline ? 0 : -static_cast<LONGLONG>(deadline - now);
            wait = &remaining;
        }
        NTSTATUS status = WaitForObjects(count + 1, all.data(), WaitAny, wait,
                                         blocks.empty() ? nullptr : blocks.data(), site);
        if (status != STATUS_WAIT_0 + static_cast<NTSTATUS>(count) &&
            status != STATUS_ABANDONED_WAIT_0 + static_cast<NTSTATUS>(count)) {
            return status;
        }
    }
}

}  // namespace yk::ke
