// A configurable test driver: every device's requests go to a C++ handler
// kept in its extension, so a test can build a device stack whose drivers
// behave exactly as the case needs.
#pragma once

#include <wdm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "yk/iokernel.hpp"

namespace yk::test {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

struct TestExtension {
    Handler *handler;
    PDEVICE_OBJECT lower;
    ULONG padding[6];
};

inline NTSTATUS TestDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto *ext = static_cast<TestExtension *>(device->DeviceExtension);
    return (*ext->handler)(device, irp);
}

inline void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

inline PDEVICE_OBJECT LowerOf(PDEVICE_OBJECT device)
{
    return static_cast<TestExtension *>(device->DeviceExtension)->lower;
}

// Skips its location and passes the request to the device below.
inline NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(LowerOf(device), irp);
}

// A driver object with devices whose handlers live as long as the driver.
class TestDriver {
public:
    explicit TestDriver(std::u16string_view name = u"testdrv")
    {
        driver_ = yk::io::CreateDriverObject(name);
        for (auto &entry : driver_->MajorFunction) {
            entry = TestDispatch;
        }
    }
    ~TestDriver()
    {
        // Delete from the top of the stacks down: a device nothing is
        // attached to goes first, detached from the device below it.
        for (;;) {
            PDEVICE_OBJECT victim = driver_->DeviceObject;
            while (victim != nullptr && victim->AttachedDevice != nullptr) {
                victim = victim->NextDevice;
            }
            if (victim == nullptr) {
                break;
            }
            if (PDEVICE_OBJECT below = LowerOf(victim); below != nullptr && below->AttachedDevice == victim) {
                IoDetachDevice(below);
            }
            IoDeleteDevice(victim);
        }
        yk::io::DeleteDriverObject(driver_);
    }
    TestDriver(const TestDriver &) = delete;
    TestDriver &operator=(const TestDriver &) = delete;

    PDRIVER_OBJECT Object() const { return driver_; }

    // New device with `handler`, attached on top of `below` when given.
    PDEVICE_OBJECT AddDevice(Handler handler, PDEVICE_OBJECT below = nullptr, const char16_t *name = nullptr,
                             ULONG flags = 0)
    {
        handlers_.push_back(std::make_unique<Handler>(std::move(handler)));
        UNICODE_STRING us;
        if (name != nullptr) {
            RtlInitUnicodeString(&us, name);
        }
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status = IoCreateDevice(driver_, sizeof(TestExtension), name != nullptr ? &us : nullptr,
                                         FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        if (!NT_SUCCESS(status)) {
            return nullptr;
        }
        auto *ext = static_cast<TestExtension *>(device->DeviceExtension);
        ext->handler = handlers_.back().get();
        ext->lower = below != nullptr ? IoAttachDeviceToDeviceStack(device, below) : nullptr;
        device->Flags |= flags;
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }

private:
    PDRIVER_OBJECT driver_;
    std::vector<std::unique_ptr<Handler>> handlers_;
};

// A device of its own driver that pends every request it gets and hands it
// to the test (`held`, the last one).
struct HoldingDevice {
    TestDriver drv;
    PIRP held = nullptr;
    PDEVICE_OBJECT device = drv.AddDevice([this](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
};

// Waits (kernel wait, PASSIVE_LEVEL) for a notification event.
inline void Wait(KEVENT *event)
{
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
}

}  // namespace yk::test
