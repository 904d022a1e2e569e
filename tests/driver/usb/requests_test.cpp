// USB requests on the wire: the SETUP packet of each class and vendor
// request, the clock message, the time limit of a synchronous request and
// its absence with NoTimeoutOnCtlReq, stalls, and the refusal of requests
// while the port is being removed.
#include <gtest/gtest.h>
#include <usb.h>

#include "usb_descriptors.hpp"
#include "usb_rig.hpp"
#include "yk/clock.hpp"
#include "yk/debuglog.hpp"
#include "yk/threads.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace ykusb {
namespace {

using Response = ScriptedModel::Response;

// The tests send requests through the probe functions to a simulated modem and compare what its
// model logged with what was asked for. Those on CdcPort start from a freshly plugged CDC port,
// while the others build their own rig because they need a different driver configuration, clock
// or device. Answers are queued on the model before the call they belong to, and a queued stall,
// hold or silence stands in for a misbehaving device. Starting a port already sends requests, so
// several tests note the log size first and judge only what comes after it. Times are in 100 ns
// units.
std::vector<ScriptedModel::Seen> Requests(const ScriptedModel &model, uint8_t bRequest)
{
    std::vector<ScriptedModel::Seen> out;
    for (const auto &seen : model.Log()) {
        if (seen.kind == yk::sim::TransferKind::Control && seen.setup.Type() != 0 &&
            seen.setup.bRequest == bRequest) {
            out.push_back(seen);
        }
    }
    return out;
}

// What reached the device from entry `from` of its log on, one line each.
std::string Describe(const std::vector<ScriptedModel::Seen> &log, size_t from)
{
    // Indexed by the numeric value of TransferKind, so the order of the names has to follow that
    // enumeration.
    static const char *const kKinds[] = {"control", "bulk", "interrupt"};
    std::string out;
    for (size_t i = from; i < log.size(); i++) {
        const ScriptedModel::Seen &seen = log[i];
        char line[96];
        std::snprintf(line, sizeof(line), "%s ep %02x request %02x:%02x, %zu out, %zu in\n",
                      kKinds[static_cast<int>(seen.kind)], seen.endpoint, seen.setup.bmRequestType,
                      seen.setup.bRequest, seen.out.size(), seen.inCapacity);
        out += line;
    }
    return out;
}

// The rig is declared first and therefore destroyed last, after the ports and the shared model
// pointer have been let go. A failed assertion in SetUp keeps the test body from running with a
// null port.
class CdcPort : public testing::Test {
protected:
    void SetUp() override
    {
        ports_ = rig_.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {FunctionPlan{}});
        ASSERT_EQ(ports_.size(), 1u);
        ASSERT_EQ(ports_[0].startStatus, STATUS_SUCCESS);
        port_ = ports_[0].portDO;
        model_ = ports_[0].model;
    }
    Rig rig_;
    std::vector<Port> ports_;
    PDEVICE_OBJECT port_ = nullptr;
    std::shared_ptr<ScriptedModel> model_;
};

// One request as passed to the probe. The length goes into wLength and the data is the payload, so
// an OUT case needs exactly as many data bytes as its length.
struct WireCase {
    const char *name;
    uint8_t type, request;
    uint16_t value, index, length;
    yk::sim::Bytes data;
};

// The CDC requests of the line settings and control lines, as the serial
// controls build them: control interface 0, data interface 1.
const WireCase kWireCases[] = {
    {"SET_LINE_CODING", 0x21, 0x20, 0, 0, 7, {0x00, 0xC2, 0x01, 0x00, 0, 0, 8}},
    {"SET_CONTROL_LINE_STATE DTR+RTS", 0x21, 0x22, 3, 0, 0, {}},
    {"SET_CONTROL_LINE_STATE off", 0x21, 0x22, 0, 0, 0, {}},
    {"SEND_BREAK on", 0x21, 0x23, 0xFFFF, 0, 0, {}},
    {"SEND_BREAK off", 0x21, 0x23, 0, 0, 0, {}},
    {"vendor to interface", 0x41, 0x10, 0x1234, 1, 2, {0xAB, 0xCD}},
    {"class to endpoint", 0x22, 0x01, 0, 0x81, 0, {}},
};

