// Verifier reports, modes and allocation-failure injection.
#include "internal/verifier.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "internal/thread.h"
#include "verifier/symbols.h"
#include "yk/verifier.hpp"

namespace yk::verifier {
namespace {

// The lock guards mode, recorded, observer and failTags. The atomics can be read without it, so an
// allocation with no tag faults set takes no lock.
struct State {
    std::mutex lock;
    yk::platform::VerifierMode mode = yk::platform::VerifierMode::Abort;
    std::vector<yk::platform::Violation> recorded;
    std::function<void(const yk::platform::Violation &)> observer;
    // Fault injection.
    std::atomic<uint64_t> allocations{0};
    std::atomic<uint64_t> failAt{0};  // absolute allocation number, 0 = off
    std::atomic<uint64_t> injected{0};
    std::set<uint32_t> failTags;
    // True while failTags has entries; changed together with the set, under the lock.
    std::atomic<bool> anyFailTags{false};
};

State &S()
{
    // Never destroyed, so violations found during static destruction can still be reported.
    static State &state = *new State;
    return state;
}

}  // namespace

// These strings are the rule names that observers and ViolationRecorder compare. They do not
// always mirror the enumerator: IrqlPageableCall gives IRQL_TOO_HIGH. Changing a string breaks
// whatever matches on it.
const char *RuleName(Rule rule)
{
    switch (rule) {
    case Rule::IrqlBlockingWait: return "IRQL_BLOCKING_WAIT";
    case Rule::IrqlPageableCall: return "IRQL_TOO_HIGH";
    case Rule::IrqlNotDispatch: return "IRQL_NOT_DISPATCH_LEVEL";
    case Rule::IrqlBadLower: return "IRQL_BAD_RAISE_OR_LOWER";
    case Rule::IrqlChangedByDispatch: return "IRQL_CHANGED_BY_DISPATCH_ROUTINE";
    case Rule::IrqlChangedByCompletion: return "IRQL_CHANGED_BY_CALLBACK";
    case Rule::IrpCompletedTwice: return "IRP_COMPLETED_TWICE";
    case Rule::IrpCompletedWithCancelRoutine: return "IRP_COMPLETED_WITH_CANCEL_ROUTINE";
    case Rule::IrpCompletedUnderSpinLock: return "IRP_COMPLETED_UNDER_SPIN_LOCK";
    case Rule::CallDriverUnderSpinLock: return "CALL_DRIVER_UNDER_SPIN_LOCK";
    case Rule::IrpFreedInUse: return "IRP_FREED_IN_USE";
    case Rule::IrpStackOverrun: return "IRP_STACK_OVERRUN";
    case Rule::IrpPendingNotMarked: return "IRP_PENDING_NOT_MARKED";
    case Rule::IrpMarkedPendingNotReturned: return "IRP_MARKED_PENDING_NOT_RETURNED";
    case Rule::IrpReturnedUncompleted: return "IRP_RETURNED_UNCOMPLETED";
    case Rule::IrpCancelledAfterCompletion: return "IRP_CANCELLED_AFTER_COMPLETION";
    case Rule::CancelRoutineSetAfterCompletion: return "CANCEL_ROUTINE_SET_AFTER_COMPLETION";
    case Rule::DriverIrpCompletedToTop: return "DRIVER_IRP_COMPLETED_TO_TOP";
    case Rule::CallDriverNotAnIrp: return "CALL_DRIVER_NOT_AN_IRP";
    case Rule::IrpsOutstandingAtDelete: return "IRPS_OUTSTANDING_AT_DELETE";
    case Rule::IrpPendingTooLong: return "IRP_PENDING_TOO_LONG";
    case Rule::IrpInformationTooLarge: return "IRP_INFORMATION_EXCEEDS_BUFFER";
    case Rule::IrpEventWaitAtApcLevel: return "IRP_EVENT_WAIT_AT_APC_LEVEL";
    case Rule::PowerIrpNotPoCallDriver: return "POWER_IRP_NOT_PO_CALL_DRIVER";
    case Rule::StartNextPowerIrpMissing: return "START_NEXT_POWER_IRP_MISSING";
    case Rule::StartNextPowerIrpTwice: return "START_NEXT_POWER_IRP_TWICE";
    case Rule::StartNextPowerIrpNotCurrent: return "START_NEXT_POWER_IRP_NOT_CURRENT";
    case Rule::PoolLeak: return "POOL_LEAK";
    case Rule::PoolDoubleFree: return "POOL_DOUBLE_FREE";
    case Rule::PoolWrongTag: return "POOL_WRONG_TAG";
    case Rule::PoolBadPointer: return "POOL_BAD_POINTER";
    case Rule::PoolFreedActiveObject: return "POOL_FREED_ACTIVE_OBJECT";
    case Rule::RemoveLockUnknownTag: return "REMOVE_LOCK_UNKNOWN_TAG";
    case Rule::RemoveLockHeldAtDelete: return "REMOVE_LOCK_HELD_AT_DELETE";
    case Rule::RemoveLockHighWatermark: return "REMOVE_LOCK_HIGH_WATERMARK";
    case Rule::RemoveLockHeldTooLong: return "REMOVE_LOCK_HELD_TOO_LONG";
    case Rule::RemoveLockCountZero: return "REMOVE_LOCK_COUNT_ZERO";
    case Rule::LockOrderInversion: return "LOCK_ORDER_INVERSION";
    case Rule::SpinLockNotOwned: return "SPIN_LOCK_NOT_OWNED";
    case Rule::SpinLockAlreadyOwned: return "SPIN_LOCK_ALREADY_OWNED";
    case Rule::SpinLockHeldAtExit: return "SPIN_LOCK_HELD_AT_EXIT";
    case Rule::NullParameter: return "NULL_PARAMETER";
    case Rule::InvalidParameter: return "INVALID_PARAMETER";
    case Rule::WaitBlocksRequired: return "WAIT_BLOCKS_REQUIRED";
    case Rule::ObjectReference: return "OBJECT_REFERENCE";
    case Rule::InvalidHandle: return "INVALID_HANDLE";
    case Rule::TimerReinitializedWhileSet: return "TIMER_REINITIALIZED_WHILE_SET";
    case Rule::Deadlock: return "DEADLOCK";
    case Rule::Stall: return "STALL";
    case Rule::NestedOutsideWait: return "NESTED_OUTSIDE_WAIT";
    case Rule::BugCheck: return "BUGCHECK";
    }
    // Reached only by a value outside the listed enumerators. With no default label, the compiler
    // can warn about an enumerator that has no case.
    return "UNKNOWN_RULE";
}

std::string DescribeAddress(const void *address)
{
    if (address == nullptr) {
        return "unknown routine";
    }
    return SymbolFor(address);
}

// Builds the message, hands it to the recorder and the observer, and returns only in Record mode;
// in other modes it aborts the process. Callers still need a sensible path after the call, since
// in Record mode they carry on.
void Report(Rule rule, const void *site, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // A va_list can be walked only once, and the text is formatted twice: first to measure it,
    // then to write it.
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own. A 12-character
    // message is written with a limit of 13. A formatting error gives length 0 and an empty
    // message.
    std::vsnprintf(message.data(), message.size() + 1, format, again);
    va_end(again);

    yk::platform::Violation violation;
    violation.rule = RuleName(rule);
    violation.message = message + " (in " + DescribeAddress(site) + ")";

    State &s = S();
    std::function<void(const yk::platform::Violation &)> observer;
    yk::platform::VerifierMode mode;
    {
        // Observer and mode are copied under the lock and used after it is released. The observer
        // can therefore call functions that take the same lock, such as TakeViolations, without
        // deadlock, and a mode it sets applies from the next report.
        std::lock_guard<std::mutex> guard(s.lock);
        observer = s.observer;
        mode = s.mode;
        if (mode == yk::platform::VerifierMode::Record) {
            s.recorded.push_back(violation);
        }
    }
    // Called in every mode, and before the abort, so an observer also sees the violation that
    // stops the process.
    if (observer) {
        observer(violation);
    }
    if (mode == yk::platform::VerifierMode::Record) {
        return;
    }
    std::fprintf(stderr, "\n*** VERIFIER STOP: %s\n    %s\n", violation.rule.c_str(), violation.message.c_str());
    void *frames[48];
    int count = backtrace(frames, 48);
    std::fprintf(stderr, "    call stack:\n");
    // backtrace_symbols_fd writes straight to the descriptor, so buffered text has to go out first
    // to keep the output in order.
    std::fflush(stderr);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    std::abort();
}

namespace {
std::atomic<bool> gPerCallChecks{true};
}  // namespace

bool PerCallChecks() { return gPerCallChecks.load(std::memory_order_relaxed); }

// The limit itself is allowed: with a maximum of DISPATCH_LEVEL only a higher IRQL is reported. It
// returns no result, so the calling routine goes on with its work in Record mode.
void CheckIrql(KIRQL maxIrql, const char *routine, const void *site)
{
    if (!PerCallChecks()) {
        return;
    }
    KIRQL irql = yk::ke::CurrentThread()->Irql;
    if (irql > maxIrql) {
        Report(Rule::IrqlPageableCall, site, "%s called at IRQL %u; it may only be called at IRQL <= %u", routine,
               irql, maxIrql);
    }
}

// Counts the allocation and decides whether it is to fail, by number first and then by tag. Every
// call counts, including those made to fail.
bool ShouldFailAllocation(ULONG tag)
{
    State &s = S();
    // The atomic increment gives each call its own number, so only one call can match failAt, even
    // with several threads allocating. Numbers start at 1, which leaves 0 free to mean off.
    uint64_t n = ++s.allocations;
    uint64_t target = s.failAt.load();
    bool fail = target != 0 && n == target;
    // The flag avoids the lock on the usual path; the set itself is read only under the lock.
    if (!fail && s.anyFailTags.load()) {
        std::lock_guard<std::mutex> guard(s.lock);
        fail = s.failTags.count(tag) != 0;
    }
    if (fail) {
        ++s.injected;
    }
    return fail;
}

}  // namespace yk::verifier

