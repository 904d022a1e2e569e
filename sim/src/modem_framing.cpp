// The modem function's framed writes: the answer to the framing query, and
// the bulk-out data taken out of its frames before it loops back.
#include <usb.h>

#include "yk/sim/modem_model.hpp"

namespace yk::sim {

// Starts a fresh decoder on each call, even when the setting stays the same, so a half-read frame
// and the figures behind FramingReport are dropped.
void ModemModel::AskForFraming(bool on)
{
    std::lock_guard lock(framingMutex_);
    framing_ = on;
    decoder_ = FrameDecoder();
}

FrameDecoder::Report ModemModel::FramingReport() const
{
    std::lock_guard lock(framingMutex_);
    return decoder_.GetReport();
}

// Returns false with in untouched, and Answer then goes on to its other checks. Answer runs under
// the state's mutex, so the lock order is state first, framingMutex_ second.
bool ModemModel::AnswerFramingQuery(const SetupPacket &s, Bytes &in) const
{
    std::lock_guard lock(framingMutex_);
    if (!framing_ || s.bmRequestType != framing::kQueryRequestType || s.bRequest != framing::kQueryRequest ||
        s.wLength < framing::kQueryAnswer.size()) {
        return false;
    }
    in = framing::kQueryAnswer;
    return true;
}

uint16_t ModemModel::OutPacketSize(uint8_t endpoint) const
{
    uint8_t value = port_->Configuration();
    for (const auto &config : port_->Descriptors().parsed.configurations) {
        if (config.value != value) {
            continue;
        }
        for (const auto &setting : config.settings) {
            for (const auto &e : setting.endpoints) {
                if (e.address == endpoint) {
                    return e.maxPacketSize;
                }
            }
        }
    }
    return 0;
}

void ModemModel::OutPacket(uint8_t endpoint, std::span<const uint8_t> packet)
{
    Bytes data;
    {
        std::lock_guard lock(framingMutex_);
        if (!framing_) {
            data.assign(packet.begin(), packet.end());
        } else {
            uint16_t size = OutPacketSize(endpoint);
            // A packet below the endpoint's size is flagged as short: with a size of 512, 512
            // bytes give false and 100 give true. An unknown size (0) flags every packet.
            data = decoder_.Feed(packet, size == 0 || packet.size() < size);
            if (data.empty() && !packet.empty()) {
                return;  // markers only: nothing to loop back
            }
        }
    }
    // Called after framingMutex_ is released; the base class counts the decoded bytes, not the
    // framed ones.
    LoopbackModel::OutPacket(endpoint, data);
}

}  // namespace yk::sim
