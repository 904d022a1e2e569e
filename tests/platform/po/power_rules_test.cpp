// Power IRPs as Windows XP passes them: one query or set power IRP of each
// kind (system, device) at a time per device, the next held back until the
// driver that has the previous one calls PoStartNextPowerIrp; and the rules a
// driver's power path is checked against.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "testdriver.h"
#include "yk/iokernel.hpp"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

using yk::platform::ViolationRecorder;
using yk::test::Complete;
using yk::test::LowerOf;
using yk::test::TestDriver;

// A power IRP from the power manager for `top`, finished into `done`.
struct PowerRequest {
    PIRP irp = nullptr;
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;

    PowerRequest(PDEVICE_OBJECT top, POWER_STATE_TYPE type, UCHAR minor = IRP_MN_SET_POWER)
    {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp = yk::io::AllocateIrp(top->StackSize);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_POWER;
        next->MinorFunction = minor;
        next->Parameters.Power.Type = type;
        if (type == SystemPowerState) {
            next->Parameters.Power.State.SystemState = PowerSystemWorking;
        } else {
            next->Parameters.Power.State.DeviceState = PowerDeviceD0;
        }
        yk::io::SetIrpFinalizer(irp, [this](PIRP finished) {
            status = finished->IoStatus.Status;
            IoFreeIrp(finished);
            KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        });
    }
    NTSTATUS Send(PDEVICE_OBJECT top) { return PoCallDriver(top, irp); }
    NTSTATUS Wait()
    {
        yk::test::Wait(&done);
        return status;
    }
};

// A bus device that keeps the set power IRPs it gets until the test lets
// each go (starting the next one then), and a function device above that
// passes power IRPs down as drivers should.
struct HoldingStack {
    TestDriver drv;
    std::mutex lock;  // the next IRP may arrive on a worker thread
    std::vector<PIRP> kept;
    std::atomic<int> seenBelow{0};
    PDEVICE_OBJECT pdo = drv.AddDevice([this](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_SET_POWER) {
            IoMarkIrpPending(irp);
            {
                std::lock_guard<std::mutex> guard(lock);
                kept.push_back(irp);
            }
            ++seenBelow;
            return STATUS_PENDING;
        }
        ++seenBelow;
        PoStartNextPowerIrp(irp);
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    });
    PDEVICE_OBJECT fdo = drv.AddDevice(
        [](PDEVICE_OBJECT d, PIRP irp) {
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(LowerOf(d), irp);
        },
        pdo);

    PIRP Kept(size_t i)
    {
        std::lock_guard<std::mutex> guard(lock);
        return kept.at(i);
    }
    size_t KeptCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return kept.size();
    }
    void Finish(size_t i)
    {
        PIRP irp = Kept(i);
        PoStartNextPowerIrp(irp);
        Complete(irp, STATUS_SUCCESS);
    }
};

