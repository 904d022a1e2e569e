// Wait-wake: armed only where the wake setting allows it, kept across a
// sleep the device can wake from, cancelled before one it cannot wake from
// (and armed again after it) and at removal; a device wake (a ring) while
// the port is suspended brings it back through the wait-wake.
#include <gtest/gtest.h>
#include <wdm.h>

#include "counting_filter.hpp"
#include "write_port.hpp"
#include "yk/host/iomanager.hpp"
#include "yk/host/power.hpp"
#include "yk/iokernel.hpp"
#include "yk/registry.hpp"
#include "yk/threads.hpp"

#include <atomic>
#include <memory>

namespace {

using namespace ykwrite;
using ykusb::CountingFilter;

constexpr const char *kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ykmodem";

// A port with a filter below it that follows the wait-wake requests.
class WakePort {
public:
    WakePort(bool waitWake, uint32_t idleTime = 0)
    {
        PortOptions options;
        options.beforeAddDevice = [this, waitWake, idleTime](yk::host::DevNode &node) {
            yk::platform::SetDword(kServiceKey, "YKDriverPowerManagementEnabled", 1);
            yk::platform::SetDword(kServiceKey, "YKDriverWaitWakeEnabled", waitWake ? 1 : 0);
            yk::platform::SetDword(kServiceKey, "YKDriverSelectiveSuspendIdleTime", idleTime);
            below = std::make_unique<CountingFilter>(node.pdo);
        };
        port = std::make_unique<WritePort>(options);
    }
    ~WakePort()
    {
        port->Remove();
        below->Detach();
    }
    // Wait-wake requests outstanding below the port, once things settle.
    int Armed()
    {
        yk::platform::Sleep(50);
        return below->WaitWakes() - below->WaitWakesEnded();
    }
    DEVICE_POWER_STATE DeviceState() { return yk::io::RecordedDevicePowerState(port->GetPort().node->top); }

    std::unique_ptr<CountingFilter> below;
    std::unique_ptr<WritePort> port;
};

class WaitWakeSetting : public testing::TestWithParam<bool> {};

TEST_P(WaitWakeSetting, ArmedOnlyWhenAllowedAndKeptOrCancelledBySleepDepth)
{
    const bool enabled = GetParam();
    WakePort w(enabled);
    yk::host::PowerManager power(w.port->GetRig().Pnp());
    EXPECT_EQ(w.Armed(), enabled ? 1 : 0) << "after start";

    // S3: the modem can wake the system from it; the request stays.
    ASSERT_EQ(power.SetSystemState(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(w.Armed(), enabled ? 1 : 0) << "in S3";
    ASSERT_EQ(power.SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(w.Armed(), enabled ? 1 : 0) << "back from S3";

    // Hibernation is deeper than the modem can wake from: cancelled
    // before, armed again after.
    ASSERT_EQ(power.SetSystemState(PowerSystemHibernate), STATUS_SUCCESS);
    EXPECT_EQ(w.Armed(), 0) << "in S4";
    ASSERT_EQ(power.SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(w.Armed(), enabled ? 1 : 0) << "back from S4";

    Bytes data = Pattern(500, 3);
    EXPECT_EQ(w.port->Start(data).Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(w.port->Received(), data);

    w.port->Remove();
    EXPECT_EQ(w.Armed(), 0) << "after removal";
    EXPECT_EQ(w.below->WaitWakes(), w.below->WaitWakesEnded());
}

INSTANTIATE_TEST_SUITE_P(Enabled, WaitWakeSetting, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "On" : "Off"; });

// A ring on a suspended port ends the wait-wake, which brings the device
// back; a new wait-wake is armed for the next suspend, and the cycle
// repeats with the data path intact.
TEST(WaitWake, ARingOnASuspendedPortBringsItBack)
{
    WakePort w(true, 0x80000005u);
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(WaitUntil([&] { return w.DeviceState() == PowerDeviceD2; }, 20000)) << "round " << round;
        int ended = w.below->WaitWakesEnded();
        ASSERT_TRUE(WaitUntil([&] { return w.port->Model().SignalWake(); }, 5000));
        EXPECT_TRUE(WaitUntil([&] { return w.DeviceState() == PowerDeviceD0; }, 20000)) << "round " << round;
        EXPECT_EQ(w.below->WaitWakesEnded(), ended + 1) << "the wait-wake ended with the ring";
        Bytes before = w.port->Received();
        Bytes data = Pattern(100 + 300 * round, round);
        EXPECT_EQ(w.port->Start(data).Wait().status, STATUS_SUCCESS);
        Bytes after = w.port->Received();
        EXPECT_EQ(Bytes(after.begin() + before.size(), after.end()), data);
    }
}

// The modem rings just as the port cancels its wait-wake before a sleep it
// cannot wake from: the request ends once, whichever of the two comes first,
// and is never cancelled after it has gone; the port comes back from the
// sleep with its data path intact.
TEST(WaitWake, ARingMeetingTheCancelEndsTheRequestOnce)
{
    WakePort w(true, 0x80000005u);
    yk::host::PowerManager power(w.port->GetRig().Pnp());
    ASSERT_TRUE(WaitUntil([&] { return w.DeviceState() == PowerDeviceD2; }, 20000));
    const int ended = w.below->WaitWakesEnded();
    std::atomic<int> met{0};
    yk::io::SetCancelHook([&](PIRP irp) {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        if (s->MajorFunction != IRP_MJ_POWER || s->MinorFunction != IRP_MN_WAIT_WAKE || met++ != 0) {
            return;
        }
        // The ring ends the request below the port before the cancel reaches it.
        EXPECT_TRUE(w.port->Model().SignalWake());
        EXPECT_TRUE(WaitUntil([&] { return w.below->WaitWakesEnded() == ended + 1; }, 5000));
        yk::platform::Sleep(50);
    });
    ASSERT_EQ(power.SetSystemState(PowerSystemHibernate), STATUS_SUCCESS);
    yk::io::SetCancelHook(nullptr);
    EXPECT_EQ(met.load(), 1) << "the cancel did not meet the ring";
    EXPECT_EQ(w.Armed(), 0) << "in S4";
    EXPECT_EQ(w.below->WaitWakesEnded(), ended + 1);

    ASSERT_EQ(power.SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
    Bytes data = Pattern(600, 9);
    EXPECT_EQ(w.port->Start(data).Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(w.port->Received(), data);
    EXPECT_TRUE(WaitUntil([&] { return w.Armed() == 1; }, 20000)) << "armed again after the sleep";
}

}  // namespace
