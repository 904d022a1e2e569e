// The modem's line state and link-rate notifications on its interrupt pipe.
#include "yk/sim/modem_model.hpp"

namespace yk::sim {

// A bit in both set and clear ends up cleared, and bits outside kStateLevels are dropped. An
// unchanged result sends nothing.
void ModemModel::SetLines(uint16_t set, uint16_t clear)
{
    uint8_t iface = port_->Descriptors().firstInterface;
    uint16_t lines;
    {
        std::lock_guard lock(state_->mutex_);
        ModemState::Port &port = state_->ports_[iface];
        lines = static_cast<uint16_t>(((port.lines | set) & ~clear) & cdc::kStateLevels);
        if (lines == port.lines) {
            return;
        }
        port.lines = lines;
    }
    SendSerialState(lines);
}

void ModemModel::Signal(uint16_t oneShot)
{
    uint16_t lines = Lines();
    // Level bits belong to SetLines. What is left goes out once with the current levels, then the
    // levels alone follow so that the one-shot bits do not linger.
    oneShot &= static_cast<uint16_t>(~cdc::kStateLevels);
    if (oneShot == 0) {
        return;
    }
    SendSerialState(static_cast<uint16_t>(lines | oneShot));
    SendSerialState(lines);
}

uint16_t ModemModel::Lines() const
{
    return state_->GetPort(port_->Descriptors().firstInterface).lines;
}

void ModemModel::SendSpeedChange(uint32_t downstream, uint32_t upstream)
{
    uint8_t iface = port_->Descriptors().firstInterface;
    uint8_t n[16] = {0xA1, cdc::kNotifyConnectionSpeedChange, 0, 0, iface, 0, 8, 0};
    // Both rates go out low byte first: 115200 is 0x0001C200 and becomes 00 C2 01 00.
    for (int i = 0; i < 4; i++) {
        n[8 + i] = static_cast<uint8_t>(downstream >> (8 * i));
        n[12 + i] = static_cast<uint8_t>(upstream >> (8 * i));
    }
    SendNotification(n);
}

}  // namespace yk::sim
