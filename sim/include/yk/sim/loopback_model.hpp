// Loopback: every bulk-out packet comes back on the bulk-in endpoint of the
// same interface after a latency, as one IN packet (cut into packets of at
// most `packetSize` bytes when that is smaller than the endpoint's). A
// zero-length OUT packet comes back as a zero-length IN packet, so an IN
// transfer ends where the OUT transfer ended on the wire.
// Class and vendor requests are stalled. What arrived on the bulk-out
// pipes is counted, and its last bytes kept, for a look at what a writer
// sent.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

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
    // OUT packets received (zero-length ones among them) and their bytes.
    struct Received {
        uint64_t packets = 0;
        uint64_t zeroLength = 0;
        uint64_t bytes = 0;
        Bytes last;  // the last bytes received, at most kKeptBytes
    };
    static constexpr size_t kKeptBytes = 4096;
    Received OutReceived() const;
    const Options &GetOptions() const { return options_; }

    // From now on the data comes back only at Release: the host can send
    // much more than it reads and have it arrive all at once. (With a
    // latency, withhold once the earlier data has come back.)
    void Withhold();
    // Sends everything withheld, in order, and stops withholding.
    void Release();
    // Bytes withheld and not yet released.
    size_t Withheld() const;

protected:
    // The bulk-in endpoint paired with a bulk-out endpoint (same interface,
    // current configuration), or 0.
    uint8_t PairedIn(uint8_t outEndpoint) const;

private:
    // Sends one OUT packet back on `in` (now or after the latency).
    void Loop(uint8_t in, Bytes data);

    Options options_;
    std::atomic<uint64_t> looped_{0};
    mutable std::mutex mutex_;
    Received received_;
    mutable std::mutex withheldMutex_;
    bool withholding_ = false;
    std::vector<std::pair<uint8_t, Bytes>> withheld_;
};

}  // namespace yk::sim
