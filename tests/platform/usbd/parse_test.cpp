// Descriptor parsing of the USBD library, on good descriptors and on
// descriptors whose lengths lie.

#include <gtest/gtest.h>

#include "exact_buffer.hpp"
#include "yk/verifier.hpp"

namespace yk::usbd::test {
namespace {

// The walk a client driver does: every interface descriptor in order.
std::vector<std::pair<UCHAR, UCHAR>> WalkInterfaces(PUSB_CONFIGURATION_DESCRIPTOR config)
{
    std::vector<std::pair<UCHAR, UCHAR>> found;
    // The first search begins at the configuration descriptor itself. Its type is not that of an
    // interface, so the parser passes over it and needs no special first step.
    PVOID position = config;
    while (PUSB_INTERFACE_DESCRIPTOR iface =
               USBD_ParseConfigurationDescriptorEx(config, position, -1, -1, -1, -1, -1)) {
        found.emplace_back(iface->bInterfaceNumber, iface->bAlternateSetting);
        // The search includes its start position, so without this step the same interface would
        // come back forever. The cases further down show that a record shorter than an interface
        // is not returned, so bLength moves the position on here.
        position = reinterpret_cast<PUCHAR>(iface) + iface->bLength;
    }
    return found;
}

TEST(UsbdParse, FindsInterfacesInOrderAndBySelection)
{
    // Offsets used below: the configuration header takes bytes 0 to 8, interface 0 starts at 9,
    // the 5-byte class descriptor at 18, endpoint 0x81 at 23 and interface 1 at 30.
    ExactBuffer b(Config(Cat({Iface(0, 0, 1, 2, 2, 1), {5, 0x24, 0, 0x10, 1}, Ep(0x81, 3, 16),
                              Iface(1, 0, 0, 0x0A), Iface(1, 1, 2, 0x0A), Ep(0x82, 2, 64), Ep(0x02, 2, 64),
                              Iface(2, 0, 0, 0xFF, 0x42, 7)}),
                         3));
    using P = std::pair<UCHAR, UCHAR>;
    EXPECT_EQ(WalkInterfaces(b.Config()), (std::vector<P>{{0, 0}, {1, 0}, {1, 1}, {2, 0}}));

    struct Query {
        // -1 in a selector matches anything. The given selectors must all match the same
        // descriptor: class 2, subclass 2, protocol 2 finds nothing because interface 0 has
        // protocol 1.
        LONG number, alt, cls, sub, proto;
        int expectNumber;  // -1: none
        // Not looked at when expectNumber is -1.
        int expectAlt;
    } queries[] = {
        {1, 1, -1, -1, -1, 1, 1}, {-1, -1, 0x0A, -1, -1, 1, 0}, {-1, -1, 0xFF, 0x42, 7, 2, 0},
        {2, 1, -1, -1, -1, -1, 0}, {-1, -1, 2, 2, 2, -1, 0},   {-1, 2, -1, -1, -1, -1, 0},
    };
    for (const auto &q : queries) {
        PUSB_INTERFACE_DESCRIPTOR d =
            USBD_ParseConfigurationDescriptorEx(b.Config(), b.Config(), q.number, q.alt, q.cls, q.sub, q.proto);
        if (q.expectNumber < 0) {
            EXPECT_EQ(d, nullptr) << q.number << "/" << q.alt << "/" << q.cls;
        } else {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->bInterfaceNumber, q.expectNumber);
            EXPECT_EQ(d->bAlternateSetting, q.expectAlt);
        }
    }
    // Alternate setting 0 of interface 1 has no endpoints and setting 1 has two, so the endpoint
    // count shows which of them was chosen.
    PUSB_INTERFACE_DESCRIPTOR old = USBD_ParseConfigurationDescriptor(b.Config(), 1, 1);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->bNumEndpoints, 2);

    PUSB_COMMON_DESCRIPTOR cs = USBD_ParseDescriptors(b.Data(), static_cast<ULONG>(b.Size()), b.Data(), 0x24);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(cs) - b.Data(), 18);
    // The search goes on from the class descriptor, so the first endpoint after it is the one at
    // offset 23.
    PUSB_COMMON_DESCRIPTOR ep = USBD_ParseDescriptors(b.Data(), static_cast<ULONG>(b.Size()), cs, 5);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(ep)->bEndpointAddress, 0x81);
    EXPECT_EQ(USBD_ParseDescriptors(b.Data(), static_cast<ULONG>(b.Size()), b.Data(), 0x0B), nullptr);
    // With type -1 the descriptor at the start position already matches, which shows that the
    // start is part of the search.
    EXPECT_EQ(USBD_ParseDescriptors(b.Data(), static_cast<ULONG>(b.Size()), b.Data(), -1),
              reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(b.Data()));

    auto *if0 = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(b.Data() + 9);
    // The length covers the interface and what follows it up to the next interface: from offset 9
    // to 30 is 21 bytes.
    EXPECT_EQ(USBD_GetInterfaceLength(if0, b.End()), 9u + 5 + 7);
    auto *if2 = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(b.End() - 9);
    EXPECT_EQ(USBD_GetInterfaceLength(if2, b.End()), 9u);
}

