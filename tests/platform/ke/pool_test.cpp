// Pool: tags, poisoning, tracking, misuse and allocation-failure injection.
#include <gtest/gtest.h>
#include <wdm.h>

#include "yk/pool_stats.hpp"
#include "yk/verifier.hpp"

namespace {

// Allocates and frees tagged blocks and compares the pool's own counters and block list before and
// after. Freed blocks are kept by size and handed out again, so the tests add up or separate heap
// allocations and lookaside hits to tell where a block came from. Misuse is provoked under a
// ViolationRecorder and read back by rule name. The list of outstanding blocks and the leak count
// are checked for exact numbers, so each test has to free what it allocates or a later one fails.
TEST(Pool, NewMemoryIsNotZeroed)
{
    auto *p = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, 64, 'MDRZ'));
    ASSERT_NE(nullptr, p);
    bool allZero = true;
    for (int i = 0; i < 64; ++i) {
        allZero = allZero && p[i] == 0;
    }
    EXPECT_FALSE(allZero) << "zero-filling is the caller's job";
    // A snapshot with just the one block. Its tag and size are compared further down, after the
    // IRP traffic, which does not change it.
    auto blocks = yk::platform::OutstandingPool();
    ASSERT_EQ(1u, blocks.size());
    // Every block counts, the system's own (IRPs) as well as the driver's:
    // from the heap the first time, then from the lookaside list of its size.
    uint64_t before = yk::platform::PoolBlocksAllocated() + yk::platform::PoolLookasideHits();
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(nullptr, irp);
    IoFreeIrp(irp);
    EXPECT_EQ(before + 1, yk::platform::PoolBlocksAllocated() + yk::platform::PoolLookasideHits());
    uint64_t heap = yk::platform::PoolBlocksAllocated();
    for (int i = 0; i < 100; ++i) {
        irp = IoAllocateIrp(1, FALSE);
        ASSERT_NE(nullptr, irp);
        IoFreeIrp(irp);
    }
    EXPECT_EQ(heap, yk::platform::PoolBlocksAllocated()) << "a freed IRP is reused, not taken from the heap again";
    EXPECT_EQ('MDRZ', blocks[0].tag);
    EXPECT_EQ(64u, blocks[0].bytes);
    ExFreePoolWithTag(p, 'MDRZ');
    EXPECT_TRUE(yk::platform::OutstandingPool().empty());
}

// A trim gives the kept blocks back to the heap: the next allocation of the
// size comes from the heap again and is then kept and reused as before; a
// block freed twice across the trim is still caught.
TEST(Pool, TrimGivesKeptBlocksBack)
{
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 200, 'mirT');
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 5000, 'mirT');
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    ExFreePoolWithTag(a, 'mirT');
    ExFreePoolWithTag(b, 'mirT');
    // At least the 200 and 5000 byte blocks freed above; other tests may have left more.
    EXPECT_GE(yk::platform::TrimPoolLookaside(), 2u);
    EXPECT_EQ(0u, yk::platform::TrimPoolLookaside()) << "nothing left to give back";

    uint64_t heap = yk::platform::PoolBlocksAllocated();
    uint64_t hits = yk::platform::PoolLookasideHits();
    PVOID c = ExAllocatePoolWithTag(NonPagedPool, 200, 'mirT');
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(heap + 1, yk::platform::PoolBlocksAllocated());
    EXPECT_EQ(hits, yk::platform::PoolLookasideHits());
    ExFreePoolWithTag(c, 'mirT');
    PVOID d = ExAllocatePoolWithTag(NonPagedPool, 200, 'mirT');
    EXPECT_EQ(heap + 1, yk::platform::PoolBlocksAllocated()) << "kept again after the trim";
    EXPECT_EQ(hits + 1, yk::platform::PoolLookasideHits());
    ExFreePoolWithTag(d, 'mirT');
    // Exactly one: c and d were the same kept block, used twice.
    EXPECT_EQ(1u, yk::platform::TrimPoolLookaside());

    yk::platform::ViolationRecorder recorder;
    ExFreePoolWithTag(d, 'mirT');
    EXPECT_TRUE(recorder.Saw("POOL_DOUBLE_FREE"));
}

TEST(Pool, MisuseIsCaught)
{
    yk::platform::ViolationRecorder recorder;
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, 'MDRZ');
    ExFreePoolWithTag(p, 'XXXX');
    EXPECT_TRUE(recorder.Saw("POOL_WRONG_TAG"));
    // The free with the wrong tag was reported but still took effect, so this one counts as the
    // second free of the block. Swapping the two calls would change both reports.
    ExFreePool(p);
    EXPECT_TRUE(recorder.Saw("POOL_DOUBLE_FREE"));
    int local = 0;
    ExFreePool(&local);
    EXPECT_TRUE(recorder.Saw("POOL_BAD_POINTER"));
    ExFreePool(nullptr);
    EXPECT_TRUE(recorder.Saw("NULL_PARAMETER"));
}

TEST(Pool, LeaksAreReportedWithTagAndSite)
{
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 24, 'kaeL');
    yk::platform::ViolationRecorder recorder;
    EXPECT_EQ(1u, yk::platform::CheckPoolLeaks("unload"));
    auto seen = recorder.Take();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("POOL_LEAK", seen[0].rule);
    // The tag constant is written backwards: its last letter is in the lowest byte, so read from
    // memory in order it spells Leak.
    EXPECT_NE(std::string::npos, seen[0].message.find("'Leak'"));
    EXPECT_NE(std::string::npos, seen[0].message.find("LeaksAreReportedWithTagAndSite"));
    // Reporting a leak does not free the block, so it is still valid here.
    ExFreePool(p);
}

TEST(Pool, FailNthAllocationAndFailTag)
{
    // Counts from here and fails once: the second allocation is null, the third succeeds again.
    // The tag fault below differs: it hits each allocation with that tag until cleared, and leaves
    // other tags alone.
    yk::platform::FailNthAllocation(2);
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 8, 'MDRZ');
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 8, 'MDRZ');
    PVOID c = ExAllocatePoolWithTag(NonPagedPool, 8, 'MDRZ');
    EXPECT_NE(nullptr, a);
    EXPECT_EQ(nullptr, b);
    EXPECT_NE(nullptr, c);
    yk::platform::FailAllocationsWithTag('liaF');
    EXPECT_EQ(nullptr, ExAllocatePoolWithTag(NonPagedPool, 8, 'liaF'));
    EXPECT_EQ(nullptr, ExAllocatePoolWithTag(NonPagedPool, 8, 'liaF'));
    PVOID d = ExAllocatePoolWithTag(NonPagedPool, 8, 'MDRZ');
    EXPECT_NE(nullptr, d);
    yk::platform::ClearAllocationFaults();
    PVOID e = ExAllocatePoolWithTag(NonPagedPool, 8, 'liaF');
    EXPECT_NE(nullptr, e);
    // One from the count and two from the tag; clearing the faults does not reset the number.
    EXPECT_EQ(3u, yk::platform::InjectedFailureCount());
    for (PVOID p : {a, c, d, e}) {
        ExFreePool(p);
    }
}

TEST(Pool, PagedPoolAtDispatchLevelIsCaught)
{
    yk::platform::ViolationRecorder recorder;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PVOID p = ExAllocatePoolWithTag(PagedPool, 8, 'MDRZ');
    // Lowered before the free, because paged pool must not be freed at DISPATCH_LEVEL either and
    // the test is about the allocation alone.
    KeLowerIrql(old);
    EXPECT_TRUE(recorder.Saw("IRQL_TOO_HIGH"));
    ExFreePool(p);
}

}  // namespace
