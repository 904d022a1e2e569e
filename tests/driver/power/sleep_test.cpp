// System sleep and resume: each sleeping state takes the modem to the device
// state its capabilities map it to and back to D0, an open port without
// power management refuses to sleep, and data moving both ways across a
// sleep arrives whole and in order, each request completing once.
#include <gtest/gtest.h>
#include <wdm.h>

#include "bus_hold.hpp"
#include "write_port.hpp"
#include "yk/host/iomanager.hpp"
#include "yk/host/power.hpp"
#include "yk/iokernel.hpp"
#include "yk/registry.hpp"
#include "yk/sim/framing.hpp"

#include <random>

namespace {

using namespace ykwrite;

constexpr uint8_t kBulkIn = 0x81;
constexpr const char *kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ykmodem";

PortOptions PowerOptions(bool powerManagement, bool open)
{
    PortOptions options;
    options.open = open;
    options.beforeAddDevice = [powerManagement](yk::host::DevNode &) {
        yk::platform::SetDword(kServiceKey, "YKDriverPowerManagementEnabled", powerManagement ? 1 : 0);
    };
    return options;
}

// The device state the port last reported for its device.
DEVICE_POWER_STATE DeviceState(WritePort &port)
{
    return yk::io::RecordedDevicePowerState(port.GetPort().node->top);
}

struct SleepCase {
    SYSTEM_POWER_STATE system;
    DEVICE_POWER_STATE device;  // what the modem's capabilities map it to
    bool open;
};

class SleepTest : public testing::TestWithParam<SleepCase> {};

TEST_P(SleepTest, SleepsInTheMappedStateAndWakesInD0)
{
    const SleepCase c = GetParam();
    WritePort port(PowerOptions(true, c.open));
    yk::host::PowerManager power(port.GetRig().Pnp());

    ASSERT_EQ(power.SetSystemState(c.system), STATUS_SUCCESS);
    EXPECT_EQ(DeviceState(port), c.device);

    ASSERT_EQ(power.SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(DeviceState(port), PowerDeviceD0);

    if (c.open) {
        Bytes data = Pattern(300, 7);
        Write w = port.Start(data);
        EXPECT_EQ(w.Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(port.Received(), data);
    }
}

INSTANTIATE_TEST_SUITE_P(States, SleepTest,
                         testing::Values(SleepCase{PowerSystemSleeping1, PowerDeviceD2, false},
                                         SleepCase{PowerSystemSleeping3, PowerDeviceD2, false},
                                         SleepCase{PowerSystemHibernate, PowerDeviceD3, false},
                                         SleepCase{PowerSystemSleeping1, PowerDeviceD2, true},
                                         SleepCase{PowerSystemSleeping2, PowerDeviceD2, true},
                                         SleepCase{PowerSystemSleeping3, PowerDeviceD2, true},
                                         SleepCase{PowerSystemHibernate, PowerDeviceD3, true}));

TEST(SleepVeto, AnOpenPortWithoutPowerManagementRefusesAClosedOneAgrees)
{
    {
        WritePort port(PowerOptions(false, true));
        yk::host::PowerManager power(port.GetRig().Pnp());
        EXPECT_EQ(power.SetSystemState(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(DeviceState(port), PowerDeviceD0);
        Bytes data = Pattern(100, 3);
        EXPECT_EQ(port.Start(data).Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(port.Received(), data);
    }
    {
        WritePort port(PowerOptions(false, false));
        yk::host::PowerManager power(port.GetRig().Pnp());
        EXPECT_EQ(power.SetSystemState(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(DeviceState(port), PowerDeviceD2);
        EXPECT_EQ(power.SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(DeviceState(port), PowerDeviceD0);
    }
}

// Writes and a read in flight when the system sleeps, more of both while
// it sleeps: after resume the modem has every byte written, once and in
// order, and the reads return every byte the modem sent, in order.
TEST(SleepWithData, NoByteLostAcrossSleepAndResume)
{
    std::mt19937 random(11);
    for (int round = 0; round < 3; round++) {
        WritePort port(PowerOptions(true, true));
        yk::host::PowerManager power(port.GetRig().Pnp());

        Bytes inbound = Pattern(200 + random() % 2000, 100 + round);
        size_t split = 1 + random() % (inbound.size() - 1);
        auto readBuffer = std::make_shared<Bytes>(inbound.size());
        yk::host::RequestPtr read =
            yk::host::StartRead(port.Handle(), readBuffer->data(), static_cast<ULONG>(readBuffer->size()));

        std::vector<Write> writes;
        std::vector<Bytes> sent;
        for (int i = 0; i < 3; i++) {
            sent.push_back(Pattern(1 + random() % 1500, 10 * round + i));
            writes.push_back(port.Start(sent.back()));
        }
        port.Model().SendIn(kBulkIn, Bytes(inbound.begin(), inbound.begin() + split));

        ASSERT_EQ(power.SetSystemState(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(DeviceState(port), PowerDeviceD2);
        for (int i = 3; i < 5; i++) {
            sent.push_back(Pattern(1 + random() % 1500, 10 * round + i));
            writes.push_back(port.Start(sent.back()));
        }
        port.Model().SendIn(kBulkIn, Bytes(inbound.begin() + split, inbound.end()));
        ASSERT_EQ(power.SetSystemState(PowerSystemWorking), STATUS_SUCCESS);

        // A write in flight when the device left D0 is sent on after the
        // resume: every write completes whole, and the modem holds every
        // byte once, in order.
        for (size_t i = 0; i < writes.size(); i++) {
            yk::host::IoResult r = writes[i].Wait();
            EXPECT_EQ(r.status, STATUS_SUCCESS) << "write " << i;
            EXPECT_EQ(r.information, sent[i].size()) << "write " << i;
        }
        // The read waiting when the device left D0 ends cancelled with what
        // it had; the rest is read afterwards.
        yk::host::IoResult r = read->Wait();
        EXPECT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_CANCELLED) << std::hex << r.status;
        Bytes got(readBuffer->begin(), readBuffer->begin() + r.information);
        for (int i = 0; i < 4 && got.size() < inbound.size(); i++) {
            Bytes rest(inbound.size() - got.size());
            r = yk::host::ReadFile(port.Handle(), rest.data(), static_cast<ULONG>(rest.size()));
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            got.insert(got.end(), rest.begin(), rest.begin() + r.information);
        }
        EXPECT_EQ(got, inbound) << "round " << round;
        EXPECT_EQ(port.Received(), Concat(sent)) << "round " << round;
        EXPECT_EQ(ykpower::SubmittedWhileSuspended(port), 0u) << "round " << round;
    }
}

// A write cut in the middle of a transfer as the device leaves D0, with
// more queued behind it and more started while asleep, in both forms of
// the write thread: after the resume the cut write goes on from its first
// byte the modem did not take, and each write completes once, whole.
class SleepWithWriteInFlight : public testing::TestWithParam<bool> {};

TEST_P(SleepWithWriteInFlight, TheCutWriteIsSentOnAfterTheResume)
{
    const bool multiWrites = GetParam();
    std::mt19937 random(multiWrites ? 5 : 6);
    for (int round = 0; round < 3; round++) {
        PortOptions options = PowerOptions(true, true);
        if (!multiWrites) {
            options.driverValues["YKDriverConfig"] = 0x4000;  // one write transfer at a time
        }
        WritePort port(options);
        yk::host::PowerManager power(port.GetRig().Pnp());

        // The modem takes part of the first transfer and stops; a pipe
        // moves the oldest transfer first, so those behind it (one a write
        // for the thread with many in flight) wait with nothing sent.
        size_t cut = 1 + random() % (kCdcChunk - 1);
        size_t held = multiWrites ? 3 : 1;
        port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldAfter(cut));
        port.ScriptTransfers(static_cast<int>(held) - 1, ScriptedModel::Response::HoldIt());
        std::vector<Bytes> sent;
        std::vector<Write> writes;
        for (int i = 0; i < 3; i++) {
            sent.push_back(Pattern(kCdcChunk + random() % 1500, 20 * round + i));
            writes.push_back(port.Start(sent.back()));
        }
        ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == held; }));

        ASSERT_EQ(power.SetSystemState(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(DeviceState(port), PowerDeviceD2);
        EXPECT_FALSE(writes[0].Done()) << "kept for the resume, not ended";
        sent.push_back(Pattern(1 + random() % 700, 20 * round + 3));
        writes.push_back(port.Start(sent.back()));
        ASSERT_EQ(power.SetSystemState(PowerSystemWorking), STATUS_SUCCESS);

        for (size_t i = 0; i < writes.size(); i++) {
            yk::host::IoResult r = writes[i].Wait();
            EXPECT_EQ(r.status, STATUS_SUCCESS) << "write " << i;
            EXPECT_EQ(r.information, sent[i].size()) << "write " << i;
        }
        EXPECT_EQ(port.Received(), Concat(sent)) << "every byte once, in order; round " << round;
    }
}

// A modem that takes its data framed: a write cut by the sleep waits at the
// head of the queue with part of its framed form sent, and an immediate
// character sent meanwhile goes ahead of it after the resume. The
// character's framed form must not take the place of the rest of the
// write's: the modem gets the write's first part, the character, then the
// rest of the write, each framed as a whole.
TEST(SleepWithFramedWriteInFlight, AnImmediateCharacterGoesFirstAndTheWriteGoesOnIntact)
{
    for (size_t immediateLength : {size_t{1}, size_t{100}, size_t{3000}}) {
        PortOptions options = PowerOptions(true, true);
        options.framing = true;
        WritePort port(options);
        ASSERT_EQ(port.View().WriteFraming, 1);
        yk::host::PowerManager power(port.GetRig().Pnp());

        const size_t cut = 5;
        port.Model().QueueTransfer(kBulkOut, ScriptedModel::Response::HoldAfter(cut));
        Bytes data = Pattern(1000, 1);
        Write write = port.Start(data);
        ASSERT_TRUE(WaitUntil([&] { return port.Model().HeldCount() == 1; }));

        ASSERT_EQ(power.SetSystemState(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_FALSE(write.Done()) << "kept for the resume";
        // Once the cut write is back on the queue (the thread puts it there
        // when its cancelled transfer comes back), the character goes ahead.
        ASSERT_TRUE(WaitUntil([&] {
            YkWriteView view = port.View();
            return view.Queued == 1 && !view.CurrentItem && view.WriteInFlight == 0;
        }));
        Bytes characters = Pattern(immediateLength, 2);
        Write immediate = port.StartImmediate(characters);
        ASSERT_EQ(power.SetSystemState(PowerSystemWorking), STATUS_SUCCESS);

        EXPECT_EQ(immediate.Wait().status, STATUS_SUCCESS) << immediateLength;
        yk::host::IoResult r = write.Wait();
        EXPECT_EQ(r.status, STATUS_SUCCESS) << immediateLength;
        EXPECT_EQ(r.information, data.size()) << immediateLength;
        Bytes framed = yk::sim::Frame(data);
        Bytes expected(framed.begin(), framed.begin() + cut);
        Bytes framedCharacters = yk::sim::Frame(characters);
        expected.insert(expected.end(), framedCharacters.begin(), framedCharacters.end());
        expected.insert(expected.end(), framed.begin() + cut, framed.end());
        EXPECT_EQ(port.Received(), expected) << "immediate characters: " << immediateLength;
    }
}

INSTANTIATE_TEST_SUITE_P(WriteThreads, SleepWithWriteInFlight, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "MultiWrites" : "SingleWrite");
                         });

}  // namespace
