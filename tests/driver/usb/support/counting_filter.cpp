// The tests' counting filter.
#include "counting_filter.hpp"

#include <usb.h>
#include <usbioctl.h>

#include "yk/iokernel.hpp"

#include <atomic>
#include <mutex>

namespace ykusb {

// Counts the requests passing through a device stack without changing their outcome. One driver
// object serves all filters, and its dispatch routine finds the counters through a pointer in the
// device extension, updates them and forwards the request to the device below. The counters are
// atomic because requests arrive on different threads. They live in a heap block apart from the
// device, so they can still be read after Detach has deleted it, until the destructor frees them.
struct CountingFilter::State {
    PDEVICE_OBJECT lower = nullptr;
    std::atomic<int> majors[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    std::atomic<int> minors[32] = {};
    std::atomic<NTSTATUS> minorStatus[32] = {};
    std::atomic<int> urbs[CountingFilter::kUrbFunctions] = {};
    std::atomic<int> waitWakes{0};
    std::atomic<int> waitWakesEnded{0};
    bool copy = false;
    bool detached = false;
};

namespace {

struct FilterExtension {
    CountingFilter::State *state;
};

// Created at the first call and kept for the rest of the process; the lock makes two first callers
// get the same object.
PDRIVER_OBJECT FilterDriver()
{
    static std::mutex lock;
    static PDRIVER_OBJECT driver = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (driver == nullptr) {
        driver = yk::io::CreateDriverObject(u"ykcountingfilter");
    }
    return driver;
}

// The context is the filter's state, so a wait-wake has to end before the filter is destroyed.
NTSTATUS WaitWakeEnded(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    // The dispatch routine returns the lower driver's status, so a pending mark from below must be
    // carried up to this stack location.
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    static_cast<CountingFilter::State *>(context)->waitWakesEnded++;
    return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS FilterDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto *state = static_cast<FilterExtension *>(device->DeviceExtension)->state;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    state->majors[stack->MajorFunction]++;
    if (stack->MajorFunction == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_WAIT_WAKE) {
        state->waitWakes++;
        // Must come while the current stack location is still the filter's, thus before the copy
        // or skip.
        PoStartNextPowerIrp(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        // Called on success, error and cancellation alike. A completion routine needs a stack
        // location of its own, hence the copy even in a skipping filter.
        IoSetCompletionRoutine(irp, WaitWakeEnded, state, TRUE, TRUE, TRUE);
        return PoCallDriver(state->lower, irp);
    }
    if (stack->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(state->lower, irp);
    }
    if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        auto *urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        // Function codes from kUrbFunctions up are forwarded uncounted, as the array has no place
        // for them.
        if (urb != nullptr && urb->UrbHeader.Function < CountingFilter::kUrbFunctions) {
            state->urbs[urb->UrbHeader.Function]++;
        }
    }
    if (stack->MajorFunction == IRP_MJ_PNP) {
        if (stack->MinorFunction < 32) {
            state->minors[stack->MinorFunction]++;
            state->minorStatus[stack->MinorFunction] = irp->IoStatus.Status;
        }
    }
    if (state->copy) {
        IoCopyCurrentIrpStackLocationToNext(irp);
    } else {
        IoSkipCurrentIrpStackLocation(irp);
    }
    return IoCallDriver(state->lower, irp);
}

}  // namespace

CountingFilter::CountingFilter(PDEVICE_OBJECT device, Pass pass)
{
    PDRIVER_OBJECT driver = FilterDriver();
    for (auto &entry : driver->MajorFunction) {
        entry = FilterDispatch;
    }
    state_ = new State;
    state_->copy = pass == Pass::Copy;
    // On failure nothing is attached: Device returns null, the counts stay 0 and Detach does
    // nothing.
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(FilterExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                   &device_))) {
        device_ = nullptr;
        return;
    }
    static_cast<FilterExtension *>(device_->DeviceExtension)->state = state_;
    state_->lower = IoAttachDeviceToDeviceStack(device_, device);
    // The I/O manager goes by the flags of the topmost device, so the buffering method must match
    // the device below.
    device_->Flags |= device->Flags & (DO_POWER_PAGABLE | DO_BUFFERED_IO | DO_DIRECT_IO);
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
}

CountingFilter::~CountingFilter()
{
    Detach();
    delete state_;
}

void CountingFilter::Detach()
{
    if (device_ != nullptr && !state_->detached) {
        state_->detached = true;
        IoDetachDevice(state_->lower);
        IoDeleteDevice(device_);
    }
}

// Unlike the other queries this has no range check: the argument may be at most
// IRP_MJ_MAXIMUM_FUNCTION.
int CountingFilter::Major(UCHAR major) const { return state_->majors[major]; }
int CountingFilter::Urb(USHORT function) const
{
    return function < kUrbFunctions ? state_->urbs[function].load() : 0;
}
int CountingFilter::WaitWakes() const { return state_->waitWakes; }
int CountingFilter::WaitWakesEnded() const { return state_->waitWakesEnded; }
int CountingFilter::PnpMinor(UCHAR minor) const { return minor < 32 ? state_->minors[minor].load() : 0; }
NTSTATUS CountingFilter::PnpStatusSeen(UCHAR minor) const
{
    // A minor function not seen yet reads as 0, which equals STATUS_SUCCESS; PnpMinor tells the
    // two apart.
    return minor < 32 ? state_->minorStatus[minor].load() : STATUS_INVALID_PARAMETER;
}

}  // namespace ykusb
