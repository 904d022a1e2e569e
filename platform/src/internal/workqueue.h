// The system's work queues: routines run at PASSIVE_LEVEL on the worker
// threads of the queue named (critical, delayed or hypercritical).
#pragma once

#include <wdm.h>

#include <functional>

namespace yk::ke {

void QueueWork(WORK_QUEUE_TYPE queue, std::function<void()> routine);

}  // namespace yk::ke
