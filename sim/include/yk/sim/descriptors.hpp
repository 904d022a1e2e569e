// Parsed and validated USB descriptors of a simulated device.
//
// A simulated device is described by its descriptor bytes. They are checked
// once, here, with messages that say what is wrong and where, so that the
// bus and the models can rely on them afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace yk::sim {

using Bytes = std::vector<uint8_t>;

class DescriptorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class EndpointType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct EndpointInfo {
    uint8_t address = 0;  // bit 7: IN
    uint8_t attributes = 0;
    uint16_t maxPacketSize = 0;  // bits 0..10 of wMaxPacketSize
    uint8_t interval = 0;
    EndpointType type() const { return static_cast<EndpointType>(attributes & 3); }
    bool in() const { return (address & 0x80) != 0; }
};

struct AltSettingInfo {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0;
    uint8_t subClass = 0;
    uint8_t protocol = 0;
    std::vector<EndpointInfo> endpoints;
    // Bytes of the configuration that belong to this setting: the interface
    // descriptor and what follows it up to the next interface or association.
    size_t offset = 0;
    size_t length = 0;
};

struct AssociationInfo {
    uint8_t firstInterface = 0;
    uint8_t interfaceCount = 0;
    uint8_t functionClass = 0;
    uint8_t functionSubClass = 0;
    uint8_t functionProtocol = 0;
    size_t offset = 0;  // of the association descriptor
};

struct ConfigurationInfo {
    Bytes bytes;
    uint8_t value = 0;
    uint8_t attributes = 0;
    uint8_t numInterfaces = 0;
    std::vector<AltSettingInfo> settings;  // in descriptor order
    std::vector<AssociationInfo> associations;
    // Distinct interface numbers in ascending order.
    std::vector<uint8_t> InterfaceNumbers() const;
    const AltSettingInfo *Find(uint8_t number, uint8_t alternate) const;
    bool RemoteWakeup() const { return (attributes & 0x20) != 0; }
};

struct DeviceInfo {
    Bytes deviceBytes;  // 18 bytes
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0;
    uint8_t deviceClass = 0;
    uint8_t deviceSubClass = 0;
    uint8_t deviceProtocol = 0;
    uint8_t maxPacketSize0 = 0;
    std::vector<ConfigurationInfo> configurations;
};

// Checks one configuration descriptor set (all wTotalLength bytes) and
// returns its structure. Throws DescriptorError naming the offending offset.
ConfigurationInfo ParseConfiguration(std::span<const uint8_t> bytes);

// Checks a device descriptor and its configurations (one per
// bNumConfigurations, in index order).
DeviceInfo ParseDevice(std::span<const uint8_t> device, const std::vector<Bytes> &configurations);

// Little-endian helpers.
inline uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void PutLe16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace yk::sim
