// The modem unplugged (surprise removal) or the device stopped and started
// again while the port is in the middle of a power transition: the system
// going to sleep or coming back with the data path pausing or resuming, the
// idle callback taking the device down (with and without wait-wake armed),
// the device suspended with the idle request pending, and the power-up after
// a wake. The transition is held on the bus at the point where it sets the
// device state, the removal or stop arrives, then the transition goes on.
// Nothing may hang (the platform reports a stalled wait), leak (pool check
// after each test) or complete twice (the verifier); a stopped device comes
// back with its data path working.
#include <gtest/gtest.h>
#include <wdm.h>

#include "bus_hold.hpp"
#include "write_port.hpp"
#include "yk/clock.hpp"
#include "yk/host/iomanager.hpp"
#include "yk/host/power.hpp"
#include "yk/iokernel.hpp"
#include "yk/registry.hpp"
#include "yk/threads.hpp"

#include <optional>

namespace {

using namespace ykwrite;
using ykpower::BusHold;

constexpr uint8_t kBulkIn = 0x81;
constexpr const char *kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ykmodem";
constexpr uint32_t kWhileOpen = 0x80000000u;

enum class Transition {
    SystemGoingDown,    // S3: the device set to D2, reads and writes pausing
    SystemComingUp,     // back to S0: the device set to D0, the power-up to follow
    IdleCallback,       // the hub's idle callback taking the device to D2
    IdleWithWaitWake,   // the same with wait-wake armed by the callback
    IdleRequestPending, // suspended, the idle request with the hub
    PowerUp,            // a write woke the suspended device: D0 being set
};

enum class Ending { SurpriseRemoval, Stop };

struct Case {
    const char *name;
    Transition transition;
    Ending ending;
};

bool Idle(Transition t)
{
    return t != Transition::SystemGoingDown && t != Transition::SystemComingUp;
}

PortOptions OptionsFor(Transition t)
{
    PortOptions options;
    options.beforeAddDevice = [t](yk::host::DevNode &) {
        yk::platform::SetDword(kServiceKey, "YKDriverPowerManagementEnabled", 1);
        yk::platform::SetDword(kServiceKey, "YKDriverWaitWakeEnabled", t == Transition::IdleWithWaitWake ? 1 : 0);
        yk::platform::SetDword(kServiceKey, "YKDriverSelectiveSuspendIdleTime", Idle(t) ? kWhileOpen | 3 : 0);
    };
    return options;
}

DEVICE_POWER_STATE DeviceState(WritePort &port)
{
    return yk::io::RecordedDevicePowerState(port.GetPort().node->top);
}

class TransitionEnding : public testing::TestWithParam<Case> {};

TEST_P(TransitionEnding, NoHangNoLeakNothingCompletedTwice)
{
    const Case c = GetParam();
    WritePort port(OptionsFor(c.transition));
    yk::host::PowerManager power(port.GetRig().Pnp());
    yk::host::DevNode &node = *port.GetPort().node;

    // A read waiting for data and writes on their way, through the whole
    // transition.
    Bytes inbound = Pattern(900, 1);
    auto readBuffer = std::make_shared<Bytes>(inbound.size() + 100);
    yk::host::RequestPtr read =
        yk::host::StartRead(port.Handle(), readBuffer->data(), static_cast<ULONG>(readBuffer->size()));
    port.Model().SendIn(kBulkIn, Bytes(inbound.begin(), inbound.begin() + 300));
    std::vector<Write> writes;
    if (!Idle(c.transition)) {
        for (int i = 0; i < 3; i++) {
            writes.push_back(port.Start(Pattern(700 + 100 * i, 10 + i)));
        }
    }

    std::unique_ptr<BusHold> hold;
    std::optional<yk::platform::HostThread> trigger;
    switch (c.transition) {
    case Transition::SystemGoingDown:
        hold = BusHold::DevicePower(PowerDeviceD2);
        trigger.emplace([&] { power.SetSystemState(PowerSystemSleeping3); });
        break;
    case Transition::SystemComingUp:
        ASSERT_EQ(power.SetSystemState(PowerSystemSleeping3), STATUS_SUCCESS);
        hold = BusHold::DevicePower(PowerDeviceD0);
        trigger.emplace([&] { power.SetSystemState(PowerSystemWorking); });
        break;
    case Transition::IdleCallback:
    case Transition::IdleWithWaitWake:
        hold = BusHold::DevicePower(PowerDeviceD2);
        break;
    case Transition::IdleRequestPending:
        ASSERT_TRUE(WaitUntil([&] { return DeviceState(port) == PowerDeviceD2; }));
        break;
    case Transition::PowerUp:
        ASSERT_TRUE(WaitUntil([&] { return DeviceState(port) == PowerDeviceD2; }));
        hold = BusHold::DevicePower(PowerDeviceD0);
        writes.push_back(port.Start(Pattern(500, 20)));
        break;
    }
    if (hold != nullptr) {
        ASSERT_TRUE(hold->Entered());
    }

    NTSTATUS queryStop = STATUS_PENDING;
    NTSTATUS stop = STATUS_PENDING;
    uint64_t endingTook = 0;
    {
        yk::platform::HostThread ending([&] {
            const uint64_t start = yk::platform::InterruptTime();
            if (c.ending == Ending::SurpriseRemoval) {
                port.GetRig().Pnp().Unplug(node.deviceId);
            } else {
                queryStop = port.GetRig().Pnp().QueryStop(node);
                stop = port.GetRig().Pnp().Stop(node);
            }
            endingTook = yk::platform::InterruptTime() - start;
        });
        // The ending's requests reach the port (queued behind the held power
        // request), and the modem leaves the bus, before the transition
        // goes on.
        yk::platform::Sleep(200);
        if (hold != nullptr) {
            hold->Release();
        }
    }
    trigger.reset();
    // 200 ms of it are the hold; seconds would be a wait for something that
    // cannot come, given up at its bound.
    EXPECT_LT(endingTook, 2000ull * 10000) << "the ending took " << endingTook / 10000 << " ms";

    if (c.ending == Ending::Stop) {
        EXPECT_EQ(queryStop, STATUS_SUCCESS);
        EXPECT_EQ(stop, STATUS_SUCCESS);
        if (power.SystemState() != PowerSystemWorking) {
            EXPECT_EQ(power.SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
        }
        ASSERT_EQ(port.GetRig().Pnp().Start(node), STATUS_SUCCESS);
    }
    // Every request the application had out ends, once (the verifier
    // reports a second completion); a stopped device holds them until it is
    // started again.
    for (Write &w : writes) {
        w.Wait();
    }
    read->Wait();

    if (c.ending == Ending::Stop) {
        EXPECT_EQ(ykpower::SubmittedWhileSuspended(port), 0u);
        // Back in D0 with the data path working: a fresh open writes and
        // reads byte-exact.
        EXPECT_EQ(port.Close(), STATUS_SUCCESS);
        yk::host::FileHandle handle = 0;
        ASSERT_EQ(yk::host::OpenFile(kComPort, &handle), STATUS_SUCCESS);
        EXPECT_TRUE(WaitUntil([&] { return DeviceState(port) == PowerDeviceD0; }));
        Bytes before = port.Received();
        Bytes data = Pattern(1200, 30);
        yk::host::IoResult r = yk::host::WriteFile(handle, data.data(), static_cast<ULONG>(data.size()));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        Bytes after = port.Received();
        EXPECT_EQ(Bytes(after.begin() + before.size(), after.end()), data);
        Bytes in = Pattern(400, 31);
        port.Model().SendIn(kBulkIn, in);
        Bytes got(in.size());
        r = yk::host::ReadFile(handle, got.data(), static_cast<ULONG>(got.size()));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(got, in);
        EXPECT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
    }
}

std::vector<Case> Cases()
{
    const std::pair<const char *, Transition> transitions[] = {
        {"SystemGoingDown", Transition::SystemGoingDown}, {"SystemComingUp", Transition::SystemComingUp},
        {"IdleCallback", Transition::IdleCallback},       {"IdleWithWaitWake", Transition::IdleWithWaitWake},
        {"IdleRequestPending", Transition::IdleRequestPending}, {"PowerUp", Transition::PowerUp},
    };
    std::vector<Case> cases;
    for (const auto &[name, t] : transitions) {
        cases.push_back(Case{name, t, Ending::SurpriseRemoval});
        cases.push_back(Case{name, t, Ending::Stop});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Transitions, TransitionEnding, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name) +
                                    (info.param.ending == Ending::Stop ? "_Stop" : "_SurpriseRemoval");
                         });

}  // namespace
