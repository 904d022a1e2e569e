// Configuration of a device at start: interface selection, pipe roles,
// the port's classification with its banner, the MDLM signature and the
// framing query, remote wakeup, and the refusal of malformed descriptors.
#include <gtest/gtest.h>

#include "usb_descriptors.hpp"
#include "usb_rig.hpp"
#include "yk/debuglog.hpp"

namespace ykusb {
namespace {

using Response = ScriptedModel::Response;

// Values expected in the view's DeviceType. The row with kNone fails its start, and the test
// returns before it compares the type.
constexpr uint8_t kCdc = 1, kSerial = 3, kControl = 4, kNone = 0xFF;

// Configuration values the bus selected on the device, in order.
std::vector<uint16_t> SetConfigurationsSeen(const ScriptedModel &model)
{
    std::vector<uint16_t> values;
    for (const auto &seen : model.Log()) {
        // Request type 0x00 with request 0x09 is the standard SET_CONFIGURATION. Value 0 takes the
        // device out of its configuration and is skipped, so a log of 1, 0, 2 gives 1, 2.
        if (seen.kind == yk::sim::TransferKind::Control && seen.setup.bmRequestType == 0x00 &&
            seen.setup.bRequest == 0x09 && seen.setup.wValue != 0) {
            values.push_back(seen.setup.wValue);
        }
    }
    return values;
}

// One device to plug in and the port state expected after its start. The fields from type to chunk
// count only when the start succeeds, while the banner is checked in either case.
struct ConfigCase {
    const char *name;
    yk::sim::Bytes device;
    std::vector<yk::sim::Bytes> configurations;
    // Left empty, the port keeps its default. The serial rows show the effect: 2048 bytes a chunk
    // without a value, 512 with 512.
    std::optional<uint32_t> writeUnit;
    NTSTATUS start;
    uint8_t type;
    uint16_t comm, data;
    uint8_t bulkIn, bulkOut, interrupt;  // endpoint addresses, 0 = none
    // Bit n stands for interface n, so 0x7 means that interfaces 0, 1 and 2 were selected.
    uint16_t interfaces;                 // mask of selected interface numbers
    uint32_t chunk;                      // WriteChunkSize (for the bulk types)
    const char *banner;                  // a line of the banner
};

void PrintTo(const ConfigCase &c, std::ostream *os)
{
    *os << c.name;
}

// Bit 7 of an endpoint address marks the IN direction, so this is bulk in, bulk out and interrupt
// in on a single interface. The interrupt-in pipe is what sets it apart from the serial layouts
// and makes it the CDC type.
yk::sim::Bytes OneVendorInterfaceCdc()
{
    ConfigBuilder c(1, 0x80);
    c.Interface(0, 0, 3);
    c.Endpoint(0x81, kBulk, 64);
    c.Endpoint(0x02, kBulk, 64);
    c.Endpoint(0x83, kInterrupt, 16, 9);
    return c.Build();
}

// An interrupt pipe without bulk pipes gives no usable type, and the start fails. NoEndpoints
// below has even less but is accepted as the control type.
yk::sim::Bytes InterruptOnly()
{
    ConfigBuilder c(1, 0x80);
    c.Interface(0, 0, 1);
    c.Endpoint(0x83, kInterrupt, 16, 9);
    return c.Build();
}

yk::sim::Bytes NoEndpoints()
{
    ConfigBuilder c(1, 0x80);
    c.Interface(0, 0, 0);
    return c.Build();
}

// Data interface 1 has an empty setting 0 and its pipes in setting 1; a
// third interface follows.
yk::sim::Bytes AlternateData()
{
    // The builder takes the configuration value and its attributes, and Interface takes number,
    // alternate setting and endpoint count first. Setting 1 must replace the empty setting 0, and
    // interface 2 must still be selected, which gives the mask 0x7.
    ConfigBuilder c(1, 0x80);
    c.Interface(0, 0, 1, kCdcClass, 0x02, 0x01);
    c.Endpoint(0x83, kInterrupt, 16, 9);
    c.Interface(1, 0, 0, 0x0A, 0, 0);
    c.Interface(1, 1, 2, 0x0A, 0, 0);
    c.Endpoint(0x81, kBulk, 64);
    c.Endpoint(0x02, kBulk, 64);
    c.Interface(2, 0, 0, kVendorClass, 0, 0);
    return c.Build();
}

// OBEX: a control interface without endpoints, then the data interface's
// settings; only data alternates are taken after the first interface.
yk::sim::Bytes ObexLayout()
{
    // Interface 2 is there to be passed over. Its interrupt endpoint 0x84 would otherwise turn the
    // port into the CDC type, but the row expects the serial type, no interrupt pipe and the mask
    // 0x3.
    ConfigBuilder c(1, 0x80);
    c.Interface(0, 0, 0, kCdcClass, 0x0B, 0x00);
    c.Interface(1, 0, 0, 0x0A, 0, 0);
    c.Interface(1, 1, 2, 0x0A, 0, 0);
    c.Endpoint(0x81, kBulk, 64);
    c.Endpoint(0x02, kBulk, 64);
    c.Interface(2, 0, 1, kVendorClass, 0, 0);
    c.Endpoint(0x84, kInterrupt, 8, 9);
    return c.Build();
}

// An interrupt-out endpoint ahead of the interrupt-in one, or alone: only
// an interrupt-in pipe carries notifications.
yk::sim::Bytes InterruptOut(bool alsoIn)
{
    ConfigBuilder c(1, 0x80);
    // The declared count follows the endpoints actually added, because a count that differs is
    // refused before any pipe gets a role. With 0x84 present the port is CDC, and with 0x03 alone
    // it is serial.
    c.Interface(0, 0, alsoIn ? 4 : 3);
    c.Endpoint(0x81, kBulk, 64);
    c.Endpoint(0x02, kBulk, 64);
    c.Endpoint(0x03, kInterrupt, 16, 9);
    if (alsoIn) {
        c.Endpoint(0x84, kInterrupt, 16, 9);
    }
    return c.Build();
}

// The addresses differ from those of InterruptOnly, and the value is 2, so a test can tell which
// configuration the pipes came from.
yk::sim::Bytes SecondConfiguration()
{
    ConfigBuilder c(2, 0x80);
    c.Interface(0, 0, 2);
    c.Endpoint(0x85, kBulk, 64);
    c.Endpoint(0x06, kBulk, 64);
    return c.Build();
}

// The expected values of a row run from type, comm and data interface to the three endpoints, the
// mask and the chunk. For "cdc two interfaces" that reads: comm 0, data 1, pipes 0x81, 0x02 and
// 0x83, mask 0x3, chunks of 256 bytes. Rows with the same type look for different banner lines, so
// that more of the banner is covered.
const ConfigCase kCases[] = {
    {"cdc one vendor interface", PlainDevice(), {OneVendorInterfaceCdc()}, {}, STATUS_SUCCESS, kCdc, 0, 0, 0x81,
     0x02, 0x83, 0x1, 256, "   | Device Type: CDC-TYPE      |"},
    {"cdc two interfaces", CdcDevice(), {CdcTwoInterfaceConfig()}, {}, STATUS_SUCCESS, kCdc, 0, 1, 0x81, 0x02, 0x83,
     0x3, 256, "   |   IF: CT00-CC00-DA01       |"},
    {"serial default unit", PlainDevice(), {SerialConfig()}, {}, STATUS_SUCCESS, kSerial, 0, 0, 0x81, 0x02, 0, 0x1,
     2048, "   | DeviceType: SERIAL            |"},
    {"serial unit 512", PlainDevice(), {SerialConfig()}, 512, STATUS_SUCCESS, kSerial, 0, 0, 0x81, 0x02, 0, 0x1, 512,
     "      EP(0x81, 0x2)"},
    {"control", PlainDevice(), {NoEndpoints()}, {}, STATUS_SUCCESS, kControl, 0, 0, 0, 0, 0, 0x1, 0,
     "   | DeviceType: CONTROL           |"},
    {"none", PlainDevice(), {InterruptOnly()}, {}, STATUS_INSUFFICIENT_RESOURCES, kNone, 0, 0, 0, 0, 0, 0, 0,
     "   | Device Type: NONE          |"},
    {"alternate data setting", CdcDevice(), {AlternateData()}, {}, STATUS_SUCCESS, kCdc, 0, 1, 0x81, 0x02, 0x83,
     0x7, 256, "      EP(0x81, 0x2, 0x83)"},
    {"obex layout", CdcDevice(), {ObexLayout()}, {}, STATUS_SUCCESS, kSerial, 0, 1, 0x81, 0x02, 0, 0x3, 2048,
     "   |   IF: CT00-CC00-DA01          |"},
    {"interrupt out before interrupt in", PlainDevice(), {InterruptOut(true)}, {}, STATUS_SUCCESS, kCdc, 0, 0, 0x81,
     0x02, 0x84, 0x1, 256, "      EP(0x81, 0x2, 0x84)"},
    {"interrupt out only", PlainDevice(), {InterruptOut(false)}, {}, STATUS_SUCCESS, kSerial, 0, 0, 0x81, 0x02, 0,
     0x1, 2048, "   | DeviceType: SERIAL            |"},
    {"configuration 0 fails", PlainDevice(2), {InterruptOnly(), SecondConfiguration()}, {}, STATUS_SUCCESS,
     kSerial, 0, 0, 0x85, 0x06, 0, 0x1, 2048, "      EP(0x85, 0x6)"},
};

class Configuration : public testing::TestWithParam<ConfigCase> {};

TEST_P(Configuration, SelectsClassifiesAndPrintsItsBanner)
{
    const ConfigCase &c = GetParam();
    // The banner must occur exactly once, so lines left in the log by an earlier test have to go
    // first.
    yk::platform::ClearDebugLog();
    Rig rig;
    FunctionPlan plan;
    plan.writeUnit = c.writeUnit;
    auto ports = rig.Plug(c.device, c.configurations, {plan});
    // Fatal on a mismatch, because ports[0] is used from here on.
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].startStatus, c.start);
    // Checked before the early return below, since a device without a usable type must print its
    // banner too.
    EXPECT_EQ(yk::platform::CountDebugLines(c.banner), 1u) << c.banner;
    if (!NT_SUCCESS(c.start)) {
        // The failed device was removed, and its port with it.
        EXPECT_EQ(ports[0].node->state, yk::host::DevState::StartFailed);
        return;
    }
    YkUsbPortView v = ports[0].View();
    EXPECT_EQ(v.DeviceType, c.type);
    EXPECT_EQ(v.DeviceState & 0x7, 0x7);
    EXPECT_EQ(v.CommInterfaceNumber, c.comm);
    EXPECT_EQ(v.DataInterfaceNumber, c.data);
    EXPECT_EQ(v.BulkInEndpoint, c.bulkIn);
    EXPECT_EQ(v.BulkOutEndpoint, c.bulkOut);
    EXPECT_EQ(v.InterruptEndpoint, c.interrupt);
    EXPECT_EQ(v.InterfaceMask, c.interfaces);
    // The control type has no bulk-out pipe, so its chunk size is not compared.
    if (c.bulkOut != 0) {
        EXPECT_EQ(v.WriteChunkSize, c.chunk);
    }
    EXPECT_TRUE(v.HasConfigurationHandle);
    auto selected = SetConfigurationsSeen(*ports[0].model);
    ASSERT_FALSE(selected.empty());
    // The last selection counts, since an earlier configuration may have been tried before it. The
    // value the port reports must be the one the device really holds.
    EXPECT_EQ(selected.back(), v.SelectedConfigurationValue);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, Configuration, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ConfigCase> &info) {
                             // googletest allows only letters, digits and underscores in these
                             // names, so "serial unit 512" becomes serial_unit_512. Two names that
                             // differ only in such replaced characters would collide.
                             std::string name = info.param.name;
                             for (char &ch : name) {
                                 // The cast matters because isalnum is undefined for a negative
                                 // char.
                                 if (!isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

TEST(ConfigurationDetails, AlternateSettingReplacesItsInterfaceAndTheThirdIsKept)
{
    Rig rig;
    auto ports = rig.Plug(CdcDevice(), {AlternateData()}, {FunctionPlan{}});
    ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
    YkUsbPortView v = ports[0].View();
    // The table is indexed by interface number. Interface 1 moved to its setting with pipes, while
    // interface 2 has just setting 0 and must not inherit the 1.
    EXPECT_EQ(v.AlternateSetting[1], 1);
    EXPECT_EQ(v.AlternateSetting[2], 0);
}

TEST(ConfigurationDetails, SecondConfigurationIsSelectedWhenTheFirstFails)
{
    Rig rig;
    // InterruptOnly has value 1 and no bulk pipes, so the start has to go on to the second
    // configuration instead of giving up.
    auto ports = rig.Plug(PlainDevice(2), {InterruptOnly(), SecondConfiguration()}, {FunctionPlan{}});
    ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
    EXPECT_EQ(ports[0].View().SelectedConfigurationValue, 2);
    // The first configuration's NONE banner was printed before the second
    // was taken.
    EXPECT_GE(yk::platform::CountDebugLines("   | Device Type: NONE          |"), 1u);
}

TEST(ConfigurationDetails, BulkOutPacketSizeRaisesTheMinimumInPacket)
{
    Rig rig;
    auto ports = rig.Plug(PlainDevice(), {SerialConfig(512)}, {FunctionPlan{}});
    ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
    YkUsbPortView v = ports[0].View();
    EXPECT_EQ(v.BulkOutMaxPacketSize, 512);
    // The minimum follows the bulk-out packet size up to 512. The next test checks that the pipe
    // in use, and not another one, has this effect.
    EXPECT_EQ(v.MinInPktSize, 512);
}

// A second bulk-out pipe in the configuration does not change the sizes of
// the one the port writes to.
TEST(ConfigurationDetails, BulkOutSizesComeFromTheSelectedPipe)
{
    ConfigBuilder c(1, 0x80);
    c.Interface(0, 0, 3);
    c.Endpoint(0x81, kBulk, 64);
    c.Endpoint(0x02, kBulk, 64);
    // Larger than the pipe before it, and second in order. Taking the sizes from the last or the
    // biggest bulk-out pipe would give 512 and fail the checks below.
    c.Endpoint(0x04, kBulk, 512);
    Rig rig;
    auto ports = rig.Plug(PlainDevice(), {c.Build()}, {FunctionPlan{}});
    ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
    YkUsbPortView v = ports[0].View();
    EXPECT_EQ(v.BulkOutEndpoint, 0x02);
    EXPECT_EQ(v.BulkOutMaxPacketSize, 64);
    EXPECT_LT(v.MinInPktSize, 512);
}

// SET_INTERFACE requests the bus sent for interface `number`.
size_t SetInterfacesSeen(const ScriptedModel &model, uint16_t number)
{
    size_t n = 0;
    for (const auto &seen : model.Log()) {
        // Request type 0x01 with request 0x0B is the standard SET_INTERFACE, with the interface in
        // wIndex and the setting in wValue. The setting is not looked at, so selecting setting 1
        // and then setting 2 counts as two.
        if (seen.kind == yk::sim::TransferKind::Control && seen.setup.bmRequestType == 0x01 &&
            seen.setup.bRequest == 0x0B && seen.setup.wIndex == number) {
            n++;
        }
    }
    return n;
}

// An interface is selected once, whatever number of alternate settings it
// offers: in the OBEX layout its first data alternate, otherwise its last
// setting with endpoints.
TEST(ConfigurationDetails, AnInterfaceIsSelectedOnceWhateverItsAlternates)
{
    // Both layouts give data interface 1 an empty setting 0 and two settings with their own bulk
    // pipes. The subclass of the first interface, 0x0B here and 0x02 in the plain one, tells them
    // apart.
    ConfigBuilder obex(1, 0x80);
    obex.Interface(0, 0, 0, kCdcClass, 0x0B, 0x00);
    obex.Interface(1, 0, 0, 0x0A, 0, 0);
    obex.Interface(1, 1, 2, 0x0A, 0, 0);
    obex.Endpoint(0x81, kBulk, 64);
    obex.Endpoint(0x02, kBulk, 64);
    obex.Interface(1, 2, 2, 0x0A, 0, 0);
    obex.Endpoint(0x83, kBulk, 64);
    obex.Endpoint(0x04, kBulk, 64);

    ConfigBuilder plain(1, 0x80);
    plain.Interface(0, 0, 1, kCdcClass, 0x02, 0x01);
    plain.Endpoint(0x85, kInterrupt, 16, 9);
    plain.Interface(1, 0, 0, 0x0A, 0, 0);
    plain.Interface(1, 1, 2, 0x0A, 0, 0);
    plain.Endpoint(0x81, kBulk, 64);
    plain.Endpoint(0x02, kBulk, 64);
    plain.Interface(1, 2, 2, 0x0A, 0, 0);
    plain.Endpoint(0x83, kBulk, 64);
    plain.Endpoint(0x04, kBulk, 64);

    struct Case {
        const char *name;
        yk::sim::Bytes config;
        uint8_t alternate;
        uint8_t bulkOut;
    };
    // The OBEX layout stops at setting 1 and writes to 0x02. The plain one ends at setting 2 and
    // writes to 0x04. The endpoint check shows that the pipes belong to the setting reported.
    const Case cases[] = {{"obex", obex.Build(), 1, 0x02}, {"plain", plain.Build(), 2, 0x04}};
    for (const Case &c : cases) {
        // A new rig for each case, so the second device starts without the first one's port.
        Rig rig;
        auto ports = rig.Plug(CdcDevice(), {c.config}, {FunctionPlan{}});
        ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS) << c.name;
        YkUsbPortView v = ports[0].View();
        EXPECT_EQ(v.AlternateSetting[1], c.alternate) << c.name;
        EXPECT_EQ(v.BulkOutEndpoint, c.bulkOut) << c.name;
        EXPECT_EQ(SetInterfacesSeen(*ports[0].model, 1), 1u) << c.name;
    }
}

TEST(ConfigurationDetails, RemoteWakeupIsEnabledWhenTheConfigurationOffersIt)
{
    Rig rig;
    FunctionPlan second;
    // Both devices stay plugged into one rig at the same time, so the second needs a port name of
    // its own.
    second.portName = "COM6";
    // Bit 5 of the attributes, 0x20, announces remote wakeup. 0xA0 has it and 0x80 does not; the
    // two configurations are otherwise built alike.
    auto wake = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig(0xA0)}, {FunctionPlan{}});
    auto noWake = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig(0x80)}, {second});
    ASSERT_EQ(wake[0].startStatus, STATUS_SUCCESS);
    ASSERT_EQ(noWake[0].startStatus, STATUS_SUCCESS);
    EXPECT_EQ(wake[0].View().RemoteWakeupEnabled, 1);
    EXPECT_EQ(noWake[0].View().RemoteWakeupEnabled, 0);
    EXPECT_EQ(wake[0].View().CommFeatureSupported, 1);
}

