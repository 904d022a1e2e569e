// The behaviour of one function of a simulated device.
//
// The function engine (function.hpp) answers the standard requests from the
// descriptors and moves packets; a model decides what the function does:
// its class and vendor requests, what it makes of OUT packets and which IN
// packets it sends. A model may also take any transfer over (Intercept) to
// hold it, fail it, stall it or never complete it.
//
// Locking: the engine never calls a model while holding its own lock, so a
// model may call its port from any callback, also while holding a lock of
// its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "yk/sim/composite.hpp"
#include "yk/sim/transfer.hpp"

namespace yk::sim {

// What a model can do to its function.
class FunctionPort {
public:
    virtual ~FunctionPort() = default;
    // Queues IN data as packets of at most packetSize bytes (0: the
    // endpoint's maximum packet size). With `terminate`, data that ends on a
    // full packet (or is empty) is followed by a zero-length packet so that a
    // waiting transfer ends there.
    virtual void SendIn(uint8_t endpoint, std::span<const uint8_t> data, size_t packetSize = 0,
                        bool terminate = false) = 0;
    // Queues exactly one packet (at most the maximum packet size).
    virtual void SendPacket(uint8_t endpoint, std::span<const uint8_t> packet) = 0;
    // IN bytes queued and not yet taken by the host.
    virtual size_t QueuedIn(uint8_t endpoint) const = 0;
    // Halts an endpoint: its transfers end with a stall until the host
    // clears the halt.
    virtual void Stall(uint8_t endpoint) = 0;
    // The whole device leaves the bus.
    virtual void Disconnect() = 0;
    // Signals resume from suspend. False when the device is not suspended or
    // the host has not enabled remote wakeup.
    virtual bool RemoteWakeup() = 0;
    virtual bool Suspended() const = 0;
    // Current configuration value (0: unconfigured).
    virtual uint8_t Configuration() const = 0;
    virtual const FunctionDescriptors &Descriptors() const = 0;
    // The endpoint with this address in the current settings, if any.
    virtual std::optional<EndpointInfo> Endpoint(uint8_t address) const = 0;
    // Runs `work` later on the bus's scheduler.
    virtual void After(std::chrono::microseconds delay, std::function<void()> work) = 0;
};

class FunctionModel : public std::enable_shared_from_this<FunctionModel> {
public:
    virtual ~FunctionModel() = default;

    virtual void Attach(FunctionPort &port) { port_ = &port; }
    // Offered every transfer first, control transfers included. Return true
    // to take it: the model then ends it (or the host does).
    virtual bool Intercept(const TransferPtr &transfer) { return false; }
    // Class and vendor control requests. Default: stall.
    virtual void ControlRequest(const TransferPtr &transfer);
    // Each OUT packet in wire order; an empty span is a zero-length packet.
    virtual void OutPacket(uint8_t endpoint, std::span<const uint8_t> packet) {}
    // A standard request the engine answered, with the status it got.
    virtual void StandardRequest(const SetupPacket &setup, int32_t usbdStatus) {}
    virtual void Configured(uint8_t value) {}
    virtual void HaltCleared(uint8_t endpoint) {}
    virtual void SuspendChanged(bool suspended) {}

protected:
    FunctionPort *port_ = nullptr;
};

}  // namespace yk::sim
