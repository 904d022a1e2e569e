/*
 * Swallows bulk-out transfers whole, counting bytes and transfers only when its completion comes
 * before the host's; other transfers are not intercepted, control reads stall and control writes
 * succeed.
 */
#include "yk/sim/sink_model.hpp"

#include <usb.h>

namespace yk::sim {

bool SinkModel::Intercept(const TransferPtr &t)
{
    if (t->Kind() != TransferKind::Bulk || t->In()) {
        return false;
    }
    if (!t->Complete(USBD_STATUS_SUCCESS)) {
        return true;  // ended by the host first: nothing arrived
    }
    bytes_.fetch_add(t->Out().size());
    transfers_.fetch_add(1);
    return true;
}

void SinkModel::ControlRequest(const TransferPtr &t)
{
    t->Complete(t->In() ? USBD_STATUS_STALL_PID : USBD_STATUS_SUCCESS);
}

}  // namespace yk::sim