// ---------------------------------------------------------------------------
// MDLM signature and the framing query
// ---------------------------------------------------------------------------

struct MdlmCase {
    const char *name;
    bool guid;
    uint8_t byte4, byte5;
    // Without a value the test queues no answer at all, and the query is expected to fail.
    std::optional<yk::sim::Bytes> answer;  // the device's answer to the query
    bool queried;
    uint8_t framing;
};

void PrintTo(const MdlmCase &c, std::ostream *os)
{
    *os << c.name;
}

// Framing needs the signature, its detail bytes and the exact answer BTST; each row after the
// first takes one of these away. The last two rows still queue a good answer, so their framing of
// 0 must come from never asking.
const MdlmCase kMdlmCases[] = {
    {"signature and BTST", true, 1, 1, yk::sim::Bytes{'B', 'T', 'S', 'T'}, true, 1},
    {"signature, other answer", true, 1, 1, yk::sim::Bytes{'B', 'T', 'S', 'X'}, true, 0},
    {"signature, short answer", true, 1, 1, yk::sim::Bytes{'B', 'T', 'S'}, true, 0},
    {"signature, query stalled", true, 1, 1, std::nullopt, true, 0},
    {"no guid", false, 1, 1, yk::sim::Bytes{'B', 'T', 'S', 'T'}, false, 0},
    {"detail bit missing", true, 1, 0, yk::sim::Bytes{'B', 'T', 'S', 'T'}, false, 0},
};

