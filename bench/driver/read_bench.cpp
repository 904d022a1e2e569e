// Reading through the whole stack with the real clock: an application's
// ReadFile on the built-in modem's first port, whose bulk-in pipe is an
// endless source answering every transfer at once; every byte read is
// checked against the stream. BM_Duplex writes and reads at the same time
// through the built-in modem, which loops its bulk-out pipe back to its
// bulk-in pipe; every byte read back is checked.
//   build/bench/driver/read_bench
// Arguments of BM_Read: read size, L2 buffers (0: the default), the
// verifier's per-call checks (1 on, 0 off). BM_Duplex: request size, checks.
#include <benchmark/benchmark.h>
#include <ntddser.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "bench_port.h"
#include "yk/clock.hpp"
#include "yk/host/iomanager.hpp"
#include "yk/host/loader.hpp"
#include "yk/host/pnp.hpp"
#include "yk/registry.hpp"
#include "yk/sim/device_file.hpp"
#include "yk/sim/loopback_model.hpp"
#include "yk/sim/source_model.hpp"
#include "yk/threads.hpp"
#include "yk/usbbus.hpp"
#include "yk/verifier.hpp"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

// The built-in modem with an endless source behind its first port.
std::unique_ptr<yk::sim::Device> SourceModem(std::shared_ptr<yk::sim::SourceModel> &source)
{
    const yk::sim::DeviceFile &file = yk::sim::BuiltinModemFile();
    std::vector<yk::sim::FunctionSetup> setups;
    for (size_t i = 0; i < file.functions.size(); ++i) {
        yk::sim::FunctionSetup setup;
        setup.setupClass = file.functions[i].setupClass;
        setup.comName = file.functions[i].comName;
        if (i == 0) {
            source = std::make_shared<yk::sim::SourceModel>();
            setup.model = source;
        } else {
            setup.model = std::make_shared<yk::sim::LoopbackModel>();
        }
        setups.push_back(setup);
    }
    return std::make_unique<yk::sim::Device>(file.name, file.info, setups);
}

// The driver with the modem plugged in and its first port open.
class System {
public:
    // l2Buffers 0: the default; 1: the registry allows no fewer than 2, so
    // the second buffer's allocation is failed at add-device.
    explicit System(uint32_t l2Buffers)
    {
        driver_ = yk::host::Driver::Load(DriverEntry, "ykmodem", nullptr);
        pnp_ = std::make_unique<yk::host::PnpManager>(driver_);
        if (l2Buffers == 1) {
            // The allocation to fail is found by trying them in turn.
            for (uint64_t n = 1; n < 400 && !ready_; n++) {
                Plug(2, n);
            }
        } else {
            Plug(l2Buffers, 0);
        }
    }
    ~System()
    {
        if (handle_ != 0) {
            yk::host::CloseFile(handle_);
        }
        pnp_.reset();
        driver_->Unload();
        yk::usbbus::ReleaseDriver();
    }
    bool Ready() const { return ready_; }
    yk::host::FileHandle Handle() const { return handle_; }

private:
    void Plug(uint32_t l2Buffers, uint64_t failAllocation)
    {
        std::shared_ptr<yk::sim::SourceModel> source;
        yk::host::PlugOptions options;
        options.beforeAddDevice = [&](yk::host::DevNode &node) {
            if (l2Buffers != 0) {
                yk::platform::SetDword(node.driverKey, "YKDriverL2Buffers", l2Buffers);
            }
            if (failAllocation != 0 && node.comName == "COM5") {
                yk::platform::FailNthAllocation(failAllocation);
            }
        };
        std::vector<yk::host::DevNodePtr> nodes = pnp_->Plug(SourceModem(source), options);
        yk::platform::ClearAllocationFaults();
        bool started = !nodes.empty() && nodes[0]->state == yk::host::DevState::Started;
        uint32_t count = started ? YkBenchL2Buffers(nodes[0]->top) : 0;
        if (started && (failAllocation == 0 || count == 1) &&
            yk::host::OpenFile("\\\\.\\COM5", &handle_) == STATUS_SUCCESS) {
            SERIAL_TIMEOUTS timeouts{0, 0, 0, 0, 0};  // a read returns when full
            ready_ = NT_SUCCESS(yk::host::DeviceIoControl(handle_, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts,
                                                          sizeof timeouts, nullptr, 0)
                                    .status);
            return;
        }
        if (!nodes.empty()) {
            pnp_->Unplug(nodes.front()->deviceId);
        }
    }

