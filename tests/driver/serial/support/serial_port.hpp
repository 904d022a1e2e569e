// An opened port of each type for the serial-control tests: the driver on
// the simulated system, a device with a scripted model plugged in (and
// started), and the port opened as an application opens it. Controls go through the I/O manager's user side.
#pragma once

#include <gtest/gtest.h>
#include <ntddser.h>

#include "serial_probe.h"
#include "usb_descriptors.hpp"
#include "usb_rig.hpp"
#include "yk/host/iomanager.hpp"
#include "yk/iokernel.hpp"

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace ykserial {

using ykusb::FunctionPlan;
using ykusb::Port;
using ykusb::Rig;
using ykusb::ScriptedModel;
using Response = ScriptedModel::Response;

// Driver-private controls.
constexpr ULONG kWaitNotify = 0x222004;
constexpr ULONG kDriverId = 0x223414;
constexpr ULONG kServiceKey = 0x223418;
constexpr ULONG kWin2kDun = 0x1B3E80;

// CDC class requests.
constexpr uint8_t kSetLineCoding = 0x20;
constexpr uint8_t kGetLineCoding = 0x21;
constexpr uint8_t kSetControlLineState = 0x22;
constexpr uint8_t kSendBreak = 0x23;

enum class PortKind { Cdc, Serial, Control };

inline const char *KindName(PortKind kind)
{
    switch (kind) {
    case PortKind::Cdc:
        return "CDC";
    case PortKind::Serial:
        return "SERIAL";
    case PortKind::Control:
        return "CONTROL";
    }
    return "?";
}

inline void PrintTo(PortKind kind, std::ostream *os)
{
    *os << KindName(kind);
}

// One interface without endpoints: a CONTROL port.
inline yk::sim::Bytes NoEndpointsConfig()
{
    ykusb::ConfigBuilder c(1, 0x80);
    c.Interface(0, 0, 0);
    return c.Build();
}

class SerialPort {
public:
    // Plugs a device of the kind and opens its port. A device that is not
    // started has a port of no type yet; it is opened by its device name
    // (the COM name is linked at start only).
    explicit SerialPort(PortKind kind, bool started = true)
    {
        yk::sim::Bytes device = kind == PortKind::Cdc ? ykusb::CdcDevice() : ykusb::PlainDevice();
        yk::sim::Bytes config = kind == PortKind::Cdc      ? ykusb::CdcTwoInterfaceConfig()
                                : kind == PortKind::Serial ? ykusb::SerialConfig()
                                                           : NoEndpointsConfig();
        auto ports = rig_.Plug(device, {config}, {FunctionPlan{}}, {}, started);
        if (ports.size() != 1 || ports[0].portDO == nullptr ||
            (started && ports[0].startStatus != STATUS_SUCCESS)) {
            ADD_FAILURE() << "no port";
            return;
        }
        port_ = ports[0];
        std::u16string name = started ? u"\\\\.\\COM5" : yk::io::DeviceName(port_.portDO);
        EXPECT_EQ(yk::host::OpenFile(std::string(name.begin(), name.end()), &handle_), STATUS_SUCCESS);
    }
    ~SerialPort()
    {
        if (handle_ != 0) {
            EXPECT_EQ(yk::host::CloseFile(handle_), STATUS_SUCCESS);
        }
    }
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    yk::host::IoResult Control(ULONG code, const void *in = nullptr, ULONG inLength = 0, void *out = nullptr,
                               ULONG outLength = 0)
    {
        return yk::host::DeviceIoControl(handle_, code, in, inLength, out, outLength);
    }
    template <typename T>
    yk::host::IoResult Set(ULONG code, const T &value)
    {
        return Control(code, &value, sizeof(T));
    }
    // The record a get control returns; its status in `result`.
    template <typename T>
    T Get(ULONG code, yk::host::IoResult *result = nullptr)
    {
        T value;
        std::memset(&value, 0xAB, sizeof(T));
        yk::host::IoResult r = Control(code, nullptr, 0, &value, sizeof(T));
        if (result != nullptr) {
            *result = r;
        }
        return value;
    }

    // Class requests with bRequest `request` the device has seen, in order.
    std::vector<ScriptedModel::Seen> ClassRequests(uint8_t request) const
    {
        std::vector<ScriptedModel::Seen> out;
        for (const auto &seen : port_.model->Log()) {
            if (seen.kind == yk::sim::TransferKind::Control && seen.setup.Type() == 1 &&
                seen.setup.bRequest == request) {
                out.push_back(seen);
            }
        }
        return out;
    }
    size_t ClassRequestCount() const { return ykusb::ClassAndVendorRequests(*port_.model).size(); }

    YkSerialPortView View() const
    {
        YkSerialPortView view{};
        YkSerialView(port_.portDO, &view);
        return view;
    }

    Rig &rig() { return rig_; }
    Port &port() { return port_; }
    ScriptedModel &model() { return *port_.model; }
    yk::host::FileHandle handle() const { return handle_; }

private:
    Rig rig_;
    Port port_;
    yk::host::FileHandle handle_ = 0;
};

// A CDC device added but never started.
constexpr bool kNotStarted = false;

}  // namespace ykserial
