/*
 * Gives the benchmarks a way into the driver's port extension: they find it from a device object,
 * read its counts and limit its write slots.
 */
#include "bench_port.h"

#include "device/extension.h"

PDEVICE_OBJECT YkBenchPortOf(PDEVICE_OBJECT fdo)
{
    return ((PFDO_EXTENSION)fdo->DeviceExtension)->PortDO;
}

void YkBenchSetWriteSlots(PDEVICE_OBJECT portDO, ULONG count)
{
    PDEVICE_EXTENSION ext = (PDEVICE_EXTENSION)portDO->DeviceExtension;
    ULONG kept = 0;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->WriteLock);
    // Relinking starts from an empty list, so no slot is linked twice. WriteSlots still holds
    // those left out, and a later call with a larger count brings them back.
    InitializeListHead(&ext->FreeSlotList);
    for (ULONG i = 0; i < ZR_MAX_WRITE_SLOTS && kept < count; i++) {
        if (ext->WriteSlots[i] != NULL) {
            InsertTailList(&ext->FreeSlotList, &ext->WriteSlots[i]->Link);
            kept++;
        }
    }
    ext->WriteSlotCount = kept;
    KeReleaseSpinLock(&ext->WriteLock, oldIrql);
}

ULONG YkBenchWriteSlots(PDEVICE_OBJECT portDO)
{
    return ((PDEVICE_EXTENSION)portDO->DeviceExtension)->WriteSlotCount;
}

ULONG YkBenchL2Buffers(PDEVICE_OBJECT deviceOfStack)
{
    for (PDEVICE_OBJECT d = deviceOfStack; d != NULL; d = d->AttachedDevice) {
        PFDO_EXTENSION fdo = (PFDO_EXTENSION)d->DeviceExtension;
        // Another driver's extension may be laid out differently, so PortDO is used only after
        // this match.
        if (fdo != NULL && fdo->Signature == FDO_SIGNATURE && fdo->FunctionDeviceObject == d) {
            return ((PDEVICE_EXTENSION)fdo->PortDO->DeviceExtension)->NumberOfL2Buffers;
        }
    }
    return 0;
}
