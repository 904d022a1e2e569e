// The read benchmark's probe: kernel code with the driver's headers.
#include "bench_probe.h"

#include "device/extension.h"

uint32_t YkBenchL2Buffers(PDEVICE_OBJECT deviceOfStack)
{
    for (PDEVICE_OBJECT d = deviceOfStack; d != NULL; d = d->AttachedDevice) {
        PFDO_EXTENSION fdo = (PFDO_EXTENSION)d->DeviceExtension;
        if (fdo != NULL && fdo->Signature == FDO_SIGNATURE && fdo->FunctionDeviceObject == d) {
            return ((PDEVICE_EXTENSION)fdo->PortDO->DeviceExtension)->NumberOfL2Buffers;
        }
    }
    return 0;
}
