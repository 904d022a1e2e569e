// IRQL of the current thread, and bug checks.
#include <cstdio>
#include <cstdlib>

#include "internal/apc.h"
#include "internal/thread.h"
#include "internal/verifier.h"

using yk::ke::CurrentThread;
using yk::verifier::Report;
using yk::verifier::Rule;

// The level lives in the calling thread's own record, so raising it holds back nothing on other
// threads.
extern "C" KIRQL KeGetCurrentIrql(VOID) { return CurrentThread()->Irql; }

extern "C" KIRQL KfRaiseIrql(KIRQL NewIrql)
{
    PKTHREAD self = CurrentThread();
    KIRQL old = self->Irql;
    // Raising to the present level is allowed: 2 to 2 passes. A refused raise leaves the level
    // alone and still returns it, so that a later KeLowerIrql with that value is harmless.
    if (NewIrql < old || NewIrql > HIGH_LEVEL) {
        Report(Rule::IrqlBadLower, YK_CALLER(), "KeRaiseIrql from %u to %u", old, NewIrql);
        return old;
    }
    self->Irql = NewIrql;
    return old;
}

extern "C" KIRQL KeRaiseIrqlToDpcLevel(VOID)
{
    PKTHREAD self = CurrentThread();
    KIRQL old = self->Irql;
    if (old > DISPATCH_LEVEL) {
        Report(Rule::IrqlBadLower, YK_CALLER(), "KeRaiseIrqlToDpcLevel from %u", old);
        return old;
    }
    self->Irql = DISPATCH_LEVEL;
    return old;
}

extern "C" VOID KeLowerIrql(KIRQL NewIrql)
{
    PKTHREAD self = CurrentThread();
    if (NewIrql > self->Irql) {
        Report(Rule::IrqlBadLower, YK_CALLER(), "KeLowerIrql from %u to the higher %u", self->Irql, NewIrql);
        return;
    }
    // Only reported: the level is lowered all the same.
    if (NewIrql < DISPATCH_LEVEL && !self->Held.empty()) {
        Report(Rule::IrqlBadLower, YK_CALLER(), "KeLowerIrql to %u while holding %zu spin lock(s)", NewIrql,
               self->Held.size());
    }
    self->Irql = NewIrql;
    // The new level is stored first, so that APC routines run at it. Lowering from 2 to 1
    // (APC_LEVEL) delivers nothing; lowering to 0 does.
    if (NewIrql < APC_LEVEL) {
        yk::ke::DeliverApcs();
    }
}

extern "C" VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
{
    Report(Rule::BugCheck, YK_CALLER(), "KeBugCheckEx(0x%X, 0x%llX, 0x%llX, 0x%llX, 0x%llX)", BugCheckCode,
           static_cast<unsigned long long>(P1), static_cast<unsigned long long>(P2),
           static_cast<unsigned long long>(P3), static_cast<unsigned long long>(P4));
    std::fprintf(stderr, "*** STOP 0x%08X\n", BugCheckCode);
    // Report can return when the verifier only records, but a bug check must not.
    std::abort();
}
