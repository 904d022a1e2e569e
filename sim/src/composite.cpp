/*
 * Splits a parsed USB device into its functions and gives each one descriptors of its own. A
 * device that is not composite becomes one function with all its configurations. A composite one
 * is grouped by interface association, with a group for each interface left over. Each group then
 * gets a cut-down configuration that is parsed again, and the ID strings are made from the result.
 */
#include "yk/sim/composite.hpp"

#include <algorithm>
#include <cstdio>

namespace yk::sim {

namespace {

std::string Format(const char *fmt, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, a, b, c, d);
    return buf;
}

struct Group {
    uint8_t first;
    std::vector<uint8_t> interfaces;
    const AssociationInfo *association;
};

// Copies the 9-byte configuration header, the group's association if it has one, and each setting
// whose interface is in the group. A setting's range also holds the class-specific and endpoint
// descriptors after it. Interface numbers stay as on the device, so a function may start at
// interface 2.
Bytes BuildFunctionConfiguration(const ConfigurationInfo &config, const Group &group)
{
    Bytes out(config.bytes.begin(), config.bytes.begin() + 9);
    if (group.association != nullptr) {
        const uint8_t *a = &config.bytes[group.association->offset];
        out.insert(out.end(), a, a + a[0]);
    }
    for (const auto &setting : config.settings) {
        if (std::find(group.interfaces.begin(), group.interfaces.end(), setting.number) != group.interfaces.end()) {
            auto begin = config.bytes.begin() + static_cast<std::ptrdiff_t>(setting.offset);
            out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(setting.length));
        }
    }
    out[4] = static_cast<uint8_t>(group.interfaces.size());
    // Written last, because each insert above changes the size.
    PutLe16(&out[2], static_cast<uint16_t>(out.size()));
    return out;
}

}  // namespace

bool IsComposite(const DeviceInfo &device)
{
    bool classAllows = device.deviceClass == 0 ||
                       (device.deviceClass == 0xEF && device.deviceSubClass == 0x02 && device.deviceProtocol == 0x01);
    return classAllows && device.configurations.size() == 1 && device.configurations[0].numInterfaces > 1;
}

std::vector<FunctionDescriptors> SplitFunctions(const DeviceInfo &device)
{
    std::vector<FunctionDescriptors> functions;
    if (!IsComposite(device)) {
        FunctionDescriptors f;
        f.composite = false;
        f.deviceDescriptor = device.deviceBytes;
        for (const auto &c : device.configurations) {
            f.configurations.push_back(c.bytes);
        }
        f.parsed = device;
        // ParseDevice refuses a device without configurations, so there is a first one.
        const auto &first = device.configurations[0];
        f.interfaces = first.InterfaceNumbers();
        f.firstInterface = f.interfaces.empty() ? 0 : f.interfaces[0];
        f.functionClass = device.deviceClass;
        f.functionSubClass = device.deviceSubClass;
        f.functionProtocol = device.deviceProtocol;
        if (device.deviceClass == 0 && !first.settings.empty()) {
            // Class defined at interface level: the single interface's class.
            f.functionClass = first.settings[0].interfaceClass;
            f.functionSubClass = first.settings[0].subClass;
            f.functionProtocol = first.settings[0].protocol;
        }
        functions.push_back(std::move(f));
        return functions;
    }

    const ConfigurationInfo &config = device.configurations[0];
    std::vector<Group> groups;
    std::vector<uint8_t> numbers = config.InterfaceNumbers();
    std::vector<bool> taken(256, false);
    for (const auto &a : config.associations) {
        Group g{a.firstInterface, {}, &a};
        // Counted as unsigned so that an association reaching interface 255 ends the loop instead
        // of wrapping to 0. ParseConfiguration has checked the range, which keeps taken[i] in
        // bounds.
        for (unsigned i = a.firstInterface; i < unsigned(a.firstInterface) + a.interfaceCount; ++i) {
            g.interfaces.push_back(static_cast<uint8_t>(i));
            taken[i] = true;
        }
        groups.push_back(std::move(g));
    }
    for (uint8_t n : numbers) {
        if (!taken[n]) {
            groups.push_back(Group{n, {n}, nullptr});
        }
    }
    // Functions are numbered by first interface, wherever their descriptors stand. An association
    // on 2 and 3 plus a lone interface 0 gives function 0 at interface 0 and function 1 at
    // interface 2.
    std::sort(groups.begin(), groups.end(), [](const Group &x, const Group &y) { return x.first < y.first; });

    for (const auto &g : groups) {
        FunctionDescriptors f;
        f.composite = true;
        f.firstInterface = g.first;
        f.interfaces = g.interfaces;
        if (g.association != nullptr) {
            f.functionClass = g.association->functionClass;
            f.functionSubClass = g.association->functionSubClass;
            f.functionProtocol = g.association->functionProtocol;
        } else {
            // Not null, because ParseConfiguration requires alternate setting 0 for every
            // interface.
            const AltSettingInfo *s = config.Find(g.first, 0);
            f.functionClass = s->interfaceClass;
            f.functionSubClass = s->subClass;
            f.functionProtocol = s->protocol;
        }
        // The function answers with the device's own device descriptor; it
        // has exactly the one configuration of the device.
        f.deviceDescriptor = device.deviceBytes;
        f.configurations.push_back(BuildFunctionConfiguration(config, g));
        // Offsets in parsed must refer to the shortened bytes, so they cannot be taken over from
        // the device.
        f.parsed = ParseDevice(f.deviceDescriptor, f.configurations);
        functions.push_back(std::move(f));
    }
    return functions;
}

std::vector<std::string> FunctionDescriptors::HardwareIds() const
{
    std::string base = Format("USB\\VID_%04X&PID_%04X", parsed.vendorId, parsed.productId);
    std::string rev = Format("&REV_%04X", parsed.bcdDevice);
    std::string mi = composite ? Format("&MI_%02X", firstInterface) : std::string();
    // The more specific ID comes first. DeviceId takes entry 1, the one without the revision, so
    // this order matters.
    return {base + rev + mi, base + mi};
}

std::vector<std::string> FunctionDescriptors::CompatibleIds() const
{
    return {Format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", functionClass, functionSubClass, functionProtocol),
            Format("USB\\Class_%02X&SubClass_%02X", functionClass, functionSubClass),
            Format("USB\\Class_%02X", functionClass)};
}

std::string FunctionDescriptors::DeviceId() const { return HardwareIds()[1]; }

}  // namespace yk::sim
