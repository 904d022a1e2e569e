// The composite split: which functions a device is made of and what each
// function's configuration descriptor holds.

#include <gtest/gtest.h>

#include "descriptor_builder.hpp"
#include "yk/sim/composite.hpp"

namespace yk::sim {
namespace {

using test::ConfigBuilder;
using test::kBulk;
using test::kInterrupt;

// Walks the descriptors behind the 9-byte configuration header, stepping by the length byte that
// leads each one, and collects the number of each interface descriptor (type 4). Alternate
// settings are not merged: an interface with alternates 0 and 1 appears twice, which is why
// interface 3 below is expected as {3, 3}.
std::vector<uint8_t> InterfacesIn(const Bytes &config)
{
    std::vector<uint8_t> numbers;
    for (size_t pos = 9; pos + 1 < config.size(); pos += config[pos]) {
        // A zero length would leave pos where it is and the loop would not end, so the walk stops
        // and returns what it has found so far.
        if (config[pos] == 0) {
            break;
        }
        if (config[pos + 1] == 4) {
            numbers.push_back(config[pos + 2]);
        }
    }
    return numbers;
}

TEST(CompositeSplit, SeveralInterfacesBecomeOneFunctionEachWithTheirOwnDescriptors)
{
    // The interface numbers are 0, 1 and 3, with 2 left out on purpose: the third function has
    // index 2 but interface number 3, so a result that mixes up index and number fails. Interface
    // 3 also has two alternate settings, which must stay together in one function. The whole
    // configuration is 9 + 34 + 23 + 25 = 91 bytes.
    Bytes config = ConfigBuilder(1, 0xA0)
                       .Interface(0, 0, 3)
                       .Raw({4, 0x24, 2, 3})
                       .Endpoint(0x81, kInterrupt, 16, 5)
                       .Endpoint(0x82, kBulk, 512)
                       .Endpoint(0x02, kBulk, 512)
                       .Interface(1, 0, 2, 0xFF, 0x42, 0x01)
                       .Endpoint(0x83, kBulk, 512)
                       .Endpoint(0x03, kBulk, 512)
                       .Interface(3, 0, 0)
                       .Interface(3, 1, 1)
                       .Endpoint(0x84, kBulk, 64)
                       .Build();
    DeviceInfo device = ParseDevice(test::DeviceDescriptor(0x1209, 0x000A), {config});
    ASSERT_TRUE(IsComposite(device));
    std::vector<FunctionDescriptors> functions = SplitFunctions(device);
    // The loop below indexes three functions, so a wrong count has to stop the test here.
    ASSERT_EQ(functions.size(), 3u);

    // Each total is a fresh 9-byte header plus the function's own descriptors: 43 bytes for
    // interface 0 with its class-specific descriptor and three endpoints, 32 for interface 1, and
    // 34 for both settings of interface 3.
    struct Expect {
        uint8_t first;
        std::vector<uint8_t> interfacesInConfig;  // one entry per interface descriptor
        size_t totalLength;
        uint8_t subClass;
    } expect[] = {
        {0, {0}, 9 + 9 + 4 + 7 * 3, 0xFF},
        {1, {1}, 9 + 9 + 7 * 2, 0x42},
        {3, {3, 3}, 9 + 9 + 9 + 7, 0xFF},
    };
    for (size_t i = 0; i < 3; ++i) {
        const FunctionDescriptors &f = functions[i];
        SCOPED_TRACE(i);
        EXPECT_TRUE(f.composite);
        EXPECT_EQ(f.firstInterface, expect[i].first);
        ASSERT_EQ(f.configurations.size(), 1u);
        const Bytes &c = f.configurations[0];
        EXPECT_EQ(c.size(), expect[i].totalLength);
        // The total length in the header must be rewritten for the function. A header copied
        // unchanged would still say 91, and its interface count would still be 3 instead of 1.
        EXPECT_EQ(Le16(&c[2]), c.size());
        EXPECT_EQ(c[4], 1) << "bNumInterfaces";
        EXPECT_EQ(c[5], 1) << "configuration value kept";
        EXPECT_EQ(c[7], 0xA0) << "attributes kept";
        EXPECT_EQ(InterfacesIn(c), expect[i].interfacesInConfig);
        EXPECT_EQ(f.functionSubClass, expect[i].subClass);
        EXPECT_EQ(f.deviceDescriptor, device.deviceBytes);
    }
    // The bytes of a function are the device's own, in order.
    const Bytes &modem = functions[0].configurations[0];
    // The header is left out of the comparison because its length and count differ. This works
    // with equal offsets because the first function's descriptors start at byte 9 in the device's
    // configuration too; the other functions start further in.
    EXPECT_TRUE(std::equal(modem.begin() + 9, modem.end(), config.begin() + 9));
    EXPECT_EQ(functions[2].parsed.configurations[0].Find(3, 1)->endpoints[0].address, 0x84);

    // Both lists run from the most specific ID to the least. REV_0100 comes from the default
    // bcdDevice of the descriptor helper, and the class triple FF/42/01 from interface 1 itself.
    EXPECT_EQ(functions[1].HardwareIds(),
              (std::vector<std::string>{"USB\\VID_1209&PID_000A&REV_0100&MI_01", "USB\\VID_1209&PID_000A&MI_01"}));
    EXPECT_EQ(functions[1].CompatibleIds(),
              (std::vector<std::string>{"USB\\Class_FF&SubClass_42&Prot_01", "USB\\Class_FF&SubClass_42",
                                        "USB\\Class_FF"}));
    // The MI_ part is the first interface number, 3, and not the function's index, 2.
    EXPECT_EQ(functions[2].DeviceId(), "USB\\VID_1209&PID_000A&MI_03");
}

TEST(CompositeSplit, InterfaceAssociationMakesOneFunctionOfItsInterfaces)
{
    // An IAD-grouped CDC ACM function (interfaces 0 and 1, data interface
    // with an empty alternate 0), then a vendor interface on its own.
    Bytes config = ConfigBuilder()
                       .Raw({0x05, 0x24, 0x00, 0x10, 0x01})  // belongs to no interface: dropped
                       .Association(0, 2, 2, 2, 1)
                       .Interface(0, 0, 1, 2, 2, 1)
                       .Raw({5, 0x24, 6, 0, 1})
                       .Endpoint(0x81, kInterrupt, 16, 5)
                       .Interface(1, 0, 0, 0x0A, 0, 0)
                       .Interface(1, 1, 2, 0x0A, 0, 0)
                       .Endpoint(0x82, kBulk, 64)
                       .Endpoint(0x02, kBulk, 64)
                       .Interface(2, 0, 2)
                       .Endpoint(0x83, kBulk, 64)
                       .Endpoint(0x03, kBulk, 64)
                       .Build();
    // The class triple EF/02/01 is the one USB assigns to devices that use interface associations.
    // It is not zero, yet the device must count as composite, unlike the class 2 device in the
    // last test.
    DeviceInfo device = ParseDevice(test::DeviceDescriptor(0x1209, 2, 0xEF, 0x02, 0x01), {config});
    ASSERT_TRUE(IsComposite(device));
    std::vector<FunctionDescriptors> functions = SplitFunctions(device);
    ASSERT_EQ(functions.size(), 2u);

    const FunctionDescriptors &acm = functions[0];
    EXPECT_EQ(acm.firstInterface, 0);
    EXPECT_EQ(acm.interfaces, (std::vector<uint8_t>{0, 1}));
    // The function takes the triple 2/2/1 of the association and of interface 0, not class 0x0A of
    // the data interface that it also contains.
    EXPECT_EQ(acm.functionClass, 2);
    EXPECT_EQ(acm.functionSubClass, 2);
    EXPECT_EQ(acm.functionProtocol, 1);
    const Bytes &c = acm.configurations[0];
    EXPECT_EQ(c[4], 2);
    // Byte 10 is the type of the first descriptor behind the header. It would be 0x24 if the stray
    // class-specific descriptor in front of the association had been carried over.
    EXPECT_EQ(c[9 + 1], 0x0B) << "the association descriptor leads the function";
    EXPECT_EQ(InterfacesIn(c), (std::vector<uint8_t>{0, 1, 1}));
    // Header 9, association 8, interface 0 with its extras 21, the empty alternate 9 and the full
    // alternate 23 make 70 bytes.
    EXPECT_EQ(c.size(), 9u + 8 + (9 + 5 + 7) + 9 + (9 + 7 + 7));
    ASSERT_EQ(acm.parsed.configurations[0].associations.size(), 1u);
    EXPECT_EQ(acm.HardwareIds()[1], "USB\\VID_1209&PID_0002&MI_00");
    EXPECT_EQ(acm.CompatibleIds()[0], "USB\\Class_02&SubClass_02&Prot_01");

    const FunctionDescriptors &vendor = functions[1];
    EXPECT_EQ(vendor.firstInterface, 2);
    EXPECT_EQ(InterfacesIn(vendor.configurations[0]), (std::vector<uint8_t>{2}));
    EXPECT_EQ(vendor.configurations[0].size(), 9u + 9 + 7 + 7);
}

TEST(CompositeSplit, DevicesThatAreNotCompositeStayWhole)
{
    // The second configuration needs the value 2, since ParseDevice refuses two configurations
    // with the same value. Each case below then breaks one condition for a split: several
    // interfaces, a single configuration, or a device class that permits it.
    Bytes one = ConfigBuilder(1).Interface(0, 0, 2).Endpoint(0x81, kBulk, 64).Endpoint(0x01, kBulk, 64).Build();
    Bytes two = ConfigBuilder(2).Interface(0, 0, 0).Interface(1, 0, 0).Build();
    Bytes twoInterfaces = ConfigBuilder(1).Interface(0, 0, 0).Interface(1, 0, 0).Build();
    struct Case {
        const char *name;
        DeviceInfo device;
    } cases[] = {
        {"single interface", ParseDevice(test::DeviceDescriptor(), {one})},
        {"two configurations", ParseDevice(test::DeviceDescriptor(1, 1, 0, 0, 0, 2), {one, two})},
        {"device class set", ParseDevice(test::DeviceDescriptor(1, 1, 2, 0, 0), {twoInterfaces})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(IsComposite(c.device));
        auto functions = SplitFunctions(c.device);
        ASSERT_EQ(functions.size(), 1u);
        EXPECT_FALSE(functions[0].composite);
        ASSERT_EQ(functions[0].configurations.size(), c.device.configurations.size());
        for (size_t i = 0; i < c.device.configurations.size(); ++i) {
            // An unsplit function keeps the configuration bytes exactly, header included, whereas
            // a split one gets a new length and interface count.
            EXPECT_EQ(functions[0].configurations[i], c.device.configurations[i].bytes);
        }
        EXPECT_EQ(functions[0].HardwareIds()[1].find("MI_"), std::string::npos);
    }
}

}  // namespace
}  // namespace yk::sim
