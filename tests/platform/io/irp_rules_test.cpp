// The I/O verifier's rules on who owns an IRP: each wrong driver fragment is
// caught with exactly one report, naming its rule; the right ways of doing
// the same things pass unreported.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "testdriver.h"
#include "yk/clock.hpp"
#include "yk/iokernel.hpp"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

using yk::platform::ViolationRecorder;
using Holder = yk::test::HoldingDevice;
using yk::test::Complete;
using yk::test::LowerOf;
using yk::test::TestDriver;
using yk::test::Wait;

constexpr ULONGLONG kMinute = 60ULL * 10000000ULL;

// A request of the system's own (no finalizer: left alone once completed).
PIRP SystemIrp(PDEVICE_OBJECT top)
{
    PIRP irp = yk::io::AllocateIrp(top->StackSize);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    return irp;
}

VOID NeverRuns(PDEVICE_OBJECT, PIRP) { ADD_FAILURE() << "this cancel routine must not run"; }

// The allocating driver's completion routine: the IRP is its own again.
NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID done)
{
    if (done != nullptr) {
        KeSetEvent(static_cast<PKEVENT>(done), IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- the wrong fragments ----

// A completion routine that blocks until someone else has completed the IRP
// too, then lets the first completion go on.
void CompletedAgainWhileARoutineRuns()
{
    struct Shared {
        KEVENT inRoutine, secondDone;
    } shared;
    KeInitializeEvent(&shared.inRoutine, NotificationEvent, FALSE);
    KeInitializeEvent(&shared.secondDone, NotificationEvent, FALSE);
    TestDriver drv;
    PDEVICE_OBJECT lower = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    });
    PDEVICE_OBJECT upper = drv.AddDevice(
        [](PDEVICE_OBJECT d, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(
                irp,
                [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
                    auto *s = static_cast<Shared *>(context);
                    KeSetEvent(&s->inRoutine, IO_NO_INCREMENT, FALSE);
                    Wait(&s->secondDone);
                    return STATUS_CONTINUE_COMPLETION;  // wrong: someone else completed it meanwhile
                },
                IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1, TRUE, TRUE, TRUE);
            return IoCallDriver(LowerOf(d), irp);
        },
        lower);
    PIRP irp = SystemIrp(upper);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &shared;
    yk::platform::HostThread other([&] {
        Wait(&shared.inRoutine);
        Complete(irp, STATUS_CANCELLED);  // the second completion
        KeSetEvent(&shared.secondDone, IO_NO_INCREMENT, FALSE);
    });
    IoCallDriver(upper, irp);
    other.Join();
    IoFreeIrp(irp);
}

void CancelledAfterCompletion()
{
    TestDriver drv;
    PDEVICE_OBJECT dev = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    });
    PIRP irp = SystemIrp(dev);
    IoCallDriver(dev, irp);
    EXPECT_FALSE(IoCancelIrp(irp));  // wrong: the IRP is done
    IoFreeIrp(irp);
}

void CancelRoutineSetAfterCompletion()
{
    TestDriver drv;
    PDEVICE_OBJECT dev = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        IoSetCancelRoutine(irp, NeverRuns);  // wrong: no longer the driver's
        return STATUS_SUCCESS;
    });
    PIRP irp = SystemIrp(dev);
    IoCallDriver(dev, irp);
    EXPECT_EQ(irp->CancelRoutine, nullptr) << "refused";
    IoFreeIrp(irp);
}

void MarkedPendingButCompletedAndSucceeded()
{
    TestDriver drv;
    PDEVICE_OBJECT dev = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;  // wrong: marked pending
    });
    PIRP irp = SystemIrp(dev);
    IoCallDriver(dev, irp);
    IoFreeIrp(irp);
}

