// An item timer on its own, for the test of its exactly-once reference
// rule: a port record with a remove lock and a queue lock, one item whose
// deferred routine follows the item-timer contract, and a way to hold that
// routine after it has started and before it takes the queue lock. Built as
// kernel code; plain types only.
#pragma once

#include <cstdint>

extern "C" {

struct YkTimerRig;

YkTimerRig *YkTimerRigCreate(void);
// Gives the rig's own hold of the remove lock back and waits for every
// other (a reference left behind makes this wait for ever).
void YkTimerRigDestroy(YkTimerRig *rig);

// Each under the queue lock, as the engines call them.
void YkTimerArm(YkTimerRig *rig, uint32_t milliseconds);  // reference + set
void YkTimerStop(YkTimerRig *rig);
void YkTimerReuse(YkTimerRig *rig);  // the item taken again for a new request

// While held, the deferred routine waits after it has started, before it
// takes the queue lock.
void YkTimerHoldRoutine(YkTimerRig *rig, bool hold);
// Waits (kernel wait) until the deferred routine has started `count`
// times in all.
void YkTimerWaitRoutineStarted(YkTimerRig *rig, uint32_t count);
// Times the routine got past ItemTimerFired, and times it has finished.
uint32_t YkTimerExpiries(YkTimerRig *rig);
uint32_t YkTimerRoutinesDone(YkTimerRig *rig);
// Remove-lock references held by the item's timer (ItemTimerRefs).
int32_t YkTimerReferences(YkTimerRig *rig);
}
