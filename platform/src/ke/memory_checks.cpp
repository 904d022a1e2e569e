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
    // The object's own wait list names every wait block on it, so that the
    // check costs what waits on this object, not what every thread does.
    Dispatcher &d = D();
    std::lock_guard guard(d.lock);
    size_t released = 0;
    PLIST_ENTRY head = &object->WaitListHead;
    if (head->Flink == nullptr) {
        return 0;
    }
    while (head->Flink != head) {
        PKWAIT_BLOCK block = CONTAINING_RECORD(head->Flink, KWAIT_BLOCK, WaitListEntry);
        // Ends the whole wait, taking every block of the thread off its list.
        WakeThreadLocked(block->Thread, STATUS_ABANDONED_WAIT_0 + static_cast<NTSTATUS>(block->WaitKey));
        ++released;
    }
    return released;
}

}  // namespace yk::ke
