/*
 * resources.cpp - the resources preallocated for a port at add-device: the
 * second-level read buffers, the write slots and the serial settings records.
 */
#include "device/device.h"
#include "core/driver.h"

// Gives each second-level buffer its data block and its own IRP. A shortage part way is not an
// error: the count is cut to the complete buffers, and only failing on the very first one is
// reported.
NTSTATUS AllocateL2Buffers(PDEVICE_EXTENSION Ext)
{
    PL2_BUFFER buffer;
    ULONG count = Ext->NumberOfL2Buffers;
    ULONG i;

    Ext->L2NextConsume = 0;
    Ext->L2NextFill = 0;
    InitializeListHead(&Ext->L2DoneList);
    KeInitializeSpinLock(&Ext->L2DoneLock);

    for (i = 0; i < count; i++) {
        buffer = &Ext->L2Buffers[i];
        buffer->HasData = 0;
        buffer->Length = 0;
        buffer->Status = STATUS_PENDING;
        // An existing data block is kept, so Data must be NULL or a valid block on entry; the
        // array may not hold stale pointers.
        if (buffer->Data == NULL) {
            buffer->Data = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, Ext->MaxPipeXferSize, ZR_POOL_TAG);
        }
        if (buffer->Data != NULL) {
            buffer->Irp = IoAllocateIrp(Ext->PortDO->StackSize, FALSE);
        }
        if (buffer->Data == NULL || buffer->Irp == NULL) {
            /* The port runs with the buffers made so far. */
            if (buffer->Data != NULL) {
                // The block is useless without an IRP, so it is released and the entry past the
                // new count owns no data.
                ExFreePoolWithTag(buffer->Data, ZR_POOL_TAG);
                buffer->Data = NULL;
            }
            // If the third of six buffers fails, i is 2 and the port goes on with buffers 0 and 1.
            // Loops over the buffers must use this count, not the one first asked for.
            Ext->NumberOfL2Buffers = i;
            return (i == 0) ? STATUS_NO_MEMORY : STATUS_SUCCESS;
        }
        buffer->Port = Ext;
        buffer->Index = (UCHAR)i;
        buffer->BufferState = L2_FREE;
        // A notification event stays signalled until it is reset explicitly; it starts
        // unsignalled.
        KeInitializeEvent(&buffer->Event, NotificationEvent, FALSE);
    }
    return STATUS_SUCCESS;
}

// Builds the write slots and puts all of them on the free list. As with the read buffers, a
// shortage shortens the set, and only a port without a single slot fails.
NTSTATUS AllocateWriteSlots(PDEVICE_EXTENSION Ext)
{
    PWRITE_SLOT slot;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG i;

    // The list heads are set up before any allocation, so they are valid even when the function
    // fails.
    InitializeListHead(&Ext->FreeSlotList);
    InitializeListHead(&Ext->BusySlotList);
    InitializeListHead(&Ext->DoneSlotList);
    InitializeListHead(&Ext->SlotCancelList);
    Ext->WriteSlotCount = ZR_WRITE_SLOT_COUNT;

    for (i = 0; i < ZR_WRITE_SLOT_COUNT; i++) {
        slot = (PWRITE_SLOT)ExAllocatePoolWithTag(NonPagedPool, sizeof(WRITE_SLOT), ZR_POOL_TAG);
        if (slot != NULL) {
            RtlZeroMemory(slot, sizeof(WRITE_SLOT));
            slot->Irp = IoAllocateIrp(Ext->PortDO->StackSize, FALSE);
        }
        if (slot == NULL || slot->Irp == NULL) {
            if (slot != NULL) {
                ExFreePoolWithTag(slot, ZR_POOL_TAG);
            }
            // Slots 0 to i-1 are complete, so i is their count. The break, rather than a return,
            // lets the cancel entries below still be set up.
            Ext->WriteSlotCount = i;
            status = (i == 0) ? STATUS_NO_MEMORY : STATUS_SUCCESS;
            break;
        }
        Ext->WriteSlots[i] = slot;
        slot->Index = i;
        slot->Port = Ext;
        slot->Bytes = 0;
        slot->SlotState = 0;
        slot->Item = NULL;
        KeInitializeEvent(&slot->Event, NotificationEvent, FALSE);
        InsertTailList(&Ext->FreeSlotList, &slot->Link);
        // The event of slot i sits at a fixed offset in the wait array, so the index of a
        // satisfied wait less ZR_WRITE_WAIT_FIXED gives the slot number. The entries below that
        // offset are not filled here.
        Ext->WriteWaitObjects[ZR_WRITE_WAIT_FIXED + i] = &slot->Event;
    }

    // Covers the full array, not just the slots made. The mark is -1 because 0 is a valid slot
    // index.
    for (i = 0; i < ZR_MAX_WRITE_SLOTS; i++) {
        Ext->SlotCancelEntries[i].Index = -1;
    }
    return status;
}

