// The USB probe: kernel code with the driver's headers.
#include "usb_probe.h"

#include "core/atomic.h"
#include "device/extension.h"
#include "device/vendor_config.h"
#include "usb/usb_requests.h"

// Gives the tests a way into the driver: it copies a port's device extension into a plain view
// structure and calls the driver's USB routines directly, on the calling thread. The functions
// take the port's device object, which YkUsbPortOf finds from a device in the stack. Interface
// numbers and pipe indices come from the extension at the time of the call, so they follow the
// port's current configuration. The pool tag marks the request buffers, and the same tag is used
// to free them.
#define PROBE_TAG 0x62725059u /* "YPrb" */

static PDEVICE_EXTENSION PortExt(PDEVICE_OBJECT portDO)
{
    return (PDEVICE_EXTENSION)portDO->DeviceExtension;
}

// Walks upwards from the given device until it meets the driver's FDO. Filters on the way have
// extensions of another layout, so the signature alone is not relied on: the extension must also
// point back to the device it belongs to. Without an FDO above it the device itself is returned,
// which suits a caller that already has the port.
PDEVICE_OBJECT YkUsbPortOf(PDEVICE_OBJECT device)
{
    PDEVICE_OBJECT d;

    for (d = device; d != NULL; d = d->AttachedDevice) {
        PFDO_EXTENSION fdo = (PFDO_EXTENSION)d->DeviceExtension;
        if (fdo != NULL && fdo->Signature == FDO_SIGNATURE && fdo->FunctionDeviceObject == d) {
            return fdo->PortDO;
        }
    }
    return device;
}

// Returns 0 when there is no such pipe. That cannot be mistaken for a bulk or interrupt pipe,
// since endpoint 0 is the default control pipe.
static uint8_t Endpoint(PDEVICE_EXTENSION ext, ULONG iface, ULONG index)
{
    PUSBD_PIPE_INFORMATION pipe = PipeAt(ext, iface, index);
    return pipe != NULL ? pipe->EndpointAddress : 0;
}

// No lock is taken, so each field is valid by itself but two fields may stem from different
// moments while the port runs.
void YkUsbView(PDEVICE_OBJECT portDO, YkUsbPortView *view)
{
    PDEVICE_EXTENSION ext = PortExt(portDO);
    ULONG i;

    // Fields set only under a condition below, such as the interface mask and the configuration
    // value, rely on starting from 0.
    RtlZeroMemory(view, sizeof(*view));
    view->PortDO = portDO;
    view->Fdo = (PDEVICE_OBJECT)ReadPointerNoFence((PVOID const volatile *)&ext->FunctionDeviceObject);
    RtlCopyMemory(view->PortNameAnsi, ext->PortNameAnsi, sizeof(view->PortNameAnsi));
    view->DeviceState = ReadUShortNoFence(&ext->DeviceState);
    view->DeviceType = ReadUCharNoFence(&ext->DeviceType);
    view->BulkInPipeIndex = ext->BulkInPipeIndex;
    view->BulkOutPipeIndex = ext->BulkOutPipeIndex;
    /* Fields the port's threads change while it runs are read as they are
     * written: one indivisible access each. */
    view->InterruptPipeIndex = ReadUCharNoFence(&ext->InterruptPipeIndex);
    view->SavedInterruptPipeIndex = ReadUCharNoFence(&ext->SavedInterruptPipeIndex);
    view->DataInterfaceNumber = ext->DataInterfaceNumber;
    view->CommInterfaceNumber = ext->CommInterfaceNumber;
    view->BulkInEndpoint = Endpoint(ext, ext->DataInterfaceNumber, ext->BulkInPipeIndex);
    view->BulkOutEndpoint = Endpoint(ext, ext->DataInterfaceNumber, ext->BulkOutPipeIndex);
    // Uses the index already stored in the view rather than reading it again, so the index and the
    // endpoint shown belong together even if the port changes it meanwhile.
    view->InterruptEndpoint = Endpoint(ext, ext->CommInterfaceNumber, view->InterruptPipeIndex);
    view->BulkOutMaxPacketSize = ext->BulkOutMaxPacketSize;
    view->MinInPktSize = ext->MinInPktSize;
    view->WriteUnitSize = ext->WriteUnitSize;
    view->WriteChunkSize = ext->WriteChunkSize;
    view->MdlmGuidMatched = ext->MdlmGuidMatched;
    view->FramingQueryEnabled = ext->FramingQueryEnabled;
    view->CommFeatureSupported = ReadUCharNoFence(&ext->CommFeatureSupported);
    view->WriteFraming = ReadUCharNoFence(&ext->WriteFraming);
    view->RemoteWakeupEnabled = ReadUCharNoFence(&ext->RemoteWakeupEnabled);
    view->DeviceFailed = ReadUCharNoFence(&ext->DeviceFailed);
    view->RemovalPending = ReadUCharNoFence(&ext->RemovalPending);
    view->PortOpen = ReadUCharNoFence(&ext->PortOpen);
    view->OpenedThroughStack = ReadUCharNoFence(&ext->OpenedThroughStack);
    view->NoTimeoutOnCtlReq = ReadUCharNoFence(&ext->NoTimeoutOnCtlReq);
    view->DtrRtsState = ReadUCharNoFence(&ext->DtrRtsState);
    view->Reattached = ReadUCharNoFence(&ext->Reattached);
    for (i = 0; i < ZR_MAX_INTERFACES; i++) {
        if (ext->InterfaceInfo[i] != NULL) {
            // One bit for each interface with information: interfaces 0 and 1 give 0x3. An
            // alternate setting of 0 means something only where the bit is set.
            view->InterfaceMask |= (uint16_t)(1u << i);
            view->AlternateSetting[i] = ext->InterfaceInfo[i]->AlternateSetting;
        }
    }
    view->HasConfigurationHandle = ext->ConfigurationHandle != NULL;
    view->HasDeviceDescriptor = ext->DeviceDescriptor != NULL;
    view->HasConfigurationDescriptor = ext->ConfigurationDescriptor != NULL;
    if (ext->ConfigurationDescriptor != NULL) {
        view->SelectedConfigurationValue = ext->ConfigurationDescriptor->bConfigurationValue;
    }
    /* Counters and flags other threads change are read in one access each. */
    view->OutstandingGeneral = ReadLongNoFence(&ext->OutstandingRequests[OUTSTANDING_GENERAL]);
    // A global of the driver, not of the port: every port's view shows the same value.
    view->DeviceTimeSent = ReadUCharNoFence(&gDeviceTimeSent);
}

