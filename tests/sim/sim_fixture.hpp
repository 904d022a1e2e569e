// A simulated device on a manual scheduler, with helpers to run transfers.
#pragma once

#include <gtest/gtest.h>
#include <usb.h>

#include "descriptor_builder.hpp"
#include "yk/sim/device.hpp"
#include "yk/sim/scripted_model.hpp"

namespace yk::sim::test {

// Gives tests a device that runs on simulated time, and short ways to build the transfers they
// submit to it. SimDevice parses the descriptors, pairs each function with a model and attaches
// this observer and a manual scheduler. A test then calls Configure, submits transfers through F
// and advances the scheduler for whatever is delayed.
class RecordingObserver : public DeviceObserver {
public:
    void DeviceDisconnected() override { ++disconnects; }
    void RemoteWakeup(size_t function) override { wakes.push_back(function); }
    int disconnects = 0;
    std::vector<size_t> wakes;
};

inline TransferPtr BulkIn(uint8_t ep, size_t capacity, bool shortOk = true)
{
    return Transfer::Pipe(TransferKind::Bulk, ep, {}, capacity, shortOk);
}

inline TransferPtr BulkOut(uint8_t ep, Bytes data)
{
    return Transfer::Pipe(TransferKind::Bulk, ep, std::move(data), 0, false);
}

// An IN request gets room for length bytes; an OUT request sends out, whose size is not checked
// against length.
inline TransferPtr Request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                           Bytes out = {})
{
    SetupPacket s{type, request, value, index, length};
    return Transfer::Control(s, std::move(out), s.In() ? length : 0);
}

// Values wrap at 256: Sequence(4, 254) is 254, 255, 0, 1.
inline Bytes Sequence(size_t n, uint8_t start = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(start + i);
    }
    return b;
}

// One device whose functions all run a ScriptedModel (unless given).
struct SimDevice {
    explicit SimDevice(Bytes config, Bytes device = DeviceDescriptor(),
                       std::vector<std::shared_ptr<FunctionModel>> models = {})
    {
        DeviceInfo info = ParseDevice(device, {config});
        size_t count = SplitFunctions(info).size();
        std::vector<FunctionSetup> setups;
        for (size_t i = 0; i < count; ++i) {
            std::shared_ptr<FunctionModel> m = i < models.size() ? models[i] : std::make_shared<ScriptedModel>();
            setups.push_back(FunctionSetup{"Ports", "", m});
        }
        dev = std::make_unique<Device>("test device", info, setups);
        dev->SetHost(&observer, &scheduler);
    }
    Function &F(size_t i = 0) { return dev->GetFunction(i); }
    // Throws std::bad_cast if the function was given another kind of model.
    ScriptedModel &Script(size_t i = 0) { return dynamic_cast<ScriptedModel &>(F(i).Model()); }
    // A failed ASSERT leaves only this function; the calling test goes on.
    void Configure(size_t i = 0, uint8_t value = 1)
    {
        auto t = Request(0x00, 0x09, value, 0, 0);
        F(i).Submit(t);
        ASSERT_TRUE(t->Finished());
        ASSERT_EQ(t->GetResult().usbdStatus, USBD_STATUS_SUCCESS);
    }

    // Declared before dev, which is given pointers to both, so that dev is destroyed first.
    ManualScheduler scheduler;
    RecordingObserver observer;
    std::unique_ptr<Device> dev;
};

}  // namespace yk::sim::test
