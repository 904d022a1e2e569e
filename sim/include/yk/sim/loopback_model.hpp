// Loopback: every bulk-out packet comes back on the bulk-in endpoint of the
// same interface after a latency, as one IN packet (cut into packets of at
// most `packetSize` bytes when that is smaller than the endpoint's). A
// zero-length OUT packet comes back as a zero-length IN packet, so an IN
// transfer ends where the OUT transfer ended on the wire.
// Class and vendor requests are stalled.
#pragma once

#include <atomic>

#include "yk/sim/model.hpp"

namespace yk::sim {

class LoopbackModel : public FunctionModel {
public:
    struct Options {
        size_t packetSize = 0;                  // 0: the IN endpoint's maximum packet size
        std::chrono::microseconds latency{0};
    };
    LoopbackModel() = default;
    explicit LoopbackModel(Options options) : options_(options) {}

    void OutPacket(uint8_t endpoint, std::span<const uint8_t> packet) override;

    uint64_t BytesLooped() const { return looped_.load(); }
    const Options &GetOptions() const { return options_; }

protected:
    // The bulk-in endpoint paired with a bulk-out endpoint (same interface,
    // current configuration), or 0.
    uint8_t PairedIn(uint8_t outEndpoint) const;

private:
    Options options_;
    std::atomic<uint64_t> looped_{0};
};

}  // namespace yk::sim
