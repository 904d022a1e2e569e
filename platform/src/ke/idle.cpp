// The virtual clock's idle check. When no thread the platform knows can run,
// time jumps to the next deadline and what falls due there runs. When nothing
// is due while a host thread waits, nothing will ever wake it: a deadlock.
// When a host wait has lasted its virtual-time budget, a stall: a timer that
// keeps re-arming would otherwise carry the clock on for ever while the test
// waits. Both are reported with what every blocked thread waits on.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "internal/thread.h"
#include "internal/verifier.h"
#include "ke/dispatcher_state.h"
#include "ke/ke_internal.h"

namespace yk::ke {
namespace {

ULONGLONG NextDeadlineLocked()
{
    Dispatcher &d = D();
    ULONGLONG next = ~0ULL;
    if (!d.timers.empty()) {
        next = d.timers.begin()->first;
    }
    if (!d.timedWaits.empty() && d.timedWaits.begin()->first < next) {
        next = d.timedWaits.begin()->first;
    }
    return next;
}

std::string Millis(ULONGLONG hundredNs)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(hundredNs) / 10000.0);
    return text;
}

std::string Address(const void *p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

std::string DescribeObject(PVOID object)
{
    auto *h = static_cast<PDISPATCHER_HEADER>(object);
    switch (h->Type) {
    case EventNotificationObject:
        return "notification event " + Address(object);
    case EventSynchronizationObject:
        return "synchronization event " + Address(object);
    case SemaphoreObject:
        return "semaphore " + Address(object);
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return "timer " + Address(object);
    case ThreadObject:
        return "the end of " + CONTAINING_RECORD(h, _KTHREAD, Header)->Name + " " + Address(object);
    default:
        return "object " + Address(object);
    }
}

// "<thread> waits on <objects> [for ...] (in <routine>)" for a blocked thread.
std::string DescribeThreadLocked(PKTHREAD t, ULONGLONG now)
{
    std::string text = t->Name + " " + Address(t);
    if (t->Outside) {
        return text + " waits outside the kernel";
    }
    if (t->State != ThreadState::Waiting) {
        return text + " runs";
    }
    if (t->WaitCount == 0) {
        text += " sleeps";
    } else {
        text += t->WaitCount > 1 ? (t->WaitType == WaitAll ? " waits on all of " : " waits on any of ") : " waits on ";
        for (ULONG i = 0; i < t->WaitCount; ++i) {
            text += (i != 0 ? ", " : "") + DescribeObject(t->WaitBlockList[i].Object);
        }
    }
    text += " since " + Millis(now - t->WaitStart) + " ago";
    text += t->WaitDeadline != 0 ? ", for " + Millis(t->WaitDeadline - t->WaitStart) : ", with no time-out";
    if (t->WaitSite != nullptr) {
        text += " (in " + yk::verifier::DescribeAddress(t->WaitSite) + ")";
    }
    return text;
}

std::string DescribeBlockedLocked(ULONGLONG now)
{
    std::string text;
    for (PKTHREAD t : D().threads) {
        text += "\n      " + DescribeThreadLocked(t, now);
    }
    return text;
}

std::string DescribeTimersLocked(ULONGLONG now)
{
    std::string text;
    for (const auto &[due, timer] : D().timers) {
        text += "\n      timer " + Address(timer) + " due in " + Millis(due - now);
        if (timer->Period > 0) {
            text += ", every " + std::to_string(timer->Period) + " ms";
        }
        if (timer->Dpc != nullptr) {
            text += ", DPC " + yk::verifier::DescribeAddress(reinterpret_cast<const void *>(timer->Dpc->DeferredRoutine));
        }
    }
    return text.empty() ? " none" : text;
}

// Every host thread in a kernel wait: what a deadlock leaves stuck.
std::vector<PKTHREAD> HostWaitersLocked()
{
    std::vector<PKTHREAD> waiters;
    for (PKTHREAD t : D().threads) {
        if (t->Foreign && t->State == ThreadState::Waiting) {
            waiters.push_back(t);
        }
    }
    return waiters;
}

IdleFinding DeadlockLocked(std::vector<PKTHREAD> waiters)
{
    ULONGLONG now = InterruptTime();
    IdleFinding finding;
    finding.found = true;
    finding.rule = yk::verifier::Rule::Deadlock;
    finding.site = waiters.front()->WaitSite;
    finding.message = "every thread is blocked and no timer or timed wait is due; threads:" + DescribeBlockedLocked(now);
    finding.stuck = std::move(waiters);
    return finding;
}

// The host waits whose budget ends before `next`, the moment the clock would
// move to.
IdleFinding StallLocked(ULONGLONG next)
{
    Dispatcher &d = D();
    ULONGLONG now = InterruptTime();
    IdleFinding finding;
    finding.found = true;
    finding.rule = yk::verifier::Rule::Stall;
    while (!d.stallLimits.empty() && d.stallLimits.begin()->first < next) {
        PKTHREAD t = d.stallLimits.begin()->second;
        d.stallLimits.erase(d.stallLimits.begin());
        t->StallLimit = 0;
        finding.stuck.push_back(t);
    }
    finding.site = finding.stuck.front()->WaitSite;
    finding.message = "a host thread has waited its budget of " + Millis(d.stallBudget.load()) +
                      " of virtual time and the clock would move on to " +
                      (next == ~0ULL ? std::string("nothing") : "+" + Millis(next - now)) + "; armed timers:" +
                      DescribeTimersLocked(now) + "\n    threads:" + DescribeBlockedLocked(now);
    return finding;
}

}  // namespace

void ExpireLocked(ULONGLONG now)
{
    Dispatcher &d = D();
    while (!d.timers.empty() && d.timers.begin()->first <= now) {
        ExpireOneTimerLocked(now);
    }
    while (!d.timedWaits.empty() && d.timedWaits.begin()->first <= now) {
        WakeThreadLocked(d.timedWaits.begin()->second, STATUS_TIMEOUT);
    }
}

IdleFinding CheckIdleLocked()
{
    Dispatcher &d = D();
    if (d.mode.load() != yk::platform::ClockMode::Virtual) {
        return {};
    }
    while (d.runnable == 0) {
        ULONGLONG next = NextDeadlineLocked();
        if (next == ~0ULL) {
            // Only a host thread (a test or tool) in a kernel wait makes this
            // a deadlock; system threads idling in their waits, with the
            // host threads gone or waiting outside, is an idle system.
            std::vector<PKTHREAD> waiters = HostWaitersLocked();
            return waiters.empty() ? IdleFinding{} : DeadlockLocked(std::move(waiters));
        }
        if (!d.stallLimits.empty() && d.stallLimits.begin()->first < next) {
            return StallLocked(next);
        }
        if (next > d.virtualNow.load()) {
            d.virtualNow = next;
            UpdateSharedUserData();
        }
        ExpireLocked(d.virtualNow.load());
    }
    return {};
}

void ReportIdleFinding(IdleFinding &finding)
{
    if (!finding.found) {
        return;
    }
    yk::verifier::Report(finding.rule, finding.site, "%s", finding.message.c_str());
    // Still here: the verifier records. End the stuck host waits, unless
    // something woke them meanwhile, so that the test can go on.
    std::lock_guard guard(D().lock);
    for (PKTHREAD t : finding.stuck) {
        if (D().threads.count(t) != 0 && t->State == ThreadState::Waiting) {
            WakeThreadLocked(t, STATUS_TIMEOUT);
        }
    }
}

}  // namespace yk::ke