// An upper driver passes the IRP on without a completion routine and does
// not return the lower driver's STATUS_PENDING.
void ForwardedButNotReturningPending()
{
    Holder below;
    TestDriver drv;
    PDEVICE_OBJECT upper = drv.AddDevice(
        [](PDEVICE_OBJECT d, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoCallDriver(LowerOf(d), irp);
            return STATUS_SUCCESS;  // wrong: the IRP is still pending below
        },
        below.device);
    PIRP irp = SystemIrp(upper);
    IoCallDriver(upper, irp);
    Complete(below.held, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

// A driver keeps the IRP to complete it later, but returns a final status
// instead of marking it pending and returning STATUS_PENDING.
void ReturnedWithoutCompletingIt()
{
    static PIRP kept;
    kept = nullptr;
    TestDriver drv;
    PDEVICE_OBJECT dev = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        kept = irp;
        return STATUS_SUCCESS;  // wrong: neither completed nor pending
    });
    PIRP irp = SystemIrp(dev);
    IoCallDriver(dev, irp);
    ASSERT_EQ(kept, irp);
    Complete(kept, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

void DriverIrpCompletedToTheTop()
{
    TestDriver drv;
    PDEVICE_OBJECT dev = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    });
    PIRP irp = IoAllocateIrp(dev->StackSize, FALSE);  // wrong: no routine of its own stops the completion
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoCallDriver(dev, irp);
    IoFreeIrp(irp);
}

void CallDriverWithSomethingElse()
{
    TestDriver drv;
    PDEVICE_OBJECT dev = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        ADD_FAILURE() << "the driver must not be reached";
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    });
    alignas(IRP) UCHAR notAnIrp[sizeof(IRP) + sizeof(IO_STACK_LOCATION)] = {};
    EXPECT_EQ(IoCallDriver(dev, reinterpret_cast<PIRP>(notAnIrp)), STATUS_INVALID_PARAMETER);  // wrong
}

void DeviceDeletedWhileHoldingIrps()
{
    Holder holder;
    PIRP irp = SystemIrp(holder.device);
    EXPECT_EQ(IoCallDriver(holder.device, irp), STATUS_PENDING);
    IoDeleteDevice(holder.device);  // wrong: the pended IRP is still there
    Complete(holder.held, STATUS_DELETE_PENDING);
    IoFreeIrp(irp);
}

void PendingLongerThanTheLimit()
{
    yk::platform::ReportIrpsPendingLongerThan(5);
    Holder holder;
    PIRP irp = SystemIrp(holder.device);
    IoCallDriver(holder.device, irp);
    yk::platform::AdvanceClock(4 * kMinute);
    EXPECT_TRUE(yk::platform::TakeViolations().empty()) << "not yet";
    yk::platform::AdvanceClock(2 * kMinute);  // wrong: the driver sits on it
    yk::platform::ReportIrpsPendingLongerThan(0);
    Complete(holder.held, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

void CompletionRoutineKeepsASpinLock()
{
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    Holder holder;
    PIRP irp = SystemIrp(holder.device);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);  // wrong: never released
            return STATUS_CONTINUE_COMPLETION;
        },
        nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(holder.device, irp);
    Complete(holder.held, STATUS_SUCCESS);
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
    IoFreeIrp(irp);
}

void CancelRoutineKeepsTheCancelLock()
{
    static PIRP cancelled;
    cancelled = nullptr;
    TestDriver drv;
    PDEVICE_OBJECT dev = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP irp) {
            cancelled = irp;  // wrong: the cancel spin lock stays held
        });
        return STATUS_PENDING;
    });
    PIRP irp = SystemIrp(dev);
    IoCallDriver(dev, irp);
    EXPECT_TRUE(IoCancelIrp(irp));
    IoReleaseCancelSpinLock(PASSIVE_LEVEL);
    ASSERT_EQ(cancelled, irp);
    Complete(irp, STATUS_CANCELLED);
    IoFreeIrp(irp);
}

struct Case {
    const char *name;
    const char *rule;
    void (*fragment)();
};

