// Selective suspend: a port with no device activity suspends its modem
// after the idle time; a write, a control request that needs the device, a
// read behind a device wake and the idle request ending each bring it back
// to D0 with the data path intact; busy data paths, power management off,
// an idle time of 0 and an open port not allowed to suspend hold it up.
#include <gtest/gtest.h>
#include <wdm.h>
#include <ntddser.h>
#include <usbioctl.h>

#include "bus_hold.hpp"
#include "write_port.hpp"
#include "yk/host/iomanager.hpp"
#include "yk/host/power.hpp"
#include "yk/iokernel.hpp"
#include "yk/usbbus.hpp"
#include "yk/registry.hpp"

#include <atomic>
#include <random>

namespace {

using namespace ykwrite;

constexpr uint8_t kBulkIn = 0x81;
constexpr const char *kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ykmodem";
constexpr uint32_t kWhileOpen = 0x80000000u;

struct IdleSettings {
    uint32_t idleTime = kWhileOpen | 5;
    bool powerManagement = true;
    bool waitWake = false;
    bool open = true;
};

PortOptions IdleOptions(const IdleSettings &s)
{
    PortOptions options;
    options.open = s.open;
    options.beforeAddDevice = [s](yk::host::DevNode &) {
        yk::platform::SetDword(kServiceKey, "YKDriverPowerManagementEnabled", s.powerManagement ? 1 : 0);
        yk::platform::SetDword(kServiceKey, "YKDriverWaitWakeEnabled", s.waitWake ? 1 : 0);
        yk::platform::SetDword(kServiceKey, "YKDriverSelectiveSuspendIdleTime", s.idleTime);
    };
    return options;
}

DEVICE_POWER_STATE DeviceState(WritePort &port)
{
    return yk::io::RecordedDevicePowerState(port.GetPort().node->top);
}

bool Suspended(WritePort &port, uint64_t ms)
{
    return WaitUntil([&] { return DeviceState(port) == PowerDeviceD2; }, ms);
}

bool BackInD0(WritePort &port)
{
    return WaitUntil([&] { return DeviceState(port) == PowerDeviceD0; }, 20000);
}

// Virtual milliseconds that pass with the device staying in D0.
bool StaysUp(WritePort &port, uint64_t ms)
{
    return !Suspended(port, ms);
}

TEST(IdleSuspend, AnIdlePortSuspendsAfterTheIdleTimeNotBefore)
{
    IdleSettings s;
    s.idleTime = kWhileOpen | 16;
    WritePort port(IdleOptions(s));
    EXPECT_TRUE(StaysUp(port, 14000));
    EXPECT_TRUE(Suspended(port, 6000));
}

// Each waker on a suspended open port: the device comes back to D0 and a
// write after it arrives whole; what the modem sent while suspended is
// read afterwards, byte-exact.
// DeviceWake: the modem signals remote wakeup with wait-wake armed;
// IdleRequestEnds: the same without wait-wake, where the hub ending the idle
// request is what brings the device back.
enum class Waker { Write, SetDtr, DeviceWake, IdleRequestEnds, HubFailsIdleRequest };

class IdleWake : public testing::TestWithParam<Waker> {};

TEST_P(IdleWake, TheDeviceComesBackAndTheDataPathIsIntact)
{
    std::mt19937 random(static_cast<uint32_t>(GetParam()) + 5);
    IdleSettings s;
    s.waitWake = GetParam() == Waker::DeviceWake || GetParam() == Waker::HubFailsIdleRequest;
    WritePort port(IdleOptions(s));
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(Suspended(port, 20000)) << "round " << round;
        Bytes inbound = Pattern(1 + random() % 3000, 40 + round);
        port.Model().SendIn(kBulkIn, inbound);
        auto readBuffer = std::make_shared<Bytes>(inbound.size());
        yk::host::RequestPtr read =
            yk::host::StartRead(port.Handle(), readBuffer->data(), static_cast<ULONG>(readBuffer->size()));

        Bytes before = port.Received();
        Bytes data = Pattern(1 + random() % 3000, round);
        switch (GetParam()) {
        case Waker::Write: {
            Write w = port.Start(data);
            yk::host::IoResult r = w.Wait();
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(r.information, data.size());
            break;
        }
        case Waker::SetDtr: {
            yk::host::IoResult r =
                yk::host::DeviceIoControl(port.Handle(), IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0);
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(DeviceState(port), PowerDeviceD0);
            EXPECT_EQ(port.Start(data).Wait().status, STATUS_SUCCESS);
            break;
        }
        case Waker::DeviceWake:
        case Waker::IdleRequestEnds:
            // The modem signals remote wakeup (a ring).
            ASSERT_TRUE(WaitUntil([&] { return port.Model().SignalWake(); }, 5000));
            EXPECT_TRUE(BackInD0(port));
            EXPECT_EQ(port.Start(data).Wait().status, STATUS_SUCCESS);
            break;
        case Waker::HubFailsIdleRequest:
            // The hub gives the idle request up: with wait-wake armed too,
            // the port brings the device back itself.
            ASSERT_TRUE(yk::usbbus::EndIdleRequest(port.GetPort().node->pdo, STATUS_UNSUCCESSFUL));
            EXPECT_TRUE(BackInD0(port));
            EXPECT_EQ(port.Start(data).Wait().status, STATUS_SUCCESS);
            break;
        }
        EXPECT_TRUE(BackInD0(port));
        Bytes after = port.Received();
        EXPECT_EQ(Bytes(after.begin() + before.size(), after.end()), data) << "round " << round;

        yk::host::IoResult r = read->Wait();
        ASSERT_EQ(r.status, STATUS_SUCCESS) << "round " << round;
        EXPECT_EQ(Bytes(readBuffer->begin(), readBuffer->begin() + r.information), inbound) << "round " << round;
        EXPECT_EQ(ykpower::SubmittedWhileSuspended(port), 0u) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Wakers, IdleWake,
                         testing::Values(Waker::Write, Waker::SetDtr, Waker::DeviceWake, Waker::IdleRequestEnds,
                                         Waker::HubFailsIdleRequest));

// Data flowing either way keeps the countdown starting over; once it stops
// the device suspends after the idle time.
// A write on the suspended port cancels the idle request just as the hub
// ends it on its own: the request is freed once, after the cancel is done
// with it, and the suspend cycle goes on.
TEST(IdleSuspend, TheHubEndingTheIdleRequestAsTheWriteCancelsItFreesItOnce)
{
    WritePort port(IdleOptions({}));
    ASSERT_TRUE(Suspended(port, 20000));
    PDEVICE_OBJECT pdo = port.GetPort().node->pdo;
    std::atomic<int> met{0};
    yk::io::SetCancelHook([&](PIRP irp) {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        if (s->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
            s->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION &&
            met++ == 0) {
            EXPECT_TRUE(yk::usbbus::EndIdleRequest(pdo, STATUS_UNSUCCESSFUL));
        }
    });
    Bytes data = Pattern(400, 7);
    EXPECT_EQ(port.Start(data).Wait().status, STATUS_SUCCESS);
    yk::io::SetCancelHook(nullptr);
    EXPECT_EQ(met.load(), 1) << "the cancel did not meet the hub's end";
    EXPECT_TRUE(BackInD0(port));
    ASSERT_TRUE(Suspended(port, 20000));
    Bytes more = Pattern(300, 8);
    EXPECT_EQ(port.Start(more).Wait().status, STATUS_SUCCESS);
    EXPECT_TRUE(BackInD0(port));
    EXPECT_EQ(port.Received(), Concat({data, more}));
}

TEST(IdleSuspend, DataFlowKeepsTheDeviceUp)
{
    WritePort port(IdleOptions({}));
    Bytes sent;
    for (int i = 0; i < 12; i++) {
        Bytes data = Pattern(100 + i, i);
        ASSERT_EQ(port.Start(data).Wait().status, STATUS_SUCCESS);
        sent.insert(sent.end(), data.begin(), data.end());
        EXPECT_TRUE(StaysUp(port, 1000)) << "write " << i;
    }
    EXPECT_EQ(port.Received(), sent);
    Bytes inbound;
    for (int i = 0; i < 12; i++) {
        Bytes data = Pattern(50 + i, 100 + i);
        port.Model().SendIn(kBulkIn, data);
        inbound.insert(inbound.end(), data.begin(), data.end());
        EXPECT_TRUE(StaysUp(port, 1000)) << "read data " << i;
    }
    Bytes got(inbound.size());
    yk::host::IoResult r = yk::host::ReadFile(port.Handle(), got.data(), static_cast<ULONG>(got.size()));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(got, inbound);
    EXPECT_TRUE(Suspended(port, 10000));
}

// A write the device holds back keeps the write busy bit set: no suspend
// while it is being sent.
TEST(IdleSuspend, AWriteBeingSentHoldsTheCountdownOff)
{
    WritePort port(IdleOptions({}));
    port.ScriptTransfers(1, ScriptedModel::Response::HoldIt());
    Bytes data = Pattern(64, 9);
    Write w = port.Start(data);
    ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 1; }));
    EXPECT_TRUE(StaysUp(port, 15000));
    EXPECT_TRUE(port.Model().ReleaseHeld(0));
    EXPECT_EQ(w.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(port.Received(), data);
    EXPECT_TRUE(Suspended(port, 10000));
}

