// One USB transfer between the host (the bus driver) and a simulated device.
//
// The host creates the transfer and hands it to the device; from then on the
// device side fills it and completes it, or the host ends it (cancel, abort,
// device gone). Whoever ends it first wins; the loser learns so from the
// return value and keeps what it had (a device whose completion lost to a
// cancel still owns the data it meant to send, so nothing is lost).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "yk/sim/descriptors.hpp"

namespace yk::sim {

struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool In() const { return (bmRequestType & 0x80) != 0; }
    uint8_t Type() const { return (bmRequestType >> 5) & 3; }  // 0 standard, 1 class, 2 vendor
    uint8_t Recipient() const { return bmRequestType & 0x1F; }  // 0 device, 1 interface, 2 endpoint, 3 other
    std::array<uint8_t, 8> Bytes() const;
    static SetupPacket From(std::span<const uint8_t, 8> bytes);
};

enum class TransferKind : uint8_t { Control, Bulk, Interrupt };

class Transfer;
using TransferPtr = std::shared_ptr<Transfer>;

class Transfer {
public:
    struct Result {
        int32_t usbdStatus = 0;
        std::optional<int32_t> ntStatus;  // set when the device chose one explicitly
        Bytes data;                       // IN: bytes received
        size_t actual = 0;                // bytes moved (IN: data.size())
    };

    // Control transfer: setup packet, data stage OUT bytes or IN capacity.
    static TransferPtr Control(const SetupPacket &setup, Bytes out, size_t inCapacity);
    // Bulk or interrupt transfer on a non-zero endpoint (address with bit 7 for IN).
    static TransferPtr Pipe(TransferKind kind, uint8_t endpoint, Bytes out, size_t inCapacity, bool shortOk);

    TransferKind Kind() const { return kind_; }
    uint8_t Endpoint() const { return endpoint_; }
    bool In() const { return in_; }
    const SetupPacket &Setup() const { return setup_; }
    const Bytes &Out() const { return out_; }
    size_t Capacity() const { return capacity_; }  // IN: buffer size; OUT: bytes to send
    bool ShortOk() const { return shortOk_; }

    // Called once, outside any lock of the device, when the transfer ends.
    void OnDone(std::function<void(Transfer &)> done);

    // ---- device side ----
    // Adds IN bytes without ending the transfer (partial progress). Returns
    // false when the transfer has already ended or the bytes do not fit.
    bool Deliver(std::span<const uint8_t> bytes);
    // OUT: the device has taken `bytes` more of the data without ending the
    // transfer (partial progress); they count as moved whoever ends it.
    // Returns false when the transfer has already ended or there are not
    // that many bytes left.
    bool Accept(size_t bytes);
    // OUT bytes taken so far.
    size_t Accepted() const;
    // Ends the transfer. For IN, `data` is appended to what was delivered;
    // for OUT, `outAccepted` (default: all) is the number of bytes taken.
    bool Complete(int32_t usbdStatus, std::span<const uint8_t> data = {},
                  std::optional<size_t> outAccepted = std::nullopt, std::optional<int32_t> ntStatus = std::nullopt);
    size_t Delivered() const;

    // ---- host side ----
    // Ends the transfer with the given status (cancel: USBD_STATUS_CANCELED,
    // disconnect: USBD_STATUS_DEVICE_GONE). Bytes already delivered (IN) or
    // accepted (OUT) stay.
    bool Abort(int32_t usbdStatus, std::optional<int32_t> ntStatus = std::nullopt);

    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    // Valid once Finished().
    const Result &GetResult() const { return result_; }

    // Free slot for the host's bookkeeping (e.g. its request).
    void *hostContext = nullptr;

private:
    Transfer() = default;
    bool Finish(int32_t usbdStatus, std::optional<int32_t> ntStatus, std::optional<size_t> outAccepted, bool aborted);

    TransferKind kind_ = TransferKind::Control;
    uint8_t endpoint_ = 0;
    bool in_ = false;
    bool shortOk_ = true;
    SetupPacket setup_;
    Bytes out_;
    size_t capacity_ = 0;

    mutable std::mutex mutex_;
    std::atomic<bool> finished_{false};
    Bytes inData_;
    size_t accepted_ = 0;
    Result result_;
    std::function<void(Transfer &)> done_;
};

}  // namespace yk::sim