TEST(UsbdParse, LyingLengthsEndTheWalkWithoutReadingOutside)
{
    struct Case {
        const char *name;
        std::vector<UCHAR> bytes;  // the whole buffer; wTotalLength as given inside
        std::vector<std::pair<UCHAR, UCHAR>> interfaces;
    };
    // The zero length sits at offset 18. Interface 1 at offset 22 is intact, but there is no
    // length that leads to it.
    auto zeroLength = Config(Cat({Iface(0, 0, 0), {0, 0x24, 1, 2}, Iface(1, 0, 0)}), 2);
    auto pastEnd = Config(Cat({Iface(0, 0, 0), {200, 0x24, 1, 2}}), 1);
    // A length of 5 is too short for an interface but still good for a step, so the walk goes from
    // offset 9 to 14 and finds interface 1 there.
    auto shortInterface = Config(Cat({{5, 4, 7, 0, 0}, Iface(1, 0, 0)}), 2);
    auto interfaceCut = Config(Cat({Iface(0, 0, 0), {9, 4, 1, 0}}), 2);  // last one has 4 of its 9 bytes
    // A length of 1 does not even cover the length and type bytes, so the walk ends there,
    // although interface 1 follows.
    auto oneByteLength = Config(Cat({{1, 0x24}, Iface(1, 0, 0)}), 1);
    auto lastByteAlone = Config(Cat({Iface(0, 0, 0), {9}}), 1);
    std::vector<UCHAR> tinyTotal = {9, 2, 3, 0, 1, 1, 0, 0x80, 0};  // wTotalLength 3 < 9
    std::vector<Case> cases = {
        {"zero bLength stops", zeroLength, {{0, 0}}},
        {"descriptor past wTotalLength", pastEnd, {{0, 0}}},
        {"interface shorter than its record is skipped", shortInterface, {{1, 0}}},
        {"interface cut by the end", interfaceCut, {{0, 0}}},
        {"bLength 1 stops", oneByteLength, {}},
        {"lone last byte", lastByteAlone, {{0, 0}}},
        {"wTotalLength below the header", tinyTotal, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuffer b(c.bytes);
        EXPECT_EQ(WalkInterfaces(b.Config()), c.interfaces);
        // A walk over every descriptor type stays inside too.
        PVOID pos = b.Data();
        // Bounds the loop: a returned descriptor with length 0 would leave pos where it is and the
        // test would hang.
        int steps = 0;
        // The total is raised to 9 for the case that claims 3, so that the header itself can be
        // visited.
        while (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(b.Data(), b.Config()->wTotalLength < 9 ? 9 : b.Config()->wTotalLength, pos, -1)) {
            pos = reinterpret_cast<PUCHAR>(d) + d->bLength;
            ASSERT_LE(reinterpret_cast<PUCHAR>(pos), b.End());
            ASSERT_LT(++steps, 20);
        }
    }
    // The length of an interface stops where the walk has to stop.
    ExactBuffer zero(zeroLength), past(pastEnd), cut(interfaceCut);
    EXPECT_EQ(USBD_GetInterfaceLength(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(zero.Data() + 9), zero.End()), 9u);
    EXPECT_EQ(USBD_GetInterfaceLength(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(past.Data() + 9), past.End()), 9u);
    // Here the interface asked about is itself cut, with 4 bytes left of 9, so not even its own
    // length counts.
    EXPECT_EQ(USBD_GetInterfaceLength(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(cut.End() - 4), cut.End()), 0u);
}

TEST(UsbdParse, BadArgumentsAreReportedAndRefused)
{
    ExactBuffer b(Config(Iface(0, 0, 0), 1));
    platform::ViolationRecorder recorder;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(nullptr, b.Data(), -1, -1, -1, -1, -1), nullptr);
    // The position lies 4 bytes before the descriptor, so it cannot belong to it.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(b.Config(), b.Data() - 4, -1, -1, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(nullptr, nullptr), nullptr);
    auto seen = recorder.Take();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].rule, "NULL_PARAMETER");
    EXPECT_NE(seen[0].message.find("USBD_ParseConfigurationDescriptorEx"), std::string::npos);
    EXPECT_EQ(seen[1].rule, "INVALID_PARAMETER");
    EXPECT_NE(seen[2].message.find("USBD_CreateConfigurationRequestEx"), std::string::npos);
    // The end of the walk is not an error.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(b.Config(), b.End(), -1, -1, -1, -1, -1), nullptr);
    // Still the same three: Take leaves the records in place, and the call that started at the end
    // added none.
    EXPECT_EQ(recorder.Take().size(), 3u);
}

}  // namespace
}  // namespace yk::usbd::test