// Builds the request in nonpaged pool and hands it to ControlRequest. If the allocation fails, the
// byte count is left untouched; otherwise it is written for failed requests too.
NTSTATUS YkUsbControlRequest(PDEVICE_OBJECT portDO, uint8_t requestType, uint8_t request, uint16_t value,
                             uint16_t index, uint16_t length, uint8_t *data, uint32_t *bytes)
{
    ULONG size = CONTROL_REQUEST_SIZE(length) + 1;
    PCONTROL_REQUEST r = (PCONTROL_REQUEST)ExAllocatePoolWithTag(NonPagedPool, size, PROBE_TAG);
    // Starts at 0, so a request turned down before any transfer reports 0 bytes.
    ULONG moved = 0;
    NTSTATUS status;

    if (r == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(r, size);
    r->bmRequestType = requestType;
    r->bRequest = request;
    r->wValue = value;
    r->wIndex = index;
    r->wLength = length;
    // The direction is not looked at: the caller's bytes go in for IN requests as well. A length
    // without data sends zeros.
    if (length != 0 && data != NULL) {
        RtlCopyMemory(r->Data, data, length);
    }
    status = ControlRequest(portDO, r, &moved);
    // Copies the full length back whatever the status or the count, so the buffer must hold that
    // many bytes and be writable even for an OUT request.
    if (length != 0 && data != NULL) {
        RtlCopyMemory(data, r->Data, length);
    }
    if (bytes != NULL) {
        *bytes = moved;
    }
    ExFreePoolWithTag(r, PROBE_TAG);
    return status;
}

// The argument matters only to the two bulk pipe resets and the abstract state, where nonzero
// means TRUE. The abstract state is addressed to the data interface. A value outside the
// enumeration falls out of the switch and is refused.
NTSTATUS YkUsbCall(PDEVICE_OBJECT portDO, YkUsbOperation operation, int argument)
{
    PDEVICE_EXTENSION ext = PortExt(portDO);

    switch (operation) {
    case YkUsbConfigure:
        return ConfigureDevice(portDO);
    case YkUsbUnconfigure:
        return UnconfigureDevice(portDO);
    case YkUsbResetBulkIn:
        return ResetBulkInPipe(portDO, (BOOLEAN)(argument != 0));
    case YkUsbResetBulkOut:
        return ResetBulkOutPipe(portDO, (BOOLEAN)(argument != 0));
    case YkUsbResetInterrupt:
        return ResetInterruptPipe(portDO);
    case YkUsbAbortBulkOut:
        return AbortPipe(portDO, ext->BulkOutPipeIndex, ext->DataInterfaceNumber);
    case YkUsbAbstractState:
        return SendAbstractState(portDO, ext->DataInterfaceNumber, (BOOLEAN)(argument != 0));
    case YkUsbDeviceTime:
        return SendDeviceTime(portDO);
    case YkUsbRemoteWakeup:
        return EnableRemoteWakeup(portDO);
    }
    return STATUS_INVALID_PARAMETER;
}

// The fields are narrowed to 16 bits and not checked for range here. Weekday and milliseconds stay
// 0.
uint32_t YkUsbPackTime(int year, int month, int day, int hour, int minute, int second)
{
    TIME_FIELDS t;

    RtlZeroMemory(&t, sizeof(t));
    t.Year = (CSHORT)year;
    t.Month = (CSHORT)month;
    t.Day = (CSHORT)day;
    t.Hour = (CSHORT)hour;
    t.Minute = (CSHORT)minute;
    t.Second = (CSHORT)second;
    return PackDeviceTime(&t);
}

void YkUsbSetResident(uint32_t value)
{
    // This changes the configuration shared by the whole driver, so a test that sets it affects
    // later ports until the value is set again.
    WriteULongNoFence(&gVendorConfig.Resident, value);
}
