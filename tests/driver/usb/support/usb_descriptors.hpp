// Descriptor sets of the modems the USB tests plug in.
#pragma once

#include "descriptor_builder.hpp"

namespace ykusb {

using yk::sim::test::ConfigBuilder;
using yk::sim::test::DeviceDescriptor;
using yk::sim::test::kBulk;
using yk::sim::test::kInterrupt;

constexpr uint8_t kCdcClass = 0x02;
constexpr uint8_t kVendorClass = 0xFF;

// CDC functional descriptors.
inline ConfigBuilder &CdcHeader(ConfigBuilder &c)
{
    return c.Raw({5, 0x24, 0x00, 0x10, 0x01});
}
inline ConfigBuilder &Acm(ConfigBuilder &c, uint8_t capabilities)
{
    return c.Raw({4, 0x24, 0x02, capabilities});
}
inline ConfigBuilder &Mdlm(ConfigBuilder &c, bool rightGuid)
{
    uint8_t first = rightGuid ? 0xDD : 0xDE;
    return c.Raw({21, 0x24, 0x12, 0x00, 0x01, first, 0x27, 0xC8, 0xC3, 0x9F, 0xF9, 0x4D, 0xF2, 0x86, 0xEE, 0x69, 0x79,
                  0xC0, 0xE3, 0x79, 0xD1});
}
inline ConfigBuilder &MdlmDetail(ConfigBuilder &c, uint8_t byte4, uint8_t byte5)
{
    return c.Raw({6, 0x24, 0x13, 0x00, byte4, byte5});
}

// A CDC modem function in one device: control interface 0 (interrupt 0x83,
// abstract control with the comm-feature capability), data interface 1
// (bulk 0x81 in, 0x02 out). Device class 2, so the device is one function.
inline yk::sim::Bytes CdcTwoInterfaceConfig(uint8_t attributes = 0xA0, uint16_t interruptPacket = 16,
                                            uint16_t bulkOutPacket = 64)
{
    ConfigBuilder c(1, attributes);
    c.Interface(0, 0, 1, kCdcClass, 0x02, 0x01);
    CdcHeader(c);
    Acm(c, 0x03);
    c.Endpoint(0x83, kInterrupt, interruptPacket, 9);
    c.Interface(1, 0, 2, 0x0A, 0x00, 0x00);
    c.Endpoint(0x81, kBulk, 64);
    c.Endpoint(0x02, kBulk, bulkOutPacket);
    return c.Build();
}

inline yk::sim::Bytes CdcDevice(uint8_t configurations = 1)
{
    return DeviceDescriptor(0x1209, 0x5A01, kCdcClass, 0, 0, configurations);
}

// One vendor interface with bulk-in, bulk-out and no interrupt pipe.
inline yk::sim::Bytes SerialConfig(uint16_t packet = 64)
{
    ConfigBuilder c(1, 0x80);
    c.Interface(0, 0, 2);
    c.Endpoint(0x81, kBulk, packet);
    c.Endpoint(0x02, kBulk, packet);
    return c.Build();
}

// One CDC interface with the MDLM signature (its GUID right or not) and
// detail bytes, bulk pipes 0x81 and 0x02 and interrupt pipe 0x83: with the
// right GUID and both detail bytes 1 the driver asks the framing query.
inline yk::sim::Bytes MdlmConfig(bool guid = true, uint8_t byte4 = 1, uint8_t byte5 = 1)
{
    ConfigBuilder c(1, 0x80);
    c.Interface(0, 0, 3, kCdcClass, 0x0A, 0x00);
    CdcHeader(c);
    Mdlm(c, guid);
    MdlmDetail(c, byte4, byte5);
    c.Endpoint(0x81, kBulk, 64);
    c.Endpoint(0x02, kBulk, 64);
    c.Endpoint(0x83, kInterrupt, 16, 9);
    return c.Build();
}

inline yk::sim::Bytes PlainDevice(uint8_t configurations = 1)
{
    return DeviceDescriptor(0x1209, 0x5A02, 0, 0, 0, configurations);
}

}  // namespace ykusb
