// The system's delayed work queue: routines run at PASSIVE_LEVEL on worker
// threads.
#pragma once

#include <wdm.h>

#include <functional>

namespace yk::ke {

void QueueWork(WORK_QUEUE_TYPE queue, std::function<void()> routine);

}  // namespace yk::ke
