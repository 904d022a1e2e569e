// The AT command interpreter of the simulated 3G modem, free of any
// transport: bytes from the terminal (DTE) go in, the modem's answers and
// the network's data come out through a callback, carrier and ring are told
// through another. A clock (milliseconds) times the escape guard; the owner
// calls Poll() at Deadline() so that an escape ends without further input.
//
// Command mode: V.250 basics (E, V, Q, Z, &F, I, H, O, A, D, S-registers,
// and the &C/&D/&K/L/M/X settings a dialer sends, accepted and ignored) and
// the 27.007 commands a dialer uses (+CGMI, +CGMM, +CGMR, +CGSN, +CIMI,
// +CPIN, +CSQ, +CREG, +CGREG, +COPS, +CGDCONT, +CFUN). Dialling the packet
// service ("*99#", "*99***<cid>#") connects; in data mode the network
// peer echoes every byte back. "+++" between two guard times (S12, 1 s by
// default) returns to command mode with the call kept; ATO goes back
// online; ATH, DTR dropped or an escape followed by ATH ends the call with
// NO CARRIER. IncomingCall() rings; ATA answers.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace yk::sim {

class AtModem {
public:
    struct Hooks {
        // Bytes to the terminal: echo, responses, data from the network.
        std::function<void(std::span<const uint8_t>)> output;
        // The carrier detect and ring indicator levels, told on each change
        // (a ring is a pulse: true, then false).
        std::function<void(bool carrier, bool ring)> lines;
        // Milliseconds, from any origin.
        std::function<uint64_t()> nowMs;
    };

    explicit AtModem(Hooks hooks);

    // Bytes from the terminal.
    void Input(std::span<const uint8_t> bytes);
    // The terminal's DTR changed; dropping it ends a call.
    void SetDtr(bool on);
    // A call comes in: RING (and the ring indicator pulse).
    void IncomingCall();
    // Ends an escape whose guard time has passed.
    void Poll();
    // When Poll() has something to do, if ever.
    std::optional<uint64_t> Deadline() const;

    bool Online() const;   // in data mode
    bool Carrier() const;  // a call is up (data mode or escaped)

private:
    enum class Result { Ok = 0, Connect = 1, Ring = 2, NoCarrier = 3, Error = 4 };
    struct Pending {
        std::vector<uint8_t> output;
        std::vector<std::pair<bool, bool>> lines;
    };

    void CommandByte(uint8_t byte, Pending &pending);
    void DataByte(uint8_t byte, uint64_t now, Pending &pending);
    void FlushPluses(Pending &pending);
    void ExecuteLine(const std::string &line, Pending &pending);
    // Runs the commands after "AT"; false on the first error.
    bool Execute(const std::string &commands, Pending &pending, bool *resultSent);
    bool Extended(const std::string &command, Pending &pending);
    void Info(const std::string &text, Pending &pending);
    void SendResult(Result result, Pending &pending);
    void Text(const std::string &text, Pending &pending);
    void Connect(Pending &pending);
    void HangUp(Pending &pending, bool report);
    void Defaults();
    void Deliver(Pending &pending);
    uint64_t GuardMs() const;

    Hooks hooks_;
    mutable std::mutex mutex_;
    // Settings.
    bool echo_ = true;
    bool verbose_ = true;
    bool quiet_ = false;
    uint8_t s_[13] = {};
    int cfun_ = 1;
    int cregMode_ = 0;
    int cgregMode_ = 0;
    struct Context {
        int cid;
        std::string type;
        std::string apn;
    };
    std::vector<Context> contexts_;
    // State.
    std::string line_;
    bool online_ = false;
    bool carrier_ = false;
    bool ringing_ = false;
    uint64_t lastDataMs_ = 0;
    int pluses_ = 0;
    uint64_t lastPlusMs_ = 0;
};

}  // namespace yk::sim
