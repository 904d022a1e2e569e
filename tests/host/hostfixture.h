// Shared set-up of the host managers' tests: the test driver loaded, a Plug
// and Play manager over it, and simulated modems to plug.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testdriver.h"
#include "yk/host/iomanager.hpp"
#include "yk/host/loader.hpp"
#include "yk/host/pnp.hpp"
#include "yk/sim/device_file.hpp"
#include "yk/threads.hpp"
#include "yk/usbbus.hpp"

namespace hosttest {

// The built-in modem, with or without the COM names its device file gives.
inline std::unique_ptr<yk::sim::Device> Modem(bool withComNames)
{
    std::string text(yk::sim::BuiltinModemText());
    if (!withComNames) {
        for (const char *name : {"\"comName\": \"COM5\", ", "\"comName\": \"COM6\", ", "\"comName\": \"COM7\", "}) {
            size_t at = text.find(name);
            if (at != std::string::npos) {
                text.erase(at, std::string(name).size());
            }
        }
    }
    return yk::sim::BuildDevice(yk::sim::ParseDeviceFile(text, "modem"));
}

class HostTest : public testing::Test {
protected:
    void SetUp() override
    {
        Reset();
        Configure();
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        driver_ = yk::host::Driver::Load(HostTestDriverEntry, "hosttest", &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_NE(driver_, nullptr);
        pnp_ = std::make_unique<yk::host::PnpManager>(driver_);
    }
    void TearDown() override
    {
        pnp_.reset();  // takes every device still present out
        if (driver_ != nullptr) {
            EXPECT_EQ(driver_->Unload(), 0u) << "pool blocks left at driver unload";
            driver_.reset();
        }
        EXPECT_TRUE(yk::usbbus::ReleaseDriver());
        // Let the bus's last timers run out while this thread still counts,
        // so nothing wakes the bus thread once the test has returned.
        yk::platform::Sleep(1000);
    }
    // Test switches to set before the driver loads.
    virtual void Configure() {}

    std::shared_ptr<yk::host::Driver> driver_;
    std::unique_ptr<yk::host::PnpManager> pnp_;
};

}  // namespace hosttest
