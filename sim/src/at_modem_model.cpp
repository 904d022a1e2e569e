/*
 * Connects a simulated AT-command modem to a USB function. Packets from the host go into at_,
 * whose hooks send reply bytes and carrier or ring changes back through port_. Input can leave the
 * modem with a deadline, and SchedulePoll then keeps a timer going until at_ has none left.
 */
#include "yk/sim/at_modem_model.hpp"

#include "yk/clock.hpp"

namespace yk::sim {
namespace {

uint64_t NowMs()
{
    // SchedulePoll compares at_.Deadline() with this clock, so at_ is given the same function as a
    // hook.
    return yk::platform::InterruptTime() / 10000;
}

}  // namespace

AtModemModel::AtModemModel(std::shared_ptr<ModemState> state, size_t functionIndex, Options options)
    : ModemModel(std::move(state), functionIndex, options),
      at_(AtModem::Hooks{
          [this](std::span<const uint8_t> bytes) { ToHost(bytes); },
          [this](bool carrier, bool ring) { Lines(carrier, ring); },
          NowMs,
      })
{
}

void AtModemModel::OutPacket(uint8_t endpoint, std::span<const uint8_t> packet)
{
    if (PairedIn(endpoint) == 0) {
        return;
    }
    at_.Input(packet);
    SchedulePoll();
}

void AtModemModel::ControlRequest(const TransferPtr &transfer)
{
    ModemModel::ControlRequest(transfer);
    // Read after the base class has handled the request, so that a change it makes to the control
    // lines is seen here.
    bool dtr = (State()->GetPort(port_->Descriptors().firstInterface).controlLines & 1) != 0;
    if (dtr_.exchange(dtr) != dtr) {
        at_.SetDtr(dtr);
    }
}

void AtModemModel::IncomingCall()
{
    at_.IncomingCall();
}

uint8_t AtModemModel::BulkIn() const
{
    // The bulk-in endpoint paired with the function's bulk-out one, in the
    // configuration the host chose.
    for (uint8_t out = 0x01; out <= 0x0F; out++) {
        std::optional<EndpointInfo> endpoint = port_->Endpoint(out);
        if (endpoint && endpoint->type() == EndpointType::Bulk) {
            return PairedIn(out);
        }
    }
    return 0;
}

void AtModemModel::ToHost(std::span<const uint8_t> bytes)
{
    uint8_t in = port_ != nullptr ? BulkIn() : 0;
    if (in != 0) {
        port_->SendIn(in, bytes);
    }
}

void AtModemModel::Lines(bool carrier, bool ring)
{
    if (port_ == nullptr) {
        return;
    }
    // The levels go through the modem's line state, so that they are sent
    // only when they change; a ring is one pulse on top of them.
    SetLines(static_cast<uint16_t>(cdc::kStateDsr | (carrier ? cdc::kStateDcd : 0)),
             carrier ? 0 : cdc::kStateDcd);
    if (ring) {
        Signal(cdc::kStateRing);
    }
}

void AtModemModel::SchedulePoll()
{
    std::optional<uint64_t> deadline = at_.Deadline();
    if (!deadline) {
        return;
    }
    uint64_t now = NowMs();
    // The values are unsigned, so a passed deadline must not be subtracted: 1500 at 1200 waits
    // 300, at 1600 it waits 0.
    uint64_t delayMs = *deadline > now ? *deadline - now : 0;
    // A weak pointer, so a pending timer neither keeps the model alive nor runs on a destroyed
    // one.
    std::weak_ptr<FunctionModel> weak = weak_from_this();
    port_->After(std::chrono::milliseconds(delayMs), [weak] {
        if (auto self = std::static_pointer_cast<AtModemModel>(weak.lock())) {
            self->at_.Poll();
            self->SchedulePoll();
        }
    });
}

}  // namespace yk::sim
