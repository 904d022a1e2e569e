// Power manager calls of a driver: PoCallDriver, PoStartNextPowerIrp,
// PoRequestPowerIrp and PoSetPowerState.
#include <atomic>
#include <chrono>
#include <thread>
#include <deque>
#include <map>

#include "internal/object.h"
#include "internal/verifier.h"
#include "internal/workqueue.h"
#include "io/io_internal.h"
#include "yk/iokernel.hpp"

using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::io {
namespace {

std::atomic<uint64_t> &StartNextCount()
{
    static std::atomic<uint64_t> &count = *new std::atomic<uint64_t>(0);
    return count;
}

// Each device takes one query or set power IRP of each kind (system, device)
// at a time, as on Windows XP: the next waits until the driver that has the
// previous one calls PoStartNextPowerIrp for it.
struct Waiting {
    PIRP irp;
    const void *site;
};

struct DeviceQueue {
    bool busy[2] = {false, false};
    std::deque<Waiting> waiting[2];
};

struct PowerQueues {
    std::mutex lock;
    std::map<PDEVICE_OBJECT, DeviceQueue> devices;
};

PowerQueues &Q()
{
    static PowerQueues &q = *new PowerQueues;
    return q;
}

int Kind(POWER_STATE_TYPE type) { return type == DevicePowerState ? 1 : 0; }

// Query or set power IRP whose next location is filled: the kind it is of.
bool Serialized(PIRP irp, POWER_STATE_TYPE *type)
{
    if (irp->CurrentLocation <= 1) {
        return false;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (next->MajorFunction != IRP_MJ_POWER ||
        (next->MinorFunction != IRP_MN_SET_POWER && next->MinorFunction != IRP_MN_QUERY_POWER)) {
        return false;
    }
    *type = next->Parameters.Power.Type == DevicePowerState ? DevicePowerState : SystemPowerState;
    return true;
}

// Sends a query or set power IRP the device is ready for.
NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp, POWER_STATE_TYPE type, const void *site, const char *routineName)
{
    {
        IrpAccess access(irp);
        IrpRecord &record = access.Get();
        record.power.push_back(PowerLocation{IoGetNextIrpStackLocation(irp), device, type, false});
    }
    return CallDriver(device, irp, site, routineName);
}

// Makes `call` on a worker thread, as Windows XP passes a waiting power IRP on
// at PASSIVE_LEVEL. The caller has taken a reference on the device for the
// call, dropped once it returns: the device may be deleted before the worker
// gets to it.
template <typename Call>
void CallFromWorker(PDEVICE_OBJECT device, Call call)
{
    yk::ke::QueueWork(CriticalWorkQueue, [device, call] {
        call();
        yk::ob::Dereference(device, nullptr);
    });
}

// The device is ready for its next power IRP of `type`: the one waiting goes.
void StartNext(PDEVICE_OBJECT device, POWER_STATE_TYPE type)
{
    Waiting next{};
    {
        std::lock_guard<std::mutex> guard(Q().lock);
        auto it = Q().devices.find(device);
        if (it == Q().devices.end()) {
            return;
        }
        DeviceQueue &queue = it->second;
        auto &waiting = queue.waiting[Kind(type)];
        if (waiting.empty()) {
            queue.busy[Kind(type)] = false;
            return;
        }
        next = waiting.front();
        waiting.pop_front();
        // The device may be deleted before the worker calls it: the call
        // holds a reference, taken while the device's queue is known (its
        // deletion forgets the queue before dropping the device's own).
        yk::ob::Reference(device, nullptr);
    }
    CallFromWorker(device, [device, next, type] { Dispatch(device, next.irp, type, next.site, "PoCallDriver"); });
}

// A power IRP that must wait: the caller returns STATUS_PENDING for it, so
// the location the device will receive is marked pending now (the device's
// own dispatch routine answers only for its own mark).
void Hold(PDEVICE_OBJECT device, PIRP irp, POWER_STATE_TYPE type, const void *site, DeviceQueue &queue)
{
    IoGetNextIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
    queue.waiting[Kind(type)].push_back(Waiting{irp, site});
}

// A requested power IRP carries one location of its own above the stack it
// is sent to; the request's parameters wait there for the completion.
// Requested power IRPs whose completion runs (callback, then free), in all
// threads and in this one.
std::atomic<int> gRequestsFreeing{0};
thread_local int tRequestsFreeing = 0;

NTSTATUS RequestedPowerIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    (void)Context;
    gRequestsFreeing.fetch_add(1);
    tRequestsFreeing++;
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(Irp);
    auto callback = reinterpret_cast<PREQUEST_POWER_COMPLETE>(own->Parameters.Others.Argument1);
    PVOID callerContext = own->Parameters.Others.Argument2;
    UCHAR minor = own->MinorFunction;
    POWER_STATE state;
    state.DeviceState = static_cast<DEVICE_POWER_STATE>(reinterpret_cast<ULONG_PTR>(own->Parameters.Others.Argument3));
    IO_STATUS_BLOCK status = Irp->IoStatus;
    if (callback != nullptr) {
        KIRQL before = KeGetCurrentIrql();
        callback(DeviceObject, minor, state, callerContext, &status);
        if (KeGetCurrentIrql() != before) {
            Report(Rule::IrqlChangedByCompletion, reinterpret_cast<const void *>(callback),
                   "power completion callback %s changed the IRQL from %u to %u",
                   yk::verifier::DescribeAddress(reinterpret_cast<const void *>(callback)).c_str(), before,
                   KeGetCurrentIrql());
        }
    }
    IoFreeIrp(Irp);
    tRequestsFreeing--;
    gRequestsFreeing.fetch_sub(1);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

void WaitForPowerRequestsFreed()
{
    // Bounded all the same: a callback that never returns is the driver's
    // fault, and the pool check that follows reports its IRP.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (gRequestsFreeing.load() > tRequestsFreeing && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
}

NTSTATUS SendPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, const void *site, const char *routineName)
{
    POWER_STATE_TYPE type;
    if (DeviceObject == nullptr || Irp == nullptr || Irp->Type != IO_TYPE_IRP || !Serialized(Irp, &type)) {
        return CallDriver(DeviceObject, Irp, site, routineName);
    }
    {
        std::lock_guard<std::mutex> guard(Q().lock);
        DeviceQueue &queue = Q().devices[DeviceObject];
        if (queue.busy[Kind(type)]) {
            Hold(DeviceObject, Irp, type, site, queue);
            return STATUS_PENDING;
        }
        queue.busy[Kind(type)] = true;
    }
    return Dispatch(DeviceObject, Irp, type, site, routineName);
}

void ReportStartNextMissing(const PowerLocation &power)
{
    Report(Rule::StartNextPowerIrpMissing, nullptr,
           "a %s power IRP left device %p without its driver calling PoStartNextPowerIrp; the device's next power IRP "
           "would wait for ever",
           power.type == DevicePowerState ? "device" : "system", static_cast<void *>(power.device));
    StartNext(power.device, power.type);
}

void ForgetPowerQueueOf(PDEVICE_OBJECT device)
{
    std::vector<Waiting> left;
    {
        std::lock_guard<std::mutex> guard(Q().lock);
        auto it = Q().devices.find(device);
        if (it == Q().devices.end()) {
            return;
        }
        for (auto &waiting : it->second.waiting) {
            left.insert(left.end(), waiting.begin(), waiting.end());
        }
        Q().devices.erase(it);
    }
    // Power IRPs still waiting for the device go to it: its driver fails
    // them as it fails anything reaching a deleted device.
    for (const Waiting &w : left) {
        yk::ob::Reference(device, nullptr);
        CallFromWorker(device, [device, w] { CallDriver(device, w.irp, w.site, "PoCallDriver"); });
    }
}

DEVICE_POWER_STATE RecordedDevicePowerState(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    DeviceRecord *record = FindDeviceLocked(device);
    return record == nullptr ? PowerDeviceUnspecified : record->devicePower;
}

SYSTEM_POWER_STATE RecordedSystemPowerState(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    DeviceRecord *record = FindDeviceLocked(device);
    return record == nullptr ? PowerSystemUnspecified : record->systemPower;
}

uint64_t StartNextPowerIrpCount() { return StartNextCount().load(); }

}  // namespace yk::io

