// Holds a thread at one of the simulated bus's hook points (the idle
// callback about to be called, a device power state about to be set) until
// the test lets it go: the test meets the port's power paths at the point
// it wants. The first matching call waits; later ones pass.
#pragma once

#include <gtest/gtest.h>
#include <wdm.h>

#include "write_port.hpp"
#include "yk/sim/function.hpp"
#include "yk/usbbus.hpp"

#include <atomic>
#include <memory>

namespace ykpower {

class BusHold {
public:
    // Holds the hub's thread before it calls the idle callback.
    static std::unique_ptr<BusHold> IdleCallback()
    {
        auto hold = std::unique_ptr<BusHold>(new BusHold);
        std::shared_ptr<State> state = hold->state_;
        yk::usbbus::SetIdleCallbackHook([state](PDEVICE_OBJECT) { state->Here(); });
        return hold;
    }
    // Holds the request setting `target` on the bus (any PDO).
    static std::unique_ptr<BusHold> DevicePower(DEVICE_POWER_STATE target)
    {
        auto hold = std::unique_ptr<BusHold>(new BusHold);
        std::shared_ptr<State> state = hold->state_;
        yk::usbbus::SetDevicePowerHook([state, target](PDEVICE_OBJECT, DEVICE_POWER_STATE set) {
            if (set == target) {
                state->Here();
            }
        });
        return hold;
    }
    // Unhooks and lets a held thread go.
    ~BusHold()
    {
        yk::usbbus::SetIdleCallbackHook(nullptr);
        yk::usbbus::SetDevicePowerHook(nullptr);
        Release();
    }
    BusHold(const BusHold &) = delete;
    BusHold &operator=(const BusHold &) = delete;

    bool Entered(uint64_t ms = 20000)
    {
        return ykwrite::WaitUntil([this] { return KeReadStateEvent(&state_->entered) != 0; }, ms);
    }
    void Release() { KeSetEvent(&state_->release, IO_NO_INCREMENT, FALSE); }
    int Calls() const { return state_->calls.load(); }

private:
    struct State {
        KEVENT entered;
        KEVENT release;
        std::atomic<int> calls{0};
        void Here()
        {
            if (calls++ == 0) {
                KeSetEvent(&entered, IO_NO_INCREMENT, FALSE);
                KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
            }
        }
    };
    BusHold() : state_(std::make_shared<State>())
    {
        KeInitializeEvent(&state_->entered, NotificationEvent, FALSE);
        KeInitializeEvent(&state_->release, NotificationEvent, FALSE);
    }
    std::shared_ptr<State> state_;
};

// Bulk and interrupt transfers the port offered its modem while the modem
// was suspended (it refuses them): the port pauses its data path before the
// device leaves D0, so this stays 0.
inline size_t SubmittedWhileSuspended(ykwrite::WritePort &port)
{
    yk::sim::Function *function = yk::usbbus::FunctionOf(port.GetPort().node->pdo);
    if (function == nullptr) {
        ADD_FAILURE() << "the modem is not on the bus";
        return 0;
    }
    return function->SubmittedWhileSuspended();
}

}  // namespace ykpower