// The cases share one port, and several use the same request code, so each is judged by the growth
// of the log: exactly one more entry, and that entry the last.
TEST_F(CdcPort, OutRequestsReachTheDeviceWithTheirExactSetupAndData)
{
    for (const WireCase &c : kWireCases) {
        SCOPED_TRACE(c.name);
        // A copy, because the probe writes the request's data area back into the caller's buffer
        // after the call and the table is const.
        yk::sim::Bytes data = c.data;
        // A value that no case has as its length, so a count left unwritten shows up, also for the
        // cases that move 0 bytes.
        uint32_t bytes = 99;
        size_t before = Requests(*model_, c.request).size();
        ASSERT_EQ(YkUsbControlRequest(port_, c.type, c.request, c.value, c.index, c.length, data.data(), &bytes),
                  STATUS_SUCCESS);
        EXPECT_EQ(bytes, c.length);
        auto seen = Requests(*model_, c.request);
        ASSERT_EQ(seen.size(), before + 1);
        const auto &s = seen.back();
        EXPECT_EQ(s.setup.bmRequestType, c.type);
        EXPECT_EQ(s.setup.bRequest, c.request);
        EXPECT_EQ(s.setup.wValue, c.value);
        EXPECT_EQ(s.setup.wIndex, c.index);
        EXPECT_EQ(s.setup.wLength, c.length);
        EXPECT_EQ(s.out, c.data);
    }
}

// The queued answer is chosen by request code and bmRequestType 0xA1, the class request to an
// interface in the IN direction. The bytes are a line coding of 9600 baud (0x2580, low byte first)
// with 8 data bits.
TEST_F(CdcPort, InRequestReturnsTheDeviceAnswerAndItsLength)
{
    yk::sim::Bytes coding = {0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};
    model_->QueueControl(0x21, Response::Ok(coding), 0xA1);
    uint8_t buffer[7] = {};
    uint32_t bytes = 0;
    ASSERT_EQ(YkUsbControlRequest(port_, 0xA1, 0x21, 0, 0, 7, buffer, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 7u);
    EXPECT_EQ(yk::sim::Bytes(buffer, buffer + 7), coding);
    auto seen = Requests(*model_, 0x21);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].setup.bmRequestType, 0xA1);
    EXPECT_EQ(seen[0].setup.wIndex, 0);
    EXPECT_EQ(seen[0].setup.wLength, 7);

    // A short answer ends the transfer successfully with what came.
    model_->QueueControl(0x21, Response::Ok({0x01, 0x02, 0x03}), 0xA1);
    ASSERT_EQ(YkUsbControlRequest(port_, 0xA1, 0x21, 0, 0, 7, buffer, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 3u);
}

TEST_F(CdcPort, AbstractStateGoesToTheDataInterfaceWithTheIdleFlag)
{
    // Not zero in general: a CDC port sends the idle state when it starts. The new entries are
    // therefore read from this index on.
    size_t before = Requests(*model_, 0x02).size();
    ASSERT_EQ(YkUsbCall(port_, YkUsbAbstractState, 1), STATUS_SUCCESS);
    ASSERT_EQ(YkUsbCall(port_, YkUsbAbstractState, 0), STATUS_SUCCESS);
    auto seen = Requests(*model_, 0x02);
    ASSERT_EQ(seen.size(), before + 2);
    for (size_t i = before; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].setup.bmRequestType, 0x21);
        EXPECT_EQ(seen[i].setup.wValue, 1);
        EXPECT_EQ(seen[i].setup.wIndex, 1);
        EXPECT_EQ(seen[i].setup.wLength, 2);
    }
    // The argument becomes the low bit of a two-byte little-endian state: 1 gives {1, 0} and 0
    // gives {0, 0}. The setup packet is the same for both.
    EXPECT_EQ(seen[before].out, (yk::sim::Bytes{1, 0}));
    EXPECT_EQ(seen[before + 1].out, (yk::sim::Bytes{0, 0}));
}

TEST_F(CdcPort, RequestsOfOtherTypesOrRecipientsAreRefusedUnsent)
{
    // In order: standard OUT and IN to the device, the reserved type to an interface, class and
    // vendor to the recipient "other", and class to a reserved recipient. 0x61, for instance, has
    // type bits 3 and recipient 1.
    const uint8_t refused[] = {0x00, 0x80, 0x61, 0x23, 0x43, 0x3F};
    size_t before = model_->Log().size();
    for (uint8_t type : refused) {
        uint32_t bytes = 5;
        EXPECT_EQ(YkUsbControlRequest(port_, type, 0x01, 0, 0, 0, nullptr, &bytes), STATUS_INVALID_PARAMETER)
            << "bmRequestType 0x" << std::hex << int(type);
        EXPECT_EQ(bytes, 0u);
    }
    // The whole log is compared, not just the class and vendor requests, so a refused standard
    // request that slipped through would be noticed too.
    EXPECT_EQ(model_->Log().size(), before);
}