namespace yk::platform {

using yk::verifier::S;

void SetPerCallChecks(bool on) { yk::verifier::gPerCallChecks.store(on); }

// Applies to later reports. A report already past its locked section finishes in the mode it read
// there.
void SetVerifierMode(VerifierMode mode)
{
    std::lock_guard<std::mutex> guard(S().lock);
    S().mode = mode;
}

std::vector<Violation> TakeViolations()
{
    std::lock_guard<std::mutex> guard(S().lock);
    // Swapping with an empty vector hands over the list and clears it in one step under the lock,
    // so no violation is lost or returned twice.
    std::vector<Violation> out;
    out.swap(S().recorded);
    return out;
}

void SetViolationObserver(std::function<void(const Violation &)> observer)
{
    std::lock_guard<std::mutex> guard(S().lock);
    S().observer = std::move(observer);
}

// Turns a count relative to now into an absolute number. After 40 allocations, n = 3 sets failAt
// to 43: numbers 41 and 42 go through and the next one fails. Later ones succeed again without a
// reset.
void FailNthAllocation(uint64_t n)
{
    S().failAt = n == 0 ? 0 : S().allocations.load() + n;
}

// Tags add up over several calls, and each keeps failing its allocations until
// ClearAllocationFaults. This is unlike FailNthAllocation, which hits once.
void FailAllocationsWithTag(uint32_t tag)
{
    std::lock_guard<std::mutex> guard(S().lock);
    S().failTags.insert(tag);
    S().anyFailTags = true;
}

// Switches off both kinds of fault but leaves the allocation and injection counters running, so
// tests should compare counts taken before and after.
void ClearAllocationFaults()
{
    std::lock_guard<std::mutex> guard(S().lock);
    S().failAt = 0;
    S().failTags.clear();
    S().anyFailTags = false;
}

uint64_t AllocationCount() { return S().allocations.load(); }
uint64_t InjectedFailureCount() { return S().injected.load(); }

// Discards violations left from earlier, so that the recorder reports only what happens during its
// lifetime.
ViolationRecorder::ViolationRecorder()
{
    TakeViolations();
    SetVerifierMode(VerifierMode::Record);
}

// Sets Abort whatever the mode was before construction. With nested recorders, the end of the
// inner one therefore also ends recording for the outer one.
ViolationRecorder::~ViolationRecorder()
{
    SetVerifierMode(VerifierMode::Abort);
}

// Moves new violations from the shared list into seen_ and returns a copy of everything so far.
// Because they accumulate, Saw, SawOnly and Listing can be called repeatedly and in any order
// without losing any.
std::vector<Violation> ViolationRecorder::Take()
{
    for (auto &v : TakeViolations()) {
        seen_.push_back(std::move(v));
    }
    return seen_;
}

bool ViolationRecorder::Saw(const std::string &rule)
{
    for (const auto &v : Take()) {
        if (v.rule == rule) {
            return true;
        }
    }
    return false;
}

// Requires exactly one violation in total: the same rule seen twice gives false, as does none at
// all.
bool ViolationRecorder::SawOnly(const std::string &rule)
{
    auto seen = Take();
    return seen.size() == 1 && seen[0].rule == rule;
}

// One line per violation in the order recorded, and an empty string when there are none.
std::string ViolationRecorder::Listing()
{
    std::string list;
    for (const auto &v : Take()) {
        list += v.rule + ": " + v.message + "\n";
    }
    return list;
}

}  // namespace yk::platform
