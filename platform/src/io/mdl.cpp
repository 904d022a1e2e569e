// Memory descriptor lists. Every address of this user-mode system is a
// system address, so "mapping" a locked buffer gives the buffer's own address;
// the flags still follow the documented life cycle so that misuse is seen.
#include <cstring>

#include "internal/pool.h"
#include "internal/verifier.h"
#include "io/io_internal.h"
#include "yk/iokernel.hpp"

using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace {

// Models the life of a memory descriptor list through the flags in its MdlFlags field: allocation
// computes a size and fills in the address fields, then either MmBuildMdlForNonPagedPool or
// MmProbeAndLockPages makes the list mappable, and MmUnlockPages undoes a lock before IoFreeMdl.
// No page is pinned or remapped along the way; each step tests the flags left by earlier ones and
// reports a call that comes out of order. The exported allocator and AllocateLockedMdl share
// AllocateMdlInternal, so both get the same layout and limits.
constexpr ULONG kMdlTag = yk::io::PoolTag("Mdl ");
constexpr ULONG_PTR kPageSize = 0x1000;

// Counts pages touched, not length divided by page size: a short buffer across a boundary needs
// two. For address 0x1FF0 and length 0x20, first is 0x1000 and end rounds up to 0x3000, giving 2.
// A zero length gives 0 whatever the address.
ULONG_PTR PagesSpanned(const void *va, ULONG length)
{
    auto start = reinterpret_cast<ULONG_PTR>(va);
    ULONG_PTR first = start & ~(kPageSize - 1);
    ULONG_PTR end = (start + length + kPageSize - 1) & ~(kPageSize - 1);
    return length == 0 ? 0 : (end - first) / kPageSize;
}

}  // namespace

namespace yk::io {

PMDL AllocateMdlInternal(PVOID VirtualAddress, ULONG Length, bool SecondaryBuffer, PIRP Irp, bool injectable,
                         const void *site)
{
    if (VirtualAddress == nullptr && Length != 0) {
        Report(Rule::NullParameter, site, "IoAllocateMdl: NULL address for %u bytes", Length);
        return nullptr;
    }
    ULONG_PTR pages = PagesSpanned(VirtualAddress, Length);
    SIZE_T bytes = sizeof(MDL) + pages * sizeof(ULONG_PTR);
    // 0x7FFF is the largest value a CSHORT holds; a greater one would be cut by the cast that
    // stores Size below.
    if (bytes > 0x7FFF) {
        // The MDL's Size field is a CSHORT: longer buffers need a chain.
        Report(Rule::InvalidParameter, site, "IoAllocateMdl: %u bytes is too long for one MDL", Length);
        return nullptr;
    }
    auto *mdl = static_cast<PMDL>(yk::pool::Allocate(NonPagedPool, bytes, kMdlTag, site, injectable));
    if (mdl == nullptr) {
        return nullptr;
    }
    // Zeroing matters beyond tidiness: Next must be null for the chain walk below to stop, and
    // MdlFlags must start with neither a lock nor a mapping. The page array behind the header also
    // stays zero.
    std::memset(mdl, 0, bytes);
    auto va = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    mdl->Size = static_cast<CSHORT>(bytes);
    // The address is split into page base and offset: 0x12345 becomes StartVa 0x12000 and
    // ByteOffset 0x345. MmGetMdlVirtualAddress adds the two again when the list is mapped.
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~(kPageSize - 1));
    mdl->ByteOffset = static_cast<ULONG>(va & (kPageSize - 1));
    mdl->ByteCount = Length;
    if (Irp != nullptr) {
        if (SecondaryBuffer) {
            // Walking a pointer to the link, not to the MDL, lets an empty chain and a long one be
            // handled alike: the final store goes to MdlAddress or to the last Next.
            PMDL *tail = &Irp->MdlAddress;
            while (*tail != nullptr) {
                tail = &(*tail)->Next;
            }
            *tail = mdl;
        } else {
            // A primary buffer replaces the head of the chain without looking at it, so the
            // primary MDL has to be attached before the secondary ones.
            Irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

// Produces an MDL that is ready for mapping without a call to MmProbeAndLockPages, attached to no
// IRP. The lock flag has to be cleared, as MmUnlockPages does, before IoFreeMdl, which otherwise
// reports it.
PMDL AllocateLockedMdl(PVOID address, ULONG length)
{
    PMDL mdl = AllocateMdlInternal(address, length, false, nullptr, false, YK_CALLER());
    if (mdl != nullptr) {
        mdl->MdlFlags |= MDL_PAGES_LOCKED;
    }
    return mdl;
}

}  // namespace yk::io

extern "C" PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                              PIRP Irp)
{
    const void *site = YK_CALLER();
    CheckIrql(DISPATCH_LEVEL, "IoAllocateMdl", site);
    (void)ChargeQuota;
    return yk::io::AllocateMdlInternal(VirtualAddress, Length, SecondaryBuffer != FALSE, Irp, true, site);
}

extern "C" VOID IoFreeMdl(PMDL Mdl)
{
    CheckIrql(DISPATCH_LEVEL, "IoFreeMdl", YK_CALLER());
    if (Mdl == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "IoFreeMdl(NULL)");
        return;
    }
    // A list that is still locked is reported and then freed all the same. Only this one MDL goes:
    // Next is not followed, and an IRP pointing to it is not updated.
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED) {
        Report(Rule::InvalidParameter, YK_CALLER(), "IoFreeMdl on MDL %p whose pages are still locked",
               static_cast<void *>(Mdl));
    }
    yk::pool::Free(Mdl, kMdlTag, YK_CALLER());
}

