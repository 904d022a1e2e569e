// The built-in 3G modem's function model.
//
// Every function of the modem shares one ModemState (the modem is one piece
// of hardware). A function answers the CDC abstract-control requests for its
// own interfaces - line coding, control line state, break, the abstract-state
// communication feature - and, on any function, the vendor clock message;
// all of them are recorded in the shared state. Its bulk pipes loop data back
// (an AT command interpreter is a later addition). Notifications are sent on
// the function's interrupt-in endpoint with SendSerialState/SendNotification.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "yk/sim/framing.hpp"
#include "yk/sim/loopback_model.hpp"

namespace yk::sim {

// CDC class request codes.
namespace cdc {
constexpr uint8_t kSendEncapsulatedCommand = 0x00;
constexpr uint8_t kGetEncapsulatedResponse = 0x01;
constexpr uint8_t kSetCommFeature = 0x02;
constexpr uint8_t kGetCommFeature = 0x03;
constexpr uint8_t kClearCommFeature = 0x04;
constexpr uint8_t kSetLineCoding = 0x20;
constexpr uint8_t kGetLineCoding = 0x21;
constexpr uint8_t kSetControlLineState = 0x22;
constexpr uint8_t kSendBreak = 0x23;
constexpr uint16_t kAbstractState = 0x0001;
constexpr uint8_t kNotifySerialState = 0x20;
constexpr uint8_t kNotifyConnectionSpeedChange = 0x2A;
// SERIAL_STATE bitmap: two levels, then one-shot signals.
constexpr uint16_t kStateDcd = 0x0001;  // bRxCarrier
constexpr uint16_t kStateDsr = 0x0002;  // bTxCarrier
constexpr uint16_t kStateBreak = 0x0004;
constexpr uint16_t kStateRing = 0x0008;
constexpr uint16_t kStateFraming = 0x0010;
constexpr uint16_t kStateParity = 0x0020;
constexpr uint16_t kStateOverrun = 0x0040;
constexpr uint16_t kStateLevels = kStateDcd | kStateDsr;
// Vendor clock message: class request to interface 0 carrying the packed
// local time.
constexpr uint8_t kSetTimer = 0xFD;
}  // namespace cdc

struct ModemRequest {
    size_t function;
    SetupPacket setup;
    Bytes data;  // OUT data stage
    bool accepted;
};

class ModemState {
public:
    struct Port {  // per communication interface
        std::array<uint8_t, 7> lineCoding{0x00, 0xC2, 0x01, 0x00, 0, 0, 8};  // 115200 8N1
        uint16_t controlLines = 0;   // bit 0 DTR, bit 1 RTS
        uint16_t breakState = 0;     // last SEND_BREAK wValue
        uint16_t abstractState = 0;  // ABSTRACT_STATE feature: 1 idle, 0 active
        uint16_t lines = 0;          // SERIAL_STATE levels (DCD, DSR) last reported
    };

    Port GetPort(uint8_t interfaceNumber) const;
    std::vector<ModemRequest> Requests() const;
    std::vector<uint32_t> ClockMessages() const;

private:
    friend class ModemModel;
    mutable std::mutex mutex_;
    std::map<uint8_t, Port> ports_;
    std::vector<ModemRequest> requests_;
    std::vector<uint32_t> clock_;
};

class ModemModel : public LoopbackModel {
public:
    ModemModel(std::shared_ptr<ModemState> state, size_t functionIndex, Options options = {});

    void ControlRequest(const TransferPtr &transfer) override;

    // SERIAL_STATE notification for the function's first interface, with
    // exactly these bits (the levels kept by SetLines are not changed).
    void SendSerialState(uint16_t bits);
    void SendNotification(std::span<const uint8_t> notification);

    // The modem's line state as the port's application sees it (see
    // modem_lines.cpp). Levels (kStateDcd, kStateDsr) are kept per port:
    // SetLines sends one SERIAL_STATE when they changed and none
    // otherwise. Signal sends the one-shot bits (ring, break, framing,
    // parity, overrun) with the current levels, then the levels alone, as
    // a modem reports a ring or an error.
    void SetLines(uint16_t set, uint16_t clear = 0);
    void SetCarrier(bool on) { on ? SetLines(cdc::kStateDcd) : SetLines(0, cdc::kStateDcd); }
    void SetDsr(bool on) { on ? SetLines(cdc::kStateDsr) : SetLines(0, cdc::kStateDsr); }
    void Signal(uint16_t oneShot);
    uint16_t Lines() const;
    // CONNECTION_SPEED_CHANGE: a rate of 0 stops that direction.
    void SendSpeedChange(uint32_t downstream, uint32_t upstream);
    std::shared_ptr<ModemState> State() const { return state_; }

    // Framed writes (modem_framing.cpp): once asked for, the function
    // answers the framing query and takes its bulk-out data framed,
    // stripping the frames before the data loops back.
    void AskForFraming(bool on);
    void OutPacket(uint8_t endpoint, std::span<const uint8_t> packet) override;
    FrameDecoder::Report FramingReport() const;

private:
    bool AnswerFramingQuery(const SetupPacket &s, Bytes &in) const;
    uint16_t OutPacketSize(uint8_t endpoint) const;
    uint8_t InterruptIn() const;
    bool ServesInterface(uint16_t wIndex) const;
    int32_t Answer(const SetupPacket &s, const Bytes &out, Bytes &in);

    std::shared_ptr<ModemState> state_;
    size_t function_;
    mutable std::mutex framingMutex_;
    bool framing_ = false;
    FrameDecoder decoder_;
};

}  // namespace yk::sim
