// Sink: every bulk-out transfer completes at once, in full, and its bytes
// are only counted, so that a long run keeps no data. Class and vendor OUT requests are acknowledged, IN requests
// stalled; bulk-in transfers wait for data that never comes.
#pragma once

#include <atomic>
#include <cstdint>

#include "yk/sim/model.hpp"

namespace yk::sim {

class SinkModel : public FunctionModel {
public:
    bool Intercept(const TransferPtr &transfer) override;
    void ControlRequest(const TransferPtr &transfer) override;

    uint64_t Bytes() const { return bytes_.load(); }
    uint64_t Transfers() const { return transfers_.load(); }

private:
    std::atomic<uint64_t> bytes_{0};
    std::atomic<uint64_t> transfers_{0};
};

}  // namespace yk::sim
