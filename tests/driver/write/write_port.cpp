/*
 * Sets up the port that the write tests run on and issues their requests. The constructor chooses
 * a simulated USB function from the options, plugs it in and opens the COM port; a failure is
 * reported to the test and leaves the handle at 0, which the destructor and Remove check before
 * closing. The Start functions return a Write that owns the buffer of its running request, while
 * WriteTo bypasses the handle and sends an IRP to a device object. WaitUntil polls in virtual
 * time, and Pattern makes data that a test can rebuild from its seed.
 */
#include "write_port.hpp"

#include <ntddser.h>

#include "yk/host/pnp.hpp"
#include "yk/sim/framing.hpp"
#include "yk/iokernel.hpp"
#include "yk/registry.hpp"
#include "yk/threads.hpp"
#include "yk/usbbus.hpp"

namespace ykwrite {

WritePort::WritePort(const PortOptions &options)
{
    // Writes the driver key's values before AddDevice runs, so the driver can find them when it
    // starts. The hook refers to the caller's options, which may be a temporary, and is therefore
    // cleared once the plugging is done.
    rig_.beforeAddDevice = [&options](yk::host::DevNode &node) {
        for (const auto &[name, value] : options.driverValues) {
            yk::platform::SetDword(node.driverKey, name, value);
        }
        if (options.beforeAddDevice) {
            options.beforeAddDevice(node);
        }
    };
    std::vector<Port> ports;
    // The first match wins: controlOnly overrides framing, and framing overrides serialPacket.
    if (options.controlOnly) {
        yk::sim::test::ConfigBuilder c(1, 0x80);
        c.Interface(0, 0, 0);
        ports = rig_.Plug(ykusb::PlainDevice(), {c.Build()}, {ykusb::FunctionPlan{}});
    } else if (options.framing) {
        ports = rig_.Plug(ykusb::PlainDevice(), {ykusb::MdlmConfig()}, {ykusb::FunctionPlan{}},
                          [](ScriptedModel &model, size_t) {
                              // Scripted through the callback because the port has already been
                              // started when Plug returns, too late for a query made during the
                              // start.
                              model.QueueControl(yk::sim::framing::kQueryRequest,
                                                 ScriptedModel::Response::Ok(yk::sim::framing::kQueryAnswer),
                                                 yk::sim::framing::kQueryRequestType);
                          });
    } else if (options.serialPacket == 0) {
        ports = rig_.Plug(ykusb::CdcDevice(), {ykusb::CdcTwoInterfaceConfig(0xA0, options.interruptPacket)},
                          {ykusb::FunctionPlan{}});
    } else {
        ports = rig_.Plug(ykusb::PlainDevice(), {ykusb::SerialConfig(options.serialPacket)}, {ykusb::FunctionPlan{}});
    }
    rig_.beforeAddDevice = nullptr;
    // A constructor cannot use the ASSERT macros, which return a value-less result from the
    // function, so the failure is recorded and port_ stays as default-made. Model and View must
    // not be used on such a port.
    if (ports.size() != 1 || ports[0].startStatus != STATUS_SUCCESS || ports[0].portDO == nullptr) {
        ADD_FAILURE() << "the port did not start";
        return;
    }
    port_ = ports[0];
    if (options.open) {
        NTSTATUS status = yk::host::OpenFile(kComPort, &handle_);
        EXPECT_EQ(status, STATUS_SUCCESS) << "open";
        if (!NT_SUCCESS(status)) {
            handle_ = 0;
        }
    }
}

WritePort::~WritePort()
{
    if (handle_ != 0) {
        yk::host::CloseFile(handle_);
    }
}

void WritePort::Remove()
{
    if (handle_ != 0) {
        yk::host::CloseFile(handle_);
        // Zeroing the handle keeps the destructor from closing it a second time.
        handle_ = 0;
    }
    EXPECT_EQ(rig_.Pnp().RequestRemove(*port_.node), STATUS_SUCCESS);
}

YkWriteView WritePort::View() const
{
    YkWriteView view{};
    YkWriteViewOf(port_.portDO, &view);
    return view;
}

Write WritePort::Start(Bytes data)
{
    Write w;
    // The request works on the address of these bytes. Sharing ownership keeps that address fixed
    // when the Write is copied or moved, for example into a vector.
    w.data = std::make_shared<Bytes>(std::move(data));
    w.request = yk::host::StartWrite(handle_, w.data->data(), static_cast<ULONG>(w.data->size()));
    return w;
}

std::vector<Write> WritePort::StartPatterns(int count, size_t size)
{
    std::vector<Write> writes;
    for (int i = 0; i < count; ++i) {
        writes.push_back(Start(Pattern(size, static_cast<uint32_t>(i))));
    }
    return writes;
}

void WritePort::ScriptTransfers(int count, const ScriptedModel::Response &response)
{
    for (int i = 0; i < count; ++i) {
        Model().QueueTransfer(kBulkOut, response);
    }
}

Write WritePort::StartFlush()
{
    Write w;
    // A flush carries no data; the empty buffer only keeps the data pointer from being null.
    w.data = std::make_shared<Bytes>();
    w.request = yk::host::StartFlush(handle_);
    return w;
}

Write WritePort::StartImmediate(Bytes characters)
{
    Write w;
    w.data = std::make_shared<Bytes>(std::move(characters));
    w.request = yk::host::StartDeviceIoControl(handle_, IOCTL_SERIAL_IMMEDIATE_CHAR, w.data->data(),
                                               static_cast<ULONG>(w.data->size()), nullptr, 0);
    return w;
}

NTSTATUS WritePort::Close()
{
    NTSTATUS status = yk::host::CloseFile(handle_);
    // Reset whatever the status was, so that neither Remove nor the destructor closes the handle
    // again.
    handle_ = 0;
    return status;
}

IO_STATUS_BLOCK WriteTo(PDEVICE_OBJECT device, void *buffer, ULONG length)
{
    PIRP irp = yk::io::AllocateIrp(device->StackSize);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_WRITE;
    next->Parameters.Write.Length = length;
    irp->AssociatedIrp.SystemBuffer = buffer;
    // Preset to an error, so a status that nobody fills in does not read as success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    return yk::io::CallDriverAndWait(device, irp);
}

bool WaitUntil(const std::function<bool()> &done, uint64_t ms)
{
    // Checks before each sleep and once more after the last. With ms = 2 the condition is tested
    // at 0, 1, 2 and 3 ms.
    for (uint64_t waited = 0; waited <= ms; ++waited) {
        if (done()) {
            return true;
        }
        yk::platform::Sleep(1);
    }
    return done();
}

Bytes Pattern(size_t n, uint32_t seed)
{
    Bytes out(n);
    // The added 1 gives seed 0 a start other than zero. Unsigned arithmetic wraps by definition,
    // so a seed gives the same bytes on each run, and a shorter pattern is the beginning of a
    // longer one.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after short
        // periods. Seed 0 starts with x = 1, the first step gives 1103527590, and the first byte
        // is 198.
        out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

Bytes Concat(const std::vector<Bytes> &parts)
{
    Bytes all;
    for (const Bytes &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

}  // namespace ykwrite
