/*
 * Answers the control requests of one modem function and sends its notifications. ControlRequest
 * locks the shared ModemState, lets Answer decide and change the addressed interface's Port, logs
 * the request whether accepted or refused, and completes the transfer after unlocking. Functions
 * can share one state, so its mutex covers ports, request log and clock values alike.
 * Notifications go through SendNotification to the first interrupt-IN endpoint of the active
 * configuration.
 */
#include "yk/sim/modem_model.hpp"

#include <usb.h>

#include <algorithm>

namespace yk::sim {

// Looks up without inserting: an interface with no entry yet yields a default Port, and the map
// stays as it was.
ModemState::Port ModemState::GetPort(uint8_t interfaceNumber) const
{
    std::lock_guard lock(mutex_);
    auto it = ports_.find(interfaceNumber);
    return it == ports_.end() ? Port() : it->second;
}

std::vector<ModemRequest> ModemState::Requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<uint32_t> ModemState::ClockMessages() const
{
    std::lock_guard lock(mutex_);
    return clock_;
}

ModemModel::ModemModel(std::shared_ptr<ModemState> state, size_t functionIndex, Options options)
    : LoopbackModel(options), state_(std::move(state)), function_(functionIndex)
{
}

// Answer narrows wIndex to a byte for its map key, so anything above 0xFF is refused here.
bool ModemModel::ServesInterface(uint16_t wIndex) const
{
    const auto &interfaces = port_->Descriptors().interfaces;
    return wIndex <= 0xFF && std::find(interfaces.begin(), interfaces.end(), wIndex) != interfaces.end();
}

// The caller must hold state_->mutex_, since ports_ and clock_ are used here without locking. A
// stall is returned before the port's fields are touched, so a refused request changes none of
// them.
int32_t ModemModel::Answer(const SetupPacket &s, const Bytes &out, Bytes &in)
{
    if (AnswerFramingQuery(s, in)) {
        return USBD_STATUS_SUCCESS;
    }
    // The vendor clock message reaches the modem through any of its functions.
    if (s.bmRequestType == 0x21 && s.bRequest == cdc::kSetTimer) {
        if (s.wLength != 4 || out.size() != 4) {
            return USBD_STATUS_STALL_PID;
        }
        // Little-endian: 78 56 34 12 gives 0x12345678. The top byte is cast first because shifting
        // an int by 24 could reach its sign bit.
        uint32_t value = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<uint32_t>(out[3]) << 24);
        state_->clock_.push_back(value);
        return USBD_STATUS_SUCCESS;
    }
    if (s.Type() != 1 || s.Recipient() != 1 || !ServesInterface(s.wIndex)) {
        return USBD_STATUS_STALL_PID;
    }
    ModemState::Port &port = state_->ports_[static_cast<uint8_t>(s.wIndex)];
    switch (s.bRequest) {
    case cdc::kSetLineCoding:
        if (s.In() || s.wLength != 7 || out.size() != 7) {
            return USBD_STATUS_STALL_PID;
        }
        std::copy(out.begin(), out.end(), port.lineCoding.begin());
        return USBD_STATUS_SUCCESS;
    case cdc::kGetLineCoding:
        // A larger wLength is fine for this read, as the answer is just shorter; the write above
        // needs exactly seven bytes.
        if (!s.In() || s.wLength < 7) {
            return USBD_STATUS_STALL_PID;
        }
        in.assign(port.lineCoding.begin(), port.lineCoding.end());
        return USBD_STATUS_SUCCESS;
    case cdc::kSetControlLineState:
        if (s.In() || s.wLength != 0) {
            return USBD_STATUS_STALL_PID;
        }
        // Keeps the two low bits, DTR in bit 0 and RTS in bit 1.
        port.controlLines = s.wValue & 3;
        return USBD_STATUS_SUCCESS;
    case cdc::kSendBreak:
        if (s.In() || s.wLength != 0) {
            return USBD_STATUS_STALL_PID;
        }
        port.breakState = s.wValue;
        return USBD_STATUS_SUCCESS;
    case cdc::kSetCommFeature:
        if (s.In() || s.wValue != cdc::kAbstractState || s.wLength != 2 || out.size() != 2) {
            return USBD_STATUS_STALL_PID;
        }
        port.abstractState = static_cast<uint16_t>(out[0] | (out[1] << 8));
        return USBD_STATUS_SUCCESS;
    case cdc::kGetCommFeature:
        if (!s.In() || s.wValue != cdc::kAbstractState || s.wLength < 2) {
            return USBD_STATUS_STALL_PID;
        }
        in = {static_cast<uint8_t>(port.abstractState), static_cast<uint8_t>(port.abstractState >> 8)};
        return USBD_STATUS_SUCCESS;
    case cdc::kClearCommFeature:
        if (s.In() || s.wValue != cdc::kAbstractState) {
            return USBD_STATUS_STALL_PID;
        }
        port.abstractState = 0;
        return USBD_STATUS_SUCCESS;
    default:
        return USBD_STATUS_STALL_PID;
    }
}

void ModemModel::ControlRequest(const TransferPtr &t)
{
    Bytes in;
    int32_t status;
    {
        std::lock_guard lock(state_->mutex_);
        status = Answer(t->Setup(), t->Out(), in);
        state_->requests_.push_back(ModemRequest{function_, t->Setup(), t->Out(), USBD_SUCCESS(status)});
    }
    if (USBD_SUCCESS(status)) {
        // Complete turns data beyond the capacity into an overrun error, so a long answer is cut
        // first: 7 bytes with room for 4 send 4.
        size_t n = std::min(in.size(), t->Capacity());
        t->Complete(status, std::span<const uint8_t>(in.data(), n));
    } else {
        t->Complete(status, {}, 0);
    }
}

uint8_t ModemModel::InterruptIn() const
{
    uint8_t value = port_->Configuration();
    for (const auto &config : port_->Descriptors().parsed.configurations) {
        if (config.value != value) {
            continue;
        }
        for (const auto &setting : config.settings) {
            for (const auto &e : setting.endpoints) {
                if (e.in() && e.type() == EndpointType::Interrupt) {
                    return e.address;
                }
            }
        }
    }
    return 0;
}

void ModemModel::SendSerialState(uint16_t bits)
{
    uint8_t iface = port_->Descriptors().firstInterface;
    // Eight header bytes with a length field of 2, then the bits, low byte first.
    uint8_t n[10] = {0xA1, cdc::kNotifySerialState, 0, 0, iface, 0, 2, 0, static_cast<uint8_t>(bits),
                     static_cast<uint8_t>(bits >> 8)};
    SendNotification(n);
}

void ModemModel::SendNotification(std::span<const uint8_t> notification)
{
    uint8_t ep = InterruptIn();
    // Without an interrupt pipe the notification is dropped and a suspended modem is not woken.
    if (ep != 0) {
        port_->SendPacket(ep, notification);
        if (port_->Suspended()) {
            port_->RemoteWakeup();
        }
    }
}

}  // namespace yk::sim