    std::shared_ptr<yk::host::Driver> driver_;
    std::unique_ptr<yk::host::PnpManager> pnp_;
    yk::host::FileHandle handle_ = 0;
    bool ready_ = false;
};

void BM_Read(benchmark::State &state)
{
    const ULONG size = static_cast<ULONG>(state.range(0));
    yk::platform::SetPerCallChecks(state.range(2) != 0);
    System system(static_cast<uint32_t>(state.range(1)));
    if (!system.Ready()) {
        state.SkipWithError("the port could not be set up");
        return;
    }
    std::vector<uint8_t> buffer(size);
    uint64_t offset = 0;
    bool intact = true;
    for (auto _ : state) {
        yk::host::IoResult r = yk::host::ReadFile(system.Handle(), buffer.data(), size);
        if (r.status != STATUS_SUCCESS || r.information != size) {
            state.SkipWithError("a read failed");
            break;
        }
        for (ULONG i = 0; i < size; i++) {
            intact = intact && buffer[i] == yk::sim::SourceModel::StreamByte(offset + i);
        }
        offset += size;
    }
    if (!intact) {
        state.SkipWithError("the stream arrived changed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(offset));
    yk::platform::SetPerCallChecks(true);
}
BENCHMARK(BM_Read)
    ->ArgNames({"size", "l2", "checks"})
    ->ArgsProduct({{4096, 65536}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

uint8_t DuplexByte(uint64_t offset)
{
    return static_cast<uint8_t>((offset * 131) ^ (offset >> 9));
}

// Full duplex: a writer thread keeps writing the pattern while this thread
// reads it back; bytes processed are the bytes read back intact.
void BM_Duplex(benchmark::State &state)
{
    const ULONG size = static_cast<ULONG>(state.range(0));
    yk::platform::SetPerCallChecks(state.range(1) != 0);
    auto driver = yk::host::Driver::Load(DriverEntry, "ykmodem", nullptr);
    auto pnp = std::make_unique<yk::host::PnpManager>(driver);
    pnp->Plug(yk::sim::MakeBuiltinModem());
    // The diagnostic port loops its data back (the modem port talks AT).
    yk::host::FileHandle handle = 0;
    if (yk::host::OpenFile("\\\\.\\COM6", &handle) != STATUS_SUCCESS) {
        state.SkipWithError("the port could not be opened");
        return;
    }
    SERIAL_TIMEOUTS timeouts{0, 0, 5000, 0, 0};  // a read returns when full, or after 5 s
    yk::host::DeviceIoControl(handle, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0);
    std::atomic<bool> stop{false};
    std::atomic<bool> writeFailed{false};
    yk::platform::HostThread writer([&] {
        std::vector<uint8_t> chunk(size);
        for (uint64_t offset = 0; !stop.load(); offset += size) {
            for (ULONG i = 0; i < size; i++) {
                chunk[i] = DuplexByte(offset + i);
            }
            yk::host::IoResult w = yk::host::WriteFile(handle, chunk.data(), size);
            if (w.status != STATUS_SUCCESS || w.information != size) {
                writeFailed = true;
                return;
            }
        }
    });
    std::vector<uint8_t> buffer(size);
    uint64_t offset = 0;
    bool intact = true;
    for (auto _ : state) {
        yk::host::IoResult r = yk::host::ReadFile(handle, buffer.data(), size);
        if (r.status != STATUS_SUCCESS || r.information != size) {
            state.SkipWithError("a read came back short");
            break;
        }
        for (ULONG i = 0; i < size; i++) {
            intact = intact && buffer[i] == DuplexByte(offset + i);
        }
        offset += size;
    }
    stop = true;
    // The writer may wait for room: closing the port ends its last write.
    yk::host::CancelIo(handle);
    yk::host::CloseFile(handle);
    writer.Join();
    if (!intact) {
        state.SkipWithError("the bytes came back changed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(offset));
    pnp.reset();
    driver->Unload();
    yk::usbbus::ReleaseDriver();
    yk::platform::SetPerCallChecks(true);
}
BENCHMARK(BM_Duplex)
    ->ArgNames({"size", "checks"})
    ->ArgsProduct({{4096, 65536}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    yk::platform::SetClockMode(yk::platform::ClockMode::Real);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
