// The receive ring on its own, for a table test of storing and taking
// bytes: wrap-around, a completely full ring, the 90 % limit, chunks that do
// not fit and the error character. A port record with a ring of the size
// asked for and the serial records the ring reads and writes; reads are
// requests with a system buffer. Built as kernel code; plain types only.
#pragma once

#include <cstdint>

extern "C" {

struct YkRingRig;

struct YkRingStats {
    uint32_t Level;
    uint32_t Errors;  // SERIAL_STATUS.Errors
    uint32_t ReceivedCount, BufferOverrunErrorCount;
    uint8_t Rewound;
};

YkRingRig *YkRingRigCreate(uint32_t size);
void YkRingRigDestroy(YkRingRig *rig);
// The error character, and whether it replaces the last byte kept when a
// chunk is dropped.
void YkRingSetErrorChar(YkRingRig *rig, uint8_t errorChar, bool replace);
void YkRingStore(YkRingRig *rig, const uint8_t *data, uint32_t length);
// A read of `length` bytes served from the ring; the bytes it got.
uint32_t YkRingTake(YkRingRig *rig, uint8_t *out, uint32_t length);
void YkRingStatsOf(YkRingRig *rig, YkRingStats *stats);
}
