// Cost of the kernel primitives the data path leans on, with the real clock.
//   build/bench/platform/platform_bench
#include <benchmark/benchmark.h>
#include <wdm.h>

#include <atomic>

#include "yk/clock.hpp"
#include "yk/threads.hpp"

namespace {

// One round trip: set an event, the waiting thread runs and sets another.
void BM_EventPingPong(benchmark::State &state)
{
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    std::atomic<bool> stop{false};
    yk::platform::HostThread partner([&] {
        for (;;) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            if (stop) {
                return;
            }
            KeSetEvent(&pong, 0, FALSE);
        }
    });
    for (auto _ : state) {
        KeSetEvent(&ping, 0, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
    }
    stop = true;
    KeSetEvent(&ping, 0, FALSE);
    partner.Join();
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_SpinLockAcquireRelease(benchmark::State &state)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    }
}
BENCHMARK(BM_SpinLockAcquireRelease);

struct DpcLatency {
    KEVENT done;
};

VOID SignalDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    KeSetEvent(&static_cast<DpcLatency *>(context)->done, 0, FALSE);
}

// Queue a DPC and wait until it has run on the DPC thread.
void BM_DpcLatency(benchmark::State &state)
{
    DpcLatency ctx;
    KeInitializeEvent(&ctx.done, SynchronizationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, SignalDpc, &ctx);
    for (auto _ : state) {
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        KeWaitForSingleObject(&ctx.done, Executive, KernelMode, FALSE, nullptr);
    }
}
BENCHMARK(BM_DpcLatency)->UseRealTime();

NTSTATUS CountCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    ++*static_cast<long *>(context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Allocate an IRP, set a completion routine, complete it, free it.
void BM_IrpAllocateComplete(benchmark::State &state)
{
    long completions = 0;
    for (auto _ : state) {
        // As an owner does before calling the driver below: the routine goes
        // into the next location, which the lower driver then completes.
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoSetCompletionRoutine(irp, CountCompletion, &completions, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoFreeIrp(irp);
    }
    state.counters["completions"] = static_cast<double>(completions);
}
BENCHMARK(BM_IrpAllocateComplete);

}  // namespace

int main(int argc, char **argv)
{
    yk::platform::SetClockMode(yk::platform::ClockMode::Real);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
