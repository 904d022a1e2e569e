// The item timer's remove-lock reference is given back exactly once,
// whichever of the stop and the deferred routine comes first, and even when
// the item is taken again and re-armed while an old routine is on its way.
#include <gtest/gtest.h>

#include "timer_rig.h"
#include "yk/threads.hpp"

namespace {

class ItemTimer : public testing::Test {
protected:
    void SetUp() override
    {
        rig_ = YkTimerRigCreate();
        ASSERT_NE(rig_, nullptr);
    }
    void TearDown() override
    {
        YkTimerHoldRoutine(rig_, false);
        // Every reference given back, or this waits for ever (the verifier
        // reports the deadlock).
        YkTimerRigDestroy(rig_);
    }
    // Lets the virtual clock run until `count` routines have finished.
    void WaitRoutinesDone(uint32_t count)
    {
        for (int i = 0; i < 1000 && YkTimerRoutinesDone(rig_) < count; i++) {
            yk::platform::Sleep(1);
        }
        ASSERT_EQ(YkTimerRoutinesDone(rig_), count);
    }
    YkTimerRig *rig_ = nullptr;
};

TEST_F(ItemTimer, StoppedBeforeItFiresGivesItsReferenceBackAtOnce)
{
    YkTimerArm(rig_, 50);
    EXPECT_EQ(YkTimerReferences(rig_), 1);
    YkTimerStop(rig_);
    EXPECT_EQ(YkTimerReferences(rig_), 0);
    YkTimerStop(rig_);
    EXPECT_EQ(YkTimerReferences(rig_), 0) << "a second stop has nothing to give back";
    yk::platform::Sleep(100);
    EXPECT_EQ(YkTimerRoutinesDone(rig_), 0u) << "a stopped timer does not fire";
}

TEST_F(ItemTimer, AnExpiryKeepsTheReferenceUntilTheRoutineStopsTheTimer)
{
    YkTimerArm(rig_, 10);
    WaitRoutinesDone(1);
    EXPECT_EQ(YkTimerExpiries(rig_), 1u);
    EXPECT_EQ(YkTimerReferences(rig_), 0);
    YkTimerStop(rig_);
    EXPECT_EQ(YkTimerReferences(rig_), 0) << "stopping a timer that fired gives nothing back twice";
}

TEST_F(ItemTimer, StoppedAsItFiresTheRunningRoutineGivesTheReferenceBack)
{
    YkTimerHoldRoutine(rig_, true);
    YkTimerArm(rig_, 10);
    YkTimerWaitRoutineStarted(rig_, 1);
    YkTimerStop(rig_);
    EXPECT_EQ(YkTimerReferences(rig_), 1) << "the routine on its way owns the reference now";
    YkTimerHoldRoutine(rig_, false);
    WaitRoutinesDone(1);
    EXPECT_EQ(YkTimerExpiries(rig_), 0u) << "the routine saw the stop";
    EXPECT_EQ(YkTimerReferences(rig_), 0);
}

// The item is freed and taken for a new request, whose timer is armed, while
// the routine of the old arming still waits for the lock.
TEST_F(ItemTimer, ReusedAndReArmedMeanwhileTheOldRoutineLeavesTheNewArmingAlone)
{
    YkTimerHoldRoutine(rig_, true);
    YkTimerArm(rig_, 10);
    YkTimerWaitRoutineStarted(rig_, 1);
    YkTimerStop(rig_);
    YkTimerReuse(rig_);
    YkTimerArm(rig_, 30);
    EXPECT_EQ(YkTimerReferences(rig_), 1) << "the new arming keeps the one reference";
    YkTimerHoldRoutine(rig_, false);
    WaitRoutinesDone(1);
    EXPECT_EQ(YkTimerExpiries(rig_), 0u) << "the old routine is not an expiry of the new arming";
    EXPECT_EQ(YkTimerReferences(rig_), 1);

    WaitRoutinesDone(2);
    EXPECT_EQ(YkTimerExpiries(rig_), 1u) << "the new arming fires on its own";
    EXPECT_EQ(YkTimerReferences(rig_), 0);
}

// An interval timer is set again, without a stop, as its routine starts.
TEST_F(ItemTimer, SetAgainAsItFiresTheRoutineLeavesTheNewSettingAlone)
{
    YkTimerHoldRoutine(rig_, true);
    YkTimerArm(rig_, 10);
    YkTimerWaitRoutineStarted(rig_, 1);
    YkTimerArm(rig_, 30);
    EXPECT_EQ(YkTimerReferences(rig_), 1) << "setting again takes no second reference";
    YkTimerHoldRoutine(rig_, false);
    WaitRoutinesDone(1);
    EXPECT_EQ(YkTimerExpiries(rig_), 0u);
    EXPECT_EQ(YkTimerReferences(rig_), 1);
    WaitRoutinesDone(2);
    EXPECT_EQ(YkTimerExpiries(rig_), 1u);
    EXPECT_EQ(YkTimerReferences(rig_), 0);
}

}  // namespace
