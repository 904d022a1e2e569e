// Power requests of the bus's PDOs, the idle notification and wait-wake.
//
// Device power: leaving D0 suspends the function (its bulk and interrupt
// transfers wait), D0 resumes it. The idle callback runs on a system worker
// thread soon after the idle request arrives, each function on its own; the
// idle request ends when it is cancelled, when the device signals remote
// wakeup (success) or when the device leaves the bus. A wait-wake request
// arms remote wakeup in the device and ends with success when the device
// signals it.

#include "bus.hpp"
#include "internal/workqueue.h"

namespace yk::usbbus {

namespace {

void CompletePower(PIRP irp, NTSTATUS status)
{
    PoStartNextPowerIrp(irp);
    CompleteAtDispatch(irp, status, 0);
}

}  // namespace

PIRP PdoState::TakeHeld(PIRP &slot)
{
    std::lock_guard lock(mutex);
    PIRP irp = slot;
    if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) {
        return nullptr;  // none, or its cancel routine has it
    }
    slot = nullptr;
    return irp;
}

VOID CancelIdle(PDEVICE_OBJECT device, PIRP irp)
{
    auto pdo = PdoFrom(device);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (pdo) {
        std::lock_guard lock(pdo->mutex);
        if (pdo->idleIrp == irp) {
            pdo->idleIrp = nullptr;
        }
    }
    TheBusThread().Post([irp] { CompleteAtDispatch(irp, STATUS_CANCELLED, 0); });
}

VOID CancelWaitWake(PDEVICE_OBJECT device, PIRP irp)
{
    auto pdo = PdoFrom(device);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (pdo) {
        std::lock_guard lock(pdo->mutex);
        if (pdo->waitWakeIrp == irp) {
            pdo->waitWakeIrp = nullptr;
        }
    }
    TheBusThread().Post([irp] { CompletePower(irp, STATUS_CANCELLED); });
}

NTSTATUS PdoState::SubmitIdle(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto *callback = static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    auto fail = [irp](NTSTATUS status) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    if (callback == nullptr || callback->IdleCallback == nullptr) {
        return fail(STATUS_INVALID_PARAMETER);
    }
    USB_IDLE_CALLBACK routine = callback->IdleCallback;
    PVOID context = callback->IdleContext;
    {
        std::lock_guard lock(mutex);
        if (gone || removed) {
            return fail(STATUS_DEVICE_NOT_CONNECTED);
        }
        if (idleIrp != nullptr) {
            return fail(STATUS_DEVICE_BUSY);  // one idle request per function
        }
        IoMarkIrpPending(irp);
        idleIrp = irp;
        idleCallbackCalled = false;
    }
    IoSetCancelRoutine(irp, CancelIdle);
    if (irp->Cancel) {
        if (PIRP taken = TakeHeld(idleIrp)) {
            TheBusThread().Post([taken] { CompleteAtDispatch(taken, STATUS_CANCELLED, 0); });
            return STATUS_PENDING;
        }
    }
    // The bus is ready to suspend the function as soon as it asks.
    auto self = shared_from_this();
    ke::QueueWork(CriticalWorkQueue, [self, irp, routine, context] {
        {
            std::lock_guard lock(self->mutex);
            if (self->idleIrp != irp || self->idleCallbackCalled) {
                return;  // ended meanwhile
            }
            self->idleCallbackCalled = true;
        }
        // The request may be cancelled from here on: the callback is still
        // called, as on a real hub.
        if (auto hook = IdleCallbackHook()) {
            hook(self->pdo);
        }
        routine(context);
    });
    return STATUS_PENDING;
}

void PdoState::ArmRemoteWake()
{
    sim::SetupPacket arm{0x00, USB_REQUEST_SET_FEATURE, USB_FEATURE_REMOTE_WAKEUP, 0, 0};
    auto transfer = sim::Transfer::Control(arm, {}, 0);
    auto self = shared_from_this();
    TheBusThread().Post([self, transfer] { self->Function().Submit(transfer); });
}

NTSTATUS PdoState::Power(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState) {
            DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
            if (auto hook = DevicePowerHook()) {
                hook(pdo, state);
            }
            {
                std::lock_guard lock(mutex);
                power = state;
            }
            PoSetPowerState(pdo, DevicePowerState, stack->Parameters.Power.State);
            bool suspend = state != PowerDeviceD0;
            auto self = shared_from_this();
            TheBusThread().Post([self, suspend] { self->Function().SetSuspended(suspend); });
        }
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_POWER:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_WAIT_WAKE: {
        bool canWake = false;
        for (const auto &c : Function().Descriptors().parsed.configurations) {
            canWake = canWake || c.RemoteWakeup();
        }
        if (!canWake || device.device->capabilities.deviceWake == 0) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        {
            std::lock_guard lock(mutex);
            if (gone || removed) {
                status = STATUS_NO_SUCH_DEVICE;
                break;
            }
            if (waitWakeIrp != nullptr) {
                status = STATUS_DEVICE_BUSY;
                break;
            }
            IoMarkIrpPending(irp);
            waitWakeIrp = irp;
        }
        IoSetCancelRoutine(irp, CancelWaitWake);
        if (irp->Cancel) {
            if (PIRP taken = TakeHeld(waitWakeIrp)) {
                TheBusThread().Post([taken] { CompletePower(taken, STATUS_CANCELLED); });
                return STATUS_PENDING;
            }
        }
        ArmRemoteWake();
        return STATUS_PENDING;
    }
    default:
        break;  // the status stays
    }
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void PdoState::RemoteWakeup()
{
    // The hub resumes the port; the client brings the device back to D0.
    Function().SetSuspended(false);
    if (PIRP wake = TakeHeld(waitWakeIrp)) {
        CompletePower(wake, STATUS_SUCCESS);
    }
    if (PIRP idle = TakeHeld(idleIrp)) {
        CompleteAtDispatch(idle, STATUS_SUCCESS, 0);
    }
}

bool PdoState::EndIdleRequest(NTSTATUS status)
{
    PIRP idle = TakeHeld(idleIrp);
    if (idle == nullptr) {
        return false;
    }
    TheBusThread().Post([idle, status] { CompleteAtDispatch(idle, status, 0); });
    return true;
}

void PdoState::DeviceGone()
{
    {
        std::lock_guard lock(mutex);
        gone = true;
    }
    PIRP wake = TakeHeld(waitWakeIrp);
    PIRP idle = TakeHeld(idleIrp);
    if (wake == nullptr && idle == nullptr) {
        return;
    }
    TheBusThread().Post([wake, idle] {
        if (wake != nullptr) {
            CompletePower(wake, STATUS_NO_SUCH_DEVICE);
        }
        if (idle != nullptr) {
            CompleteAtDispatch(idle, STATUS_DEVICE_NOT_CONNECTED, 0);
        }
    });
}

}  // namespace yk::usbbus