const Case kCases[] = {
    {"CompletedAgainWhileARoutineRuns", "IRP_COMPLETED_TWICE", CompletedAgainWhileARoutineRuns},
    {"CancelledAfterCompletion", "IRP_CANCELLED_AFTER_COMPLETION", CancelledAfterCompletion},
    {"CancelRoutineSetAfterCompletion", "CANCEL_ROUTINE_SET_AFTER_COMPLETION", CancelRoutineSetAfterCompletion},
    {"MarkedPendingButCompletedAndSucceeded", "IRP_MARKED_PENDING_NOT_RETURNED",
     MarkedPendingButCompletedAndSucceeded},
    {"ForwardedButNotReturningPending", "IRP_MARKED_PENDING_NOT_RETURNED", ForwardedButNotReturningPending},
    {"ReturnedWithoutCompletingIt", "IRP_RETURNED_UNCOMPLETED", ReturnedWithoutCompletingIt},
    {"DriverIrpCompletedToTheTop", "DRIVER_IRP_COMPLETED_TO_TOP", DriverIrpCompletedToTheTop},
    {"CallDriverWithSomethingElse", "CALL_DRIVER_NOT_AN_IRP", CallDriverWithSomethingElse},
    {"DeviceDeletedWhileHoldingIrps", "IRPS_OUTSTANDING_AT_DELETE", DeviceDeletedWhileHoldingIrps},
    {"PendingLongerThanTheLimit", "IRP_PENDING_TOO_LONG", PendingLongerThanTheLimit},
    {"CompletionRoutineKeepsASpinLock", "SPIN_LOCK_HELD_AT_EXIT", CompletionRoutineKeepsASpinLock},
    {"CancelRoutineKeepsTheCancelLock", "SPIN_LOCK_HELD_AT_EXIT", CancelRoutineKeepsTheCancelLock},
};

class IrpRule : public testing::TestWithParam<Case> {};

TEST_P(IrpRule, WrongFragmentIsCaughtOnce)
{
    ViolationRecorder recorder;
    GetParam().fragment();
    EXPECT_TRUE(recorder.SawOnly(GetParam().rule)) << recorder.Listing();
}

INSTANTIATE_TEST_SUITE_P(Fragments, IrpRule, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Deleting a device looks at the IRPs its own driver holds, among many that
// other devices hold: the report names its one IRP, and a device whose IRP
// came back goes quietly.
TEST(IrpRules, DeviceDeletionReportsOnlyItsOwnPendedIrps)
{
    ViolationRecorder recorder;
    constexpr size_t kDevices = 40;
    constexpr size_t kHolding = 7, kGaveBack = 8;
    std::vector<std::unique_ptr<Holder>> holders;
    std::vector<PIRP> irps;
    for (size_t i = 0; i < kDevices; ++i) {
        holders.push_back(std::make_unique<Holder>());
        irps.push_back(SystemIrp(holders[i]->device));
        ASSERT_EQ(IoCallDriver(holders[i]->device, irps[i]), STATUS_PENDING);
    }
    IoDeleteDevice(holders[kHolding]->device);  // wrong: its IRP is still pending
    auto seen = recorder.Take();
    ASSERT_EQ(seen.size(), 1u) << recorder.Listing();
    EXPECT_EQ(seen[0].rule, "IRPS_OUTSTANDING_AT_DELETE");
    char own[128];
    std::snprintf(own, sizeof own, "holds 1 IRP(s) it returned STATUS_PENDING for: IRP %p ",
                  static_cast<void *>(irps[kHolding]));
    EXPECT_NE(seen[0].message.find(own), std::string::npos) << seen[0].message;

    Complete(holders[kGaveBack]->held, STATUS_SUCCESS);
    IoFreeIrp(irps[kGaveBack]);
    IoDeleteDevice(holders[kGaveBack]->device);
    EXPECT_EQ(recorder.Take().size(), 1u) << recorder.Listing();

    for (size_t i = 0; i < kDevices; ++i) {
        if (i != kGaveBack) {
            Complete(holders[i]->held, i == kHolding ? STATUS_DELETE_PENDING : STATUS_SUCCESS);
            IoFreeIrp(irps[i]);
        }
    }
    EXPECT_EQ(recorder.Take().size(), 1u) << recorder.Listing();
}

// A driver's IRP freed by its own completion routine while the dispatch
// routine that completed it still runs: nothing is reported, and the memory
// has gone by the time IoCallDriver returns.
TEST(IrpRules, IrpFreedInItsCompletionRoutineGoesOnceTheRoutinesReturn)
{
    constexpr uint32_t kIrpTag = 0x49727020;  // 'Irp '
    auto irpBlocks = [] {
        size_t count = 0;
        for (const auto &block : yk::platform::OutstandingPool()) {
            count += block.tag == kIrpTag ? 1 : 0;
        }
        return count;
    };
    ViolationRecorder recorder;
    TestDriver drv;
    PDEVICE_OBJECT lower = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);  // the completion routine frees the IRP in here
        return STATUS_SUCCESS;
    });
    size_t before = irpBlocks();
    for (int i = 0; i < 3; ++i) {
        PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP done, PVOID) -> NTSTATUS {
                IoFreeIrp(done);
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            nullptr, TRUE, TRUE, TRUE);
        EXPECT_EQ(irpBlocks(), before + 1);
        EXPECT_EQ(IoCallDriver(lower, irp), STATUS_SUCCESS);
        EXPECT_EQ(irpBlocks(), before);
    }
    EXPECT_TRUE(recorder.Take().empty()) << recorder.Listing();
}