/* The requests of the second-level read buffers and of the write slots, in
 * that order; NULL where a buffer or slot has none. */
static ULONG PortRequests(PDEVICE_EXTENSION Ext, PIRP **Places)
{
    // Collects the addresses of the IRP fields rather than the IRPs, so that FitRequestsToStack
    // can swap a request in place. The caller's array needs room for ZR_MAX_L2_BUFFERS plus
    // ZR_MAX_WRITE_SLOTS entries.
    ULONG count = 0;
    ULONG i;

    for (i = 0; i < Ext->NumberOfL2Buffers; i++) {
        Places[count++] = &Ext->L2Buffers[i].Irp;
    }
    for (i = 0; i < ZR_MAX_WRITE_SLOTS; i++) {
        if (Ext->WriteSlots[i] != NULL) {
            Places[count++] = &Ext->WriteSlots[i]->Irp;
        }
    }
    return count;
}

// An IRP needs at least as many stack locations as the StackSize of the device it is sent to, so
// requests made for a shallower stack must be replaced. The first pass only allocates, the second
// only swaps.
NTSTATUS FitRequestsToStack(PDEVICE_EXTENSION Ext)
{
    PIRP *places[ZR_MAX_L2_BUFFERS + ZR_MAX_WRITE_SLOTS];
    PIRP renewed[ZR_MAX_L2_BUFFERS + ZR_MAX_WRITE_SLOTS];
    CCHAR depth = Ext->PortDO->StackSize;
    ULONG count;
    ULONG i;

    /* The read and write threads are stopped while the port has no device,
     * so nothing uses these requests now. All are replaced or none: a
     * failed binding leaves the kept port as it was. */
    count = PortRequests(Ext, places);
    for (i = 0; i < count; i++) {
        renewed[i] = NULL;
        // A request with enough locations is kept, and its NULL in renewed tells both the rollback
        // and the second pass to skip it.
        if (*places[i] != NULL && (*places[i])->StackCount >= depth) {
            continue;
        }
        renewed[i] = IoAllocateIrp(depth, FALSE);
        if (renewed[i] == NULL) {
            // The decrement in the test starts the rollback just below the failed entry: a failure
            // at 3 frees 2, 1 and 0. The port's own requests have not been touched yet.
            while (i-- > 0) {
                if (renewed[i] != NULL) {
                    IoFreeIrp(renewed[i]);
                }
            }
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // Nothing in this pass can fail, which is what makes the replacement all or nothing.
    for (i = 0; i < count; i++) {
        if (renewed[i] != NULL) {
            if (*places[i] != NULL) {
                IoFreeIrp(*places[i]);
            }
            *places[i] = renewed[i];
        }
    }
    return STATUS_SUCCESS;
}

// Allocates six zeroed records, or leaves all six pointers NULL and returns STATUS_NO_MEMORY.
// Earlier pointers are overwritten without being freed, so the records must not exist yet.
NTSTATUS AllocateSerialRecords(PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    PVOID *records[6];
    SIZE_T sizes[6];
    ULONG i;
    ULONG j;

    // records and sizes run in parallel: entry i of one belongs to entry i of the other. A new
    // record needs both arrays and the loop bound of 6 enlarged.
    records[0] = (PVOID *)&ext->PerfStats;
    sizes[0] = sizeof(SERIALPERF_STATS);
    records[1] = (PVOID *)&ext->CommProp;
    sizes[1] = sizeof(SERIAL_COMMPROP);
    records[2] = (PVOID *)&ext->CommStatus;
    sizes[2] = sizeof(SERIAL_STATUS);
    records[3] = (PVOID *)&ext->HandFlow;
    sizes[3] = sizeof(SERIAL_HANDFLOW);
    records[4] = (PVOID *)&ext->Timeouts;
    sizes[4] = sizeof(SERIAL_TIMEOUTS);
    records[5] = (PVOID *)&ext->SpecialChars;
    sizes[5] = sizeof(SERIAL_CHARS);

    for (i = 0; i < 6; i++) {
        *records[i] = ExAllocatePoolWithTag(NonPagedPool, sizes[i], ZR_POOL_TAG);
        if (*records[i] == NULL) {
            // Frees only the records before i; the pointer at i is already NULL from the failed
            // allocation.
            for (j = 0; j < i; j++) {
                ExFreePoolWithTag(*records[j], ZR_POOL_TAG);
                *records[j] = NULL;
            }
            return STATUS_NO_MEMORY;
        }
        RtlZeroMemory(*records[i], sizes[i]);
    }
    return STATUS_SUCCESS;
}