struct NeverCase {
    const char *name;
    IdleSettings settings;
};

class IdleNever : public testing::TestWithParam<NeverCase> {};

TEST_P(IdleNever, TheDeviceStaysInD0)
{
    WritePort port(IdleOptions(GetParam().settings));
    EXPECT_TRUE(StaysUp(port, 130000));
    if (GetParam().settings.open) {
        Bytes data = Pattern(200, 1);
        EXPECT_EQ(port.Start(data).Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(port.Received(), data);
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, IdleNever,
                         testing::Values(NeverCase{"IdleTimeZero", {kWhileOpen | 0, true, false, true}},
                                         NeverCase{"PowerManagementOff", {kWhileOpen | 5, false, false, false}},
                                         NeverCase{"OpenNotAllowed", {5, true, false, true}}),
                         [](const testing::TestParamInfo<NeverCase> &info) { return info.param.name; });

// A closed port without the open bit suspends; opening it wakes the device.
TEST(IdleSuspend, AClosedPortSuspendsAndOpeningWakesIt)
{
    IdleSettings s;
    s.idleTime = 3;
    s.open = false;
    WritePort port(IdleOptions(s));
    ASSERT_TRUE(Suspended(port, 20000));
    yk::host::FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile(kComPort, &handle), STATUS_SUCCESS);
    EXPECT_EQ(DeviceState(port), PowerDeviceD0);
    Bytes data = Pattern(300, 2);
    yk::host::IoResult r = yk::host::WriteFile(handle, data.data(), static_cast<ULONG>(data.size()));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(port.Received(), data);
    // Open without the open bit: no suspend while it is open.
    EXPECT_TRUE(StaysUp(port, 10000));
    EXPECT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
    EXPECT_TRUE(Suspended(port, 5000));
}

// A request that does not need the device neither wakes it nor keeps it up.
TEST(IdleSuspend, ARequestNotForTheDeviceLeavesItSuspended)
{
    WritePort port(IdleOptions({}));
    ASSERT_TRUE(Suspended(port, 8000));
    SERIAL_TIMEOUTS timeouts{};
    yk::host::IoResult r = yk::host::DeviceIoControl(port.Handle(), IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0,
                                                     &timeouts, sizeof(timeouts));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_FALSE(WaitUntil([&] { return DeviceState(port) == PowerDeviceD0; }, 3000));
}

}  // namespace

