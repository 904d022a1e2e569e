/*
 * Counts each OUT packet, keeps a tail of the latest bytes, and sends the data back on the bulk-IN
 * endpoint that shares an interface setting with the OUT endpoint. OutPacket records first, then
 * either sends through Loop or, between Withhold and Release, parks the data in order. mutex_
 * guards the receive counters and withheldMutex_ the parked data, and the two are not held
 * together.
 */
#include "yk/sim/loopback_model.hpp"

namespace yk::sim {

// Looks only at the active configuration and answers 0 when there is no port or no match. With
// endpoints 0x02, 0x81 (interrupt) and 0x83 (bulk) in one setting, 0x02 pairs with 0x83.
uint8_t LoopbackModel::PairedIn(uint8_t outEndpoint) const
{
    if (port_ == nullptr) {
        return 0;
    }
    uint8_t value = port_->Configuration();
    for (const auto &config : port_->Descriptors().parsed.configurations) {
        if (config.value != value) {
            continue;
        }
        for (const auto &setting : config.settings) {
            bool hasOut = false;
            uint8_t in = 0;
            for (const auto &e : setting.endpoints) {
                if (e.address == outEndpoint) {
                    hasOut = true;
                }
                if (in == 0 && e.in() && e.type() == EndpointType::Bulk) {
                    in = e.address;
                }
            }
            if (hasOut && in != 0) {
                return in;
            }
        }
    }
    return 0;
}

LoopbackModel::Received LoopbackModel::OutReceived() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

void LoopbackModel::OutPacket(uint8_t endpoint, std::span<const uint8_t> packet)
{
    {
        std::lock_guard lock(mutex_);
        received_.packets++;
        received_.zeroLength += packet.empty() ? 1 : 0;
        received_.bytes += packet.size();
        Bytes &last = received_.last;
        last.insert(last.end(), packet.begin(), packet.end());
        // Trims from the front, so the newest kKeptBytes stay.
        if (last.size() > kKeptBytes) {
            last.erase(last.begin(), last.end() - static_cast<std::ptrdiff_t>(kKeptBytes));
        }
    }
    uint8_t in = PairedIn(endpoint);
    if (in == 0) {
        return;
    }
    // Includes data that is about to be parked, but not data for an endpoint without a partner.
    looped_ += packet.size();
    Bytes data(packet.begin(), packet.end());
    // Sent under the lock, so that nothing overtakes data being released.
    std::lock_guard lock(withheldMutex_);
    if (withholding_) {
        withheld_.emplace_back(in, std::move(data));
        return;
    }
    Loop(in, std::move(data));
}

void LoopbackModel::Loop(uint8_t in, Bytes data)
{
    FunctionPort *port = port_;
    size_t packetSize = options_.packetSize;
    // Read before data is moved into the lambda; an empty packet has to come back as a zero-length
    // one.
    bool zlp = data.empty();
    auto send = [port, in, data = std::move(data), packetSize, zlp] { port->SendIn(in, data, packetSize, zlp); };
    if (options_.latency.count() == 0) {
        send();
    } else {
        port_->After(options_.latency, std::move(send));
    }
}

void LoopbackModel::Withhold()
{
    std::lock_guard lock(withheldMutex_);
    withholding_ = true;
}

void LoopbackModel::Release()
{
    std::lock_guard lock(withheldMutex_);
    withholding_ = false;
    for (auto &[in, data] : withheld_) {
        Loop(in, std::move(data));
    }
    withheld_.clear();
}

size_t LoopbackModel::Withheld() const
{
    std::lock_guard lock(withheldMutex_);
    size_t bytes = 0;
    for (const auto &[in, data] : withheld_) {
        bytes += data.size();
    }
    return bytes;
}

}  // namespace yk::sim