// ---- the right ways ----

TEST(IrpRules, OwnershipHandedOnProperlyIsAccepted)
{
    ViolationRecorder recorder;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    Holder below;
    TestDriver drv;
    // Passes on with its location skipped and returns the lower status.
    PDEVICE_OBJECT skipping = drv.AddDevice(
        [](PDEVICE_OBJECT d, PIRP irp) {
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(LowerOf(d), irp);
        },
        below.device);
    PIRP own = IoAllocateIrp(skipping->StackSize, FALSE);
    IoGetNextIrpStackLocation(own)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(own, KeepIrp, &done, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(skipping, own), STATUS_PENDING);
    // The driver's own IRP: cancelling it while it is out, completing it
    // from another thread, reusing it after its routine took it back.
    {
        yk::platform::HostThread completer([&] { Complete(below.held, STATUS_SUCCESS); });
    }
    Wait(&done);
    IoReuseIrp(own, STATUS_NOT_SUPPORTED);
    IoGetNextIrpStackLocation(own)->MajorFunction = IRP_MJ_READ;
    KeClearEvent(&done);
    IoSetCompletionRoutine(own, KeepIrp, &done, TRUE, TRUE, TRUE);
    IoCallDriver(skipping, own);
    EXPECT_FALSE(IoCancelIrp(own)) << "no cancel routine set by the holder";
    Complete(below.held, STATUS_CANCELLED);
    Wait(&done);
    IoFreeIrp(own);

    // A completion routine that completes the IRP again itself and stops the
    // first completion; and the system cancelling its own request after it
    // completed.
    TestDriver drv2;
    PDEVICE_OBJECT lower = drv2.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    });
    PDEVICE_OBJECT upper = drv2.AddDevice(
        [](PDEVICE_OBJECT d, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(
                irp,
                [](PDEVICE_OBJECT, PIRP irp, PVOID) -> NTSTATUS {
                    irp->IoStatus.Information = 5;
                    IoCompleteRequest(irp, IO_NO_INCREMENT);
                    return STATUS_MORE_PROCESSING_REQUIRED;
                },
                nullptr, TRUE, TRUE, TRUE);
            IoCallDriver(LowerOf(d), irp);
            return STATUS_SUCCESS;
        },
        lower);
    PIRP irp = SystemIrp(upper);
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_SUCCESS);
    EXPECT_EQ(irp->IoStatus.Information, 5u);
    EXPECT_FALSE(yk::io::CancelRequest(irp));
    IoFreeIrp(irp);
    EXPECT_TRUE(recorder.Take().empty()) << recorder.Listing();
}

}  // namespace
