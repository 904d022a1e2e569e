// The device's side of framed writes: the frames of writes of every length
// come apart into the data, wherever the packets cut the groups; a write
// of odd length ends with its short group; a missing marker is reported.
#include <gtest/gtest.h>

#include <random>

#include "sim_fixture.hpp"
#include "yk/sim/framing.hpp"

namespace yk::sim {
namespace {

// Feeds `wire` as one transfer cut into packets of `packet` bytes (a short
// or empty last packet ends it) and returns the data.
Bytes FeedTransfer(FrameDecoder &decoder, const Bytes &wire, size_t packet)
{
    Bytes data;
    size_t at = 0;
    do {
        size_t n = std::min(packet, wire.size() - at);
        Bytes got = decoder.Feed(std::span<const uint8_t>(wire.data() + at, n), n < packet);
        data.insert(data.end(), got.begin(), got.end());
        at += n;
        if (n < packet) {
            break;
        }
    } while (true);
    return data;
}

TEST(Framing, FrameOfOddAndEvenLengths)
{
    EXPECT_EQ(Frame(Bytes{}), Bytes{});
    EXPECT_EQ(Frame(Bytes{0x61}), (Bytes{0xFF, 0xFF, 0x61}));
    EXPECT_EQ(Frame(Bytes{0x61, 0x62}), (Bytes{0xFF, 0xFF, 0x61, 0x62}));
    EXPECT_EQ(Frame(Bytes{0x61, 0x62, 0x63}), (Bytes{0xFF, 0xFF, 0x61, 0x62, 0xFF, 0xFF, 0x63}));
}

TEST(FrameDecoder, StreamsOfWritesOfEveryLengthComeApartIntoTheirData)
{
    std::mt19937 random(77);
    FrameDecoder decoder;
    Bytes expected;
    Bytes received;
    for (size_t length : {1u, 2u, 3u, 31u, 32u, 33u, 63u, 64u, 127u, 128u, 1000u, 1001u}) {
        SCOPED_TRACE(length);
        Bytes data(length);
        for (uint8_t &b : data) {
            b = random() % 3 == 0 ? 0xFF : static_cast<uint8_t>(random());  // markers among the data too
        }
        Bytes got = FeedTransfer(decoder, Frame(data), 64);
        EXPECT_EQ(got, data);
        expected.insert(expected.end(), data.begin(), data.end());
        received.insert(received.end(), got.begin(), got.end());
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(decoder.GetReport().malformed, 0u);
    EXPECT_EQ(decoder.GetReport().dataBytes, expected.size());
}

TEST(FrameDecoder, GroupsCutBetweenPacketsAnywhere)
{
    Bytes data = test::Sequence(41, 0xF0);
    Bytes wire = Frame(data);
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        FrameDecoder decoder;
        Bytes got = decoder.Feed(std::span<const uint8_t>(wire.data(), cut), false);
        Bytes rest = decoder.Feed(std::span<const uint8_t>(wire.data() + cut, wire.size() - cut), true);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, data);
        EXPECT_EQ(decoder.GetReport().malformed, 0u);
    }
}

TEST(FrameDecoder, ReportsAMissingMarkerAndFindsTheNextGroup)
{
    FrameDecoder decoder;
    Bytes wire{0xFF, 0xFF, 1, 2, 0x41, 0xFF, 0xFF, 3, 4, 0xFF, 0x42};
    Bytes got = decoder.Feed(wire, false);
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(decoder.GetReport().malformed, 2u) << "0x41 where a group starts, 0x42 where its second marker is due";
    EXPECT_EQ(decoder.GetReport().dataBytes, 4u);
}

}  // namespace
}  // namespace yk::sim