using namespace yk::io;

extern "C" NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const void *site = YK_CALLER();
    if (Irp != nullptr && Irp->Type == IO_TYPE_IRP && Irp->CurrentLocation > 1 &&
        IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER) {
        Report(Rule::InvalidParameter, site, "PoCallDriver with an IRP whose next location is not IRP_MJ_POWER");
    }
    return SendPowerIrp(DeviceObject, Irp, site, "PoCallDriver");
}

// Must come while the calling driver's stack location is current (before
// IoSkipCurrentIrpStackLocation or PoCallDriver, or in its completion
// routine), once for each query or set power IRP.
extern "C" VOID PoStartNextPowerIrp(PIRP Irp)
{
    const void *site = YK_CALLER();
    CheckIrql(DISPATCH_LEVEL, "PoStartNextPowerIrp", site);
    if (Irp == nullptr) {
        Report(Rule::NullParameter, site, "PoStartNextPowerIrp(NULL)");
        return;
    }
    ++StartNextCount();
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    enum { Untracked, Started, Twice, NotCurrent } outcome = Untracked;
    PowerLocation started;
    {
        IrpAccess access(Irp);
        IrpRecord *record = access.Find();
        if (record != nullptr && !record->power.empty()) {
            outcome = NotCurrent;
            // The latest device given this location (a driver that skipped its
            // location handed it to the one below).
            for (auto it = record->power.rbegin(); it != record->power.rend(); ++it) {
                if (it->location != current) {
                    continue;
                }
                if (!it->started) {
                    it->started = true;
                    started = *it;
                    outcome = Started;
                    break;
                }
                outcome = Twice;
            }
            if (outcome == NotCurrent) {
                // Most likely the driver that has the IRP last, too late:
                // count it as that driver's, so that its device goes on.
                for (auto it = record->power.rbegin(); it != record->power.rend(); ++it) {
                    if (!it->started) {
                        it->started = true;
                        started = *it;
                        break;
                    }
                }
            }
        }
    }
    switch (outcome) {
    case Untracked:
        break;  // another power IRP (wait-wake, ...): nothing is held back for it
    case Started:
        StartNext(started.device, started.type);
        break;
    case Twice:
        Report(Rule::StartNextPowerIrpTwice, site,
               "PoStartNextPowerIrp called again for power IRP %p at a stack location that has already started its "
               "next power IRP",
               static_cast<void *>(Irp));
        break;
    case NotCurrent:
        Report(Rule::StartNextPowerIrpNotCurrent, site,
               "PoStartNextPowerIrp for power IRP %p while the caller's stack location is not current (call it before "
               "IoSkipCurrentIrpStackLocation and PoCallDriver)",
               static_cast<void *>(Irp));
        if (started.device != nullptr) {
            StartNext(started.device, started.type);
        }
        break;
    }
}

