// The framing some modems ask for on their bulk-out pipe: data bytes travel
// in groups of four, 0xFF 0xFF and two data bytes; a write of odd length
// ends with a group of three, 0xFF 0xFF and its last byte. The device asks
// for it by answering the vendor framing query (IN, bRequest 0xFE, four
// bytes) with "BTST".
//
// FrameDecoder is the device's side: it takes the bytes of the bulk-out
// pipe as they arrive, packet by packet, strips the markers and reports a
// group that does not start with 0xFF 0xFF. A group may be cut between
// packets anywhere; a transfer that ends just after the first data byte of
// a group ends a write of odd length (such a write's framed length is odd,
// so its last transfer always ends with a short packet).
#pragma once

#include <cstdint>
#include <span>

#include "yk/sim/transfer.hpp"

namespace yk::sim {

namespace framing {
constexpr uint8_t kQueryRequest = 0xFE;
constexpr uint8_t kQueryRequestType = 0xC0;
constexpr uint8_t kMarker = 0xFF;
inline const Bytes kQueryAnswer{'B', 'T', 'S', 'T'};
}  // namespace framing

// The framed form of `data`, as a host that frames sends it.
Bytes Frame(std::span<const uint8_t> data);

class FrameDecoder {
public:
    struct Report {
        uint64_t dataBytes = 0;  // data bytes taken out of the frames
        uint64_t malformed = 0;  // bytes where a marker was due and missing
    };

    // The data bytes that `wire` completes. `endOfTransfer` says that the
    // transfer ended with this packet (a short packet).
    Bytes Feed(std::span<const uint8_t> wire, bool endOfTransfer);
    Report GetReport() const { return report_; }

private:
    unsigned position_ = 0;  // place in the current group, 0..3
    Report report_;
};

}  // namespace yk::sim
