// The write tests' port: the driver on the simulated system with one modem
// function plugged in and its COM port open, the scripted device behind it
// recording every bulk-out transfer, and helpers to write as an
// application does and to wait for the engine.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine_variants.hpp"
#include "usb_descriptors.hpp"
#include "usb_rig.hpp"
#include "write_probe.h"
#include "yk/host/iomanager.hpp"

namespace ykwrite {

using ykusb::Port;
using ykusb::Rig;
using yk::sim::Bytes;
using yk::sim::ScriptedModel;

constexpr uint8_t kBulkOut = 0x02;
constexpr const char *kComPort = "\\\\.\\COM5";

struct PortOptions {
    // 0: a CDC modem function (64-byte bulk pipes, interrupt pipe); any
    // other value: a vendor serial function with bulk pipes of that size.
    uint16_t serialPacket = 0;
    bool controlOnly = false;  // a function without endpoints
    bool framing = false;      // a function with the MDLM signature that asks for framed writes
    std::map<std::string, uint32_t> driverValues;  // values of the driver key
    std::function<void(yk::host::DevNode &)> beforeAddDevice;  // e.g. a filter below the port
    bool open = true;
    uint16_t interruptPacket = 16;  // the CDC function's interrupt endpoint
};

// A port of the CDC function with the variant's write and read threads.
inline PortOptions OptionsFor(const ykusb::EngineVariant &variant)
{
    PortOptions options;
    if (std::optional<uint32_t> config = variant.DriverConfig()) {
        options.driverValues["YKDriverConfig"] = *config;
    }
    return options;
}

// Bytes per bulk-out transfer of the single-transfer thread on the CDC
// function (the default write unit).
constexpr size_t kCdcChunk = 256;

// A write started as an application's overlapped WriteFile; the bytes stay
// alive with it.
struct Write {
    std::shared_ptr<Bytes> data;
    yk::host::RequestPtr request;
    bool Done() const { return request->Done(); }
    yk::host::IoResult Wait() const { return request->Wait(); }
};

class WritePort {
public:
    explicit WritePort(const PortOptions &options = {});
    ~WritePort();
    WritePort(const WritePort &) = delete;
    WritePort &operator=(const WritePort &) = delete;

    ScriptedModel &Model() { return *port_.model; }
    Rig &GetRig() { return rig_; }
    Port &GetPort() { return port_; }
    PDEVICE_OBJECT PortDO() const { return port_.portDO; }
    yk::host::FileHandle Handle() const { return handle_; }
    YkWriteView View() const;

    Write Start(Bytes data);
    // `count` writes of `size` bytes each, their patterns seeded 0, 1, ...
    std::vector<Write> StartPatterns(int count, size_t size);
    Write StartFlush();
    Write StartImmediate(Bytes characters);
    // Removes the device (the port closed first); a filter below the port
    // can go then.
    void Remove();
    // Closes the port (cleanup and close); further writes fail.
    NTSTATUS Close();
    // The device answers the next `count` bulk-out transfers so.
    void ScriptTransfers(int count, const ScriptedModel::Response &response);
    // Bytes that reached the device, and the bulk-out transfers offered.
    Bytes Received() { return Model().OutData(kBulkOut); }
    std::vector<Bytes> Transfers() { return Model().OutTransfers(kBulkOut); }

private:
    Rig rig_;
    Port port_;
    yk::host::FileHandle handle_ = 0;
};

// Sends an IRP_MJ_WRITE of `data` straight to `device` (not through a
// handle) and waits for it.
IO_STATUS_BLOCK WriteTo(PDEVICE_OBJECT device, void *buffer, ULONG length);
inline IO_STATUS_BLOCK WriteTo(PDEVICE_OBJECT device, Bytes &data)
{
    return WriteTo(device, data.data(), static_cast<ULONG>(data.size()));
}

// Waits (virtual time, 1 ms steps) until `done` holds; false when it did
// not within `ms` milliseconds.
bool WaitUntil(const std::function<bool()> &done, uint64_t ms = 20000);
// A pattern of `n` bytes that differs from write to write.
Bytes Pattern(size_t n, uint32_t seed);
Bytes Concat(const std::vector<Bytes> &parts);

}  // namespace ykwrite
