// Builds descriptor bytes for tests.
#pragma once

#include <set>

#include "yk/sim/descriptors.hpp"

namespace yk::sim::test {

// Multi-byte fields are stored low byte first, so vid 0x1209 becomes 09 12. The 64 at offset 7 is
// the packet size of endpoint 0, and the zeros near the end mean that there are no strings.
inline Bytes DeviceDescriptor(uint16_t vid = 0x1209, uint16_t pid = 0x0001, uint8_t cls = 0, uint8_t sub = 0,
                              uint8_t proto = 0, uint8_t configs = 1, uint16_t bcd = 0x0100)
{
    return {18, 1, 0x00, 0x02, cls, sub, proto, 64,
            static_cast<uint8_t>(vid), static_cast<uint8_t>(vid >> 8),
            static_cast<uint8_t>(pid), static_cast<uint8_t>(pid >> 8),
            static_cast<uint8_t>(bcd), static_cast<uint8_t>(bcd >> 8), 0, 0, 0, configs};
}

class ConfigBuilder {
public:
    explicit ConfigBuilder(uint8_t value = 1, uint8_t attributes = 0xA0) : bytes_{9, 2, 0, 0, 0, value, 0, attributes, 50}
    {
    }
    // The number goes into a set, so alternate settings of one interface count once in Build. The
    // endpoint count is written as given and not compared with later Endpoint calls, which lets
    // tests describe mismatches.
    ConfigBuilder &Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls = 0xFF,
                             uint8_t sub = 0xFF, uint8_t proto = 0xFF)
    {
        numbers_.insert(number);
        return Raw({9, 4, number, alternate, endpoints, cls, sub, proto, 0});
    }
    ConfigBuilder &Endpoint(uint8_t address, uint8_t type, uint16_t mps, uint8_t interval = 0)
    {
        return Raw({7, 5, address, type, static_cast<uint8_t>(mps), static_cast<uint8_t>(mps >> 8), interval});
    }
    ConfigBuilder &Association(uint8_t first, uint8_t count, uint8_t cls = 2, uint8_t sub = 2, uint8_t proto = 1)
    {
        return Raw({8, 0x0B, first, count, cls, sub, proto, 0});
    }
    ConfigBuilder &Raw(std::initializer_list<uint8_t> raw)
    {
        bytes_.insert(bytes_.end(), raw.begin(), raw.end());
        return *this;
    }
    // Fills in the total length and interface count on a copy, so the builder can be extended and
    // built again. Interface descriptors added through Raw are not counted.
    Bytes Build() const
    {
        Bytes b = bytes_;
        b[2] = static_cast<uint8_t>(b.size());
        b[3] = static_cast<uint8_t>(b.size() >> 8);
        b[4] = static_cast<uint8_t>(numbers_.size());
        return b;
    }

private:
    Bytes bytes_;
    std::set<uint8_t> numbers_;
};

constexpr uint8_t kBulk = 2;
constexpr uint8_t kInterrupt = 3;

}  // namespace yk::sim::test
