// Timers and DPCs.
#include "internal/inuse.h"
#include "internal/thread.h"
#include "internal/verifier.h"
#include "ke/ke_internal.h"

using namespace yk::ke;
using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

// Also accepts memory that was never a timer. The check for a set timer looks up the due time and
// address as a key in the queue, so leftover bytes there simply match nothing.
extern "C" VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    if (Timer == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeInitializeTimer(NULL)");
        return;
    }
    // Initialising a set timer would leave the timer queue pointing into it;
    // the report takes it out of the queue first.
    if (DequeueTimerIfSet(Timer)) {
        Report(Rule::TimerReinitializedWhileSet, YK_CALLER(), "KeInitializeTimer on timer %p, which is still set",
               static_cast<void *>(Timer));
    }
    yk::inuse::NoteObject(Timer, yk::inuse::Kind::Timer);
    // A notification timer stays signalled for every waiter once it expires; a synchronization
    // timer releases one waiter and resets.
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Inserted = FALSE;
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    InitializeListHead(&Timer->TimerListEntry);
    Timer->DueTime.QuadPart = 0;
    Timer->Dpc = nullptr;
    // Zero means that the timer fires once.
    Timer->Period = 0;
}

extern "C" VOID KeInitializeTimer(PKTIMER Timer)
{
    KeInitializeTimerEx(Timer, NotificationTimer);
}

extern "C" BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    // The level is checked before the arguments, so one call can give two reports.
    CheckIrql(DISPATCH_LEVEL, "KeSetTimer", YK_CALLER());
    if (Timer == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeSetTimer(NULL)");
        return FALSE;
    }
    // Refused before the timer is touched, so an earlier setting stays in force.
    if (Period < 0) {
        Report(Rule::InvalidParameter, YK_CALLER(), "KeSetTimerEx with a negative period");
        return FALSE;
    }
    return SetTimer(Timer, DueTime, Period, Dpc);
}

extern "C" BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    CheckIrql(DISPATCH_LEVEL, "KeSetTimer", YK_CALLER());
    if (Timer == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeSetTimer(NULL)");
        return FALSE;
    }
    // Period 0: a timer that was periodic fires just once after this call.
    return SetTimer(Timer, DueTime, 0, Dpc);
}

extern "C" BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    CheckIrql(DISPATCH_LEVEL, "KeCancelTimer", YK_CALLER());
    if (Timer == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeCancelTimer(NULL)");
        return FALSE;
    }
    return CancelTimer(Timer);
}

extern "C" BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    if (Timer == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeReadStateTimer(NULL)");
        return FALSE;
    }
    // Signal states change under the dispatcher lock, so the read takes it too. Reading does not
    // use up the signal, even of a synchronization timer.
    std::lock_guard guard(DispatcherLock());
    return Timer->Header.SignalState > 0;
}

extern "C" VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    // A DPC without a routine is refused here and left unchanged, which lets KeInsertQueueDpc take
    // a null routine as the sign of an uninitialised one.
    if (Dpc == nullptr || DeferredRoutine == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeInitializeDpc without a DPC or routine");
        return;
    }
    Dpc->Type = 19;  // DpcObject
    Dpc->Importance = 1;
    Dpc->Number = 0;
    InitializeListHead(&Dpc->DpcListEntry);
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    // Null means not queued: DequeueDpcIfQueued puts it back to null when it takes a DPC out.
    Dpc->DpcData = nullptr;
    yk::inuse::NoteObject(Dpc, yk::inuse::Kind::Dpc);
}

extern "C" BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    // Catches a zeroed DPC, but not one filled with leftover bytes.
    if (Dpc == nullptr || Dpc->DeferredRoutine == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeInsertQueueDpc of an uninitialised DPC");
        return FALSE;
    }
    return InsertQueueDpc(Dpc, SystemArgument1, SystemArgument2);
}

extern "C" BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    if (Dpc == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeRemoveQueueDpc(NULL)");
        return FALSE;
    }
    return RemoveQueueDpc(Dpc);
}

extern "C" VOID KeFlushQueuedDpcs(VOID)
{
    // Stricter than the timer calls, which allow DISPATCH_LEVEL: a flush waits for DPCs to finish,
    // and a thread at DISPATCH_LEVEL must not block.
    CheckIrql(PASSIVE_LEVEL, "KeFlushQueuedDpcs", YK_CALLER());
    FlushQueuedDpcs();
}
