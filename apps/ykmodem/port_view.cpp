// The port view of the probe command: kernel code with the driver's headers.
#include "port_view.h"

#include "device/extension.h"
#include "usb/usb_requests.h"

// Turns a pipe that PipeAt does not find into 0, the value the view uses for no endpoint.
static uint8_t Endpoint(PDEVICE_EXTENSION ext, ULONG iface, ULONG index)
{
    PUSBD_PIPE_INFORMATION pipe = PipeAt(ext, iface, index);
    return pipe != NULL ? pipe->EndpointAddress : 0;
}

void YkProbePort(PDEVICE_OBJECT top, YkProbePortView *view)
{
    PFDO_EXTENSION fdo;
    PDEVICE_EXTENSION ext;
    ULONG i;

    // Zeroing first means each early return below leaves found false and every other field 0.
    RtlZeroMemory(view, sizeof(*view));
    if (top == NULL) {
        return;
    }
    fdo = (PFDO_EXTENSION)top->DeviceExtension;
    // The extension's layout is known only for the driver's own FDO, so the signature and the
    // pointer back to top are checked before PortDO is used. The null test has to stay first.
    if (fdo == NULL || fdo->Signature != FDO_SIGNATURE || fdo->FunctionDeviceObject != top || fdo->PortDO == NULL) {
        return;
    }
    ext = PortExtension(fdo->PortDO);
    view->found = true;
    view->deviceType = ext->DeviceType;
    view->deviceState = ext->DeviceState;
    view->commInterface = ext->CommInterfaceNumber;
    view->dataInterface = ext->DataInterfaceNumber;
    view->bulkInEndpoint = Endpoint(ext, ext->DataInterfaceNumber, ext->BulkInPipeIndex);
    view->bulkOutEndpoint = Endpoint(ext, ext->DataInterfaceNumber, ext->BulkOutPipeIndex);
    // The interrupt pipe is looked up on the comm interface, the two bulk pipes on the data
    // interface.
    view->interruptEndpoint = Endpoint(ext, ext->CommInterfaceNumber, ext->InterruptPipeIndex);
    for (i = 0; i < ZR_MAX_INTERFACES; i++) {
        if (ext->InterfaceInfo[i] != NULL) {
            // With entries 0 and 2 set, the mask becomes 0x0005.
            view->selectedInterfaces |= (uint16_t)(1u << i);
        }
    }
    // Without a descriptor both values stay 0, which the probe prints as configuration 0 with no
    // wakeup offered.
    if (ext->ConfigurationDescriptor != NULL) {
        view->configurationValue = ext->ConfigurationDescriptor->bConfigurationValue;
        view->configurationAttributes = ext->ConfigurationDescriptor->bmAttributes;
    }
    view->mdlmSignature = ext->MdlmGuidMatched;
    view->framingQuerySent = ext->FramingQueryEnabled;
    view->writeFraming = ext->WriteFraming;
    view->remoteWakeupEnabled = ext->RemoteWakeupEnabled;
}
