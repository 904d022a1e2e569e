// Write throughput through the whole stack, with the real clock: an
// application's overlapped WriteFile calls (the I/O manager's user side),
// the driver's write queue and multi-transfer thread, the USB bus, and a
// sink device model that completes every bulk-out transfer at once.
//
//   build/bench/driver/write_bench
//
// Arguments of each run: request size, write slots (8, or 1 to keep one
// transfer in flight), and the verifier's per-call checks (1 on, 0 off).
#include <benchmark/benchmark.h>
#include <wdm.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench_port.h"
#include "yk/clock.hpp"
#include "yk/host/iomanager.hpp"
#include "yk/host/loader.hpp"
#include "yk/host/pnp.hpp"
#include "yk/sim/device_file.hpp"
#include "yk/sim/sink_model.hpp"
#include "yk/threads.hpp"
#include "yk/usbbus.hpp"
#include "yk/verifier.hpp"

// Measures how fast overlapped writes reach a sink behind the modem port. main starts one system
// and shares it with the runs through gSystem, then stops it after the last. A run sets the slot
// count while the port is closed, opens it, keeps a window of requests outstanding, drains them
// and closes. The sink's byte count, taken before and after, must match what was written, or the
// run is reported as an error.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

// Requests an application keeps outstanding: more than the slots.
constexpr size_t kWindow = 16;

// The driver with the built-in modem plugged in, every function a sink.
struct System {
    std::shared_ptr<yk::host::Driver> driver;
    std::unique_ptr<yk::host::PnpManager> pnp;
    std::shared_ptr<yk::sim::SinkModel> sink;
    PDEVICE_OBJECT portDO = nullptr;
    std::string path;
};

// Set by main before the benchmarks run, since a benchmark function receives nothing but its
// state.
System *gSystem = nullptr;

bool StartSystem(System &system)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    system.driver = yk::host::Driver::Load(DriverEntry, "ykmodem", &status);
    if (system.driver == nullptr) {
        std::fprintf(stderr, "driver load failed: 0x%08x\n", static_cast<unsigned>(status));
        return false;
    }
    system.pnp = std::make_unique<yk::host::PnpManager>(system.driver);
    const yk::sim::DeviceFile &file = yk::sim::BuiltinModemFile();
    std::vector<yk::sim::FunctionSetup> setups;
    std::vector<std::shared_ptr<yk::sim::SinkModel>> sinks;
    for (const yk::sim::FunctionEntry &entry : file.functions) {
        sinks.push_back(std::make_shared<yk::sim::SinkModel>());
        setups.push_back(yk::sim::FunctionSetup{entry.setupClass, entry.comName, sinks.back()});
    }
    auto device = std::make_unique<yk::sim::Device>("write benchmark modem", file.info, setups);
    device->capabilities = file.capabilities;
    std::vector<yk::host::DevNodePtr> nodes = system.pnp->Plug(std::move(device));
    // Nodes and sinks are paired by index, so this relies on Plug returning the nodes in the order
    // of the setups.
    for (size_t i = 0; i < nodes.size() && i < sinks.size(); ++i) {
        if (nodes[i]->state == yk::host::DevState::Started && nodes[i]->setupClass == "Modem") {
            system.sink = sinks[i];
            // YkBenchPortOf casts the extension without checking it, so the top of this stack must
            // be the driver's own FDO.
            system.portDO = YkBenchPortOf(nodes[i]->top);
            system.path = "\\\\.\\" + nodes[i]->comName;
            return true;
        }
    }
    std::fprintf(stderr, "no modem port started\n");
    return false;
}

void StopSystem(System &system)
{
    // The PnP manager goes first, while the driver it was built on is still loaded. A null driver
    // is allowed for.
    system.pnp.reset();
    if (system.driver != nullptr) {
        system.driver->Unload();
    }
    system.driver.reset();
    yk::usbbus::ReleaseDriver();
}

void BM_Write(benchmark::State &state)
{
    System &system = *gSystem;
    const auto size = static_cast<ULONG>(state.range(0));
    const auto slots = static_cast<ULONG>(state.range(1));
    const bool checks = state.range(2) != 0;

    // This comes before the open because it rebuilds the free list, which must not happen while
    // writes hold slots.
    YkBenchSetWriteSlots(system.portDO, slots);
    yk::platform::SetPerCallChecks(checks);
    yk::host::FileHandle handle = 0;
    if (yk::host::OpenFile(system.path, &handle) != STATUS_SUCCESS) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<uint8_t> data(size);
    for (ULONG i = 0; i < size; ++i) {
        // The cast keeps the low byte: index 37 gives 259, stored as 3.
        data[i] = static_cast<uint8_t>(i * 7);
    }
    const uint64_t before = system.sink->Bytes();
    std::deque<yk::host::RequestPtr> inFlight;
    bool failed = false;
    // Waits in the order the writes were started. A short or failed write is only remembered here
    // and reported after cleanup.
    auto finishOldest = [&] {
        yk::host::IoResult r = inFlight.front()->Wait();
        inFlight.pop_front();
        failed = failed || r.status != STATUS_SUCCESS || r.information != size;
    };
    for (auto _ : state) {
        // The first 16 iterations only start writes; from the 17th on, each waits for the oldest
        // before starting its own. All requests share one buffer, which stays unchanged while they
        // are in flight.
        if (inFlight.size() == kWindow) {
            finishOldest();
        }
        inFlight.push_back(yk::host::StartWrite(handle, data.data(), size));
    }
    // The tail of the window finishes outside the timed loop, but before the handle is closed and
    // the buffer is freed.
    while (!inFlight.empty()) {
        finishOldest();
    }
    const uint64_t written = static_cast<uint64_t>(state.iterations()) * size;
    yk::host::CloseFile(handle);
    yk::platform::SetPerCallChecks(true);
    YkBenchSetWriteSlots(system.portDO, 8);
    // Ten writes of 4096 bytes must raise the sink's count by exactly 40960. The difference is
    // used because the sink keeps counting across runs.
    if (failed || system.sink->Bytes() - before != written) {
        state.SkipWithError("a write failed or bytes went missing");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(written));
    state.counters["slots"] = slots;
}
BENCHMARK(BM_Write)
    ->ArgNames({"bytes", "slots", "checks"})
    ->ArgsProduct({{4096, 65536}, {8, 1}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
    yk::platform::SetClockMode(yk::platform::ClockMode::Real);
    yk::platform::SetVerifierMode(yk::platform::VerifierMode::Abort);
    yk::platform::AttachCurrentThread();
    benchmark::Initialize(&argc, argv);
    // Initialize has already taken out the flags it knows, so a mistyped one ends the program
    // before the driver is loaded.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    System system;
    gSystem = &system;
    if (!StartSystem(system)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StopSystem(system);
    return 0;
}