namespace {

// The modem leaves while suspended, unplugged or removed in order: the idle
// request ends, nothing is left pending on the going device and nothing
// hangs.
class IdleRemoval : public testing::TestWithParam<bool> {};

TEST_P(IdleRemoval, ASuspendedPortGoesCleanly)
{
    for (int round = 0; round < 5; round++) {
        IdleSettings s;
        s.waitWake = round % 2 == 1;
        s.open = !GetParam();
        WritePort port(IdleOptions(s));
        ASSERT_TRUE(Suspended(port, 20000)) << "round " << round;
        if (GetParam()) {
            port.Remove();
        } else {
            port.GetRig().Pnp().Unplug(port.GetPort().node->deviceId);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, IdleRemoval, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "Removed" : "Unplugged"; });

}  // namespace

namespace {

// The device is stopped and started again while suspended, the port closed
// (a rebalance); it comes back in D0 and an application then writes and
// reads as before.
TEST(IdleSuspend, StopAndStartWhileSuspended)
{
    IdleSettings s;
    s.idleTime = 3;
    s.open = false;
    WritePort port(IdleOptions(s));
    yk::host::DevNode &node = *port.GetPort().node;
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(Suspended(port, 20000)) << "round " << round;
        ASSERT_EQ(port.GetRig().Pnp().QueryStop(node), STATUS_SUCCESS);
        ASSERT_EQ(port.GetRig().Pnp().Stop(node), STATUS_SUCCESS);
        ASSERT_EQ(port.GetRig().Pnp().Start(node), STATUS_SUCCESS);
        yk::host::FileHandle handle = 0;
        ASSERT_EQ(yk::host::OpenFile(kComPort, &handle), STATUS_SUCCESS);
        EXPECT_TRUE(BackInD0(port));
        Bytes before = port.Received();
        Bytes data = Pattern(700, round);
        yk::host::IoResult r = yk::host::WriteFile(handle, data.data(), static_cast<ULONG>(data.size()));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        Bytes after = port.Received();
        EXPECT_EQ(Bytes(after.begin() + before.size(), after.end()), data);
        EXPECT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
    }
}

}  // namespace