// The stall is queued for one request only. A control endpoint accepts the next SETUP after a
// stall, so the second call needs no pipe reset in between.
TEST_F(CdcPort, AStalledRequestFailsAndTheNextOneWorks)
{
    model_->QueueControl(0x20, Response::StallIt());
    uint8_t coding[7] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};
    uint32_t bytes = 9;
    NTSTATUS status = YkUsbControlRequest(port_, 0x21, 0x20, 0, 0, 7, coding, &bytes);
    EXPECT_TRUE(NT_ERROR(status)) << std::hex << status;
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(YkUsbControlRequest(port_, 0x21, 0x20, 0, 0, 7, coding, &bytes), STATUS_SUCCESS);
}

TEST_F(CdcPort, ARequestTheDeviceNeverCompletesIsCancelledAfterTwoSeconds)
{
    model_->QueueControl(0x22, Response::NeverComplete());
    uint64_t start = yk::platform::InterruptTime();
    EXPECT_EQ(YkUsbControlRequest(port_, 0x21, 0x22, 1, 0, 0, nullptr, nullptr), STATUS_UNSUCCESSFUL);
    uint64_t elapsed = yk::platform::InterruptTime() - start;
    // Two seconds are 20,000,000 units of 100 ns. The upper bound of three seconds leaves room for
    // cancelling but catches a wait that is run twice.
    EXPECT_GE(elapsed, 20000000u);
    EXPECT_LT(elapsed, 30000000u);
    // The bus has given the request up: nothing of it is left at the device.
    EXPECT_EQ(model_->NeverPending(), 0u);
    // The port goes on working.
    EXPECT_EQ(YkUsbControlRequest(port_, 0x21, 0x22, 0, 0, 0, nullptr, nullptr), STATUS_SUCCESS);
}