extern "C" VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    CheckIrql(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool", YK_CALLER());
    if (MemoryDescriptorList == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "MmBuildMdlForNonPagedPool(NULL)");
        return;
    }
    PMDL mdl = MemoryDescriptorList;
    // The address is stored now because the mapping routine returns MappedSystemVa as it stands
    // for this kind of list. The flag set next also makes a later MmProbeAndLockPages refuse the
    // list.
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

extern "C" VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    (void)AccessMode;
    (void)Operation;
    CheckIrql(DISPATCH_LEVEL, "MmProbeAndLockPages", YK_CALLER());
    if (MemoryDescriptorList == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "MmProbeAndLockPages(NULL)");
        return;
    }
    PMDL mdl = MemoryDescriptorList;
    // Locks do not nest: a second lock is reported and leaves the flags unchanged, so one unlock
    // is enough. The routine returns nothing, so the caller learns of a refusal only through the
    // report.
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) {
        Report(Rule::InvalidParameter, YK_CALLER(), "MmProbeAndLockPages on MDL %p, already locked or built for "
                                                    "non-paged pool", static_cast<void *>(mdl));
        return;
    }
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

extern "C" VOID MmUnlockPages(PMDL MemoryDescriptorList)
{
    CheckIrql(DISPATCH_LEVEL, "MmUnlockPages", YK_CALLER());
    if (MemoryDescriptorList == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "MmUnlockPages(NULL)");
        return;
    }
    PMDL mdl = MemoryDescriptorList;
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
        Report(Rule::InvalidParameter, YK_CALLER(), "MmUnlockPages on MDL %p, whose pages are not locked",
               static_cast<void *>(mdl));
        return;
    }
    // Unlocking also ends the mapping, so flag and address are dropped together and a later map
    // call has to find a new lock.
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
    mdl->MappedSystemVa = nullptr;
}

extern "C" PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                              MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                              ULONG BugCheckOnFailure, ULONG Priority)
{
    (void)CacheType;
    (void)RequestedAddress;
    (void)BugCheckOnFailure;
    (void)Priority;
    CheckIrql(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache", YK_CALLER());
    if (MemoryDescriptorList == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "MmMapLockedPagesSpecifyCache(NULL)");
        return nullptr;
    }
    PMDL mdl = MemoryDescriptorList;
    if (AccessMode != KernelMode) {
        Report(Rule::InvalidParameter, YK_CALLER(), "MmMapLockedPagesSpecifyCache: only kernel-mode mappings exist");
        return nullptr;
    }
    // This test must come before the lock test, since a list built for non-paged pool normally
    // carries no lock flag and would be rejected there.
    if (mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) {
        return mdl->MappedSystemVa;
    }
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
        Report(Rule::InvalidParameter, YK_CALLER(), "MmMapLockedPagesSpecifyCache on MDL %p, whose pages are not "
                                                    "locked", static_cast<void *>(mdl));
        return nullptr;
    }
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}
