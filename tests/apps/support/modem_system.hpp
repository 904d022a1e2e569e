// The simulated system an application of the tests runs on: the default
// registry, the driver loaded, the built-in 3G modem plugged in (COM5 the
// modem function answering AT commands, COM6 the diagnostic port looping
// data back, COM7 the control-only one).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "yk/host/pnp.hpp"
#include "yk/sim/device_file.hpp"

namespace ykapps {

struct SystemOptions {
    // Model per function in plug order ("modem", "at-modem", "loopback", "scripted");
    // empty entries keep the built-in modem's.
    std::vector<std::string> models;
    // YKDriverConfig of every port (0: the default registry's).
    uint32_t driverConfig = 0;
};

class ModemSystem {
public:
    explicit ModemSystem(const SystemOptions &options = {});
    ~ModemSystem();
    ModemSystem(const ModemSystem &) = delete;
    ModemSystem &operator=(const ModemSystem &) = delete;

    bool Up() const { return up_; }
    // The model behind the port named `comName`, as its type.
    template <typename Model>
    std::shared_ptr<Model> ModelOf(const std::string &comName) const
    {
        return std::dynamic_pointer_cast<Model>(AnyModel(comName));
    }
    yk::host::PnpManager &Pnp() { return *pnp_; }

private:
    std::shared_ptr<yk::sim::FunctionModel> AnyModel(const std::string &comName) const;

    std::shared_ptr<yk::host::Driver> driver_;
    std::unique_ptr<yk::host::PnpManager> pnp_;
    std::vector<yk::host::DevNodePtr> nodes_;
    bool up_ = false;
};

// Random bytes, reproducible from the seed.
std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed);

}  // namespace ykapps
