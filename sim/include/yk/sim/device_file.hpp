// Device files: a simulated device described in JSON - its descriptor bytes
// in hex, and for each function the setup class, COM name and model.
// docs/device-files.md describes the format.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "yk/sim/device.hpp"

namespace yk::sim {

class DeviceFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FunctionEntry {
    uint8_t firstInterface = 0;
    std::string setupClass;
    std::string comName;  // may be empty
    std::string model;    // "modem", "at-modem", "loopback" or "scripted"
    size_t packetSize = 0;
    unsigned latencyMs = 0;
};

struct DeviceFile {
    std::string source;  // file name used in messages
    std::string name;
    Bytes deviceDescriptor;
    std::vector<Bytes> configurations;
    std::vector<FunctionEntry> functions;  // in the order of the function split
    PowerCapabilities capabilities;
    DeviceInfo info;
};

// Parses and checks a device file's text; `source` names it in messages.
// Throws DeviceFileError: "<source>: <where>: <what>".
DeviceFile ParseDeviceFile(std::string_view text, std::string_view source);
DeviceFile LoadDeviceFile(const std::string &path);

// Builds the device with a fresh model per function.
std::unique_ptr<Device> BuildDevice(const DeviceFile &file);

// The built-in 3G modem: its device file ships as sim/devices/ykmodem-3g.json
// and is compiled in.
const DeviceFile &BuiltinModemFile();
std::string_view BuiltinModemText();
std::unique_ptr<Device> MakeBuiltinModem();

// Hex text to bytes: pairs of hex digits, optionally separated by spaces,
// commas, colons or dashes, each optionally prefixed with 0x. Throws
// std::invalid_argument naming the position of the first bad character.
Bytes ParseHex(std::string_view text);

}  // namespace yk::sim
