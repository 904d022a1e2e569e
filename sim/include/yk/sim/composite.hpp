// Splitting a device into the functions that get their own physical device
// objects, the way the system's composite-device driver does it.
//
// A device is composite when its class is 0 (or the interface-association
// class triple EF/02/01), it has exactly one configuration and that
// configuration has more than one interface. Each interface association is
// then one function, and each interface outside any association is one
// function. A function's configuration descriptor holds the configuration
// header (bNumInterfaces and wTotalLength adjusted), the association
// descriptor when there is one, and every descriptor of its interfaces -
// all alternate settings, their class-specific and endpoint descriptors -
// in the original order and with the original interface numbers.
// Descriptors that precede the first interface and belong to no interface
// are not passed on to the functions.
//
// A device that is not composite is a single function that sees the whole
// device: all configurations, unchanged.
#pragma once

#include <string>
#include <vector>

#include "yk/sim/descriptors.hpp"

namespace yk::sim {

struct FunctionDescriptors {
    bool composite = false;          // part of a composite device (has an MI_xx id)
    uint8_t firstInterface = 0;      // MI number for composite functions
    std::vector<uint8_t> interfaces; // interface numbers served
    uint8_t functionClass = 0;       // of the association, the interface, or the device
    uint8_t functionSubClass = 0;
    uint8_t functionProtocol = 0;
    Bytes deviceDescriptor;             // 18 bytes
    std::vector<Bytes> configurations;  // what GET_DESCRIPTOR(CONFIGURATION, i) returns
    DeviceInfo parsed;                  // the above, parsed

    // "USB\VID_xxxx&PID_xxxx&REV_xxxx[&MI_xx]" then without REV.
    std::vector<std::string> HardwareIds() const;
    // "USB\Class_xx&SubClass_xx&Prot_xx", "...&SubClass_xx", "USB\Class_xx".
    std::vector<std::string> CompatibleIds() const;
    // The hardware id without revision.
    std::string DeviceId() const;
};

bool IsComposite(const DeviceInfo &device);

// One entry per function in ascending order of first interface number.
std::vector<FunctionDescriptors> SplitFunctions(const DeviceInfo &device);

}  // namespace yk::sim