extern "C" NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                      PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp)
{
    const void *site = YK_CALLER();
    CheckIrql(DISPATCH_LEVEL, "PoRequestPowerIrp", site);
    if (Irp != nullptr) {
        *Irp = nullptr;
    }
    if (DeviceObject == nullptr) {
        Report(Rule::NullParameter, site, "PoRequestPowerIrp: DeviceObject is NULL");
        return STATUS_INVALID_PARAMETER_1;
    }
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = AllocateIrpInternal(static_cast<CCHAR>(top->StackSize + 1), false, true, site);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Our own location: what the completion needs.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
    own->MajorFunction = IRP_MJ_POWER;
    own->MinorFunction = MinorFunction;
    own->DeviceObject = DeviceObject;
    own->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(CompletionFunction);
    own->Parameters.Others.Argument2 = Context;
    own->Parameters.Others.Argument3 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(PowerState.DeviceState));

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
        next->Parameters.Power.ShutdownType = PowerActionNone;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    IoSetCompletionRoutine(irp, RequestedPowerIrpDone, nullptr, TRUE, TRUE, TRUE);
    if (Irp != nullptr) {
        *Irp = irp;
    }
    SendPowerIrp(top, irp, site, "PoRequestPowerIrp");
    ObDereferenceObject(top);
    return STATUS_PENDING;
}

extern "C" POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    const void *site = YK_CALLER();
    CheckIrql(DISPATCH_LEVEL, "PoSetPowerState", site);
    POWER_STATE previous;
    previous.DeviceState = PowerDeviceUnspecified;
    if (DeviceObject == nullptr) {
        Report(Rule::NullParameter, site, "PoSetPowerState: DeviceObject is NULL");
        return previous;
    }
    std::lock_guard<std::mutex> guard(Db().lock);
    DeviceRecord *record = FindDeviceLocked(DeviceObject);
    if (record == nullptr) {
        Report(Rule::InvalidParameter, site, "PoSetPowerState on %p, which is not a device object",
               static_cast<void *>(DeviceObject));
        return previous;
    }
    if (Type == DevicePowerState) {
        previous.DeviceState = record->devicePower;
        record->devicePower = State.DeviceState;
    } else {
        previous.SystemState = record->systemPower;
        record->systemPower = State.SystemState;
    }
    return previous;
}
