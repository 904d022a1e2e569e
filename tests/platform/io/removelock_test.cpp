// Remove locks: holds, removal, the wait for the last hold, and the
// verifier's tracking of holds by tag.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "testdriver.h"
#include "yk/clock.hpp"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

using yk::platform::ViolationRecorder;

struct Ext {
    IO_REMOVE_LOCK lock;
};

class RemoveLock : public testing::Test {
protected:
    void SetUp() override
    {
        driver_ = yk::io::CreateDriverObject(u"rltest");
        ASSERT_EQ(IoCreateDevice(driver_, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_),
                  STATUS_SUCCESS);
        lock_ = &static_cast<Ext *>(device_->DeviceExtension)->lock;
        IoInitializeRemoveLock(lock_, 0, 0, 0);
    }
    void TearDown() override
    {
        if (device_ != nullptr) {
            IoDeleteDevice(device_);
        }
        yk::io::DeleteDriverObject(driver_);
    }
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    PIO_REMOVE_LOCK lock_ = nullptr;
};

TEST_F(RemoveLock, AcquireFailsOnceRemovalBegan)
{
    int tagA, tagB;
    EXPECT_EQ(IoAcquireRemoveLock(lock_, &tagA), STATUS_SUCCESS);
    EXPECT_EQ(IoAcquireRemoveLock(lock_, &tagB), STATUS_SUCCESS);
    EXPECT_EQ(lock_->Common.IoCount, 3);
    IoReleaseRemoveLock(lock_, &tagB);
    EXPECT_EQ(lock_->Common.IoCount, 2);
    IoReleaseRemoveLockAndWait(lock_, &tagA);
    EXPECT_TRUE(lock_->Common.Removed);
    EXPECT_EQ(lock_->Common.IoCount, 0);
    EXPECT_EQ(IoAcquireRemoveLock(lock_, &tagA), STATUS_DELETE_PENDING);
    EXPECT_EQ(lock_->Common.IoCount, 0) << "a refused acquire leaves no hold";
}

TEST_F(RemoveLock, ReleaseAndWaitWaitsForTheLastHold)
{
    int removeTag, ioTag;
    ASSERT_EQ(IoAcquireRemoveLock(lock_, &ioTag), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(lock_, &removeTag), STATUS_SUCCESS);
    std::atomic<bool> returned{false};
    KEVENT released;
    KeInitializeEvent(&released, NotificationEvent, FALSE);
    yk::platform::HostThread remover([&] {
        IoReleaseRemoveLockAndWait(lock_, &removeTag);
        returned = true;
    });
    // The remover waits while the I/O hold is taken; new holds are refused.
    LARGE_INTEGER tenSeconds;
    tenSeconds.QuadPart = -100000000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &tenSeconds);
    EXPECT_FALSE(returned.load());
    int lateTag;
    EXPECT_EQ(IoAcquireRemoveLock(lock_, &lateTag), STATUS_DELETE_PENDING);
    IoReleaseRemoveLock(lock_, &ioTag);
    remover.Join();
    EXPECT_TRUE(returned.load());
}

TEST_F(RemoveLock, ReleasingAnUnknownTagIsCaught)
{
    int held, other;
    ASSERT_EQ(IoAcquireRemoveLock(lock_, &held), STATUS_SUCCESS);
    ViolationRecorder recorder;
    IoReleaseRemoveLock(lock_, &other);  // wrong tag
    EXPECT_TRUE(recorder.Saw("REMOVE_LOCK_UNKNOWN_TAG"));
    // The hold taken with `held` is still on record.
    EXPECT_EQ(yk::io::CheckRemoveLockHolds(device_, "a check"), 1u);
    IoReleaseRemoveLock(lock_, &held);
}

TEST_F(RemoveLock, HoldsLeftAtDeleteAreCaught)
{
    int forgotten;
    ASSERT_EQ(IoAcquireRemoveLock(lock_, &forgotten), STATUS_SUCCESS);
    ViolationRecorder recorder;
    EXPECT_EQ(yk::io::CheckRemoveLockHolds(device_, "a check"), 1u);
    IoDeleteDevice(device_);  // wrong: the hold was never released
    device_ = nullptr;
    EXPECT_TRUE(recorder.Saw("REMOVE_LOCK_HELD_AT_DELETE"));
}

TEST_F(RemoveLock, BalancedHoldsLeaveNothingAtDelete)
{
    int a;
    ASSERT_EQ(IoAcquireRemoveLock(lock_, &a), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(lock_, &a), STATUS_SUCCESS);  // same tag twice is two holds
    IoReleaseRemoveLock(lock_, &a);
    {
        ViolationRecorder recorder;
        EXPECT_EQ(yk::io::CheckRemoveLockHolds(device_, "a check"), 1u);
        EXPECT_TRUE(recorder.Saw("REMOVE_LOCK_HELD_AT_DELETE"));
    }
    IoReleaseRemoveLock(lock_, &a);
    EXPECT_EQ(yk::io::CheckRemoveLockHolds(device_, "a check"), 0u);
}

// A request the I/O manager sent before the device was deleted still reaches
// the driver (the manager holds a reference on the device): its acquire on
// the removed lock is refused, not mistaken for a lock never initialised.
TEST_F(RemoveLock, AnAcquireAfterDeletionIsRefusedWhileTheDeviceIsReferenced)
{
    int removeTag, lateTag;
    ASSERT_EQ(IoAcquireRemoveLock(lock_, &removeTag), STATUS_SUCCESS);
    IoReleaseRemoveLockAndWait(lock_, &removeTag);
    ObReferenceObject(device_);  // the I/O manager's, for a request in flight
    IoDeleteDevice(device_);
    PDEVICE_OBJECT deleted = device_;
    device_ = nullptr;
    {
        ViolationRecorder recorder;
        EXPECT_EQ(IoAcquireRemoveLock(lock_, &lateTag), STATUS_DELETE_PENDING);
        EXPECT_EQ(recorder.Listing(), "");
    }
    ObDereferenceObject(deleted);
}

