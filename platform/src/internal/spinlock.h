// Spin lock bookkeeping shared with the pool and the I/O services.
#pragma once

#include <wdm.h>

namespace yk::ke {

// Forgets the lock-order history of the spin locks in memory that is being
// freed [start, start + bytes) (the verifier's FreeMemory calls it).
void ForgetMemory(const void *start, SIZE_T bytes, const void *site);

// Raw acquire/release with the verifier's bookkeeping, no IRQL change.
void AcquireSpinLockRaw(PKSPIN_LOCK lock, const void *site);
void ReleaseSpinLockRaw(PKSPIN_LOCK lock, const void *site);

// The tag of the thread holding `lock` (0 if free), to compare with
// SpinLockTagOf(thread); the lock word also carries a contention flag.
ULONG_PTR SpinLockOwnerTag(PKSPIN_LOCK lock);
ULONG_PTR SpinLockTagOf(PKTHREAD thread);

}  // namespace yk::ke
