// The ring rig: kernel code with the driver's headers.
#include "ring_rig.h"

#include <ntddser.h>

#include "core/atomic.h"
#include "device/extension.h"
#include "read/read.h"

// Runs the driver's own ring functions on a port record made by hand, with no device or read
// threads behind it. Create points the record at its ring and serial records; store, take and
// stats then work on that shared state, each under ReadLock. The error character is set without
// the lock, so it must not change while another thread stores.
#define RIG_TAG 0x67695252u /* "RRig" */

// Ext holds pointers into this same block, so a rig must not be copied or moved.
struct YkRingRig {
    DEVICE_OBJECT PortDO;
    DEVICE_EXTENSION Ext;
    SERIAL_STATUS Status;
    SERIALPERF_STATS Stats;
    SERIAL_CHARS Chars;
    SERIAL_HANDFLOW HandFlow;
};

YkRingRig *YkRingRigCreate(uint32_t size)
{
    YkRingRig *rig = (YkRingRig *)ExAllocatePoolWithTag(NonPagedPool, sizeof(YkRingRig), RIG_TAG);
    PDEVICE_EXTENSION ext;

    if (rig == NULL) {
        return NULL;
    }
    RtlZeroMemory(rig, sizeof(*rig));
    ext = &rig->Ext;
    rig->PortDO.DeviceExtension = ext;
    ext->PortDO = &rig->PortDO;
    /* As the port's creation sets the ring up. */
    ext->ReadBufferSize = size;
    ext->ReadBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size + 2, RIG_TAG);
    if (ext->ReadBuffer == NULL) {
        // Without a ring the rig is of no use, so it is given back here and the caller sees only
        // NULL.
        ExFreePoolWithTag(rig, RIG_TAG);
        return NULL;
    }
    RtlZeroMemory(ext->ReadBuffer, size + 2);
    ext->ReadIn = ext->ReadBuffer;
    ext->ReadOut = ext->ReadBuffer;
    ext->ReadBufferRewound = 1;
    // Multiplying first keeps the fraction: a size of 4096 gives 3276 and 3686. The product for 90
    // % fits 32 bits up to a size of 477218588.
    ext->ReadBuf80Pct = 4 * size / 5;
    ext->ReadBuf90Pct = 9 * size / 10;
    ext->CommStatus = &rig->Status;
    ext->PerfStats = &rig->Stats;
    ext->SpecialChars = &rig->Chars;
    ext->HandFlow = &rig->HandFlow;
    ext->WaitMask = 0xFFFF;
    KeInitializeSpinLock(&ext->ReadLock);
    KeInitializeSpinLock(&ext->EventLock);
    return rig;
}

void YkRingRigDestroy(YkRingRig *rig)
{
    // The ring goes first, as the pointer to it lives in the rig.
    ExFreePoolWithTag(rig->Ext.ReadBuffer, RIG_TAG);
    ExFreePoolWithTag(rig, RIG_TAG);
}

void YkRingSetErrorChar(YkRingRig *rig, uint8_t errorChar, bool replace)
{
    rig->Chars.ErrorChar = errorChar;
    // The whole field is assigned, so no other replace flag stays set.
    rig->HandFlow.FlowReplace = replace ? SERIAL_ERROR_CHAR : 0;
}

void YkRingStore(YkRingRig *rig, const uint8_t *data, uint32_t length)
{
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&rig->Ext.ReadLock);
    StoreReceivedData(&rig->Ext, (PUCHAR)data, length);
    KeReleaseSpinLock(&rig->Ext.ReadLock, oldIrql);
}

uint32_t YkRingTake(YkRingRig *rig, uint8_t *out, uint32_t length)
{
    PIRP irp = IoAllocateIrp(2, FALSE);
    uint32_t taken;
    KIRQL oldIrql;

    if (irp == NULL) {
        return 0;
    }
    // A new IRP has no current stack location; this step makes one current, and the lines below
    // would otherwise write past the stack.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length = length;
    // The ring's bytes land directly in the caller's buffer, which must hold length bytes. Freeing
    // the IRP does not free it.
    irp->AssociatedIrp.SystemBuffer = out;
    irp->IoStatus.Information = 0;
    oldIrql = KeAcquireSpinLockRaiseToDpc(&rig->Ext.ReadLock);
    CopyRingToIrp(&rig->Ext, irp, NULL);
    KeReleaseSpinLock(&rig->Ext.ReadLock, oldIrql);
    // The count must be fetched before the IRP is freed.
    taken = (uint32_t)irp->IoStatus.Information;
    IoFreeIrp(irp);
    return taken;
}

void YkRingStatsOf(YkRingRig *rig, YkRingStats *stats)
{
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&rig->Ext.ReadLock);
    stats->Level = RingLevel(&rig->Ext);
    stats->Errors = rig->Status.Errors;
    stats->ReceivedCount = rig->Stats.ReceivedCount;
    stats->BufferOverrunErrorCount = rig->Stats.BufferOverrunErrorCount;
    stats->Rewound = rig->Ext.ReadBufferRewound;
    KeReleaseSpinLock(&rig->Ext.ReadLock, oldIrql);
}
