// Kernel APCs to a thread (the I/O manager's final step of a request built
// for a thread). See ke/apc.cpp.
#pragma once

#include <wdm.h>

#include <functional>

namespace yk::ke {

// `thread` will receive an APC for `key` (a request) that sets `event`.
void ExpectApc(PKTHREAD thread, const void *key, PKEVENT event);
// The APC for `key` will not come (the request was freed unsent).
void ForgetExpectedApc(const void *key);
// Queues the APC for `key` to `thread`; it runs in that thread.
void QueueApc(PKTHREAD thread, const void *key, std::function<void()> routine);
// Runs the calling thread's queued APCs when its IRQL is below APC_LEVEL.
void DeliverApcs();
// A kernel wait (KeWaitFor*, KeDelayExecutionThread) that APCs to the thread
// interrupt; reports a wait at APC_LEVEL for an event such an APC would set.
NTSTATUS WaitLettingApcsIn(ULONG count, PVOID objects[], WAIT_TYPE waitType, PLARGE_INTEGER timeout,
                           PKWAIT_BLOCK waitBlocks, const char *routine, const void *site);

}  // namespace yk::ke
