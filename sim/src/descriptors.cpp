// Validation of descriptor bytes. Every read is bounds-checked against the
// span; nothing is trusted before it has been checked.

#include "yk/sim/descriptors.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace yk::sim {

namespace {

constexpr uint8_t kDevice = 0x01;
constexpr uint8_t kConfiguration = 0x02;
constexpr uint8_t kInterface = 0x04;
constexpr uint8_t kEndpoint = 0x05;
constexpr uint8_t kAssociation = 0x0B;

// The text of where is also read by ParseDeviceFile, which looks for a leading "configuration N"
// or "device descriptor" to tell which key of the file is wrong.
[[noreturn]] void Fail(const std::string &where, const std::string &what)
{
    throw DescriptorError(where + ": " + what);
}

std::string At(size_t offset)
{
    std::ostringstream s;
    s << "configuration descriptor, offset " << offset;
    return s.str();
}

std::string Hex(unsigned value)
{
    std::ostringstream s;
    s << "0x" << std::hex << value;
    return s.str();
}

// Catches a setting with too few endpoints, which shows only once the setting has ended. One too
// many is refused when ParseConfiguration meets it.
void CheckSettingComplete(const AltSettingInfo &setting, size_t declared, size_t offset)
{
    if (setting.endpoints.size() != declared) {
        Fail(At(offset), "interface " + std::to_string(setting.number) + " alternate setting " +
                             std::to_string(setting.alternate) + " declares " + std::to_string(declared) +
                             " endpoints but " + std::to_string(setting.endpoints.size()) + " follow it");
    }
}

}  // namespace

// The set leaves one entry per interface however many alternate settings it has, in rising order.
// ParseConfiguration's binary search needs that order.
std::vector<uint8_t> ConfigurationInfo::InterfaceNumbers() const
{
    std::set<uint8_t> numbers;
    for (const auto &s : settings) {
        numbers.insert(s.number);
    }
    return {numbers.begin(), numbers.end()};
}

// The pointer goes into settings and is valid until that vector changes; null means there is no
// such pair.
const AltSettingInfo *ConfigurationInfo::Find(uint8_t number, uint8_t alternate) const
{
    for (const auto &s : settings) {
        if (s.number == number && s.alternate == alternate) {
            return &s;
        }
    }
    return nullptr;
}

