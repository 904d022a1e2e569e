// A port of a simulated CDC modem opened as an application opens it, for the
// read tests: the device's bulk-in endpoint is the source of the data, the
// reads go through the I/O manager, and the read probe shows the engine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine_variants.hpp"
#include "read_probe.h"
#include "usb_descriptors.hpp"
#include "usb_rig.hpp"
#include "yk/host/iomanager.hpp"

namespace ykread {

using yk::sim::Bytes;
using yk::sim::ScriptedModel;
using Ms = std::chrono::milliseconds;

inline constexpr uint8_t kBulkIn = 0x81;
inline constexpr ULONG kMax = 0xFFFFFFFF;

// Registry settings of the port's driver key.
struct PortSettings {
    std::optional<uint32_t> driverConfig;  // YKDriverConfig
    std::optional<uint32_t> l2Buffers;     // YKDriverL2Buffers
    std::optional<uint32_t> maxTransfer;   // YKDriverMaxPipeXferSize
    std::optional<uint32_t> retries;       // YKDriverRetriesOnError
    uint16_t bulkOutPacket = 64;           // the function's bulk-out wMaxPacketSize
};

// YKDriverConfig bits.
inline constexpr uint32_t kContinueOnOverflow = 0x1;
inline constexpr uint32_t kUseReadArray = 0x4000;
inline constexpr uint32_t kUseMultiWrites = 0x8000;

// The registry settings that give the variant's read and write threads.
inline PortSettings SettingsFor(const ykusb::EngineVariant &variant)
{
    PortSettings settings;
    settings.driverConfig = variant.DriverConfig();
    return settings;
}

// Bytes 0, 1, 2, ... from `first`, wrapping at 251 so that a block out of
// place shows.
Bytes Stream(size_t length, size_t first = 0);

class ReadPort {
public:
    explicit ReadPort(PortSettings settings = {});
    ~ReadPort();

    bool Plugged() const { return port_.portDO != nullptr; }
    NTSTATUS Open();
    NTSTATUS Close();
    yk::host::FileHandle Handle() const { return handle_; }

    NTSTATUS SetTimeouts(ULONG interval, ULONG multiplier, ULONG constant);
    yk::host::RequestPtr StartRead(Bytes &buffer, ULONG length);
    // A synchronous read; the bytes it returned.
    Bytes Read(ULONG length, NTSTATUS *status = nullptr);

    ScriptedModel &Device() { return *port_.model; }
    ykusb::Rig &Rig() { return rig_; }
    ykusb::Port &Port() { return port_; }
    YkReadView View() const;
    // Lets the virtual clock run until `done` holds (at most `limit`).
    bool WaitUntil(const std::function<bool()> &done, Ms limit = Ms(10000));

private:
    ykusb::Rig rig_;
    ykusb::Port port_;
    yk::host::FileHandle handle_ = 0;
};

// Virtual time since the platform started, in milliseconds.
uint64_t NowMs();

}  // namespace ykread