TEST_F(CdcPort, NothingReachesTheBusWhileRemovalIsPending)
{
    ASSERT_EQ(rig_.Pnp().QueryRemove(*ports_[0].node), STATUS_SUCCESS);
    EXPECT_EQ(ports_[0].View().RemovalPending, 1);
    // Taken after the query, so that transfers from the port's own handling of it do not count.
    size_t before = model_->Log().size();
    EXPECT_EQ(YkUsbControlRequest(port_, 0x21, 0x22, 3, 0, 0, nullptr, nullptr), STATUS_DELETE_PENDING);
    // The pipe reset reports the pending removal with another status than the two control requests
    // do.
    EXPECT_EQ(YkUsbCall(port_, YkUsbResetBulkIn, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(YkUsbCall(port_, YkUsbAbstractState, 1), STATUS_DELETE_PENDING);
    // Comparing the text rather than the log size makes a failure print which transfers got
    // through.
    EXPECT_EQ(Describe(model_->Log(), before), "");

    // The removal is called off: the port is configured again and usable.
    ASSERT_EQ(rig_.Pnp().CancelRemove(*ports_[0].node), STATUS_SUCCESS);
    EXPECT_EQ(ports_[0].View().RemovalPending, 0);
    EXPECT_EQ(YkUsbControlRequest(port_, 0x21, 0x22, 3, 0, 0, nullptr, nullptr), STATUS_SUCCESS);
}

// With the device present each reset and abort succeeds. The timing then tells the bulk-in reset,
// which retries, from the bulk-out reset, which does not.
TEST_F(CdcPort, BulkInResetIsTriedThreeTimesFiveMillisecondsApart)
{
    EXPECT_EQ(YkUsbCall(port_, YkUsbResetBulkIn, 1), STATUS_SUCCESS);
    EXPECT_EQ(YkUsbCall(port_, YkUsbResetBulkOut, 0), STATUS_SUCCESS);
    EXPECT_EQ(YkUsbCall(port_, YkUsbResetInterrupt, 0), STATUS_SUCCESS);
    EXPECT_EQ(YkUsbCall(port_, YkUsbAbortBulkOut, 0), STATUS_SUCCESS);

    // Gone from the bus, and the system has not noticed yet: every pipe
    // request fails at the bus.
    yk::usbbus::SetRemovalHook([](yk::usbbus::DeviceId, const std::vector<PDEVICE_OBJECT> &) {});
    model_->Disconnect();
    uint64_t start = yk::platform::InterruptTime();
    EXPECT_TRUE(NT_ERROR(YkUsbCall(port_, YkUsbResetBulkIn, 1)));
    uint64_t inElapsed = yk::platform::InterruptTime() - start;
    // Three pauses of 5 ms are 3 * 50,000 = 150,000 units, or 15 ms. The upper bound is one
    // second.
    EXPECT_GE(inElapsed, 3u * 50000u);
    EXPECT_LT(inElapsed, 10000000u);

    start = yk::platform::InterruptTime();
    EXPECT_TRUE(NT_ERROR(YkUsbCall(port_, YkUsbResetBulkOut, 1)));
    // Less than a single 5 ms pause, so the bulk-out reset cannot have waited between attempts.
    EXPECT_LT(yk::platform::InterruptTime() - start, 50000u);
}

TEST(NoTimeoutOnCtlReq, ARequestWaitsAsLongAsTheDeviceTakes)
{
    Rig rig;
    FunctionPlan plan;
    // 0x8000 for multiple writes and 0x4000 for the read array, as in EngineVariant, make 0xC000;
    // the remaining 0x1000 is the flag under test.
    plan.driverConfig = 0xD000;  // NoTimeoutOnCtlReq, keeping the read array and multiple writes
    auto ports = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {plan});
    ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
    ASSERT_EQ(ports[0].View().NoTimeoutOnCtlReq, 1);
    auto model = ports[0].model;
    PDEVICE_OBJECT port = ports[0].portDO;

    model->QueueControl(0x22, Response::HoldIt());
    // The caller thread writes both while the test reads them. The result is stored before the
    // done flag, so whoever sees the flag set also sees the final status.
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::atomic<bool> done{false};
    yk::platform::HostThread caller([&] {
        result = YkUsbControlRequest(port, 0x21, 0x22, 1, 0, 0, nullptr, nullptr);
        done = true;
    });
    // The long wait may begin only once the device holds the request. Otherwise it would not
    // measure the request, and there might be nothing to release.
    while (model->HeldCount() == 0) {
        yk::platform::Sleep(1);
    }
    // Thirty times the two-second limit that applies without the option.
    yk::platform::Sleep(60 * 1000);
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(model->ReleaseHeld(USBD_STATUS_SUCCESS));
    caller.Join();
    EXPECT_EQ(result.load(), STATUS_SUCCESS);
}

// The fields from bit 0 up are second (6 bits), minute (6), hour (5), day (5), month (4) and years
// since 1980 (6). The year field stops at 63: 2043 gives 63, and 2044 stays at 63 instead of
// overflowing to 64.
TEST(PackedTime, FieldsAndYearLimits)
{
    EXPECT_EQ(YkUsbPackTime(2008, 3, 15, 14, 30, 45),
              45u | (30u << 6) | (14u << 12) | (15u << 17) | (3u << 22) | (28u << 26));
    EXPECT_EQ(YkUsbPackTime(2042, 1, 1, 0, 0, 0) >> 26, 62u);
    EXPECT_EQ(YkUsbPackTime(2043, 1, 1, 0, 0, 0) >> 26, 63u);
    EXPECT_EQ(YkUsbPackTime(2044, 1, 1, 0, 0, 0) >> 26, 63u);
    EXPECT_EQ(YkUsbPackTime(2099, 12, 31, 23, 59, 59) >> 26, 63u);
    EXPECT_EQ(YkUsbPackTime(1980, 1, 1, 0, 0, 0), (1u << 17) | (1u << 22));
    EXPECT_EQ(YkUsbPackTime(2000, 12, 31, 23, 59, 58),
              58u | (59u << 6) | (23u << 12) | (31u << 17) | (12u << 22) | (20u << 26));
}

// 100-ns units since 1601-01-01 of a UTC calendar time.
uint64_t SystemTimeOf(int year, int month, int day, int hour, int minute, int second)
{
    // Days from 1601-01-01 (a proleptic Gregorian count).
    auto daysFromCivil = [](int y, int m, int d) {
        // January and February count as months of the year before, which puts the leap day at the
        // end of the counted year.
        y -= m <= 2;
        int era = (y >= 0 ? y : y - 399) / 400;
        int yoe = y - era * 400;
        // Day of a year starting on 1 March, from 0: 15 March gives (153 * 0 + 2) / 5 + 15 - 1 =
        // 14.
        int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return static_cast<int64_t>(era) * 146097 + doe - 719468;  // days since 1970-01-01
    };
    int64_t days = daysFromCivil(year, month, day) - daysFromCivil(1601, 1, 1);
    int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return static_cast<uint64_t>(seconds) * 10000000ull;
}

struct ClockCase {
    int year;
    uint32_t yearField;
};

// Each round sets the clock before it builds a rig, since the first CDC start already sends the
// message. The log is cleared as well, so the line count at the end covers this round alone.
TEST(ClockMessage, SentOncePerLoadWithThePackedLocalTime)
{
    const ClockCase cases[] = {{2008, 28}, {2042, 62}, {2043, 63}, {2044, 63}};
    for (const ClockCase &c : cases) {
        SCOPED_TRACE(c.year);
        // 13:30:45 UTC is 14:30:45 local one hour east of UTC.
        yk::platform::SetTimeZoneBiasMinutes(60);
        // The interrupt time is subtracted because the system time runs on from the base by that
        // amount; the clock then reads 13:30:45 now, however long earlier tests took. The start
        // must pack the time within that second.
        yk::platform::SetSystemTimeBase(SystemTimeOf(c.year, 3, 15, 13, 30, 45) - yk::platform::InterruptTime());
        yk::platform::ClearDebugLog();

        Rig rig;
        auto first = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {FunctionPlan{}});
        ASSERT_EQ(first[0].startStatus, STATUS_SUCCESS);
        FunctionPlan second;
        second.portName = "COM6";
        auto other = rig.Plug(PlainDevice(), {SerialConfig()}, {second});
        ASSERT_EQ(other[0].startStatus, STATUS_SUCCESS);

        // The hour is the local 14, not the UTC 13.
        uint32_t expected = 45u | (30u << 6) | (14u << 12) | (15u << 17) | (3u << 22) | (c.yearField << 26);
        auto sent = Requests(*first[0].model, 0xFD);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].setup.bmRequestType, 0x21);
        EXPECT_EQ(sent[0].setup.wValue, 0);
        EXPECT_EQ(sent[0].setup.wIndex, 0);
        EXPECT_EQ(sent[0].setup.wLength, 4);
        ASSERT_EQ(sent[0].out.size(), 4u);
        uint32_t value;
        // Copied in host byte order, so the comparison expects the four bytes low byte first on a
        // little-endian machine.
        std::memcpy(&value, sent[0].out.data(), 4);
        EXPECT_EQ(value, expected);
        EXPECT_TRUE(Requests(*other[0].model, 0xFD).empty()) << "the second start sends no clock message";

        char line[64];
        std::snprintf(line, sizeof(line), "BR_ZRUSB_SET_TIMER: timeValue = 0x%x", expected);
        EXPECT_EQ(yk::platform::CountDebugLines(line), 1u);
    }
}

// On this port the abstract state calls report success without sending anything, so callers need
// not ask for the device type first. The CDC port's log at the end shows that the same search does
// find such a request where one was sent.
TEST(SerialPort, NoCdcRequestReachesTheDevice)
{
    Rig rig;
    // A CDC device first, so that the clock message has been sent.
    auto cdc = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {FunctionPlan{}});
    FunctionPlan plan;
    plan.portName = "COM6";
    auto ports = rig.Plug(PlainDevice(), {SerialConfig()}, {plan});
    ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
    ASSERT_EQ(ports[0].View().DeviceType, 3);
    EXPECT_EQ(YkUsbCall(ports[0].portDO, YkUsbAbstractState, 1), STATUS_SUCCESS);
    EXPECT_EQ(YkUsbCall(ports[0].portDO, YkUsbAbstractState, 0), STATUS_SUCCESS);
    EXPECT_TRUE(ClassAndVendorRequests(*ports[0].model).empty());
    // The CDC port did get the idle state at its start.
    EXPECT_FALSE(Requests(*cdc[0].model, 0x02).empty());
}

}  // namespace
}  // namespace ykusb