class MdlmSignature : public testing::TestWithParam<MdlmCase> {};

TEST_P(MdlmSignature, DecidesTheFramingQuery)
{
    const MdlmCase &c = GetParam();
    Rig rig;
    auto ports = rig.Plug(PlainDevice(), {MdlmConfig(c.guid, c.byte4, c.byte5)}, {FunctionPlan{}},
                          [&](ScriptedModel &model, size_t) {
                              if (c.answer) {
                                  // Queued from the callback so that the answer is in place when
                                  // the start sends its query. 0xC0 is a vendor request to the
                                  // device that reads data back.
                                  model.QueueControl(0xFE, Response::Ok(*c.answer), 0xC0);
                              }
                          });
    // Each row must start, including those with a wrong, short or missing answer: a failed query
    // turns framing off but does not cost the port.
    ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
    YkUsbPortView v = ports[0].View();
    // The match depends on the GUID alone. In the row "detail bit missing" it is 1 while the query
    // stays off.
    EXPECT_EQ(v.MdlmGuidMatched, c.guid ? 1 : 0);
    EXPECT_EQ(v.FramingQueryEnabled, c.queried ? 1 : 0);
    EXPECT_EQ(v.WriteFraming, c.framing);
    size_t queries = 0;
    for (const auto &setup : ClassAndVendorRequests(*ports[0].model)) {
        if (setup.bRequest == 0xFE) {
            ++queries;
            EXPECT_EQ(setup.bmRequestType, 0xC0);
            EXPECT_EQ(setup.wValue, 0);
            EXPECT_EQ(setup.wIndex, 0);
            // Four bytes, the length of BTST.
            EXPECT_EQ(setup.wLength, 4);
        }
    }
    // Exactly one query when it is due, so a bad or missing answer must not lead to a second try.
    EXPECT_EQ(queries, c.queried ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MdlmSignature, testing::ValuesIn(kMdlmCases),
                         [](const testing::TestParamInfo<MdlmCase> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name) {
                                 if (!isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

// ---------------------------------------------------------------------------
// Descriptors that cannot be trusted
// ---------------------------------------------------------------------------

struct BadCase {
    const char *name;
    yk::sim::Bytes configuration;  // what the device answers for configuration 0
    NTSTATUS start;
    // Checked along with the status, because most rows share STATUS_DEVICE_CONFIGURATION_ERROR and
    // only the message tells which rule refused them.
    const char *message;  // part of the debug message that says why
};

void PrintTo(const BadCase &c, std::ostream *os)
{
    *os << c.name;
}

// Writes wTotalLength, low byte first, without touching the real size: 200 becomes 0xC8, 0x00. It
// works on its own copy and needs at least four bytes.
yk::sim::Bytes WithTotal(yk::sim::Bytes bytes, uint16_t total)
{
    bytes[2] = static_cast<uint8_t>(total);
    bytes[3] = static_cast<uint8_t>(total >> 8);
    return bytes;
}

yk::sim::Bytes Raw(std::initializer_list<uint8_t> tail, uint8_t interfaces = 1)
{
    // A nine-byte configuration header with the tail appended unchanged, so the tail may break any
    // rule. The total length is right by default: one nine-byte interface gives 18. The interface
    // count goes into the header alone and need not agree with the tail.
    yk::sim::Bytes b = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
    b.insert(b.end(), tail.begin(), tail.end());
    return WithTotal(b, static_cast<uint16_t>(b.size()));
}

// Five IN and four OUT endpoints, with counts that match what each interface declares. The
// descriptors are well formed, so the refusal comes from the number of pipes.
yk::sim::Bytes NinePipes()
{
    ConfigBuilder c(1, 0x80);
    c.Interface(0, 0, 5);
    for (uint8_t i = 1; i <= 5; ++i) {
        c.Endpoint(static_cast<uint8_t>(0x80 | i), kBulk, 64);
    }
    c.Interface(1, 0, 4);
    for (uint8_t i = 6; i <= 9; ++i) {
        c.Endpoint(i, kBulk, 64);
    }
    return c.Build();
}

// Each row breaks one rule. In "endpoint past wTotalLength" the header and interface take 18 bytes
// and five more follow, so the total is 23, but the endpoint claims seven and would end at 25. A
// bLength of 0 would keep a walk over the descriptors from moving on. Seventeen interfaces and
// nine pipes have statuses of their own.
const BadCase kBadCases[] = {
    {"interface number 16", Raw({9, 4, 16, 0, 2, 0xFF, 0, 0, 0, 7, 5, 0x81, 2, 64, 0, 0, 7, 5, 0x02, 2, 64, 0, 0}),
     STATUS_DEVICE_CONFIGURATION_ERROR, "interface number 16 or above"},
    {"interface number 200", Raw({9, 4, 200, 0, 0, 0xFF, 0, 0, 0}), STATUS_DEVICE_CONFIGURATION_ERROR,
     "interface number 16 or above"},
    {"bLength 0", Raw({9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 0, 5, 0x81, 2, 64, 0, 0}), STATUS_DEVICE_CONFIGURATION_ERROR,
     "descriptor with bLength (0)"},
    {"bLength 1", Raw({9, 4, 0, 0, 0, 0xFF, 0, 0, 0, 1, 0x24}), STATUS_DEVICE_CONFIGURATION_ERROR,
     "descriptor with bLength (1)"},
    {"endpoint past wTotalLength", Raw({9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x81, 2, 64}),
     STATUS_DEVICE_CONFIGURATION_ERROR, "runs past wTotalLength"},
    {"class descriptor past wTotalLength", Raw({9, 4, 0, 0, 0, 0xFF, 0, 0, 0, 21, 0x24, 0x12, 0, 1}),
     STATUS_DEVICE_CONFIGURATION_ERROR, "runs past wTotalLength"},
    {"more endpoints than declared",
     Raw({9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x81, 2, 64, 0, 0, 7, 5, 0x02, 2, 64, 0, 0}),
     STATUS_DEVICE_CONFIGURATION_ERROR, "more endpoints than bNumEndpoints"},
    {"fewer endpoints than declared", Raw({9, 4, 0, 0, 3, 0xFF, 0, 0, 0, 7, 5, 0x81, 2, 64, 0, 0}),
     STATUS_DEVICE_CONFIGURATION_ERROR, "interface endpoint count differs"},
    {"endpoint before any interface", Raw({7, 5, 0x81, 2, 64, 0, 0, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0}),
     STATUS_DEVICE_CONFIGURATION_ERROR, "endpoint outside an interface"},
    {"short interface descriptor", Raw({5, 4, 0, 0, 0}), STATUS_DEVICE_CONFIGURATION_ERROR,
     "short interface descriptor"},
    {"total length below the header", WithTotal(Raw({9, 4, 0, 0, 0, 0xFF, 0, 0, 0}), 4),
     STATUS_DEVICE_CONFIGURATION_ERROR, "total length 4 refused"},
    {"total length beyond what the device sends", WithTotal(Raw({9, 4, 0, 0, 0, 0xFF, 0, 0, 0}), 200),
     STATUS_DEVICE_CONFIGURATION_ERROR, "total length 200, 18 bytes read"},
    {"seventeen interfaces", Raw({9, 4, 0, 0, 0, 0xFF, 0, 0, 0}, 17), STATUS_NO_MEMORY,
     "configuration with 17 interfaces refused"},
    {"nine pipes", NinePipes(), STATUS_INSUFFICIENT_RESOURCES, "no usable configuration"},
};

class UntrustedDescriptors : public testing::TestWithParam<BadCase> {};

TEST_P(UntrustedDescriptors, AreRefusedWithAClearStatusAndMessage)
{
    const BadCase &c = GetParam();
    // The checks below ask for at least one line, which a message from an earlier row could
    // satisfy.
    yk::platform::ClearDebugLog();
    Rig rig;
    // The device is plugged with a good configuration, and the answers queued here stand in for
    // it. A start that succeeded would therefore mean the bad bytes were not examined.
    auto ports = rig.Plug(PlainDevice(), {SerialConfig()}, {FunctionPlan{}}, [&](ScriptedModel &model, size_t) {
        // The device descriptor, then configuration 0: its first nine bytes
        // and then the whole of it.
        yk::sim::Bytes header(c.configuration.begin(), c.configuration.begin() + 9);
        // Request 0x06 with type 0x80 is the standard GET_DESCRIPTOR, used for the device and the
        // configuration alike. The answers must be queued in the order the start reads them.
        model.QueueControl(0x06, Response::Ok(PlainDevice()), 0x80);
        model.QueueControl(0x06, Response::Ok(header), 0x80);
        model.QueueControl(0x06, Response::Ok(c.configuration), 0x80);
    });
    EXPECT_EQ(ports[0].startStatus, c.start);
    EXPECT_GE(yk::platform::CountDebugLines(c.message), 1u) << c.message;
    EXPECT_GE(yk::platform::CountDebugLines("start failed"), 1u);
    // Refusal has to come before SET_CONFIGURATION, so the device is never put into a
    // configuration whose descriptors are bad.
    EXPECT_TRUE(SetConfigurationsSeen(*ports[0].model).empty()) << "nothing was selected on the bus";
}

INSTANTIATE_TEST_SUITE_P(Cases, UntrustedDescriptors, testing::ValuesIn(kBadCases),
                         [](const testing::TestParamInfo<BadCase> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name) {
                                 if (!isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

TEST(UntrustedDevice, ShortDeviceDescriptorFailsTheStart)
{
    Rig rig;
    auto ports = rig.Plug(PlainDevice(), {SerialConfig()}, {FunctionPlan{}}, [](ScriptedModel &model, size_t) {
        // Eight bytes of a descriptor whose first byte still claims 18. The length received has to
        // be checked, since the claimed one looks right.
        model.QueueControl(0x06, Response::Ok({18, 1, 0, 2, 0, 0, 0, 64}), 0x80);
    });
    // Differs from the status used for malformed configurations, because no configuration has been
    // read at this point.
    EXPECT_EQ(ports[0].startStatus, STATUS_DEVICE_DATA_ERROR);
    EXPECT_GE(yk::platform::CountDebugLines("device descriptor of 8 bytes refused"), 1u);
}

TEST(UntrustedDevice, AConfigurationThatKeepsFailingEndsTheStartCleanly)
{
    Rig rig;
    // The device claims 255 configurations and stalls every read of them.
    auto ports = rig.Plug(PlainDevice(), {SerialConfig()}, {FunctionPlan{}}, [](ScriptedModel &model, size_t) {
        // 255 is the most the one-byte count can hold, so this is the longest run of attempts a
        // device can cause.
        model.QueueControl(0x06, Response::Ok(DeviceDescriptor(0x1209, 0x5A02, 0, 0, 0, 255)), 0x80);
        // One stall for each claimed configuration. With fewer, a later read could get the good
        // SerialConfig and the start might succeed.
        for (int i = 0; i < 255; ++i) {
            model.QueueControl(0x06, Response::StallIt(), 0x80);
        }
    });
    // Accepts any status of error severity. What matters is that the start ends after the last
    // configuration and reports failure.
    EXPECT_TRUE(NT_ERROR(ports[0].startStatus));
    EXPECT_GE(yk::platform::CountDebugLines("no usable configuration among 255"), 1u);
}

}  // namespace
}  // namespace ykusb