namespace {

// The hub calls back while a request needing the device cancels the idle
// request: the callback is held on the hub's side until the request is done
// (its cancel has already asked for D0). The device must not end up
// suspended with no idle request left to bring it back.
enum class Canceller { Write, SetDtr };

class IdleCallbackRace : public testing::TestWithParam<Canceller> {};

TEST_P(IdleCallbackRace, ARequestCancellingAsTheHubCallsBackLeavesTheDeviceUsable)
{
    IdleSettings s;
    s.waitWake = GetParam() == Canceller::SetDtr;
    WritePort port(IdleOptions(s));
    std::unique_ptr<ykpower::BusHold> hold = ykpower::BusHold::IdleCallback();
    ASSERT_TRUE(hold->Entered());
    Bytes data = Pattern(500, 3);
    if (GetParam() == Canceller::Write) {
        EXPECT_EQ(port.Start(data).Wait().status, STATUS_SUCCESS);
    } else {
        EXPECT_EQ(yk::host::DeviceIoControl(port.Handle(), IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0).status,
                  STATUS_SUCCESS);
        EXPECT_EQ(port.Start(data).Wait().status, STATUS_SUCCESS);
    }
    EXPECT_EQ(port.Received(), data);
    hold->Release();

    // The late callback leaves the device in D0 (or brings it back at once),
    // and the suspend cycle goes on: the next idle time suspends it, a write
    // wakes it.
    ASSERT_TRUE(BackInD0(port));
    Bytes more = Pattern(700, 4);
    yk::host::IoResult r = port.Start(more).Wait();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, more.size());
    ASSERT_TRUE(Suspended(port, 20000));
    Bytes last = Pattern(300, 5);
    EXPECT_EQ(port.Start(last).Wait().status, STATUS_SUCCESS);
    EXPECT_TRUE(BackInD0(port));
    EXPECT_EQ(port.Received(), Concat({data, more, last}));
    EXPECT_EQ(hold->Calls(), 2);
    EXPECT_EQ(ykpower::SubmittedWhileSuspended(port), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cancellers, IdleCallbackRace, testing::Values(Canceller::Write, Canceller::SetDtr),
                         [](const testing::TestParamInfo<Canceller> &info) {
                             return info.param == Canceller::Write ? "Write" : "SetDtr";
                         });

}  // namespace
