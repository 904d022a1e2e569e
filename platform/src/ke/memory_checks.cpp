// Memory checks of the dispatcher: for the verifier's check of memory being
// freed, each about one object it knows lies there.
#include "internal/dispatcher.h"
#include "internal/thread.h"
#include "ke/dispatcher_state.h"
#include "ke/ke_internal.h"

namespace yk::ke {

bool DequeueTimerIfSet(PKTIMER timer)
{
    Dispatcher &d = D();
    std::lock_guard guard(d.lock);
    if (d.timers.erase({timer->DueTime.QuadPart, timer}) == 0) {
        return false;
    }
    timer->Header.Inserted = FALSE;
    return true;
}

bool DequeueDpcIfQueued(PKDPC dpc)
{
    Dispatcher &d = D();
    std::lock_guard guard(d.lock);
    for (auto it = d.dpcQueue.begin(); it != d.dpcQueue.end(); ++it) {
        if (it->dpc == dpc) {
            d.dpcQueue.erase(it);
            dpc->DpcData = nullptr;
            return true;
        }
    }
    return false;
}

size_t AbandonWaiters(PDISPATCHER_HEADER object)
{
    Dispatcher &d = D();
    std::lock_guard guard(d.lock);
    size_t released = 0;
    for (PKTHREAD thread : d.threads) {
        if (thread->State != ThreadState::Waiting) {
            continue;
        }
        for (ULONG i = 0; i < thread->WaitCount; ++i) {
            if (thread->WaitBlockList[i].Object == object) {
                WakeThreadLocked(thread, STATUS_ABANDONED_WAIT_0 + static_cast<NTSTATUS>(i));
                ++released;
                break;
            }
        }
    }
    return released;
}

}  // namespace yk::ke
