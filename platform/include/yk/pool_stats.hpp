// Pool counters for benchmarks and tests. PoolBlocksAllocated
// (yk/verifier.hpp) counts the blocks taken from the heap; a block reused
// from one of the pool's lookaside lists is counted here instead.
#pragma once

#include <cstdint>

namespace yk::platform {

uint64_t PoolLookasideHits();

}  // namespace yk::platform
