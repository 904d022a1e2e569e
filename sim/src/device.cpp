/*
 * Owns the functions of a simulated device and links them to the host side. The constructor pairs
 * each function from SplitFunctions with its setup by index. Events for the host go to an observer
 * that is read under hostMutex_ and called after the lock is released, so it can call SetHost or
 * GetScheduler without a deadlock.
 */
#include "yk/sim/device.hpp"

#include <usb.h>

namespace yk::sim {

Device::Device(std::string name, DeviceInfo info, std::vector<FunctionSetup> setups)
    : name_(std::move(name)), info_(std::move(info)), setups_(std::move(setups))
{
    std::vector<FunctionDescriptors> split = SplitFunctions(info_);
    if (split.size() != setups_.size()) {
        throw DescriptorError("the descriptors make " + std::to_string(split.size()) + " function(s) but " +
                              std::to_string(setups_.size()) + " are described");
    }
    for (size_t i = 0; i < split.size(); ++i) {
        if (!setups_[i].model) {
            throw DescriptorError("function " + std::to_string(i) + " has no model");
        }
        functions_.push_back(std::make_shared<Function>(*this, i, std::move(split[i]), setups_[i].model));
    }
    // A second loop, so that functions_ is complete before a model's Attach runs.
    for (auto &f : functions_) {
        f->Model().Attach(*f);
    }
}

Device::~Device() = default;

void Device::SetHost(DeviceObserver *observer, Scheduler *scheduler)
{
    std::lock_guard lock(hostMutex_);
    observer_ = observer;
    scheduler_ = scheduler;
}

Scheduler &Device::GetScheduler()
{
    std::lock_guard lock(hostMutex_);
    // Without a scheduler from the host the null one stands in, so callers still get a valid
    // reference.
    return scheduler_ != nullptr ? *scheduler_ : nullScheduler_;
}

void Device::Disconnect()
{
    // A call that finds the device already disconnected stops here, so a repeat does not tell the
    // observer again.
    if (connected_.exchange(false, std::memory_order_acq_rel) == false) {
        return;
    }
    for (auto &f : functions_) {
        f->FailAll(USBD_STATUS_DEVICE_GONE);
    }
    DeviceObserver *observer;
    {
        std::lock_guard lock(hostMutex_);
        observer = observer_;
    }
    if (observer != nullptr) {
        observer->DeviceDisconnected();
    }
}

void Device::SignalRemoteWakeup(size_t function)
{
    DeviceObserver *observer;
    {
        std::lock_guard lock(hostMutex_);
        observer = observer_;
    }
    if (observer != nullptr) {
        observer->RemoteWakeup(function);
    }
}

}  // namespace yk::sim
