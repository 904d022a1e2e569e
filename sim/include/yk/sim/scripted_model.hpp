// A model driven by a test: it records every transfer it is offered and
// plays queued responses.
//
// Control requests are matched against the queued control responses (first
// match wins and is used up); bulk and interrupt transfers against the
// responses queued for their endpoint, in order. Without a matching
// response: class and vendor OUT requests are acknowledged, IN requests
// stalled, standard requests answered by the function, and bulk/interrupt
// transfers move packets as usual (IN data comes from SendIn/SendPacket,
// OUT data is kept per endpoint).
//
// For OUT transfers a response can say how many bytes the device takes
// before it ends, holds or drops the transfer: those bytes count as
// received (OutData, OutPackets) and as moved when the host cancels the
// transfer; a transfer ended in full counts all its bytes.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "yk/sim/model.hpp"

namespace yk::sim {

class ScriptedModel : public FunctionModel {
public:
    struct Response {
        enum class Kind {
            Complete,          // end with `status` and `data` (IN)
            Hold,              // keep it; the test ends it with ReleaseHeld
            Never,             // keep it and never end it (the host may cancel it)
            Stall,             // halt the endpoint (control: stall this request only)
            DisconnectMidway,  // deliver `data` (IN), then pull the device
        };
        Kind kind = Kind::Complete;
        int32_t status = 0;
        std::optional<int32_t> ntStatus;
        Bytes data;
        // OUT bytes the device takes first (Complete: all when not given).
        std::optional<size_t> accept;

        static Response Ok(Bytes data = {});
        static Response Fail(int32_t usbdStatus, std::optional<int32_t> ntStatus = std::nullopt);
        static Response HoldIt();
        static Response NeverComplete();
        static Response StallIt();
        static Response Disconnect(Bytes partialData = {});
        // OUT: the device takes the first `accepted` bytes and ends the
        // transfer with the status.
        static Response Partial(size_t accepted, int32_t usbdStatus, std::optional<int32_t> ntStatus = std::nullopt);
        // OUT: the device takes the first `accepted` bytes, then holds the
        // transfer (ReleaseHeld) or never ends it, or leaves the bus.
        static Response HoldAfter(size_t accepted);
        static Response NeverAfter(size_t accepted);
        static Response DisconnectAfter(size_t accepted);
    };

    struct Seen {
        TransferKind kind;
        uint8_t endpoint;
        SetupPacket setup;  // control only
        Bytes out;          // OUT data
        size_t inCapacity;  // IN buffer size
    };

    // Responds to the next control request whose bRequest (and, when
    // given, bmRequestType) match.
    void QueueControl(uint8_t bRequest, Response response, std::optional<uint8_t> bmRequestType = std::nullopt);
    // Responds to the next transfer on the endpoint.
    void QueueTransfer(uint8_t endpoint, Response response);

    // Held transfers, oldest first.
    size_t HeldCount() const;
    // Ends the oldest held transfer; false when none is held or the host
    // ended it already.
    bool ReleaseHeld(int32_t usbdStatus, Bytes data = {});
    // Transfers kept with Never that the host has not ended.
    size_t NeverPending() const;
    // IN transfers on the endpoint that the host has sent and that have not
    // ended yet (those taken by a response included).
    size_t PendingIn(uint8_t endpoint) const;
    // IN bytes the device has queued and the host has not taken yet.
    size_t QueuedIn(uint8_t endpoint) const;

    std::vector<Seen> Log() const;
    // The bulk and interrupt OUT transfers offered on an endpoint, in order
    // (a zero-length transfer is an empty Seen::out).
    std::vector<Bytes> OutTransfers(uint8_t endpoint) const;

    // OUT bytes received on an endpoint and not answered by a response.
    Bytes OutData(uint8_t endpoint) const;
    // Everything this model received as packets, in order (OUT packets).
    std::vector<Bytes> OutPackets(uint8_t endpoint) const;

    // Device-side actions.
    // IN data cut into packets of `packetSize` bytes (0: the endpoint's
    // maximum packet size). With `terminate`, data that ends on a full
    // packet (or is empty) is followed by a zero-length packet.
    void SendIn(uint8_t endpoint, std::span<const uint8_t> data, bool terminate = true, size_t packetSize = 0);
    void SendPacket(uint8_t endpoint, std::span<const uint8_t> packet);
    void Stall(uint8_t endpoint);
    void Disconnect();
    bool SignalWake();

    // One piece of IN data of a script: sent `at` after the script starts.
    struct InChunk {
        std::chrono::microseconds at{0};
        Bytes data;
        size_t packetSize = 0;  // 0: the endpoint's maximum packet size
        bool terminate = true;  // as SendIn
    };
    // Sends each chunk at its time, on the bus's scheduler (virtual time in
    // tests). Chunks due at the same time go in their order.
    void ScheduleIn(uint8_t endpoint, std::vector<InChunk> chunks);
    // Runs a device-side action (stall, disconnect, ...) `delay` from now.
    void After(std::chrono::microseconds delay, std::function<void(ScriptedModel &)> action);

    // FunctionModel
    bool Intercept(const TransferPtr &transfer) override;
    void ControlRequest(const TransferPtr &transfer) override;
    void OutPacket(uint8_t endpoint, std::span<const uint8_t> packet) override;

private:
    struct ControlEntry {
        uint8_t bRequest;
        std::optional<uint8_t> bmRequestType;
        Response response;
    };
    void Play(const TransferPtr &transfer, const Response &response);
    // OUT bytes from `from` to `to` of the transfer reached the device.
    void Received(const TransferPtr &transfer, size_t from, size_t to);
    size_t MaxPacket(uint8_t endpoint) const;

    mutable std::mutex mutex_;
    std::vector<Seen> log_;
    std::deque<ControlEntry> control_;
    std::map<uint8_t, std::deque<Response>> pipes_;
    std::deque<TransferPtr> held_;
    std::vector<TransferPtr> never_;
    std::map<uint8_t, std::vector<Bytes>> outPackets_;
    std::map<uint8_t, std::vector<std::weak_ptr<Transfer>>> inTransfers_;
};

}  // namespace yk::sim