// Walks the descriptors once, collecting settings, endpoints and associations, then checks what
// can be judged only on the whole: interface count, alternate setting 0, endpoint owners and
// association ranges. The first broken rule throws, so a returned ConfigurationInfo has passed
// them, and SplitFunctions indexes by it without checking again.
ConfigurationInfo ParseConfiguration(std::span<const uint8_t> bytes)
{
    ConfigurationInfo info;
    // Must come first, as the reads below go up to byte 7.
    if (bytes.size() < 9) {
        Fail("configuration descriptor", "needs at least 9 bytes, has " + std::to_string(bytes.size()));
    }
    if (bytes[0] != 9) {
        Fail(At(0), "bLength of the configuration descriptor is " + std::to_string(bytes[0]) + ", expected 9");
    }
    if (bytes[1] != kConfiguration) {
        Fail(At(1), "bDescriptorType is " + Hex(bytes[1]) + ", expected 0x2 (configuration)");
    }
    uint16_t total = Le16(&bytes[2]);
    // Bytes left over are refused just like missing ones.
    if (total != bytes.size()) {
        Fail(At(2), "wTotalLength is " + std::to_string(total) + " but " + std::to_string(bytes.size()) +
                        " bytes are given");
    }
    // Setting and association offsets index this copy, so they must be used together with it.
    info.bytes.assign(bytes.begin(), bytes.end());
    info.numInterfaces = bytes[4];
    info.value = bytes[5];
    info.attributes = bytes[7];
    if ((info.attributes & 0x80) == 0) {
        Fail(At(7), "bmAttributes bit 7 must be set");
    }

    // Points into info.settings, where push_back may move the elements. closeSetting therefore
    // clears it before the next setting is added.
    AltSettingInfo *current = nullptr;
    size_t declaredEndpoints = 0;
    size_t currentOffset = 0;
    // Closes the open setting at end, which is exclusive. An interface descriptor at 9 with two
    // 7-byte endpoints and the next interface at 32 gives length 23. With no setting open it does
    // nothing.
    auto closeSetting = [&](size_t end) {
        if (current != nullptr) {
            CheckSettingComplete(*current, declaredEndpoints, currentOffset);
            current->length = end - current->offset;
            current = nullptr;
        }
    };

    size_t pos = 9;
    while (pos < bytes.size()) {
        // The loop condition keeps pos below the size, so the subtraction cannot wrap.
        if (bytes.size() - pos < 2) {
            Fail(At(pos), "a descriptor header is cut off by the end of the configuration");
        }
        uint8_t length = bytes[pos];
        uint8_t type = bytes[pos + 1];
        // A length of 0 would leave pos where it is and the loop would not end.
        if (length < 2) {
            Fail(At(pos), "bLength is " + std::to_string(length) + " (a descriptor is at least 2 bytes)");
        }
        if (length > bytes.size() - pos) {
            Fail(At(pos), "descriptor of type " + Hex(type) + " with bLength " + std::to_string(length) +
                              " runs past wTotalLength");
        }
        const uint8_t *d = &bytes[pos];
        switch (type) {
        case kInterface: {
            if (length < 9) {
                Fail(At(pos), "interface descriptor with bLength " + std::to_string(length) + ", expected 9");
            }
            closeSetting(pos);
            AltSettingInfo setting;
            setting.number = d[2];
            setting.alternate = d[3];
            setting.interfaceClass = d[5];
            setting.subClass = d[6];
            setting.protocol = d[7];
            setting.offset = pos;
            // Looked up before the push_back, or the setting would find itself.
            if (info.Find(setting.number, setting.alternate) != nullptr) {
                Fail(At(pos), "interface " + std::to_string(setting.number) + " alternate setting " +
                                  std::to_string(setting.alternate) + " appears twice");
            }
            info.settings.push_back(setting);
            current = &info.settings.back();
            declaredEndpoints = d[4];
            currentOffset = pos;
            break;
        }
        case kEndpoint: {
            if (length < 7) {
                Fail(At(pos), "endpoint descriptor with bLength " + std::to_string(length) + ", expected 7");
            }
            // An association closes the setting too, so an endpoint straight after one is refused
            // as well.
            if (current == nullptr) {
                Fail(At(pos), "endpoint descriptor outside any interface");
            }
            EndpointInfo ep;
            ep.address = d[2];
            ep.attributes = d[3];
            // The low 11 bits are the packet size; the bits above hold the extra transactions of
            // high-speed endpoints. 0x1400 gives 0x400, which is 1024 bytes.
            ep.maxPacketSize = Le16(&d[4]) & 0x7FF;
            ep.interval = d[6];
            // Bits 0 to 3 are the endpoint number, bit 7 is the direction and bits 4 to 6 must be
            // zero: 0x81 passes, 0x80 has number 0 and 0x91 has bit 4 set.
            if ((ep.address & 0x0F) == 0 || (ep.address & 0x70) != 0) {
                Fail(At(pos), "endpoint address " + Hex(ep.address) + " is not a valid non-control endpoint");
            }
            if (ep.type() == EndpointType::Control) {
                Fail(At(pos), "endpoint " + Hex(ep.address) + " is a control endpoint; only endpoint 0 is");
            }
            if (ep.maxPacketSize == 0) {
                Fail(At(pos), "endpoint " + Hex(ep.address) + " has wMaxPacketSize 0");
            }
            // The whole address is compared, so 0x01 and 0x81 can stand in one setting.
            for (const auto &other : current->endpoints) {
                if (other.address == ep.address) {
                    Fail(At(pos), "endpoint " + Hex(ep.address) + " appears twice in one interface setting");
                }
            }
            // Tested before adding: with 2 declared, the third endpoint fails.
            if (current->endpoints.size() >= declaredEndpoints) {
                Fail(At(pos), "interface " + std::to_string(current->number) + " declares " +
                                  std::to_string(declaredEndpoints) + " endpoints but more follow it");
            }
            current->endpoints.push_back(ep);
            break;
        }
        case kAssociation: {
            if (length < 8) {
                Fail(At(pos), "interface association descriptor with bLength " + std::to_string(length) +
                                  ", expected 8");
            }
            // The association must not count as part of the interface before it, or
            // BuildFunctionConfiguration would copy it along with that interface.
            closeSetting(pos);
            AssociationInfo a;
            a.firstInterface = d[2];
            a.interfaceCount = d[3];
            a.functionClass = d[4];
            a.functionSubClass = d[5];
            a.functionProtocol = d[6];
            a.offset = pos;
            if (a.interfaceCount == 0) {
                Fail(At(pos), "interface association with bInterfaceCount 0");
            }
            info.associations.push_back(a);
            break;
        }
        // No break is needed, as Fail does not return.
        case kDevice:
        case kConfiguration:
            Fail(At(pos), "descriptor of type " + Hex(type) + " inside a configuration");
        default:
            break;  // class-specific and vendor descriptors belong to the current setting
        }
        pos += length;
    }
    // The last setting has no descriptor after it to close it.
    closeSetting(bytes.size());

    std::vector<uint8_t> numbers = info.InterfaceNumbers();
    // Counts different interface numbers, not settings: interface 1 with alternates 0 and 1 is one
    // interface.
    if (numbers.size() != info.numInterfaces) {
        Fail(At(4), "bNumInterfaces is " + std::to_string(info.numInterfaces) + " but " +
                        std::to_string(numbers.size()) + " interfaces are described");
    }
    for (uint8_t n : numbers) {
        if (info.Find(n, 0) == nullptr) {
            Fail("configuration descriptor", "interface " + std::to_string(n) + " has no alternate setting 0");
        }
    }
    // An endpoint belongs to one interface; its alternate settings may reuse it.
    std::map<uint8_t, uint8_t> owner;
    for (const auto &s : info.settings) {
        for (const auto &e : s.endpoints) {
            // emplace keeps an existing entry, so it->second is the first interface that used the
            // address. The key includes the direction bit.
            auto [it, fresh] = owner.emplace(e.address, s.number);
            if (!fresh && it->second != s.number) {
                Fail(At(s.offset), "endpoint " + Hex(e.address) + " is used by interfaces " +
                                       std::to_string(it->second) + " and " + std::to_string(s.number));
            }
        }
    }
    std::set<uint8_t> associated;
    for (const auto &a : info.associations) {
        // Counted as unsigned so that a range past 255 is seen: first interface 255 with a count
        // of 2 reaches 256 and fails instead of wrapping to 0.
        for (unsigned i = a.firstInterface; i < unsigned(a.firstInterface) + a.interfaceCount; ++i) {
            if (i > 0xFF || !std::binary_search(numbers.begin(), numbers.end(), static_cast<uint8_t>(i))) {
                Fail(At(a.offset), "interface association names interface " + std::to_string(i) +
                                       ", which the configuration does not have");
            }
            // With this, an interface lands in at most one group in SplitFunctions.
            if (!associated.insert(static_cast<uint8_t>(i)).second) {
                Fail(At(a.offset), "interface " + std::to_string(i) + " belongs to two interface associations");
            }
        }
    }
    return info;
}

