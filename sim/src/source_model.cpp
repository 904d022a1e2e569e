#include "yk/sim/source_model.hpp"

#include <usb.h>

#include <mutex>

namespace yk::sim {

uint8_t SourceModel::StreamByte(uint64_t n)
{
    uint64_t x = n * 0x9E3779B97F4A7C15ull;
    return static_cast<uint8_t>((x >> 56) ^ (n >> 8));
}

bool SourceModel::Intercept(const TransferPtr &t)
{
    if (t->Kind() != TransferKind::Bulk || !t->In()) {
        return false;
    }
    Bytes data(t->Capacity());
    std::lock_guard lock(mutex_);
    uint64_t first = sent_.load();
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = StreamByte(first + i);
    }
    // A transfer the host ended meanwhile takes nothing, and the stream
    // goes on where it was.
    if (t->Complete(USBD_STATUS_SUCCESS, data)) {
        sent_ += data.size();
    }
    return true;
}

}  // namespace yk::sim
