// The device side of one function: its descriptors, configuration state and
// endpoints, with USB packet rules, driven by the host through Submit.
//
// IN: the model queues packets; a waiting transfer takes them in order and
// ends when it is full or on a short packet (a zero-length one included).
// A packet larger than the room left ends the transfer with a buffer
// overrun. A short end without USBD_SHORT_TRANSFER_OK is a data underrun.
// OUT: a transfer is cut into packets of the maximum packet size (an empty
// transfer is one zero-length packet) and handed to the model in order.
// A halted endpoint stalls its transfers until CLEAR_FEATURE(ENDPOINT_HALT).
// A suspended function refuses data: its bulk and interrupt endpoints take
// no OUT packet and send no IN packet (they NAK), so their transfers stay
// pending, nothing reaching the model, until the function resumes (they
// then go on in order), the host ends them (cancel, abort) or the device
// leaves. Control requests are still answered. Bulk and interrupt transfers
// submitted while suspended are counted: a host driver that pauses its data
// path before suspending its device submits none.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "yk/sim/model.hpp"
#include "yk/sim/scheduler.hpp"

namespace yk::sim {

class Device;

class Function : public FunctionPort, public std::enable_shared_from_this<Function> {
public:
    Function(Device &device, size_t index, FunctionDescriptors descriptors, std::shared_ptr<FunctionModel> model);

    // ---- host side ----
    void Submit(const TransferPtr &transfer);
    void SetSuspended(bool suspended);
    bool RemoteWakeupEnabled() const;
    // Bulk and interrupt transfers submitted while the function was suspended.
    size_t SubmittedWhileSuspended() const;
    // Fails every transfer the engine holds (the device is gone).
    void FailAll(int32_t usbdStatus);
    size_t Index() const { return index_; }
    FunctionModel &Model() { return *model_; }
    std::shared_ptr<FunctionModel> ModelPtr() { return model_; }
    std::optional<EndpointInfo> Endpoint(uint8_t address) const override;

    // ---- FunctionPort ----
    void SendIn(uint8_t endpoint, std::span<const uint8_t> data, size_t packetSize, bool terminate) override;
    void SendPacket(uint8_t endpoint, std::span<const uint8_t> packet) override;
    size_t QueuedIn(uint8_t endpoint) const override;
    void Stall(uint8_t endpoint) override;
    void Disconnect() override;
    bool RemoteWakeup() override;
    bool Suspended() const override;
    uint8_t Configuration() const override;
    const FunctionDescriptors &Descriptors() const override { return descriptors_; }
    void After(std::chrono::microseconds delay, std::function<void()> work) override;

private:
    struct EndpointState {
        EndpointInfo info;
        bool halted = false;
        std::deque<Bytes> packets;       // IN: queued by the device
        std::deque<TransferPtr> waiting;  // transfers not yet ended
    };

    void HandleStandard(const TransferPtr &t);
    // Answers a standard request; returns the USBD status and fills `in`.
    int32_t AnswerStandard(const SetupPacket &s, Bytes &in, std::vector<uint8_t> &clearedHalts, bool &configured);
    void ApplySetting(uint8_t number, uint8_t alternate);  // lock held
    void PumpLocked(EndpointState &ep);                     // lock held
    void PumpAllLocked();
    std::vector<std::pair<uint8_t, Bytes>> TakeOutPacketsLocked(EndpointState &ep);
    void DeliverOut(uint8_t endpoint, std::vector<std::pair<uint8_t, Bytes>> packets);
    EndpointState *FindLocked(uint8_t address);

    Device &device_;
    size_t index_;
    FunctionDescriptors descriptors_;
    std::shared_ptr<FunctionModel> model_;

    mutable std::mutex mutex_;
    uint8_t configuration_ = 0;
    const ConfigurationInfo *config_ = nullptr;
    std::map<uint8_t, uint8_t> alternates_;  // interface -> current alternate
    std::map<uint8_t, EndpointState> endpoints_;
    bool remoteWakeEnabled_ = false;
    bool suspended_ = false;
    size_t submittedWhileSuspended_ = 0;
    std::mutex outOrder_;
    // Every transfer submitted and possibly not ended, models' included, so
    // that a disconnect can end them all.
    std::vector<std::weak_ptr<Transfer>> inflight_;  // keeps OUT packets of successive transfers in order
};

}  // namespace yk::sim
