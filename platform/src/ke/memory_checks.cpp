// Memory checks of the dispatcher: memory freed while a timer in it is still
// set or a DPC in it is still queued.
#include "internal/verifier.h"
#include "ke/dispatcher_state.h"
#include "ke/ke_internal.h"

namespace yk::ke {

void ForgetTimersAndDpcsIn(const void *start, SIZE_T bytes, const void *site)
{
    Dispatcher &d = D();
    auto inside = [&](const void *p) {
        return p >= start && static_cast<const char *>(p) < static_cast<const char *>(start) + bytes;
    };
    std::unique_lock<std::mutex> lk(d.lock);
    for (auto it = d.timers.begin(); it != d.timers.end();) {
        if (inside(it->second)) {
            PKTIMER timer = it->second;
            it = d.timers.erase(it);
            timer->Header.Inserted = FALSE;
            lk.unlock();
            yk::verifier::Report(yk::verifier::Rule::PoolFreedActiveObject, site,
                                 "memory freed while it holds a timer (%p) that is still set", timer);
            lk.lock();
            it = d.timers.begin();
        } else {
            ++it;
        }
    }
    for (auto it = d.dpcQueue.begin(); it != d.dpcQueue.end();) {
        if (it->dpc != nullptr && inside(it->dpc)) {
            PKDPC dpc = it->dpc;
            it = d.dpcQueue.erase(it);
            lk.unlock();
            yk::verifier::Report(yk::verifier::Rule::PoolFreedActiveObject, site,
                                 "memory freed while it holds a queued DPC (%p)", dpc);
            lk.lock();
            it = d.dpcQueue.begin();
        } else {
            ++it;
        }
    }
}

}  // namespace yk::ke