// Checks the device descriptor first, then parses the configurations in the order given. At least
// one is required, which is what lets SplitFunctions read configurations[0] without a test.
DeviceInfo ParseDevice(std::span<const uint8_t> device, const std::vector<Bytes> &configurations)
{
    DeviceInfo info;
    if (device.size() != 18) {
        Fail("device descriptor", "must be 18 bytes, has " + std::to_string(device.size()));
    }
    if (device[0] != 18) {
        Fail("device descriptor, offset 0", "bLength is " + std::to_string(device[0]) + ", expected 18");
    }
    if (device[1] != kDevice) {
        Fail("device descriptor, offset 1", "bDescriptorType is " + Hex(device[1]) + ", expected 0x1 (device)");
    }
    info.deviceBytes.assign(device.begin(), device.end());
    info.deviceClass = device[4];
    info.deviceSubClass = device[5];
    info.deviceProtocol = device[6];
    info.maxPacketSize0 = device[7];
    if (info.maxPacketSize0 != 8 && info.maxPacketSize0 != 16 && info.maxPacketSize0 != 32 &&
        info.maxPacketSize0 != 64) {
        Fail("device descriptor, offset 7", "bMaxPacketSize0 is " + std::to_string(info.maxPacketSize0) +
                                                ", expected 8, 16, 32 or 64");
    }
    info.vendorId = Le16(&device[8]);
    info.productId = Le16(&device[10]);
    info.bcdDevice = Le16(&device[12]);
    uint8_t count = device[17];
    if (count == 0) {
        Fail("device descriptor, offset 17", "bNumConfigurations is 0");
    }
    if (count != configurations.size()) {
        Fail("device descriptor, offset 17", "bNumConfigurations is " + std::to_string(count) + " but " +
                                                 std::to_string(configurations.size()) +
                                                 " configuration descriptors are given");
    }
    std::set<uint8_t> values;
    for (size_t i = 0; i < configurations.size(); ++i) {
        try {
            info.configurations.push_back(ParseConfiguration(configurations[i]));
        } catch (const DescriptorError &e) {
            // Says which configuration failed, since ParseConfiguration knows only offsets. The
            // number is the index from 0, not bConfigurationValue.
            throw DescriptorError("configuration " + std::to_string(i) + ": " + e.what());
        }
        uint8_t value = info.configurations.back().value;
        if (value == 0) {
            Fail("configuration " + std::to_string(i), "bConfigurationValue 0 is reserved for the unconfigured state");
        }
        // The host selects a configuration by this value, so two with the same one could not be
        // told apart.
        if (!values.insert(value).second) {
            Fail("configuration " + std::to_string(i), "bConfigurationValue " + std::to_string(value) +
                                                           " is used by another configuration");
        }
    }
    return info;
}

}  // namespace yk::sim
