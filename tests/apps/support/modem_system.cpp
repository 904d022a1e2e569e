// The tests' simulated system.
#include "modem_system.hpp"

#include <random>

#include "commands.hpp"
#include "yk/debuglog.hpp"
#include "yk/registry.hpp"
#include "yk/usbbus.hpp"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace ykapps {

// A constructor cannot use the ASSERT macros, so a failure is recorded and the constructor returns
// with up_ still false. Tests therefore check Up() before they use the system.
ModemSystem::ModemSystem(const SystemOptions &options)
{
    yk::platform::SetDebugEcho(false);
    // The registry is reset and filled before the driver loads, so that its entry routine and the
    // later add-devices find the default settings.
    yk::platform::ResetRegistry();
    if (!yk::platform::LoadRegText(ykmodem::DefaultRegistryText(), "config/ykmodem.reg")) {
        ADD_FAILURE() << "the default registry did not load";
        return;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    driver_ = yk::host::Driver::Load(DriverEntry, "ykmodem", &status);
    if (driver_ == nullptr) {
        ADD_FAILURE() << "DriverEntry failed: " << std::hex << status;
        return;
    }
    pnp_ = std::make_unique<yk::host::PnpManager>(driver_);
    yk::sim::DeviceFile file = yk::sim::BuiltinModemFile();
    // The loop stops at the shorter list: surplus models are ignored, and functions without one
    // keep their own.
    for (size_t i = 0; i < options.models.size() && i < file.functions.size(); i++) {
        if (!options.models[i].empty()) {
            file.functions[i].model = options.models[i];
        }
    }
    yk::host::PlugOptions plug;
    if (options.driverConfig != 0) {
        plug.beforeAddDevice = [config = options.driverConfig](yk::host::DevNode &node) {
            yk::platform::SetDword(node.driverKey, "YKDriverConfig", config);
        };
    }
    nodes_ = pnp_->Plug(yk::sim::BuildDevice(file), plug);
    // Up means exactly three nodes, each of them started; one failed start is enough to clear it.
    up_ = nodes_.size() == 3;
    for (const yk::host::DevNodePtr &node : nodes_) {
        up_ = up_ && node->state == yk::host::DevState::Started;
    }
}

ModemSystem::~ModemSystem()
{
    // The device manager goes first, while the driver it works with is still loaded. The check on
    // Loaded() avoids unloading a driver twice.
    pnp_.reset();
    if (driver_ != nullptr && driver_->Loaded()) {
        driver_->Unload();
    }
    driver_.reset();
    yk::usbbus::ReleaseDriver();
}

// An unknown name gives null, and ModelOf passes that on; it also gives null for a model of
// another type.
std::shared_ptr<yk::sim::FunctionModel> ModemSystem::AnyModel(const std::string &comName) const
{
    for (const yk::host::DevNodePtr &node : nodes_) {
        if (node->comName == comName) {
            return yk::usbbus::ModelOf(node->pdo);
        }
    }
    return nullptr;
}

std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(length);
    for (uint8_t &b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

}  // namespace ykapps
