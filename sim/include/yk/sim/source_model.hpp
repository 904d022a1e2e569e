// An endless data source: every bulk-in transfer is answered at once, filled
// to its size with the next bytes of a fixed stream, so that the host reads
// as fast as it can take the data. Byte n of the stream is StreamByte(n);
// the stream never repeats with a short period, so lost, doubled or
// reordered blocks show.
#pragma once

#include <atomic>
#include <mutex>

#include "yk/sim/model.hpp"

namespace yk::sim {

class SourceModel : public FunctionModel {
public:
    static uint8_t StreamByte(uint64_t n);

    bool Intercept(const TransferPtr &transfer) override;

    // Bytes handed to the host so far.
    uint64_t BytesSent() const { return sent_.load(); }

private:
    std::mutex mutex_;  // keeps the stream in the order of the transfers
    std::atomic<uint64_t> sent_{0};
};

}  // namespace yk::sim
