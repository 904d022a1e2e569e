// The 3G modem's modem function with its AT command interpreter: what the
// host writes on the bulk-out pipe goes to the interpreter, whose answers
// (and, in data mode, the network peer's echo) come back on the bulk-in
// pipe. Carrier detect and the ring indicator go to the host as SERIAL_STATE
// notifications (DSR is always up: the modem is on); the host dropping DTR
// hangs up. The escape guard time runs on the platform's clock. Device files
// name it "at-modem".
#pragma once

#include <atomic>
#include <memory>

#include "yk/sim/at_modem.hpp"
#include "yk/sim/modem_model.hpp"

namespace yk::sim {

class AtModemModel : public ModemModel {
public:
    AtModemModel(std::shared_ptr<ModemState> state, size_t functionIndex, Options options = {});

    void OutPacket(uint8_t endpoint, std::span<const uint8_t> packet) override;
    void ControlRequest(const TransferPtr &transfer) override;

    // A call from the network: RING and the ring indicator.
    void IncomingCall();
    AtModem &Interpreter() { return at_; }

private:
    uint8_t BulkIn() const;
    void ToHost(std::span<const uint8_t> bytes);
    void Lines(bool carrier, bool ring);
    void SchedulePoll();

    AtModem at_;
    std::atomic<bool> dtr_{false};  // as last seen in SET_CONTROL_LINE_STATE
};

}  // namespace yk::sim
