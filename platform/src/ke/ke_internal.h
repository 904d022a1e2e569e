// Declarations shared by the kernel-core sources (not for other areas).
#pragma once

#include <wdm.h>

#include "internal/dispatcher.h"

namespace yk::ke {

// Virtual clock: when no thread can run, moves time to the next deadline.
// `fromWait`: called by a thread entering a kernel wait (only then is
// "nothing due" a deadlock rather than the system winding down).
void CheckIdleLocked(bool fromWait);
void RegisterThreadLocked(PKTHREAD thread);
void UnregisterThreadLocked(PKTHREAD thread);
void BeginOutsideWait();
void EndOutsideWait();
void WakeThreadLocked(PKTHREAD thread, NTSTATUS status);
void InsertDpcLocked(PKDPC dpc, PVOID arg1, PVOID arg2);
BOOLEAN InsertQueueDpc(PKDPC dpc, PVOID arg1, PVOID arg2);
BOOLEAN RemoveQueueDpc(PKDPC dpc);
void FlushQueuedDpcs();
BOOLEAN SetTimer(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc);
BOOLEAN CancelTimer(PKTIMER timer);
void ExpireTimersRealLocked(ULONGLONG now);
void ExpireOneTimerLocked(ULONGLONG now);
void EnsureSystemThreads();
void StartWorkerThreads();
void ForgetTimersAndDpcsIn(const void *start, SIZE_T bytes, const void *site);
void UpdateSharedUserData();
LONGLONG TimeZoneBias100ns();
PKTHREAD NewThreadObject(const char *name, KPRIORITY priority);

}  // namespace yk::ke
