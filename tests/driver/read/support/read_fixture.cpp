// The read tests' port.
#include "read_fixture.hpp"

#include <ntddser.h>

#include "yk/clock.hpp"
#include "yk/registry.hpp"
#include "yk/threads.hpp"

namespace ykread {

// Brings a simulated CDC device up as a started port and drives it through the I/O manager as an
// application would. The constructor prepares the registry hook and plugs the device in; Open then
// fills handle_, which the time-out and read calls use until Close sets it back to 0. Stream
// supplies test data, and NowMs and WaitUntil work in the platform's virtual time.
Bytes Stream(size_t length, size_t first)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; i++) {
        // The period is not a power of two: offset 256 carries 5, not 0, so a block misplaced by
        // 256 bytes differs.
        bytes[i] = static_cast<uint8_t>((first + i) % 251);
    }
    return bytes;
}

uint64_t NowMs()
{
    return yk::platform::InterruptTime() / 10000;
}

ReadPort::ReadPort(PortSettings settings)
{
    // The hook is set before Plug and holds its own copy of the settings, since rig_ outlives the
    // constructor's parameter. An unset option writes no registry value.
    rig_.beforeAddDevice = [settings](yk::host::DevNode &node) {
        if (settings.driverConfig) {
            yk::platform::SetDword(node.driverKey, "YKDriverConfig", *settings.driverConfig);
        }
        if (settings.l2Buffers) {
            yk::platform::SetDword(node.driverKey, "YKDriverL2Buffers", *settings.l2Buffers);
        }
        if (settings.maxTransfer) {
            yk::platform::SetDword(node.driverKey, "YKDriverMaxPipeXferSize", *settings.maxTransfer);
        }
        if (settings.retries) {
            yk::platform::SetDword(node.driverKey, "YKDriverRetriesOnError", *settings.retries);
        }
    };
    auto ports = rig_.Plug(ykusb::CdcDevice(), {ykusb::CdcTwoInterfaceConfig(0xA0, 16, settings.bulkOutPacket)},
                           {ykusb::FunctionPlan{}});
    if (!ports.empty() && ports[0].startStatus == STATUS_SUCCESS) {
        port_ = ports[0];
    }
}

ReadPort::~ReadPort()
{
    if (handle_ != 0) {
        Close();
    }
}

NTSTATUS ReadPort::Open()
{
    return yk::host::OpenFile("\\\\.\\COM5", &handle_);
}

NTSTATUS ReadPort::Close()
{
    NTSTATUS status = yk::host::CloseFile(handle_);
    handle_ = 0;
    return status;
}

NTSTATUS ReadPort::SetTimeouts(ULONG interval, ULONG multiplier, ULONG constant)
{
    // The two zeros are the write multiplier and constant, so writes get no total time-out.
    SERIAL_TIMEOUTS timeouts{interval, multiplier, constant, 0, 0};
    return yk::host::DeviceIoControl(handle_, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0)
        .status;
}

yk::host::RequestPtr ReadPort::StartRead(Bytes &buffer, ULONG length)
{
    // The buffer gets its full size before the request starts, and the caller must neither resize
    // nor destroy it until the request is done.
    buffer.assign(length, 0);
    return yk::host::StartRead(handle_, buffer.data(), length);
}

Bytes ReadPort::Read(ULONG length, NTSTATUS *status)
{
    Bytes buffer(length);
    yk::host::IoResult result = yk::host::ReadFile(handle_, buffer.data(), length);
    if (status != nullptr) {
        *status = result.status;
    }
    buffer.resize(result.information);
    return buffer;
}

YkReadView ReadPort::View() const
{
    YkReadView view{};
    YkReadViewOf(port_.portDO, &view);
    return view;
}

bool ReadPort::WaitUntil(const std::function<bool()> &done, Ms limit)
{
    // With a limit of 3 ms, done is asked up to four times: before each of three sleeps and once
    // after the last.
    for (int64_t waited = 0; waited < limit.count(); waited++) {
        if (done()) {
            return true;
        }
        yk::platform::Sleep(1);
    }
    return done();
}

}  // namespace ykread
