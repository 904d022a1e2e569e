// URBs: IOCTL_INTERNAL_USB_SUBMIT_URB on a PDO of the bus.
//
// Requests that are malformed, or that reach a device that has left the bus,
// are completed at once. Everything else is bus work (BusThread): handed to
// the function's model, from the submitter's context where it can be, else
// from the bus thread, and completed at DISPATCH_LEVEL when the model (or a
// cancel, an abort, a disconnect) ends it.

#include <atomic>
#include <cstring>

#include "bus.hpp"
#include "internal/inuse.h"

namespace yk::usbbus {

namespace {

// The result is both a lower bound for UrbHeader.Length and the test of whether the bus handles
// the function at all: 0 means unknown, and SubmitUrb then rejects the URB. A function added to
// the switch in SubmitUrb needs its size here too, or it never gets that far.
size_t MinimumLength(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        // Only the fixed part is required, because the interface records that follow vary in size
        // and number and are absent when the client unconfigures the device.
        // StartSelectConfiguration checks each record against the URB length itself.
        return offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_RESET_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return sizeof(struct _URB_PIPE_REQUEST);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    case URB_FUNCTION_CONTROL_TRANSFER:
        return sizeof(struct _URB_CONTROL_TRANSFER);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        return sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
        return sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
        return sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
        return sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    case URB_FUNCTION_GET_CONFIGURATION:
        return sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
    case URB_FUNCTION_GET_INTERFACE:
        return sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        return sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    default:
        return 0;
    }
}

// Selects the functions that report STATUS_NO_SUCH_DEVICE when the device is gone, where the
// others report STATUS_DEVICE_NOT_CONNECTED. Selecting a configuration belongs to this group
// although it names no pipe. SubmitUrb and Finish both ask here, so early and late failures agree.
bool IsPipeRequest(USHORT function)
{
    return function == URB_FUNCTION_SELECT_CONFIGURATION || function == URB_FUNCTION_ABORT_PIPE ||
           function == URB_FUNCTION_RESET_PIPE || function == URB_FUNCTION_SYNC_RESET_PIPE ||
           function == URB_FUNCTION_SYNC_CLEAR_STALL;
}

// Completes the IRP in the caller's context and returns the same status, so that a dispatch
// routine can return it directly. The URB may be null for requests that carry none. Neither the
// IRP nor the URB may be touched after this call, as both belong to the client again.
NTSTATUS CompleteNow(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status)
{
    if (urb != nullptr) {
        urb->UrbHeader.Status = usbd;
        // A transfer ended without the device moved nothing.
        if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
            urb->UrbHeader.Length >= sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) {
            // The length test above matters because URBs rejected as too short also come through
            // here, and in those the field could lie beyond the client's memory.
            urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        }
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

std::atomic<bool> &ForcePending()
{
    // The flag is allocated once and never freed, so no static destructor can end its life while
    // other threads still read it.
    static std::atomic<bool> &on = *new std::atomic<bool>(false);
    return on;
}

// An URB the bus answers without the device: at once, or, when every URB is
// forced to pend, from the bus thread after the dispatch routine has said
// STATUS_PENDING.
NTSTATUS EndUrb(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status)
{
    if (!ForcePending().load()) {
        return CompleteNow(irp, urb, usbd, status);
    }
    // The URB status is written before the work is posted, since the client may free the URB as
    // soon as the bus thread completes the IRP. The IRP is likewise marked pending first, to match
    // the STATUS_PENDING returned below.
    if (urb != nullptr) {
        urb->UrbHeader.Status = usbd;
    }
    IoMarkIrpPending(irp);
    TheBusThread().Post([irp, status] { CompleteAtDispatch(irp, status, 0); });
    return STATUS_PENDING;
}

// A transfer goes to the device from the submitter's context where it can
// (BusThread::RunOrPost); in force-pending mode always from the bus thread.
void HandToDevice(const std::shared_ptr<PdoState> &pdo, const sim::TransferPtr &transfer)
{
    // The closure holds references to the PDO and the transfer, so both outlive a wait in the bus
    // thread's queue. A cancel or abort can end the transfer during that wait, and the Finished
    // test then keeps it from reaching the device.
    auto submit = [pdo, transfer] {
        if (!transfer->Finished()) {
            pdo->Function().Submit(transfer);
        }
    };
    if (ForcePending().load()) {
        TheBusThread().Post(std::move(submit));
    } else {
        TheBusThread().RunOrPost(std::move(submit));
    }
}

// The client's buffer of a transfer-shaped URB: TransferBuffer, else the MDL.
UCHAR *TransferBufferOf(struct _URB_CONTROL_TRANSFER *t)
{
    // Bulk URBs are passed in through a cast, which works because their length, buffer and MDL
    // fields sit at the same offsets as in the control URB. The result is null when there is no
    // buffer or the MDL can't be mapped; callers accept that only for a length of 0.
    if (t->TransferBuffer != nullptr) {
        return static_cast<UCHAR *>(t->TransferBuffer);
    }
    if (t->TransferBufferMDL != nullptr) {
        return static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(t->TransferBufferMDL, NormalPagePriority));
    }
    return nullptr;
}

}  // namespace

