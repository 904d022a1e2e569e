// Remove locks: holds, removal, the wait for the last hold, and the
// verifier's tracking of holds by tag.
#include <gtest/gtest.h>

#include <atomic>

#include "testdriver.h"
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

}  // namespace
