#include "yk/sim/framing.hpp"

namespace yk::sim {

Bytes Frame(std::span<const uint8_t> data)
{
    Bytes out;
    out.reserve(2 * data.size() + 1);
    for (size_t i = 0; i < data.size(); i += 2) {
        out.push_back(framing::kMarker);
        out.push_back(framing::kMarker);
        out.push_back(data[i]);
        if (i + 1 < data.size()) {
            out.push_back(data[i + 1]);
        }
    }
    return out;
}

Bytes FrameDecoder::Feed(std::span<const uint8_t> wire, bool endOfTransfer)
{
    Bytes data;
    for (uint8_t b : wire) {
        if (position_ < 2) {
            if (b != framing::kMarker) {
                // Out of step with the host: the byte is dropped and the
                // next one is taken as the start of a group.
                ++report_.malformed;
                position_ = 0;
                continue;
            }
            ++position_;
            continue;
        }
        data.push_back(b);
        position_ = (position_ + 1) % 4;
    }
    if (endOfTransfer && position_ == 3) {
        // The odd last byte of a write. A group cut elsewhere goes on in
        // the next transfer (a transfer the device took only part of).
        position_ = 0;
    }
    report_.dataBytes += data.size();
    return data;
}

}  // namespace yk::sim
