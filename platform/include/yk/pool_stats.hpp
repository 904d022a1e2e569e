// Pool counters for benchmarks and tests, and the lookaside trim. PoolBlocksAllocated
// (yk/verifier.hpp) counts the blocks taken from the heap; a block reused
// from one of the pool's lookaside lists is counted here instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace yk::platform {

uint64_t PoolLookasideHits();

// Gives the blocks kept on the pool's lookaside lists back to the heap (as
// Windows trims its lookaside lists when memory is wanted); returns how many.
// The lists fill again as blocks are freed. Harnesses that count the heap's
// allocations per run (a fuzzer's leak check) trim after each run.
size_t TrimPoolLookaside();

}  // namespace yk::platform
