// A client of the bus for tests: sends URBs and Plug and Play / power
// requests to a PDO as a function driver would, and waits for them.
#pragma once

#include <gtest/gtest.h>
#include <wdm.h>
#include <usbdi.h>
#include <usbdlib.h>

#include <memory>
#include <vector>

#include "yk/iokernel.hpp"
#include "yk/sim/device_file.hpp"
#include "yk/sim/scripted_model.hpp"
#include "yk/usbbus.hpp"

namespace yk::usbbus::test {

// One request in flight: an IRP with a completion routine that records the
// IRQL it ran at and signals an event.
class Request {
public:
    // The IRP goes straight to the PDO, so the PDO's own StackSize is enough. A notification event
    // stays signalled once set, so Done and Wait can be called repeatedly and in either order
    // after completion.
    explicit Request(PDEVICE_OBJECT pdo) : pdo_(pdo)
    {
        irp_ = IoAllocateIrp(pdo->StackSize, FALSE);
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
    }
    // An IRP must not be freed while a driver holds it. A request nobody waited for, such as after
    // a failed ASSERT, is therefore cancelled and waited for first.
    ~Request()
    {
        if (sent_ && !finished_) {
            IoCancelIrp(irp_);
            Wait();
        }
        IoFreeIrp(irp_);
    }
    // A copy would free the same IRP twice, and the completion routine holds a pointer to this
    // very object.
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // Sends an internal device control; returns what IoCallDriver returned.
    NTSTATUS Send(ULONG code, PVOID argument1, PVOID type3 = nullptr, ULONG inputLength = 0)
    {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        // Parameters is a union. Argument1 overlays the output length, which is not used here, so
        // it does not disturb the control code set next.
        next->Parameters.Others.Argument1 = argument1;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        if (type3 != nullptr) {
            next->Parameters.DeviceIoControl.Type3InputBuffer = type3;
            next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        }
        return Call();
    }
    NTSTATUS SendUrb(PURB urb) { return Send(IOCTL_INTERNAL_USB_SUBMIT_URB, urb); }
    // A power request.
    NTSTATUS SendPower(UCHAR minor, POWER_STATE_TYPE type = DevicePowerState, POWER_STATE state = {})
    {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
        next->MajorFunction = IRP_MJ_POWER;
        next->MinorFunction = minor;
        next->Parameters.Power.Type = type;
        next->Parameters.Power.State = state;
        // Wait-wake keeps its parameter in another member of the same union, so this is written
        // after the general power fields.
        if (minor == IRP_MN_WAIT_WAKE) {
            next->Parameters.WaitWake.PowerState = PowerSystemSleeping3;
        }
        return Call();
    }
    // Waits without a time limit, so a request the device never answers has to be cancelled first.
    // Setting finished_ tells the destructor that there is nothing left to cancel.
    NTSTATUS Wait()
    {
        KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
        finished_ = true;
        return irp_->IoStatus.Status;
    }
    // Only looks at the event: it neither blocks nor sets finished_.
    bool Done() { return KeReadStateEvent(&done_) != 0; }
    KIRQL CompletionIrql() const { return irql_; }
    // The thread the request completed on.
    PKTHREAD CompletionThread() const { return thread_; }
    PIRP Irp() { return irp_; }
    // Only asks for cancellation; the request may still be running on return, so follow it with
    // Wait.
    void Cancel() { IoCancelIrp(irp_); }

private:
    NTSTATUS Call()
    {
        // The three TRUE values ask for the routine on success, error and cancel alike; without
        // one of them Wait could hang on that outcome.
        IoSetCompletionRoutine(irp_, &Request::Completed, this, TRUE, TRUE, TRUE);
        // A driver that does not handle a power request leaves the status as it found it, so the
        // sender has to preset this value.
        irp_->IoStatus.Status = STATUS_NOT_SUPPORTED;
        // Set before the call, since the request may complete inside it.
        sent_ = true;
        // Power requests go through PoCallDriver. The stack location is read before the send,
        // while the IRP still belongs to this side.
        if (IoGetNextIrpStackLocation(irp_)->MajorFunction == IRP_MJ_POWER) {
            return PoCallDriver(pdo_, irp_);
        }
        return IoCallDriver(pdo_, irp_);
    }
    // The level and thread are stored before the event is set, because the waiter may read them,
    // or destroy the object, as soon as it is signalled. Nothing may touch self after that.
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        auto *self = static_cast<Request *>(context);
        self->irql_ = KeGetCurrentIrql();
        self->thread_ = KeGetCurrentThread();
        KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
        // Stops the I/O manager from finishing the IRP, which stays with this object so that Wait
        // can read its status and the destructor can free it.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT pdo_;
    PIRP irp_;
    KEVENT done_;
    // No real level, so a request that has not completed cannot be mistaken for one that completed
    // at PASSIVE_LEVEL.
    KIRQL irql_ = 0xFF;
    PKTHREAD thread_ = nullptr;
    bool sent_ = false;
    bool finished_ = false;
};

// Runs a URB to completion.
inline NTSTATUS RunUrb(PDEVICE_OBJECT pdo, PURB urb, KIRQL *irql = nullptr)
{
    Request r(pdo);
    // The return value may be STATUS_PENDING; the final status comes from Wait.
    r.SendUrb(urb);
    NTSTATUS status = r.Wait();
    if (irql != nullptr) {
        *irql = r.CompletionIrql();
    }
    return status;
}

// Owns a zeroed URB by value. A sent request keeps the address from get(), so the object must stay
// in place until that request ends.
struct Urb {
    URB urb{};
    PURB operator->() { return &urb; }
    PURB get() { return &urb; }
};

inline Urb DescriptorRequest(UCHAR type, UCHAR index, void *buffer, ULONG length)
{
    Urb u;
    UsbBuildGetDescriptorRequest(u.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, 0, buffer,
                                 nullptr, length, nullptr);
    return u;
}

// Arguments pass through unchecked, so tests can also build bad requests, such as a null buffer
// with length 8.
inline Urb BulkRequest(USBD_PIPE_HANDLE pipe, void *buffer, ULONG length, ULONG flags)
{
    Urb u;
    UsbBuildInterruptOrBulkTransferRequest(u.get(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer,
                                           nullptr, length, flags, nullptr);
    return u;
}

inline Urb ClassRequest(USHORT function, bool in, UCHAR request, USHORT value, USHORT index, void *buffer,
                        ULONG length)
{
    Urb u;
    UsbBuildVendorRequest(u.get(), function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          (in ? USBD_TRANSFER_DIRECTION_IN : 0) | USBD_SHORT_TRANSFER_OK, 0, request, value, index,
                          buffer, nullptr, length, nullptr);
    return u;
}

// The function code decides between abort and the kinds of reset; they share one layout. The
// handle is not checked, so null can be passed on purpose.
inline Urb PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe)
{
    Urb u;
    u->UrbHeader.Function = function;
    u->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    u->UrbPipeRequest.PipeHandle = pipe;
    return u;
}

// The selected configuration of a function, read as a client does.
struct Selected {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    USBD_STATUS usbd = 0;
    std::vector<UCHAR> config;
    std::vector<std::vector<USBD_PIPE_INFORMATION>> pipes;  // per list entry
    USBD_CONFIGURATION_HANDLE handle = nullptr;
};

// Reads the descriptor in two steps, lists alternate setting 0 of each interface, selects them and
// copies out the pipe handles. On a failed read it returns early with no pipes, so callers must
// check status.
inline Selected SelectAllInterfaces(PDEVICE_OBJECT pdo)
{
    Selected s;
    UCHAR head[9] = {};
    Urb d = DescriptorRequest(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, head, sizeof head);
    if (!NT_SUCCESS(s.status = RunUrb(pdo, d.get()))) {
        return s;
    }
    // The first 9 bytes are enough to learn the full size; for ScriptedDevice the second read then
    // asks for 39 bytes.
    s.config.resize(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(head)->wTotalLength);
    Urb full = DescriptorRequest(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, s.config.data(), static_cast<ULONG>(s.config.size()));
    if (!NT_SUCCESS(s.status = RunUrb(pdo, full.get()))) {
        return s;
    }
    auto *config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(s.config.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    PVOID pos = config;
    while (auto *iface = USBD_ParseConfigurationDescriptorEx(config, pos, -1, 0, -1, -1, -1)) {
        list.push_back({iface, nullptr});
        // The next search starts just past the interface found, otherwise it would return the same
        // one forever.
        pos = reinterpret_cast<PUCHAR>(iface) + iface->bLength;
    }
    list.push_back({nullptr, nullptr});
    // Besides building the URB, this points each list entry's Interface at its part inside it. The
    // bus writes the pipe handles there during the select.
    PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
    s.status = RunUrb(pdo, urb);
    s.usbd = urb->UrbHeader.Status;
    s.handle = urb->UrbSelectConfiguration.ConfigurationHandle;
    // The bound leaves out the terminating null entry, which has no Interface.
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
        s.pipes.emplace_back(info->Pipes, info->Pipes + info->NumberOfPipes);
    }
    // Freed only now, because the loop above copies the pipe data out of this block.
    ExFreePool(urb);
    return s;
}

// Gives null when no interface has the endpoint, or when the selection failed and the list is
// empty.
inline USBD_PIPE_HANDLE PipeFor(const Selected &s, UCHAR endpoint)
{
    for (const auto &iface : s.pipes) {
        for (const auto &p : iface) {
            if (p.EndpointAddress == endpoint) {
                return p.PipeHandle;
            }
        }
    }
    return nullptr;
}

// A device with one scripted function: bulk-in 0x82, bulk-out 0x02 (64-byte
// packets) and interrupt-in 0x81.
inline std::unique_ptr<sim::Device> ScriptedDevice()
{
    sim::Bytes device = {18, 1, 0, 2, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 1};
    // The total length in the first row, 39, must match the rows: 9 + 9 + 7 + 7 + 7.
    // SelectAllInterfaces sizes its second read by it, so adjust it when adding an endpoint.
    sim::Bytes config = {9, 2, 39, 0, 1, 1, 0, 0xA0, 50,
                         9, 4, 0, 0, 3, 0xFF, 0, 0, 0,
                         7, 5, 0x81, 3, 16, 0, 5,
                         7, 5, 0x82, 2, 64, 0, 0,
                         7, 5, 0x02, 2, 64, 0, 0};
    sim::DeviceInfo info = sim::ParseDevice(device, {config});
    std::vector<sim::FunctionSetup> setups = {{"Ports", "COM9", std::make_shared<sim::ScriptedModel>()}};
    return std::make_unique<sim::Device>("Scripted test device", info, setups);
}

// The cast is to a reference, so a PDO with another kind of model throws std::bad_cast instead of
// giving null.
inline sim::ScriptedModel &Script(PDEVICE_OBJECT pdo)
{
    return dynamic_cast<sim::ScriptedModel &>(*ModelOf(pdo));
}

inline NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, ULONG_PTR *information = nullptr,
                        PDEVICE_CAPABILITIES caps = nullptr, BUS_QUERY_ID_TYPE id = BusQueryDeviceID)
{
    PIRP irp = io::AllocateIrp(pdo->StackSize);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    if (minor == IRP_MN_QUERY_CAPABILITIES) {
        next->Parameters.DeviceCapabilities.Capabilities = caps;
    }
    if (minor == IRP_MN_QUERY_ID) {
        next->Parameters.QueryId.IdType = id;
    }
    // Preset as for power requests: a minor code the bus does not handle comes back with this
    // status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IO_STATUS_BLOCK io = io::CallDriverAndWait(pdo, irp);
    if (information != nullptr) {
        *information = io.Information;
    }
    return io.Status;
}

// Surprise removal then removal, as the Plug and Play manager does.
inline void RemoveGone(PDEVICE_OBJECT pdo)
{
    // The order matters: the surprise removal announces that the device is gone, and the remove
    // request then ends the PDO's use.
    EXPECT_EQ(SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(SendPnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
}

}  // namespace yk::usbbus::test
