// Checking of descriptor bytes: structure of good descriptors, and a clear
// message naming the place of each kind of fault.

#include <gtest/gtest.h>

#include "descriptor_builder.hpp"

namespace yk::sim {
namespace {

using test::ConfigBuilder;
using test::kBulk;
using test::kInterrupt;

// Covers the parsed view of a two-interface configuration: a setting is one interface descriptor
// with what follows it, so interface 1 with its two alternates brings the number of settings to
// three.
TEST(Descriptors, GoodConfigurationIsParsedIntoSettingsAndEndpoints)
{
    Bytes config = ConfigBuilder()
                       .Interface(0, 0, 1, 2, 2, 1)
                       .Raw({5, 0x24, 0, 0x10, 1})
                       .Endpoint(0x81, kInterrupt, 16, 5)
                       .Interface(1, 0, 0, 0x0A, 0, 0)
                       .Interface(1, 1, 2, 0x0A, 0, 0)
                       .Endpoint(0x82, kBulk, 512)
                       .Endpoint(0x02, kBulk, 0x1200)  // high bits are the transactions field
                       .Build();
    ConfigurationInfo info = ParseConfiguration(config);
    ASSERT_EQ(info.settings.size(), 3u);
    EXPECT_EQ(info.numInterfaces, 2);
    EXPECT_EQ(info.InterfaceNumbers(), (std::vector<uint8_t>{0, 1}));
    const AltSettingInfo *comm = info.Find(0, 0);
    ASSERT_NE(comm, nullptr);
    EXPECT_EQ(comm->interfaceClass, 2);
    // The length covers everything up to the next interface descriptor: 9 for the interface, 5 for
    // the class-specific descriptor and 7 for the endpoint, 21 in all.
    EXPECT_EQ(comm->length, 9u + 5 + 7);  // the class-specific descriptor belongs to it
    ASSERT_EQ(comm->endpoints.size(), 1u);
    EXPECT_EQ(comm->endpoints[0].type(), EndpointType::Interrupt);
    EXPECT_TRUE(comm->endpoints[0].in());
    const AltSettingInfo *data = info.Find(1, 1);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->endpoints.size(), 2u);
    // The packet size is the low 11 bits of the field, so 0x1200 gives 0x200, or 512 bytes.
    EXPECT_EQ(data->endpoints[1].maxPacketSize, 0x200);
    EXPECT_FALSE(data->endpoints[1].in());
    // The builder's default attributes are 0xA0, in which bit 5 (0x20) announces remote wakeup.
    EXPECT_TRUE(info.RemoteWakeup());
}

// The message is a fragment that is searched for in the exception text, so a case can give just
// the part that matters to it.
struct BadConfiguration {
    const char *name;
    Bytes bytes;
    const char *message;
};

// Overwrites the total length in a copy. ConfigBuilder fills in a correct total, so a test needs
// this to state a false one, or to correct it after changing the size by hand.
Bytes WithTotal(Bytes b, uint16_t total)
{
    b[2] = static_cast<uint8_t>(total);
    b[3] = static_cast<uint8_t>(total >> 8);
    return b;
}

TEST(Descriptors, MalformedConfigurationsAreRefusedWithWhereAndWhat)
{
    // The base for several cases is 9 + 9 + 7 = 25 bytes, which puts the endpoint descriptor at
    // offset 18.
    Bytes good = ConfigBuilder().Interface(0, 0, 1).Endpoint(0x81, kBulk, 64).Build();
    Bytes zeroLength = good;
    zeroLength[18] = 0;  // bLength of the endpoint descriptor
    Bytes pastEnd = good;
    // A length of 9 at offset 18 would end at 27, two bytes past the total of 25.
    pastEnd[18] = 9;
    Bytes cut(good.begin(), good.end() - 1);
    // The total is lowered to 24 along with the data. Otherwise the check of the total against the
    // given size could answer first, and the endpoint with 6 of its 7 bytes left would not be
    // reached.
    cut = WithTotal(cut, static_cast<uint16_t>(cut.size()));
    // Each entry is meant to differ from a good configuration in one respect, so that the expected
    // message belongs to that check. That is why the wrong-type case has its total set to the true
    // 9 bytes.
    std::vector<BadConfiguration> cases = {
        {"too short", {9, 2, 9}, "needs at least 9 bytes"},
        {"wrong type", WithTotal({9, 3, 0, 0, 0, 1, 0, 0x80, 0}, 9), "bDescriptorType is 0x3"},
        {"total differs", WithTotal(good, 99), "wTotalLength is 99 but 25 bytes are given"},
        {"zero bLength", zeroLength, "offset 18: bLength is 0"},
        {"descriptor past end", pastEnd, "offset 18: descriptor of type 0x5 with bLength 9 runs past wTotalLength"},
        {"endpoint cut off", cut, "runs past wTotalLength"},
        {"missing endpoint", ConfigBuilder().Interface(0, 0, 2).Endpoint(0x81, kBulk, 64).Build(),
         "declares 2 endpoints but 1 follow it"},
        {"extra endpoint",
         ConfigBuilder().Interface(0, 0, 1).Endpoint(0x81, kBulk, 64).Endpoint(0x01, kBulk, 64).Build(),
         "declares 1 endpoints but more follow it"},
        {"endpoint without interface", ConfigBuilder().Endpoint(0x81, kBulk, 64).Build(),
         "endpoint descriptor outside any interface"},
        {"endpoint zero", ConfigBuilder().Interface(0, 0, 1).Endpoint(0x80, kBulk, 64).Build(),
         "not a valid non-control endpoint"},
        {"zero packet size", ConfigBuilder().Interface(0, 0, 1).Endpoint(0x81, kBulk, 0).Build(),
         "wMaxPacketSize 0"},
        {"duplicate endpoint",
         ConfigBuilder().Interface(0, 0, 2).Endpoint(0x81, kBulk, 64).Endpoint(0x81, kBulk, 64).Build(),
         "appears twice in one interface setting"},
        {"endpoint shared by interfaces",
         ConfigBuilder().Interface(0, 0, 1).Endpoint(0x81, kBulk, 64).Interface(1, 0, 1).Endpoint(0x81, kBulk, 64).Build(),
         "is used by interfaces 0 and 1"},
        {"no alternate 0", ConfigBuilder().Interface(0, 1, 0).Build(), "interface 0 has no alternate setting 0"},
        {"short interface", ConfigBuilder().Raw({5, 4, 0, 0, 0}).Build(), "interface descriptor with bLength 5"},
        {"association past interfaces", ConfigBuilder().Association(0, 3).Interface(0, 0, 0).Interface(1, 0, 0).Build(),
         "names interface 2, which the configuration does not have"},
        {"nested configuration", ConfigBuilder().Raw({9, 2, 9, 0, 0, 1, 0, 0x80, 0}).Build(),
         "descriptor of type 0x2 inside a configuration"},
    };
    for (const auto &c : cases) {
        try {
            ParseConfiguration(c.bytes);
            // ADD_FAILURE does not leave the test, so the remaining cases still run after one has
            // been accepted.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const DescriptorError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.name << ": message was \"" << e.what() << "\"";
        }
    }
}

TEST(Descriptors, InterfaceCountMustMatchTheDescribedInterfaces)
{
    Bytes config = ConfigBuilder().Interface(0, 0, 0).Interface(1, 0, 0).Build();
    // The count is changed after Build, because the builder derives it from the interfaces added
    // and would write 2.
    config[4] = 3;
    // Two checks in one: the inner handler compares the entire message, then throws again so that
    // EXPECT_THROW still sees the exception. Without the rethrow the outer check would report that
    // nothing was thrown.
    EXPECT_THROW(
        {
            try {
                ParseConfiguration(config);
            } catch (const DescriptorError &e) {
                EXPECT_STREQ(e.what(),
                             "configuration descriptor, offset 4: bNumInterfaces is 3 but 2 interfaces are described");
                throw;
            }
        },
        DescriptorError);
}

TEST(Descriptors, DeviceDescriptorFaultsAreNamed)
{
    Bytes config = ConfigBuilder().Interface(0, 0, 0).Build();
    // The cases cover the device descriptor's own length and how it agrees with the configurations
    // passed beside it. The last one shows that a configuration's message is kept and prefixed
    // with the index of that configuration.
    struct Case {
        Bytes device;
        std::vector<Bytes> configs;
        const char *message;
    } cases[] = {
        {Bytes(17, 0), {config}, "device descriptor: must be 18 bytes, has 17"},
        {test::DeviceDescriptor(1, 1, 0, 0, 0, 2), {config}, "bNumConfigurations is 2 but 1 configuration"},
        {test::DeviceDescriptor(1, 1, 0, 0, 0, 0), {}, "bNumConfigurations is 0"},
        {test::DeviceDescriptor(1, 1, 0, 0, 0, 2), {config, config}, "bConfigurationValue 1 is used by another"},
        {test::DeviceDescriptor(), {ConfigBuilder(0).Interface(0, 0, 0).Build()}, "bConfigurationValue 0 is reserved"},
        {test::DeviceDescriptor(), {Bytes{9, 2, 9, 0}}, "configuration 0: configuration descriptor: needs at least 9"},
    };
    Bytes badPacket = test::DeviceDescriptor();
    // Endpoint 0 of a USB 2.0 device may use packets of 8, 16, 32 or 64 bytes, so 12 has to be
    // refused.
    badPacket[7] = 12;
    EXPECT_THROW(ParseDevice(badPacket, {config}), DescriptorError);
    for (const auto &c : cases) {
        try {
            ParseDevice(c.device, c.configs);
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const DescriptorError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // The three values have different high and low bytes, so reading a field in the wrong byte
    // order would show.
    DeviceInfo ok = ParseDevice(test::DeviceDescriptor(0x1234, 0x5678, 0, 0, 0, 1, 0x0210), {config});
    EXPECT_EQ(ok.vendorId, 0x1234);
    EXPECT_EQ(ok.productId, 0x5678);
    EXPECT_EQ(ok.bcdDevice, 0x0210);
}

}  // namespace
}  // namespace yk::sim
