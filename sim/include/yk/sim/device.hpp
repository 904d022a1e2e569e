// A simulated USB device: its descriptors, split into functions, each served
// by a model. The bus driver is the device's host: it is told when the
// device leaves the bus or signals remote wakeup, and provides the scheduler
// the models use.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "yk/sim/function.hpp"

namespace yk::sim {

// Power capabilities of the device's functions (device power states 0..4 =
// unspecified, D0..D3; system power states 0..6 = unspecified, S0..S5).
struct PowerCapabilities {
    bool deviceD1 = false;
    bool deviceD2 = true;
    bool wakeFromD0 = false;
    bool wakeFromD1 = false;
    bool wakeFromD2 = true;
    bool wakeFromD3 = false;
    bool removable = true;
    bool surpriseRemovalOK = false;
    bool uniqueId = false;
    int systemWake = 4;  // S3
    int deviceWake = 3;  // D2
    // S0..S5 -> device state
    int deviceState[6] = {1, 3, 3, 3, 4, 4};
    unsigned d1Latency = 0;
    unsigned d2Latency = 0;
    unsigned d3Latency = 0;
};

class DeviceObserver {
public:
    virtual ~DeviceObserver() = default;
    // The device left the bus (called once, from the thread that pulled it).
    virtual void DeviceDisconnected() = 0;
    // A suspended function with remote wakeup enabled signalled resume.
    virtual void RemoteWakeup(size_t function) = 0;
};

// What the device file says about one function besides its descriptors.
struct FunctionSetup {
    std::string setupClass;  // e.g. "Modem", "Ports"
    std::string comName;     // e.g. "COM5"; empty: none given
    std::shared_ptr<FunctionModel> model;
};

class Device {
public:
    // Splits the device into functions; `setups` gives one entry per
    // function in the split's order. Throws DescriptorError when the counts
    // differ or a model is missing.
    Device(std::string name, DeviceInfo info, std::vector<FunctionSetup> setups);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    const std::string &Name() const { return name_; }
    const DeviceInfo &Info() const { return info_; }
    size_t FunctionCount() const { return functions_.size(); }
    Function &GetFunction(size_t index) { return *functions_.at(index); }
    const FunctionSetup &Setup(size_t index) const { return setups_.at(index); }
    // What the bus reports in each function's DEVICE_CAPABILITIES.
    PowerCapabilities capabilities;

    // Set by the host before the device is used. Without a scheduler,
    // deferred model work is dropped.
    void SetHost(DeviceObserver *observer, Scheduler *scheduler);
    Scheduler &GetScheduler();

    // Leaves the bus: every transfer held by the functions ends with
    // USBD_STATUS_DEVICE_GONE and new ones fail. The host is told once.
    void Disconnect();
    bool Connected() const { return connected_.load(std::memory_order_acquire); }
    void SignalRemoteWakeup(size_t function);

private:
    class NullScheduler : public Scheduler {
    public:
        void After(std::chrono::microseconds, std::function<void()>) override {}
    };

    std::string name_;
    DeviceInfo info_;
    std::vector<FunctionSetup> setups_;
    std::vector<std::shared_ptr<Function>> functions_;
    std::atomic<bool> connected_{true};
    std::mutex hostMutex_;
    DeviceObserver *observer_ = nullptr;
    Scheduler *scheduler_ = nullptr;
    NullScheduler nullScheduler_;
};

}  // namespace yk::sim
