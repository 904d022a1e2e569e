// Declarations shared by the kernel-core sources (not for other areas).
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

#include "internal/dispatcher.h"
#include "internal/verifier.h"

namespace yk::ke {

// What the virtual clock found when every thread was blocked and it could not
// move on: a deadlock or a stall. It is reported once the dispatcher lock is
// released (ReportIdleFinding).
struct IdleFinding {
    bool found = false;
    yk::verifier::Rule rule = yk::verifier::Rule::Deadlock;
    const void *site = nullptr;   // where the first stuck host thread waits
    std::string message;
    std::vector<PKTHREAD> stuck;  // host waits ended when the verifier only records
};

// Virtual clock: when no thread can run, moves time to the next deadline and
// fires what falls due; finds a deadlock (nothing due while a host thread
// waits) or a stall (a host wait past its virtual-time budget).
IdleFinding CheckIdleLocked();
// Reports a finding; the caller does not hold the dispatcher lock. When the
// verifier only records, the stuck host waits end with STATUS_TIMEOUT so that
// the test can go on.
void ReportIdleFinding(IdleFinding &finding);

// Runnable-thread accounting. A thread counts as runnable while registered,
// not in a kernel wait and not in an outside wait.
void CountThreadLocked(PKTHREAD thread);
void RegisterThreadLocked(PKTHREAD thread);
// Forgets a thread that ends (after its object was signalled).
IdleFinding UnregisterThreadLocked(PKTHREAD thread);
void BeginOutsideWait(const void *site);
void EndOutsideWait();
void WakeThreadLocked(PKTHREAD thread, NTSTATUS status);

// The interrupt time `interval` after `now` at which a timer or timed wait
// expires: rounded up to a clock tick in tick mode.
ULONGLONG DeadlineAfter(ULONGLONG now, ULONGLONG interval);
// Clock tick (KeQueryTimeIncrement), 100-ns units.
constexpr ULONG kTimeIncrement = 156250;

void InsertDpcLocked(PKDPC dpc, PVOID arg1, PVOID arg2);
BOOLEAN InsertQueueDpc(PKDPC dpc, PVOID arg1, PVOID arg2);
BOOLEAN RemoveQueueDpc(PKDPC dpc);
void FlushQueuedDpcs();
BOOLEAN SetTimer(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc);
BOOLEAN CancelTimer(PKTIMER timer);
void ExpireTimersRealLocked(ULONGLONG now);
void ExpireOneTimerLocked(ULONGLONG now);
void EnsureSystemThreads();
void StartDpcThreads();
void UpdateSharedUserData();
LONGLONG TimeZoneBias100ns();
PKTHREAD NewThreadObject(const char *name, KPRIORITY priority);

}  // namespace yk::ke
