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
