// A simulated system around the driver for the USB and Plug and Play tests:
// the driver loaded by the host loader, devices plugged into the simulated
// USB bus with a scripted model per function and brought up by the host
// Plug and Play manager.
#pragma once

#include <wdm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "usb_probe.h"
#include "yk/host/loader.hpp"
#include "yk/host/pnp.hpp"
#include "yk/sim/scripted_model.hpp"
#include "yk/usbbus.hpp"

namespace ykusb {

using yk::sim::Bytes;
using yk::sim::ScriptedModel;

struct FunctionPlan {
    std::string setupClass = "Ports";
    std::string portName = "COM5";
    std::optional<uint32_t> driverConfig;  // YKDriverConfig of the driver key
    std::optional<uint32_t> writeUnit;     // YKDriverWriteUnit of the driver key
};

struct Port {
    yk::host::DevNodePtr node;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT portDO = nullptr;  // nullptr when add-device failed
    std::shared_ptr<ScriptedModel> model;
    NTSTATUS addStatus = STATUS_UNSUCCESSFUL;
    NTSTATUS startStatus = STATUS_UNSUCCESSFUL;
    // The port's state; only while the port exists (a failed start removes
    // the device and with it the port).
    YkUsbPortView View() const;
};

class Rig {
public:
    Rig();
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    // Plugs a device built from descriptor bytes, one scripted model per
    // function. `prepare` runs for each function before add-device (to queue
    // model responses). With `start` false the functions are only added.
    std::vector<Port> Plug(const Bytes &device, const std::vector<Bytes> &configurations,
                           const std::vector<FunctionPlan> &plans,
                           const std::function<void(ScriptedModel &, size_t)> &prepare = {}, bool start = true);

    yk::host::PnpManager &Pnp() { return *pnp_; }
    // Runs for every function just before add-device (e.g. to attach a
    // filter below the driver).
    std::function<void(yk::host::DevNode &)> beforeAddDevice;
    yk::host::Driver &Driver() { return *driver_; }

private:
    std::shared_ptr<yk::host::Driver> driver_;
    std::unique_ptr<yk::host::PnpManager> pnp_;
};

// SETUP packets of the class and vendor requests a model has seen.
std::vector<yk::sim::SetupPacket> ClassAndVendorRequests(const ScriptedModel &model);

}  // namespace ykusb