TEST(PowerQueue, NextIrpOfAKindWaitsForStartNextOfThePrevious)
{
    ViolationRecorder recorder;
    HoldingStack stack;
    PowerRequest first(stack.fdo, SystemPowerState);
    PowerRequest second(stack.fdo, SystemPowerState);
    PowerRequest device(stack.fdo, DevicePowerState);
    PowerRequest query(stack.fdo, SystemPowerState, IRP_MN_QUERY_POWER);
    EXPECT_EQ(first.Send(stack.fdo), STATUS_PENDING);
    // The function device has started its next one: the second passes it,
    // and is held back at the bus device, which has not.
    EXPECT_EQ(second.Send(stack.fdo), STATUS_PENDING);
    EXPECT_EQ(stack.seenBelow.load(), 1);
    // Another kind is not held back.
    EXPECT_EQ(device.Send(stack.fdo), STATUS_PENDING);
    EXPECT_EQ(stack.seenBelow.load(), 2);
    ASSERT_EQ(stack.KeptCount(), 2u);
    stack.Finish(1);  // the device power IRP
    EXPECT_EQ(device.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(query.Send(stack.fdo), STATUS_PENDING) << "held behind the second";

    stack.Finish(0);  // starts the second, from a worker thread
    EXPECT_EQ(first.Wait(), STATUS_SUCCESS);
    while (stack.seenBelow.load() < 3) {
        yk::platform::Sleep(1);
    }
    EXPECT_EQ(IoGetCurrentIrpStackLocation(stack.Kept(2))->MinorFunction, IRP_MN_SET_POWER);
    stack.Finish(2);
    EXPECT_EQ(second.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(query.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(stack.seenBelow.load(), 4);
    EXPECT_TRUE(recorder.Take().empty()) << recorder.Listing();
}

// A power IRP still waiting for a device when the device is deleted goes to
// its driver from a worker thread (which fails it, as anything reaching a
// deleted device); the device's memory stays until that call is made.
TEST(PowerQueue, AnIrpWaitingForADeletedDeviceStillReachesItsDriver)
{
    ViolationRecorder recorder;
    HoldingStack stack;
    PowerRequest first(stack.fdo, SystemPowerState);
    PowerRequest second(stack.fdo, SystemPowerState);
    EXPECT_EQ(first.Send(stack.fdo), STATUS_PENDING);
    EXPECT_EQ(second.Send(stack.fdo), STATUS_PENDING);
    ASSERT_EQ(stack.seenBelow.load(), 1) << "the second waits for the bus device";
    IoDetachDevice(stack.pdo);
    IoDeleteDevice(stack.fdo);
    IoDeleteDevice(stack.pdo);  // the first still held there, on purpose
    for (int i = 0; i < 5000 && stack.seenBelow.load() < 2; i++) {
        yk::platform::Sleep(1);
    }
    stack.Finish(0);
    EXPECT_EQ(first.Wait(), STATUS_SUCCESS);
    ASSERT_EQ(stack.seenBelow.load(), 2) << "the waiting IRP never reached the deleted device's driver";
    stack.Finish(1);
    EXPECT_EQ(second.Wait(), STATUS_SUCCESS);
    for (const yk::platform::Violation &v : recorder.Take()) {
        EXPECT_NE(v.rule, "INVALID_PARAMETER") << v.message;
    }
}

// ---- the wrong fragments, each on a stack whose function device errs ----

struct Case {
    const char *name;
    const char *rule;
    NTSTATUS (*functionDevice)(PDEVICE_OBJECT, PIRP);
};

NTSTATUS CompletesWithoutStartNext(PDEVICE_OBJECT, PIRP irp)
{
    Complete(irp, STATUS_SUCCESS);  // wrong: PoStartNextPowerIrp missing
    return STATUS_SUCCESS;
}

NTSTATUS StartsNextTwice(PDEVICE_OBJECT, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    PoStartNextPowerIrp(irp);  // wrong
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS StartsNextAfterSkipping(PDEVICE_OBJECT d, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);  // wrong: its location is no longer current
    return PoCallDriver(LowerOf(d), irp);
}

NTSTATUS PassesDownWithIoCallDriver(PDEVICE_OBJECT d, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(LowerOf(d), irp);  // wrong: PoCallDriver
}

const Case kCases[] = {
    {"CompletesWithoutStartNext", "START_NEXT_POWER_IRP_MISSING", CompletesWithoutStartNext},
    {"StartsNextTwice", "START_NEXT_POWER_IRP_TWICE", StartsNextTwice},
    {"StartsNextAfterSkipping", "START_NEXT_POWER_IRP_NOT_CURRENT", StartsNextAfterSkipping},
    {"PassesDownWithIoCallDriver", "POWER_IRP_NOT_PO_CALL_DRIVER", PassesDownWithIoCallDriver},
};

class PowerRule : public testing::TestWithParam<Case> {};

TEST_P(PowerRule, WrongFragmentIsCaughtOnceAndTheNextIrpStillGoes)
{
    TestDriver drv;
    PDEVICE_OBJECT pdo = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        PoStartNextPowerIrp(irp);
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    });
    PDEVICE_OBJECT fdo = drv.AddDevice(GetParam().functionDevice, pdo);
    ViolationRecorder recorder;
    PowerRequest first(fdo, SystemPowerState);
    first.Send(fdo);
    EXPECT_EQ(first.Wait(), STATUS_SUCCESS);
    EXPECT_TRUE(recorder.SawOnly(GetParam().rule)) << recorder.Listing();
    // The verifier carried on as if the driver had started the next one.
    PowerRequest second(fdo, SystemPowerState);
    second.Send(fdo);
    EXPECT_EQ(second.Wait(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Fragments, PowerRule, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
