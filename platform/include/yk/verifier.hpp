// Verifier control for the host side.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace yk::platform {

struct Violation {
    std::string rule;     // e.g. "IRP_COMPLETED_TWICE"
    std::string message;  // what happened and where
};

// Abort: print the report and stop the process, like a bug check (default).
// Record: keep the report for TakeViolations() and let the call carry on.
enum class VerifierMode { Abort, Record };
void SetVerifierMode(VerifierMode mode);
std::vector<Violation> TakeViolations();

// The checks made on every kernel call - the IRQL rules of each routine and
// the history of spin-lock order - are on by default; benchmarks turn them
// off to measure what they cost. The other rules stay checked.
void SetPerCallChecks(bool on);

// The index of what freed memory may still hold - kernel objects in use,
// buffers the USB bus holds for a request - on by default. Turned off (by a
// benchmark, before any driver loads), memory goes unchecked, as on a
// system without the verifier. Switching forgets what the index knew, so
// do it while no driver runs.
void SetMemoryInUseChecks(bool on);

// Called for every report before the mode acts (e.g. to fail a test).
void SetViolationObserver(std::function<void(const Violation &)> observer);

// Allocation-failure injection over driver allocations (pool, IRPs, MDLs,
// work items). FailNthAllocation(n): the n-th allocation from now fails
// (1 = the next one); 0 turns it off. FailAllocationsWithTag: every
// allocation with this tag fails until cleared.
void FailNthAllocation(uint64_t n);
void FailAllocationsWithTag(uint32_t tag);
void ClearAllocationFaults();
// Driver allocations seen since the platform started.
uint64_t AllocationCount();
// How many injected failures happened.
uint64_t InjectedFailureCount();

// Reports IRP_PENDING_TOO_LONG for every IRP that stays sent to a driver
// (not completed) for longer than `minutes` (of the clock in use: virtual
// minutes in tests); 0 turns the report off (the default).
void ReportIrpsPendingLongerThan(uint32_t minutes);

struct PoolBlock {
    uint32_t tag;
    uint64_t bytes;
    std::string site;
};
std::vector<PoolBlock> OutstandingPool();
// Pool blocks allocated since the platform started, the system's own (IRPs,
// MDLs, buffers of the I/O manager) as well as the driver's.
uint64_t PoolBlocksAllocated();
// Reports one POOL_LEAK per live block (with tag and allocation site) and
// returns how many there were. `when` names the moment ("driver unload").
size_t CheckPoolLeaks(const char *when);

// RAII: records violations for the scope and hands them back.
class ViolationRecorder {
public:
    ViolationRecorder();
    ~ViolationRecorder();
    std::vector<Violation> Take();
    bool Saw(const std::string &rule);
    // Exactly one violation so far, of `rule` (one fault, one report).
    bool SawOnly(const std::string &rule);
    // Every violation so far, one "RULE: message" line each.
    std::string Listing();

private:
    std::vector<Violation> seen_;
};

}  // namespace yk::platform
