// Fuzzes the device-control path of an open port: control codes (mostly the
// serial and private codes, some anywhere in the 32-bit space), input and
// output lengths and input bytes, sent the way an application sends them
// through the I/O manager's user side, and internal device controls as
// another kernel driver sends them, while the device answers the port's
// class requests as the input says (with data of any length, a stall, or
// never). The driver runs on the simulated system with the virtual clock
// and the verifier on, as in the tests: a verifier stop, a sanitizer report
// or a broken rule below aborts.
//
// The system is brought up once: the driver loaded, a CDC device and a
// bulk-only device plugged in and their ports opened. Every few thousand
// inputs the devices are unplugged and plugged in again.
//
// Input: byte 0 picks the port; then records of
//   code selector (1 byte; 0xF0 and above: 4 raw code bytes follow),
//   input length, output length (1 byte each),
//   two device answers (1 byte each: kind and data length, then the
//   data),
//   input bytes (as many as the input length; zeros when the input ends).

#include <wdm.h>
#include <ntddser.h>
#include <usb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "descriptor_builder.hpp"
#include "yk/clock.hpp"
#include "yk/host/iomanager.hpp"
#include "yk/host/loader.hpp"
#include "yk/host/pnp.hpp"
#include "yk/iokernel.hpp"
#include "yk/pool_stats.hpp"
#include "yk/sim/descriptors.hpp"
#include "yk/sim/device.hpp"
#include "yk/sim/model.hpp"
#include "yk/threads.hpp"
#include "yk/usbbus.hpp"
#include "yk/verifier.hpp"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

using yk::sim::Bytes;
using yk::sim::TransferPtr;
using yk::sim::test::ConfigBuilder;

void Check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

// A device function that answers class and vendor requests from a script
// the input sets: complete (IN requests get the scripted bytes), stall, or
// keep the request for ever (the driver's time limit ends it).
class FuzzModel : public yk::sim::FunctionModel {
public:
    enum class Kind { Complete, Stall, Never };
    struct Answer {
        Kind kind = Kind::Complete;
        Bytes data;
    };

    // The answers to the next class requests, in order; requests beyond
    // them are completed.
    void Script(std::vector<Answer> answers)
    {
        std::lock_guard lock(mutex_);
        script_.assign(answers.begin(), answers.end());
        std::erase_if(kept_, [](const TransferPtr &t) { return t->Finished(); });
    }

    void ControlRequest(const TransferPtr &t) override
    {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            if (!script_.empty()) {
                answer = std::move(script_.front());
                script_.pop_front();
            }
        }
        switch (answer.kind) {
        case Kind::Complete:
            if (t->In()) {
                size_t n = std::min(answer.data.size(), t->Capacity());
                t->Complete(USBD_STATUS_SUCCESS, std::span<const uint8_t>(answer.data.data(), n));
            } else {
                t->Complete(USBD_STATUS_SUCCESS);
            }
            break;
        case Kind::Stall:
            t->Complete(USBD_STATUS_STALL_PID);
            break;
        case Kind::Never: {
            std::lock_guard lock(mutex_);
            kept_.push_back(t);
            break;
        }
        }
    }

private:
    std::mutex mutex_;
    std::deque<Answer> script_;
    std::vector<TransferPtr> kept_;
};

Bytes CdcConfig()
{
    ConfigBuilder c(1, 0xA0);
    c.Interface(0, 0, 1, 0x02, 0x02, 0x01);
    c.Raw({5, 0x24, 0x00, 0x10, 0x01});
    c.Raw({4, 0x24, 0x02, 0x03});
    c.Endpoint(0x83, yk::sim::test::kInterrupt, 16, 9);
    c.Interface(1, 0, 2, 0x0A, 0x00, 0x00);
    c.Endpoint(0x81, yk::sim::test::kBulk, 64);
    c.Endpoint(0x02, yk::sim::test::kBulk, 64);
    return c.Build();
}

Bytes BulkOnlyConfig()
{
    ConfigBuilder c(1, 0x80);
    c.Interface(0, 0, 2);
    c.Endpoint(0x81, yk::sim::test::kBulk, 64);
    c.Endpoint(0x02, yk::sim::test::kBulk, 64);
    return c.Build();
}

struct OpenPort {
    yk::host::DevNodePtr node;
    std::shared_ptr<FuzzModel> model;
    yk::host::FileHandle handle = 0;
};

class System {
public:
    System()
    {
        driver_ = yk::host::Driver::Load(DriverEntry, "ykmodem");
        Check(driver_ != nullptr);
        pnp_ = std::make_unique<yk::host::PnpManager>(driver_);
        PlugAll();
    }

    OpenPort &Port(size_t index) { return ports_[index % ports_.size()]; }

    // A fresh pair of devices now and then: the ports are closed, the
    // devices leave and come back, and the ports are opened again.
    void Cycle()
    {
        if (++inputs_ % 4096 != 0) {
            return;
        }
        for (OpenPort &port : ports_) {
            Check(yk::host::CloseFile(port.handle) == STATUS_SUCCESS);
            pnp_->Unplug(port.node->deviceId);
        }
        ports_.clear();
        PlugAll();
    }

private:
    void Plug(const Bytes &device, const Bytes &config, const char *comName)
    {
        auto model = std::make_shared<FuzzModel>();
        yk::sim::DeviceInfo info = yk::sim::ParseDevice(device, {config});
        yk::host::PlugOptions options;
        options.portNames.push_back(comName);
        auto sim = std::make_unique<yk::sim::Device>(
            "fuzzed device", info, std::vector<yk::sim::FunctionSetup>{{"Ports", comName, model}});
        std::vector<yk::host::DevNodePtr> nodes = pnp_->Plug(std::move(sim), options);
        Check(nodes.size() == 1 && nodes[0]->state == yk::host::DevState::Started);
        OpenPort port{nodes[0], model, 0};
        Check(yk::host::OpenFile(std::string("\\\\.\\") + comName, &port.handle) == STATUS_SUCCESS);
        ports_.push_back(port);
    }

