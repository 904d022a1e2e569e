// The USB test rig.
#include "usb_rig.hpp"

#include "yk/registry.hpp"
#include "yk/threads.hpp"
#include "yk/sim/descriptors.hpp"
#include "yk/sim/device.hpp"

#include <cstdio>

// Builds a simulated system around the driver: loading it gives the Plug and Play manager its
// driver, and plugging a device gives back one record per function that tests use to reach the
// port and its scripted model. Plan, model and device node are matched purely by position, so the
// order of the plans decides which function gets which settings. Teardown runs the other way, from
// devices to driver to bus.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace ykusb {

// Without a port the result is all zeros, so a zero field alone does not prove that a port exists.
YkUsbPortView Port::View() const
{
    YkUsbPortView view{};
    if (portDO != nullptr) {
        YkUsbView(portDO, &view);
    }
    return view;
}

// If loading fails, pnp_ stays null; Plug and Pnp dereference it, so both need a successful load.
Rig::Rig()
{
    NTSTATUS status = STATUS_SUCCESS;
    driver_ = yk::host::Driver::Load(DriverEntry, "ykmodem", &status);
    if (driver_ == nullptr) {
        std::fprintf(stderr, "driver load failed: 0x%08x\n", static_cast<unsigned>(status));
        return;
    }
    pnp_ = std::make_unique<yk::host::PnpManager>(driver_);
}

Rig::~Rig()
{
    if (pnp_ != nullptr) {
        // An orderly removal of what is still there, while the devices are
        // on the bus; then the devices leave.
        for (const yk::host::DevNodePtr &node : pnp_->Nodes()) {
            if (node->state == yk::host::DevState::Started || node->state == yk::host::DevState::Stopped ||
                node->state == yk::host::DevState::StopPending || node->state == yk::host::DevState::Added) {
                pnp_->Remove(*node);
            }
        }
        // The manager was built on the driver, so it goes before the driver is unloaded.
        pnp_.reset();
    }
    if (driver_ != nullptr) {
        driver_->Unload();
        driver_.reset();
    }
    yk::usbbus::ReleaseDriver();
    // Let the bus's last timers run out while this thread still counts, so
    // that nothing wakes the bus thread once the test has returned.
    yk::platform::Sleep(1000);
}

std::vector<Port> Rig::Plug(const Bytes &device, const std::vector<Bytes> &configurations,
                            const std::vector<FunctionPlan> &plans,
                            const std::function<void(ScriptedModel &, size_t)> &prepare, bool start)
{
    yk::sim::DeviceInfo info = yk::sim::ParseDevice(device, configurations);
    std::vector<yk::sim::FunctionSetup> setups;
    std::vector<std::shared_ptr<ScriptedModel>> models;
    yk::host::PlugOptions options;
    options.start = start;
    for (const FunctionPlan &plan : plans) {
        auto model = std::make_shared<ScriptedModel>();
        models.push_back(model);
        setups.push_back(yk::sim::FunctionSetup{plan.setupClass, plan.portName, model});
        options.portNames.push_back(plan.portName);
    }
    size_t next = 0;
    // The lambda holds references to locals of this call, so it is valid only until Plug returns.
    // Each call takes the next index: the second node gets plans[1] and models[1].
    options.beforeAddDevice = [&](yk::host::DevNode &node) {
        size_t index = next++;
        // A node beyond the plans gets no settings and skips the rig-wide hook too.
        if (index >= plans.size()) {
            return;
        }
        if (plans[index].driverConfig) {
            yk::platform::SetDword(node.driverKey, "YKDriverConfig", *plans[index].driverConfig);
        }
        if (plans[index].writeUnit) {
            yk::platform::SetDword(node.driverKey, "YKDriverWriteUnit", *plans[index].writeUnit);
        }
        if (prepare) {
            prepare(*models[index], index);
        }
        if (beforeAddDevice) {
            beforeAddDevice(node);
        }
    };
    auto simDevice = std::make_unique<yk::sim::Device>("test device", info, setups);
    std::vector<yk::host::DevNodePtr> nodes = pnp_->Plug(std::move(simDevice), options);

    std::vector<Port> ports;
    for (size_t i = 0; i < nodes.size() && i < models.size(); i++) {
        Port port;
        port.node = nodes[i];
        port.pdo = nodes[i]->pdo;
        port.model = models[i];
        port.addStatus = nodes[i]->addStatus;
        port.startStatus = nodes[i]->startStatus;
        // A function that was added but not started still gets its port here; only a failed add or
        // start leaves portDO null.
        if (NT_SUCCESS(port.addStatus) && nodes[i]->state != yk::host::DevState::StartFailed) {
            port.portDO = YkUsbPortOf(nodes[i]->top);
        }
        ports.push_back(port);
    }
    return ports;
}

std::vector<yk::sim::SetupPacket> ClassAndVendorRequests(const ScriptedModel &model)
{
    std::vector<yk::sim::SetupPacket> out;
    for (const auto &seen : model.Log()) {
        // USB keeps the request type in bits 5 and 6 of the first SETUP byte: 0x21 gives 1
        // (class), 0xC0 gives 2 (vendor), and 0x80 gives 0 (standard), which is left out.
        if (seen.kind == yk::sim::TransferKind::Control && (seen.setup.Type() == 1 || seen.setup.Type() == 2)) {
            out.push_back(seen.setup);
        }
    }
    return out;
}

}  // namespace ykusb