// Runs with the cancel spin lock held and never completes the IRP itself. It sets the flag and
// aborts the transfer, if there is one, and the request then ends through Finish like any other.
VOID CancelPending(PDEVICE_OBJECT, PIRP irp)
{
    auto *rec = static_cast<PendingIrp *>(irp->Tail.Overlay.DriverContext[0]);
    // A reference of its own is needed because Finish may delete the record as soon as the cancel
    // spin lock is released. From that point on only this local is used, not the record or the
    // IRP.
    sim::TransferPtr transfer;
    {
        std::lock_guard lock(rec->pdo->mutex);
        // Flag and transfer are handled under one lock, matching RunStep and StartPipeTransfer.
        // Either this routine sees the published transfer and aborts it, or the starting code sees
        // the flag and does so.
        rec->cancelled = true;
        transfer = rec->transfer;
    }
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (transfer) {
        transfer->Abort(USBD_STATUS_CANCELED);
    }
}

NTSTATUS PdoState::InternalDeviceControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        return SubmitUrb(irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        return SubmitIdle(irp);
    // Answered at once even when URBs are forced to pend, as it goes through CompleteNow and not
    // EndUrb. A device that has left the bus is no error here: the request succeeds with a port
    // status of 0.
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto *out = static_cast<PULONG>(stack->Parameters.Others.Argument1);
        bool present;
        {
            std::lock_guard lock(mutex);
            present = !gone && !removed;
        }
        if (out == nullptr) {
            return CompleteNow(irp, nullptr, 0, STATUS_INVALID_PARAMETER);
        }
        *out = present ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
        return CompleteNow(irp, nullptr, 0, STATUS_SUCCESS);
    }
    default:
        return CompleteNow(irp, nullptr, 0, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Validates the URB, builds a PendingIrp and routes it by function. Pipe, configuration and
// feature requests are started inside their own cases; the other control-shaped ones only build a
// setup packet there and share the data-stage code after the switch.
NTSTATUS PdoState::SubmitUrb(PIRP irp, PURB urb)
{
    if (urb == nullptr) {
        return EndUrb(irp, nullptr, 0, STATUS_INVALID_PARAMETER);
    }
    USHORT function = urb->UrbHeader.Function;
    size_t minimum = MinimumLength(function);
    if (minimum == 0) {
        return EndUrb(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
    }
    if (urb->UrbHeader.Length < minimum) {
        return EndUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    {
        std::lock_guard lock(mutex);
        if (removed || deleted) {
            return EndUrb(irp, urb, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
        }
        // The PDO still exists here but its device has left, so the NTSTATUS depends on the
        // function: a bulk transfer gets STATUS_DEVICE_NOT_CONNECTED, an abort or reset of a pipe
        // STATUS_NO_SUCH_DEVICE. The URB status is USBD_STATUS_DEVICE_GONE either way.
        if (gone || !device.device->Connected()) {
            return EndUrb(irp, urb, USBD_STATUS_DEVICE_GONE,
                               IsPipeRequest(function) ? STATUS_NO_SUCH_DEVICE : STATUS_DEVICE_NOT_CONNECTED);
        }
    }

    // Until Pend is called the record belongs to this function, and each early exit must delete
    // it. After Pend it belongs to the pending set and Finish deletes it, possibly before the
    // start call returns, so nothing below may use it once the request has been started.
    auto *rec = new PendingIrp();
    rec->irp = irp;
    rec->urb = urb;
    rec->pdo = shared_from_this();

    auto *control = &urb->UrbControlTransfer;  // common layout of the control-shaped URBs
    sim::SetupPacket setup;
    switch (function) {
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: {
        delete rec;
        // Interrupt time counts units of 100 ns, so 10000 of them make one millisecond: a time of
        // 50000 gives frame 5. The cast keeps the low 32 bits.
        ULONGLONG t = KeQueryInterruptTime();
        urb->UrbGetCurrentFrameNumber.FrameNumber = static_cast<ULONG>(t / 10000);  // one frame per ms
        return EndUrb(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        auto *b = &urb->UrbBulkOrInterruptTransfer;
        // The pipe record is copied under the lock because a configuration change clears the map
        // and would leave a reference dangling. Handles from an earlier configuration are no
        // longer in the map and fail as unknown.
        PipeRecord pipe;
        bool known;
        {
            std::lock_guard lock(mutex);
            auto it = pipes.find(reinterpret_cast<uintptr_t>(b->PipeHandle));
            known = it != pipes.end();
            if (known) {
                pipe = it->second;
            }
        }
        if (!known) {
            delete rec;
            return EndUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
        }
        // Set before Pend makes the record visible, since AbortPipe finds its victims by comparing
        // this handle.
        rec->pipe = reinterpret_cast<uintptr_t>(b->PipeHandle);
        rec->length = b->TransferBufferLength;
        rec->buffer = TransferBufferOf(reinterpret_cast<struct _URB_CONTROL_TRANSFER *>(b));
        // The MDL is recorded only when the buffer came from it; TransferBuffer takes precedence
        // if the client filled in both.
        rec->mdl = b->TransferBuffer == nullptr ? b->TransferBufferMDL : nullptr;
        if (rec->buffer == nullptr && rec->length != 0) {
            delete rec;
            return EndUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        }
        NTSTATUS status = Pend(rec);
        if (status == STATUS_PENDING) {
            StartPipeTransfer(rec, pipe, (b->TransferFlags & USBD_SHORT_TRANSFER_OK) != 0);
        }
        return status;
    }
    case URB_FUNCTION_SELECT_CONFIGURATION: {
        NTSTATUS status = Pend(rec);
        if (status == STATUS_PENDING) {
            // Selection always starts on the bus thread, even if the submitter's context would do.
            // It walks the pending records and reads their URBs, and Finish, which gives those
            // URBs back, runs on the same thread.
            TheBusThread().Post([self = shared_from_this(), rec] { self->StartSelectConfiguration(rec); });
        }
        return status;
    }
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_RESET_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: {
        PipeRecord pipe;
        bool known;
        {
            std::lock_guard lock(mutex);
            auto it = pipes.find(reinterpret_cast<uintptr_t>(urb->UrbPipeRequest.PipeHandle));
            known = it != pipes.end();
            if (known) {
                pipe = it->second;
            }
        }
        if (!known) {
            delete rec;
            return EndUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
        }
        rec->pipe = reinterpret_cast<uintptr_t>(urb->UrbPipeRequest.PipeHandle);
        NTSTATUS status = Pend(rec);
        if (status != STATUS_PENDING) {
            return status;
        }
        if (function == URB_FUNCTION_ABORT_PIPE) {
            TheBusThread().Post([self = shared_from_this(), rec] { self->AbortPipe(rec); });
        } else if (function == URB_FUNCTION_SYNC_RESET_PIPE) {
            // Resets the host side of the pipe only; a halt the device keeps
            // stays until the stall is cleared.
            TheBusThread().Post([self = shared_from_this(), rec] { self->Finish(rec, USBD_STATUS_SUCCESS); });
        } else {
            // Both URB_FUNCTION_RESET_PIPE and URB_FUNCTION_SYNC_CLEAR_STALL arrive here, and they
            // complete only after the device has answered the request to clear its halt.
            StartResetPipe(rec, pipe);
        }
        return status;
    }
    case URB_FUNCTION_CONTROL_TRANSFER: {
        setup = sim::SetupPacket::From(std::span<const uint8_t, 8>(control->SetupPacket, 8));
        break;
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: {
        auto *d = &urb->UrbControlDescriptorRequest;
        UCHAR recipient = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      ? 0
                          : function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ? 1
                                                                                     : 2;
        // The high byte of wValue is the descriptor type and the low byte its index: string
        // descriptor 2 (type 3) gives 0x0302. Bit 0x80 marks the data stage as device to host.
        setup = {static_cast<uint8_t>(0x80 | recipient), USB_REQUEST_GET_DESCRIPTOR,
                 static_cast<uint16_t>(d->DescriptorType << 8 | d->Index), d->LanguageId, 0};
        break;
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: {
        auto *f = &urb->UrbControlFeatureRequest;
        // This relies on the function codes being consecutive, the three SET_FEATURE codes (0x0D
        // to 0x0F) directly before the three CLEAR_FEATURE codes (0x10 to 0x12). The distance from
        // the first code of a group is the USB recipient: 0x12 - 0x10 = 2, an endpoint.
        bool set = function <= URB_FUNCTION_SET_FEATURE_TO_ENDPOINT;
        UCHAR recipient = static_cast<UCHAR>((function - (set ? URB_FUNCTION_SET_FEATURE_TO_DEVICE
                                                              : URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE)));
        setup = {recipient, static_cast<uint8_t>(set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE),
                 f->FeatureSelector, f->Index, 0};
        NTSTATUS status = Pend(rec);
        if (status == STATUS_PENDING) {
            // No data stage: the URB has no buffer fields to fill.
            RunStep(rec, setup, {}, [self = shared_from_this(), rec](const sim::Transfer::Result &r) {
                self->Finish(rec, r.usbdStatus, r.ntStatus);
            });
        }
        return status;
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: {
        // These codes are consecutive as well, so the difference gives 0 for the device, 1 for an
        // interface and 2 for an endpoint.
        UCHAR recipient = static_cast<UCHAR>(function - URB_FUNCTION_GET_STATUS_FROM_DEVICE);
        setup = {static_cast<uint8_t>(0x80 | recipient), USB_REQUEST_GET_STATUS, 0,
                 urb->UrbControlGetStatusRequest.Index, 2};
        break;
    }
    case URB_FUNCTION_GET_CONFIGURATION:
        setup = {0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1};
        break;
    case URB_FUNCTION_GET_INTERFACE:
        setup = {0x81, USB_REQUEST_GET_INTERFACE, 0, urb->UrbControlGetInterfaceRequest.Interface, 1};
        break;
    default: {  // class and vendor requests
        auto *v = &urb->UrbControlVendorClassRequest;
        bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                      function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
        UCHAR recipient = 0;
        switch (function) {
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_CLASS_INTERFACE:
            recipient = 1;
            break;
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_CLASS_ENDPOINT:
            recipient = 2;
            break;
        case URB_FUNCTION_VENDOR_OTHER:
        case URB_FUNCTION_CLASS_OTHER:
            recipient = 3;
            break;
        default:
            break;
        }
        bool in = USBD_TRANSFER_DIRECTION(v->TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
        // A class request to an interface with data coming in becomes 0x80 | 0x20 | 1 = 0xA1. The
        // mask 0x1C lets the client set only the reserved bits 2 to 4, so it can't change the
        // direction, the type or the recipient computed here.
        setup = {static_cast<uint8_t>((in ? 0x80 : 0) | (vendor ? 0x40 : 0x20) | recipient |
                                      (v->RequestTypeReservedBits & 0x1C)),
                 v->Request, v->Value, v->Index, 0};
        break;
    }
    }

    // Control-shaped requests with a data stage.
    if (control->TransferBufferLength > 0xFFFF) {
        delete rec;
        return EndUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    // For requests built above, the data stage is as long as the client's buffer. A raw control
    // transfer keeps its own wLength unless that exceeds the buffer: 64 with an 18-byte buffer is
    // sent as 18, but 8 with a 64-byte buffer stays 8. StartControl depends on this bound when it
    // copies outgoing data.
    if (function != URB_FUNCTION_CONTROL_TRANSFER || setup.wLength > control->TransferBufferLength) {
        setup.wLength = static_cast<uint16_t>(control->TransferBufferLength);
    }
    rec->length = control->TransferBufferLength;
    rec->buffer = TransferBufferOf(control);
    rec->mdl = control->TransferBuffer == nullptr ? control->TransferBufferMDL : nullptr;
    if (rec->buffer == nullptr && rec->length != 0) {
        delete rec;
        return EndUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    NTSTATUS status = Pend(rec);
    if (status == STATUS_PENDING) {
        StartControl(rec, setup, !setup.In());
    }
    return status;
}

// Hands the request over to the bus and always returns STATUS_PENDING. The caller must then start
// it, even if it has already been cancelled, because only the start code acts on the flag and
// leads to Finish.
NTSTATUS PdoState::Pend(PendingIrp *rec)
{
    PIRP irp = rec->irp;
    IoMarkIrpPending(irp);
    // The client's URB and buffer are the bus's until the request completes.
    inuse::Hold(rec->urb, inuse::Kind::Urb);
    inuse::Hold(rec->mdl, inuse::Kind::Mdl);
    inuse::Hold(rec->buffer, inuse::Kind::TransferBuffer);
    // Must be in place before the cancel routine is set, since CancelPending finds the record
    // through it.
    irp->Tail.Overlay.DriverContext[0] = rec;
    {
        std::lock_guard lock(mutex);
        pending.insert(rec);
        KeClearEvent(&drained);
    }
    IoSetCancelRoutine(irp, CancelPending);
    // If the second call returns null, CancelPending has been claimed by the canceller and sets
    // the flag itself. If not, that routine will no longer run and the flag has to be set here.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before the routine was in place: the start of the
        // request sees the flag and ends it (each request ends exactly once,
        // through Finish).
        std::lock_guard lock(mutex);
        rec->cancelled = true;
    }
    return STATUS_PENDING;
}

// Sends one control transfer and runs next on the bus thread with its result. A chain such as
// SelectChain calls it once for each step, and next must either start another step or finish the
// record.
void PdoState::RunStep(PendingIrp *rec, const sim::SetupPacket &setup, sim::Bytes out,
                       std::function<void(const sim::Transfer::Result &)> next)
{
    auto transfer = sim::Transfer::Control(setup, std::move(out), setup.In() ? setup.wLength : 0);
    auto self = shared_from_this();
    // The callback only posts, so whichever context ends the transfer, the URB is written and the
    // request finished on the bus thread. The result is copied, as the transfer may be gone by
    // then.
    transfer->OnDone([self, next](sim::Transfer &t) {
        sim::Transfer::Result result = t.GetResult();
        TheBusThread().Post([next, result] { next(result); });
    });
    bool cancelled;
    {
        // Checking the flag and publishing the transfer must be one step under the lock; otherwise
        // a cancel between the two would find no transfer and go unnoticed. The flag stays set, so
        // a cancel that falls between two steps of a chain stops the next one.
        std::lock_guard lock(mutex);
        cancelled = rec->cancelled;
        if (!cancelled) {
            rec->transfer = transfer;
        }
    }
    if (cancelled) {
        // The transfer never goes to the device, but aborting it still runs the callback set
        // above, and so the request reaches Finish by the usual path.
        transfer->Abort(USBD_STATUS_CANCELED);
        return;
    }
    HandToDevice(self, transfer);
}

void PdoState::StartControl(PendingIrp *rec, const sim::SetupPacket &setup, bool copyOut)
{
    sim::Bytes out;
    if (copyOut && setup.wLength != 0) {
        // Outgoing data is copied before the transfer starts, so the model works on its own bytes
        // and not on the client's memory.
        out.assign(rec->buffer, rec->buffer + setup.wLength);
    }
    RunStep(rec, setup, std::move(out), [self = shared_from_this(), rec, in = setup.In()](const sim::Transfer::Result &r) {
        auto *control = &rec->urb->UrbControlTransfer;
        if (in) {
            // The copy is limited by the length saved at submission, because the URB's own length
            // field is overwritten with the result. If the device returned 18 bytes for a 9-byte
            // buffer, 9 would be copied and reported.
            size_t n = std::min<size_t>(r.data.size(), rec->length);
            if (n != 0) {
                std::memcpy(rec->buffer, r.data.data(), n);
            }
            control->TransferBufferLength = static_cast<ULONG>(n);
        } else {
            control->TransferBufferLength = static_cast<ULONG>(r.actual);
        }
        self->Finish(rec, r.usbdStatus, r.ntStatus);
    });
}

void PdoState::StartPipeTransfer(PendingIrp *rec, const PipeRecord &pipe, bool shortOk)
{
    const sim::EndpointInfo &ep = pipe.endpoint;
    sim::Bytes out;
    if (!ep.in() && rec->length != 0) {
        out.assign(rec->buffer, rec->buffer + rec->length);
    }
    // Any endpoint that isn't an interrupt endpoint is treated as bulk.
    auto kind = ep.type() == sim::EndpointType::Interrupt ? sim::TransferKind::Interrupt : sim::TransferKind::Bulk;
    auto transfer = sim::Transfer::Pipe(kind, ep.address, std::move(out), ep.in() ? rec->length : 0, shortOk);
    auto self = shared_from_this();
    bool in = ep.in();
    transfer->OnDone([self, rec, in](sim::Transfer &t) {
        sim::Transfer::Result result = t.GetResult();
        TheBusThread().Post([self, rec, in, result] {
            auto *b = &rec->urb->UrbBulkOrInterruptTransfer;
            // The count is reported even if the transfer failed or was aborted, so the client
            // learns how much moved before it ended. It has to be written before Finish, which
            // gives the URB back and deletes the record.
            size_t n = in ? std::min<size_t>(result.data.size(), rec->length) : result.actual;
            if (in && n != 0) {
                std::memcpy(rec->buffer, result.data.data(), n);
            }
            b->TransferBufferLength = static_cast<ULONG>(n);
            self->Finish(rec, result.usbdStatus, result.ntStatus);
        });
    });
    bool cancelled;
    {
        std::lock_guard lock(mutex);
        cancelled = rec->cancelled;
        if (!cancelled) {
            rec->transfer = transfer;
        }
    }
    if (cancelled) {
        transfer->Abort(USBD_STATUS_CANCELED);
        return;
    }
    HandToDevice(self, transfer);
}

void PdoState::StartResetPipe(PendingIrp *rec, const PipeRecord &pipe)
{
    // Request type 0x02 addresses an endpoint, and wIndex carries its address with the direction
    // bit, such as 0x81 for IN endpoint 1.
    sim::SetupPacket clear{0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, pipe.endpoint.address, 0};
    RunStep(rec, clear, {}, [self = shared_from_this(), rec](const sim::Transfer::Result &r) {
        self->Finish(rec, r.usbdStatus, r.ntStatus);
    });
}

// Runs on the bus thread and ends the bulk and interrupt transfers on one pipe handle; requests on
// other pipes and control requests go on.
void PdoState::AbortPipe(PendingIrp *abortRec)
{
    std::vector<sim::TransferPtr> victims;
    {
        std::lock_guard lock(mutex);
        for (PendingIrp *p : pending) {
            if (p != abortRec && p->pipe == abortRec->pipe &&
                p->urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
                // The flag is set even without a transfer, for a request that is pending but not
                // yet started: StartPipeTransfer sees it and aborts instead of submitting.
                p->cancelled = true;
                if (p->transfer) {
                    victims.push_back(p->transfer);
                }
            }
        }
    }
    for (auto &t : victims) {
        t->Abort(USBD_STATUS_CANCELED);  // each posts its own completion
    }
    // Completes after the aborted transfers, which were posted first.
    TheBusThread().Post([self = shared_from_this(), abortRec] { self->Finish(abortRec, USBD_STATUS_SUCCESS); });
}

// The single end of every pended request; it must run exactly once per record. An NTSTATUS passed
// in takes precedence over the one derived from the USBD status, except that the device-gone rule
// below overrides both.
void PdoState::Finish(PendingIrp *rec, USBD_STATUS usbd, std::optional<NTSTATUS> nt)
{
    PIRP irp = rec->irp;
    rec->urb->UrbHeader.Status = usbd;
    NTSTATUS status = nt ? *nt : NtStatusFor(usbd);
    if (usbd == USBD_STATUS_DEVICE_GONE && IsPipeRequest(rec->urb->UrbHeader.Function)) {
        status = STATUS_NO_SUCH_DEVICE;
    }
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
        // The cancel routine has run or is running: wait until it is done
        // with the request (it releases the cancel spin lock last).
        KIRQL irql;
        // The mutex must not be held here: CancelPending takes it while holding the cancel spin
        // lock, so the opposite order could deadlock.
        IoAcquireCancelSpinLock(&irql);
        IoReleaseCancelSpinLock(irql);
    }
    irp->Tail.Overlay.DriverContext[0] = nullptr;
    // The holds end before completion, because from then on the client may reuse or free the URB
    // and its buffer.
    inuse::Release(rec->urb, inuse::Kind::Urb);
    inuse::Release(rec->mdl, inuse::Kind::Mdl);
    inuse::Release(rec->buffer, inuse::Kind::TransferBuffer);
    CompleteAtDispatch(irp, status, 0);
    {
        std::lock_guard lock(mutex);
        // The record leaves the set only after the IRP is completed, so whoever waits on the
        // drained event knows that the completions have been made. Testing for empty and setting
        // the event under the lock keeps Pend from adding a request in between and having its
        // cleared event set again.
        pending.erase(rec);
        if (pending.empty()) {
            KeSetEvent(&drained, IO_NO_INCREMENT, FALSE);
        }
    }
    delete rec;
}

// Flags every pending request, whatever its function, and ends the running transfers with the
// given status. A record without a transfer gets only the flag, which its start code reads. The
// transfers are aborted after the lock is released, kept alive by the references in the list.
void PdoState::AbortAll(USBD_STATUS status)
{
    std::vector<sim::TransferPtr> victims;
    {
        std::lock_guard lock(mutex);
        for (PendingIrp *p : pending) {
            p->cancelled = true;
            if (p->transfer) {
                victims.push_back(p->transfer);
            }
        }
    }
    for (auto &t : victims) {
        t->Abort(status);
    }
}

// Affects URBs handled from now on; those already handed to the device or queued aren't moved.
void SetForcePending(bool on) { ForcePending() = on; }

void WaitUntilBusIdle() { TheBusThread().WaitUntilIdle(); }

}  // namespace yk::usbbus
