// The receive ring on its own, as one table: bytes stored and taken in
// order across the wrap-around, a completely full ring told apart from an
// empty one, chunks dropped above 90 % (only the error says so) or when
// they do not fit (counted, and marked with the error character). The
// last two cannot be reached through a port with the sizes its
// configuration allows, so they are checked here.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "ring_rig.h"

namespace {

constexpr uint32_t kQueueOverrun = 0x8;
constexpr uint8_t kErrorChar = 0xEE;

struct Op {
    char kind;  // S: store (kept), D: store (dropped), E: store (dropped, error character), T: take
    uint32_t bytes;
};

struct RingCase {
    const char *name;
    bool errorChar;
    std::vector<Op> ops;
    uint32_t overrunBytes;  // BufferOverrunErrorCount
    bool overrun;           // SERIAL_ERROR_QUEUEOVERRUN
};

const RingCase kCases[] = {
    {"wraps around", false, {{'S', 70}, {'T', 50}, {'S', 60}, {'T', 80}}, 0, false},
    {"a read takes what there is", false, {{'S', 10}, {'T', 4}, {'T', 100}, {'S', 3}}, 0, false},
    {"a full ring is full, not empty", false, {{'S', 60}, {'T', 30}, {'S', 30}, {'S', 40}}, 0, false},
    {"a full ring is taken whole", false, {{'S', 90}, {'S', 10}, {'T', 100}}, 0, false},
    {"above 90 % a chunk is dropped", false, {{'S', 91}, {'D', 5}, {'T', 100}}, 0, true},
    {"a chunk that does not fit is dropped whole", false, {{'S', 85}, {'D', 20}, {'T', 100}}, 5, true},
    {"the error character marks the last byte kept", true, {{'S', 85}, {'E', 20}, {'T', 100}}, 5, true},
    {"the byte marked may lie before the wrap", true, {{'S', 60}, {'T', 40}, {'S', 41}, {'E', 40}, {'T', 100}}, 1,
     true},
    {"an empty ring drops a chunk longer than itself uncounted", false, {{'D', 101}, {'S', 7}, {'T', 100}}, 0,
     true},
};

TEST(ReceiveRing, StoresAndTakesAsTheTableSays)
{
    for (const RingCase &c : kCases) {
        SCOPED_TRACE(c.name);
        YkRingRig *rig = YkRingRigCreate(100);
        ASSERT_NE(rig, nullptr);
        YkRingSetErrorChar(rig, kErrorChar, c.errorChar);
        std::deque<uint8_t> kept;  // what the ring must hold, in order
        uint32_t next = 0;
        for (const Op &op : c.ops) {
            if (op.kind == 'T') {
                std::vector<uint8_t> out(op.bytes);
                uint32_t taken = YkRingTake(rig, out.data(), op.bytes);
                ASSERT_EQ(taken, std::min<size_t>(op.bytes, kept.size()));
                for (uint32_t i = 0; i < taken; i++) {
                    ASSERT_EQ(out[i], kept.front()) << "byte " << i << " of a read";
                    kept.pop_front();
                }
                continue;
            }
            std::vector<uint8_t> chunk(op.bytes);
            for (uint8_t &b : chunk) {
                b = static_cast<uint8_t>(next++ % 241);
            }
            YkRingStore(rig, chunk.data(), op.bytes);
            if (op.kind == 'S') {
                kept.insert(kept.end(), chunk.begin(), chunk.end());
            } else if (op.kind == 'E') {
                kept.back() = kErrorChar;
            }
            YkRingStats stats{};
            YkRingStatsOf(rig, &stats);
            ASSERT_EQ(stats.Level, kept.size()) << "after a store of " << op.bytes;
        }
        YkRingStats stats{};
        YkRingStatsOf(rig, &stats);
        EXPECT_EQ(stats.Level, kept.size());
        EXPECT_EQ(stats.Rewound, kept.empty() ? 1 : 0);
        EXPECT_EQ(stats.BufferOverrunErrorCount, c.overrunBytes);
        EXPECT_EQ((stats.Errors & kQueueOverrun) != 0, c.overrun);
        YkRingRigDestroy(rig);
    }
}

// Chunks dropped above 90 % are not received data; every other chunk is,
// stored or not.
TEST(ReceiveRing, CountsReceivedBytesExceptAbove90Percent)
{
    YkRingRig *rig = YkRingRigCreate(100);
    ASSERT_NE(rig, nullptr);
    std::vector<uint8_t> chunk(100, 1);
    YkRingStore(rig, chunk.data(), 85);
    YkRingStore(rig, chunk.data(), 20);  // does not fit: received, not kept
    YkRingStore(rig, chunk.data(), 6);   // fits: 91 bytes now
    YkRingStore(rig, chunk.data(), 3);   // above 90 %: not received
    YkRingStats stats{};
    YkRingStatsOf(rig, &stats);
    EXPECT_EQ(stats.Level, 91u);
    EXPECT_EQ(stats.ReceivedCount, 111u);
    YkRingRigDestroy(rig);
}

}  // namespace
