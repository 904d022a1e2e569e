// Power manager calls of a driver: PoCallDriver, PoStartNextPowerIrp,
// PoRequestPowerIrp and PoSetPowerState.
#include <atomic>

#include "internal/object.h"
#include "internal/verifier.h"
#include "io/io_internal.h"
#include "yk/iokernel.hpp"

using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::io {

NTSTATUS CallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, const void *site, const char *routineName);

namespace {

std::atomic<uint64_t> &StartNextCount()
{
    static std::atomic<uint64_t> &count = *new std::atomic<uint64_t>(0);
    return count;
}

// A requested power IRP carries one location of its own above the stack it
// is sent to; the request's parameters wait there for the completion.
NTSTATUS RequestedPowerIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    (void)Context;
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
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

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
    if (Irp != nullptr && Irp->CurrentLocation > 1 && IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER) {
        Report(Rule::InvalidParameter, site, "PoCallDriver with an IRP whose next location is not IRP_MJ_POWER");
    }
    return CallDriver(DeviceObject, Irp, site, "PoCallDriver");
}

// Power IRPs are not held back per device here, so starting the next one has
// nothing to release; the call is still checked and counted.
extern "C" VOID PoStartNextPowerIrp(PIRP Irp)
{
    CheckIrql(DISPATCH_LEVEL, "PoStartNextPowerIrp", YK_CALLER());
    if (Irp == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "PoStartNextPowerIrp(NULL)");
        return;
    }
    ++StartNextCount();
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
    CallDriver(top, irp, site, "PoRequestPowerIrp");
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