// The remover deletes the device, and the lock with it, as soon as its wait
// ends: the last release must be done with the lock once it sets the event.
// (A release that touched the lock or its tracking after that was a use of
// freed memory, caught here by the sanitizer builds.)
TEST(RemoveLockDeletion, TheLastReleaseLeavesTheLockAloneOnceTheWaitEnds)
{
    PDRIVER_OBJECT driver = yk::io::CreateDriverObject(u"rlrace");
    for (int iteration = 0; iteration < 200; iteration++) {
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(IoCreateDevice(driver, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        PIO_REMOVE_LOCK lock = &static_cast<Ext *>(device->DeviceExtension)->lock;
        IoInitializeRemoveLock(lock, 0x31524C6B, 1, 100);  // with limits, so each use checks its holds
        int ioTag, removeTag;
        ASSERT_EQ(IoAcquireRemoveLock(lock, &ioTag), STATUS_SUCCESS);
        ASSERT_EQ(IoAcquireRemoveLock(lock, &removeTag), STATUS_SUCCESS);
        yk::platform::HostThread io([&] { IoReleaseRemoveLock(lock, &ioTag); });
        IoReleaseRemoveLockAndWait(lock, &removeTag);
        IoDeleteDevice(device);
        io.Join();
    }
    yk::io::DeleteDriverObject(driver);
}

// ---- the checked lock's limits and balance: each wrong use is caught once ----

constexpr ULONGLONG kMinute = 60ULL * 10000000ULL;

struct LockCase {
    const char *name;
    const char *rule;
    void (*fragment)(PIO_REMOVE_LOCK lock);
};

void MoreHoldsThanTheHighWatermark(PIO_REMOVE_LOCK lock)
{
    IoInitializeRemoveLock(lock, 0, 0, 2);
    int tags[3];
    for (int &tag : tags) {
        ASSERT_EQ(IoAcquireRemoveLock(lock, &tag), STATUS_SUCCESS);  // wrong the third time
    }
    for (int &tag : tags) {
        IoReleaseRemoveLock(lock, &tag);
    }
}

void HeldLongerThanMaxLockedMinutes(PIO_REMOVE_LOCK lock)
{
    IoInitializeRemoveLock(lock, 0, 1, 0);
    int forgotten, later;
    ASSERT_EQ(IoAcquireRemoveLock(lock, &forgotten), STATUS_SUCCESS);
    yk::platform::AdvanceClock(2 * kMinute);  // wrong: a minute at most
    ASSERT_EQ(IoAcquireRemoveLock(lock, &later), STATUS_SUCCESS);
    IoReleaseRemoveLock(lock, &later);
    IoReleaseRemoveLock(lock, &forgotten);
}

void ReleasedOnceTooOften(PIO_REMOVE_LOCK lock)
{
    int tag;
    ASSERT_EQ(IoAcquireRemoveLock(lock, &tag), STATUS_SUCCESS);
    IoReleaseRemoveLock(lock, &tag);
    IoReleaseRemoveLock(lock, &tag);  // wrong: the count reaches zero before release-and-wait
    EXPECT_NE(KeReadStateEvent(&lock->Common.RemoveEvent), 0);
}

void ReleaseAndWaitWithoutAHold(PIO_REMOVE_LOCK lock)
{
    int tag;
    IoReleaseRemoveLockAndWait(lock, &tag);  // wrong: nothing acquired first
    EXPECT_TRUE(lock->Common.Removed);
}

const LockCase kLockCases[] = {
    {"MoreHoldsThanTheHighWatermark", "REMOVE_LOCK_HIGH_WATERMARK", MoreHoldsThanTheHighWatermark},
    {"HeldLongerThanMaxLockedMinutes", "REMOVE_LOCK_HELD_TOO_LONG", HeldLongerThanMaxLockedMinutes},
    {"ReleasedOnceTooOften", "REMOVE_LOCK_COUNT_ZERO", ReleasedOnceTooOften},
    {"ReleaseAndWaitWithoutAHold", "REMOVE_LOCK_COUNT_ZERO", ReleaseAndWaitWithoutAHold},
};

class RemoveLockRule : public RemoveLock, public testing::WithParamInterface<LockCase> {};

TEST_P(RemoveLockRule, WrongUseIsCaughtOnce)
{
    ViolationRecorder recorder;
    GetParam().fragment(lock_);
    EXPECT_TRUE(recorder.SawOnly(GetParam().rule)) << recorder.Listing();
}

INSTANTIATE_TEST_SUITE_P(Fragments, RemoveLockRule, testing::ValuesIn(kLockCases),
                         [](const testing::TestParamInfo<LockCase> &info) { return std::string(info.param.name); });

TEST_F(RemoveLock, UseWithinItsLimitsIsAccepted)
{
    ViolationRecorder recorder;
    IoInitializeRemoveLock(lock_, 0, 1, 2);
    int a, b;
    ASSERT_EQ(IoAcquireRemoveLock(lock_, &a), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(lock_, &b), STATUS_SUCCESS);
    yk::platform::AdvanceClock(kMinute / 2);
    IoReleaseRemoveLock(lock_, &b);
    ASSERT_EQ(IoAcquireRemoveLock(lock_, &b), STATUS_SUCCESS);
    IoReleaseRemoveLock(lock_, &b);
    IoReleaseRemoveLockAndWait(lock_, &a);
    EXPECT_TRUE(recorder.Take().empty());
}

}  // namespace
