// Memory freed while it still holds an object in use, and a timer
// initialised again while it is set: each wrong fragment is caught once, and
// the system carries on safely.
#include <gtest/gtest.h>
#include <wdm.h>

#include <atomic>
#include <cstring>
#include <string>

#include "yk/clock.hpp"
#include "yk/iokernel.hpp"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

using yk::platform::ViolationRecorder;

constexpr ULONG kTag = 0x74736554;  // 'Test'

LARGE_INTEGER InMs(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

template <typename T>
T *NewBlock()
{
    return static_cast<T *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(T), kTag));
}

// DPC routines that keep the DPC threads busy until released, so that a DPC
// queued behind them stays queued.
std::atomic<int> gBlockersRunning{0};
std::atomic<bool> gReleaseBlockers{false};

VOID BlockDpcThread(PKDPC, PVOID, PVOID, PVOID)
{
    ++gBlockersRunning;
    while (!gReleaseBlockers) {
    }
}

VOID NoteRun(PKDPC, PVOID context, PVOID, PVOID) { ++*static_cast<std::atomic<int> *>(context); }

// Frees a timer that is still set: one report, and its DPC never runs.
void FreeASetTimer(ViolationRecorder &recorder)
{
    std::atomic<int> runs{0};
    KDPC dpc;
    KeInitializeDpc(&dpc, NoteRun, &runs);
    auto *timer = NewBlock<KTIMER>();
    KeInitializeTimer(timer);
    KeSetTimer(timer, InMs(50), &dpc);
    ExFreePoolWithTag(timer, kTag);  // wrong: still set
    EXPECT_TRUE(recorder.SawOnly("POOL_FREED_ACTIVE_OBJECT")) << recorder.Listing();
    yk::platform::Sleep(100);
    KeFlushQueuedDpcs();
    EXPECT_EQ(runs.load(), 0) << "the timer left the queue with its memory";
}

TEST(ObjectInUse, FreedTimerThatIsSetIsCaughtAndNeverFires)
{
    ViolationRecorder recorder;
    FreeASetTimer(recorder);
}

TEST(ObjectInUse, FreedDpcThatIsQueuedIsCaughtAndNeverRuns)
{
    ViolationRecorder recorder;
    KDPC blockers[2];
    for (KDPC &b : blockers) {
        KeInitializeDpc(&b, BlockDpcThread, nullptr);
        KeInsertQueueDpc(&b, nullptr, nullptr);
    }
    while (gBlockersRunning == 0) {
    }
    std::atomic<int> runs{0};
    auto *dpc = NewBlock<KDPC>();
    KeInitializeDpc(dpc, NoteRun, &runs);
    ASSERT_TRUE(KeInsertQueueDpc(dpc, nullptr, nullptr));
    ExFreePoolWithTag(dpc, kTag);  // wrong: still queued
    gReleaseBlockers = true;
    KeFlushQueuedDpcs();
    EXPECT_TRUE(recorder.SawOnly("POOL_FREED_ACTIVE_OBJECT")) << recorder.Listing();
    EXPECT_EQ(runs.load(), 0);
}

TEST(ObjectInUse, FreedEventAThreadWaitsOnIsCaughtAndTheWaiterReleased)
{
    ViolationRecorder recorder;
    auto *event = NewBlock<KEVENT>();
    KeInitializeEvent(event, NotificationEvent, FALSE);
    NTSTATUS waited = STATUS_SUCCESS;
    yk::platform::HostThread waiter(
        [&] { waited = KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr); });
    yk::platform::Sleep(1);  // the clock moves only once the waiter is blocked
    ExFreePoolWithTag(event, kTag);  // wrong: a thread waits on it
    waiter.Join();
    EXPECT_TRUE(recorder.SawOnly("POOL_FREED_ACTIVE_OBJECT")) << recorder.Listing();
    EXPECT_EQ(waited, STATUS_ABANDONED_WAIT_0);
}

TEST(ObjectInUse, FreedSpinLockThatIsHeldIsCaughtAndNoLongerHeld)
{
    ViolationRecorder recorder;
    auto *lock = NewBlock<KSPIN_LOCK>();
    KeInitializeSpinLock(lock);
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    ExFreePoolWithTag(lock, kTag);  // wrong: held
    KeLowerIrql(old);               // no complaint: the lock went with its memory
    EXPECT_TRUE(recorder.SawOnly("POOL_FREED_ACTIVE_OBJECT")) << recorder.Listing();
}

NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

TEST(ObjectInUse, FreedMemoryHoldingAnIrpADriverHoldsIsCaughtAndStays)
{
    PDRIVER_OBJECT driver = yk::io::CreateDriverObject(u"holder");
    static PIRP held;
    held = nullptr;
    driver->MajorFunction[IRP_MJ_READ] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    };
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    USHORT size = IoSizeOfIrp(1);
    auto *irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kTag));
    IoInitializeIrp(irp, size, 1);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    {
        ViolationRecorder recorder;
        ExFreePoolWithTag(irp, kTag);  // wrong: the driver holds the IRP
        EXPECT_TRUE(recorder.SawOnly("IRP_FREED_IN_USE")) << recorder.Listing();
    }
    // The memory stayed: the driver finishes the IRP, then it can go.
    held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held, IO_NO_INCREMENT);
    ExFreePoolWithTag(irp, kTag);
    IoDeleteDevice(device);
    yk::io::DeleteDriverObject(driver);
}

TEST(ObjectInUse, ObjectsNoLongerInUseGoQuietly)
{
    ViolationRecorder recorder;
    struct Context {
        KTIMER timer;
        KDPC dpc;
        KEVENT event;
        KSPIN_LOCK lock;
    };
    std::atomic<int> runs{0};
    auto *c = NewBlock<Context>();
    KeInitializeTimer(&c->timer);
    KeInitializeDpc(&c->dpc, NoteRun, &runs);
    KeInitializeEvent(&c->event, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&c->lock);
    KeSetTimer(&c->timer, InMs(10), &c->dpc);
    yk::platform::Sleep(20);
    KeFlushQueuedDpcs();
    KIRQL old;
    KeAcquireSpinLock(&c->lock, &old);
    KeReleaseSpinLock(&c->lock, old);
    KeSetEvent(&c->event, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&c->event, Executive, KernelMode, FALSE, nullptr);
    ExFreePoolWithTag(c, kTag);
    // The same memory, now something else, carries nothing of what was there.
    auto *bytes = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Context), kTag));
    std::memset(bytes, 0xFF, sizeof(Context));
    ExFreePoolWithTag(bytes, kTag);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(recorder.Take().empty());
}

TEST(ObjectInUse, TimerInitialisedAgainWhileSetIsCaughtAndLeavesTheQueue)
{
    ViolationRecorder recorder;
    std::atomic<int> runs{0};
    KDPC dpc;
    KeInitializeDpc(&dpc, NoteRun, &runs);
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, InMs(50), &dpc);
    KeInitializeTimer(&timer);  // wrong: still set
    EXPECT_TRUE(recorder.SawOnly("TIMER_REINITIALIZED_WHILE_SET")) << recorder.Listing();
    yk::platform::Sleep(100);
    KeFlushQueuedDpcs();
    EXPECT_EQ(runs.load(), 0);
    EXPECT_FALSE(KeCancelTimer(&timer));
}

// With the index off (as `ykmodem bench --verifier off` runs) objects come
// and go unrecorded; switched on again it starts afresh: an object it never
// saw goes quietly, and the next wrong free is caught as before.
TEST(ObjectInUse, IndexSwitchedOffAndOnAgainStartsAfresh)
{
    struct IndexOff {
        IndexOff() { yk::platform::SetMemoryInUseChecks(false); }
        ~IndexOff() { yk::platform::SetMemoryInUseChecks(true); }
    };
    ViolationRecorder recorder;
    auto *seenOff = NewBlock<KEVENT>();
    {
        IndexOff off;
        KeInitializeEvent(seenOff, NotificationEvent, FALSE);
        for (int i = 0; i < 3; i++) {
            auto *timer = NewBlock<KTIMER>();
            KeInitializeTimer(timer);
            KeSetTimer(timer, InMs(10), nullptr);
            EXPECT_TRUE(KeCancelTimer(timer));
            ExFreePoolWithTag(timer, kTag);
        }
    }
    ExFreePoolWithTag(seenOff, kTag);
    EXPECT_EQ(recorder.Listing(), "");
    FreeASetTimer(recorder);
}

}  // namespace
