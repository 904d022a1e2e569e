// Pool allocations made on behalf of drivers (IRPs, MDLs, work items and the
// like go through here too, with their own tags, so that leaks and fault
// injection cover them).
#pragma once

#include <wdm.h>

namespace yk::pool {

// `injectable`: the allocation was asked for by a driver and takes part in
// allocation-failure injection.
PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void *site, bool injectable);
// `tag` 0 means any tag. Returns false (after reporting) for a bad pointer, or
// for a block that still holds something in use (the block then stays).
bool Free(PVOID block, ULONG tag, const void *site);
// Bytes of a live block, 0 if the pointer is not a live block's start.
SIZE_T BlockSize(const void *block);

}  // namespace yk::pool