    void PlugAll()
    {
        Plug(yk::sim::test::DeviceDescriptor(0x1209, 0x5A01, 0x02), CdcConfig(), "COM5");
        Plug(yk::sim::test::DeviceDescriptor(0x1209, 0x5A02), BulkOnlyConfig(), "COM6");
    }

    std::shared_ptr<yk::host::Driver> driver_;
    std::unique_ptr<yk::host::PnpManager> pnp_;
    std::vector<OpenPort> ports_;
    uint64_t inputs_ = 0;
};

System *gSystem = nullptr;

constexpr ULONG kPrivateCodes[] = {0x222004, 0x223414, 0x223418, 0x1B3E80};

// Serial function n (1..40) with any transfer type, the private codes, the
// serial enumerator's codes.
ULONG PickCode(uint8_t selector)
{
    if (selector < 160) {
        return CTL_CODE(FILE_DEVICE_SERIAL_PORT, 1 + selector % 40, selector / 40, FILE_ANY_ACCESS);
    }
    if (selector < 200) {
        return kPrivateCodes[selector % 4];
    }
    return CTL_CODE(FILE_DEVICE_SERENUM_BUS_ENUMERATOR, 128 + selector % 4, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return position_ >= size_; }
    uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
    void Take(uint8_t *out, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            out[i] = Byte();
        }
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t position_ = 0;
};

FuzzModel::Answer DeviceAnswer(uint8_t byte, Input &input)
{
    FuzzModel::Answer answer;
    switch (byte >> 6) {
    case 0:
    case 1:
        answer.kind = FuzzModel::Kind::Complete;
        answer.data.resize(byte & 0x0F);
        input.Take(answer.data.data(), answer.data.size());
        break;
    case 2:
        answer.kind = FuzzModel::Kind::Stall;
        break;
    default:
        answer.kind = (byte & 0x3F) == 0x3F ? FuzzModel::Kind::Never : FuzzModel::Kind::Stall;
        break;
    }
    return answer;
}

// Waits for the request (virtual time); one that is still held after a
// minute is cancelled, as an application would give up on it.
yk::host::IoResult Finish(const yk::host::RequestPtr &request, yk::host::FileHandle handle)
{
    for (int i = 0; i < 60000 && !request->Done(); i++) {
        yk::platform::Sleep(1);
    }
    if (!request->Done()) {
        yk::host::CancelIo(handle);
    }
    return request->Wait();
}

// A device control with the lengths and bytes the input gives.
void DeviceControl(OpenPort &port, ULONG code, Input &input)
{
    ULONG inLength = input.Byte();
    ULONG outLength = input.Byte();
    uint8_t first = input.Byte();
    uint8_t second = input.Byte();
    port.model->Script({DeviceAnswer(first, input), DeviceAnswer(second, input)});
    std::vector<uint8_t> in(inLength);
    input.Take(in.data(), in.size());
    std::vector<uint8_t> out(outLength, 0xAB);
    yk::host::RequestPtr request =
        yk::host::StartDeviceIoControl(port.handle, code, inLength ? in.data() : nullptr, inLength,
                                       outLength ? out.data() : nullptr, outLength);
    yk::host::IoResult result = Finish(request, port.handle);
    Check(result.status != STATUS_PENDING);
    if (METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED) {
        // Never more back than the caller's output buffer holds.
        Check(outLength == 0 || result.information <= outLength);
    }
    // A failed control returns nothing (the wait-notify control returns
    // its reason with its failure).
    if (NT_ERROR(result.status) && code != 0x222004) {
        Check(result.information == 0);
    }
}

// An internal device control as another kernel driver sends it.
void InternalControl(OpenPort &port, ULONG code)
{
    PDEVICE_OBJECT top = port.node->top;
    PIRP irp = yk::io::AllocateIrp(top->StackSize);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IO_STATUS_BLOCK result = yk::io::CallDriverAndWait(top, irp);
    Check(result.Status != STATUS_PENDING);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    yk::platform::SetClockMode(yk::platform::ClockMode::Virtual);
    yk::platform::SetVerifierMode(yk::platform::VerifierMode::Abort);
    yk::platform::AttachCurrentThread();
    gSystem = new System();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input(data, size);
    OpenPort &port = gSystem->Port(input.Byte());
    for (int records = 0; records < 16 && !input.Empty(); records++) {
        uint8_t selector = input.Byte();
        ULONG code;
        if (selector >= 0xF0) {
            uint8_t raw[4];
            input.Take(raw, 4);
            code = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<ULONG>(raw[3]) << 24);
            if (selector == 0xFF) {
                InternalControl(port, code);
                continue;
            }
        } else {
            code = PickCode(selector);
        }
        DeviceControl(port, code, input);
    }
    gSystem->Cycle();
    // The input ends once the system is still: the virtual clock moves only
    // when every platform thread is blocked, so the bus and the driver's
    // threads have let go of what this input's requests left them (the
    // transfers, the bus's work items) and the input's heap use is its own.
    yk::platform::AdvanceClock(1);
    // The pool keeps freed blocks for reuse; given back after each input, an
    // input's heap allocations and frees balance, and libFuzzer does not take
    // the kept blocks for a leak to look for.
    yk::platform::TrimPoolLookaside();
    return 0;
}
