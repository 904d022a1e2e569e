// Fuzzes device-file reading: any text is either a device or a clear error.

#include <string_view>

#include "yk/sim/device_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    try {
        yk::sim::DeviceFile file = yk::sim::ParseDeviceFile(text, "fuzz.json");
        auto device = yk::sim::BuildDevice(file);
        (void)device->FunctionCount();
    } catch (const yk::sim::DeviceFileError &) {
    } catch (const yk::sim::DescriptorError &) {
        __builtin_trap();  // descriptor faults must come back as device-file errors
    }
    return 0;
}
