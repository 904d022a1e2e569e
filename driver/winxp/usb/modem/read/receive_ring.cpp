/*
 * receive_ring.cpp - the port's receive ring: storing the chunks received on
 * the bulk-in pipe (overrun, event character, error character, receive
 * statistics and events), copying bytes from it into reads, and the level
 * the flow control of the read threads goes by.
 *
 * The ring is ReadBuffer with ReadBufferSize + 1 usable slots, of which one
 * always stays free: ReadIn == ReadOut means empty, and a ring holding
 * ReadBufferSize bytes is still told apart from an empty one. Everything
 * here runs with ReadLock held unless said otherwise.
 */
#include "read/read.h"
#include <ntddser.h>
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"

static ULONG RingSlots(PDEVICE_EXTENSION Ext)
{
    return Ext->ReadBufferSize + 1;
}

static ULONG Offset(PDEVICE_EXTENSION Ext, PUCHAR Position)
{
    return (ULONG)(Position - Ext->ReadBuffer);
}

ULONG RingLevel(PDEVICE_EXTENSION Ext)
{
    ULONG in = Offset(Ext, Ext->ReadIn);
    ULONG out = Offset(Ext, Ext->ReadOut);

    return in >= out ? in - out : in + RingSlots(Ext) - out;
}

VOID RewindRing(PDEVICE_EXTENSION Ext)
{
    Ext->ReadIn = Ext->ReadBuffer;
    Ext->ReadOut = Ext->ReadBuffer;
    Ext->ReadBufferRewound = 1;
}

VOID RewindReadBuffer(PDEVICE_EXTENSION Ext)
{
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql;

    oldIrql = AcquireLockAt(&Ext->ReadLock, irql);
    RewindRing(Ext);
    ReleaseLockAt(&Ext->ReadLock, oldIrql, irql);
}

ULONG InputQueueLevel(PDEVICE_EXTENSION Ext)
{
    ULONG level = RingLevel(Ext);
    PL2_BUFFER buffer;
    ULONG i;

    if (Ext->L2Buffers == NULL) {
        return level;
    }
    for (i = 0; i < Ext->NumberOfL2Buffers; i++) {
        buffer = &Ext->L2Buffers[i];
        if (ReadUCharNoFence(&buffer->HasData)) {
            level += ReadULongNoFence(&buffer->Length);
        }
    }
    return level;
}

ULONG InputQueueLevelNow(PDEVICE_EXTENSION Ext)
{
    KIRQL oldIrql;
    ULONG level;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Ext->ReadLock);
    level = InputQueueLevel(Ext);
    KeReleaseSpinLock(&Ext->ReadLock, oldIrql);
    return level;
}

static BOOLEAN HoldsByte(const UCHAR *Data, ULONG Length, UCHAR Byte)
{
    ULONG i;

    for (i = 0; i < Length; i++) {
        if (Data[i] == Byte) {
            return TRUE;
        }
    }
    return FALSE;
}

/* Whether Byte is among the Length bytes of the ring from offset Start on. */
static BOOLEAN RingHolds(PDEVICE_EXTENSION Ext, ULONG Start, ULONG Length, UCHAR Byte)
{
    ULONG slots = RingSlots(Ext);
    ULONG first = Length < slots - Start ? Length : slots - Start;

    return (BOOLEAN)(HoldsByte(Ext->ReadBuffer + Start, first, Byte) ||
                     HoldsByte(Ext->ReadBuffer, Length - first, Byte));
}

/* Copies Length bytes of Data into the ring at ReadIn, wrapping at its
 * end. There is room. */
static VOID PutIntoRing(PDEVICE_EXTENSION Ext, PUCHAR Data, ULONG Length)
{
    ULONG slots = RingSlots(Ext);
    ULONG in = Offset(Ext, Ext->ReadIn);
    ULONG first = Length < slots - in ? Length : slots - in;

    RtlCopyMemory(Ext->ReadBuffer + in, Data, first);
    RtlCopyMemory(Ext->ReadBuffer, Data + first, Length - first);
    Ext->ReadIn = Ext->ReadBuffer + (in + Length) % slots;
    Ext->ReadBufferRewound = 0;
}

/* Moves Length ring bytes from ReadOut to Target. */
static VOID TakeFromRing(PDEVICE_EXTENSION Ext, PUCHAR Target, ULONG Length)
{
    ULONG slots = RingSlots(Ext);
    ULONG out = Offset(Ext, Ext->ReadOut);
    ULONG first = Length < slots - out ? Length : slots - out;

    RtlCopyMemory(Target, Ext->ReadBuffer + out, first);
    RtlCopyMemory(Target + first, Ext->ReadBuffer, Length - first);
    Ext->ReadOut = Ext->ReadBuffer + (out + Length) % slots;
}

BOOLEAN CopyRingToIrp(PDEVICE_EXTENSION Ext, PIRP Irp, PIO_ITEM Item)
{
    PUCHAR target;
    ULONG size;
    ULONG held = (ULONG)Irp->IoStatus.Information;
    ULONG need;
    ULONG avail;
    ULONG moved = 0;
    BOOLEAN full = FALSE;
    BOOLEAN copied = FALSE;

    if (Irp->MdlAddress != NULL) {
        target = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, HighPagePriority);
        size = MmGetMdlByteCount(Irp->MdlAddress);
    } else {
        target = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
        size = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
    }

    if (held >= size) {
        full = TRUE;
        copied = TRUE;
    } else if (target != NULL) {
        need = size - held;
        avail = RingLevel(Ext);
        if (avail != 0) {
            moved = avail < need ? avail : need;
            TakeFromRing(Ext, target + held, moved);
            Irp->IoStatus.Information = held + moved;
            full = (BOOLEAN)(avail >= need);
            copied = TRUE;
            if (moved == avail) {
                RewindRing(Ext);
            }
        }
    }

    if (Item == NULL) {
        /* At dispatch. */
        return ReadUCharNoFence(&Ext->ReadReturnOnAnyData) ? copied : full;
    }
    if (Item->TimedOut) {
        return TRUE;
    }
    if (moved != 0 && Irp->IoStatus.Information < size && Item->IntervalMs > 0) {
        /* The interval runs from the last bytes that arrived. */
        return ArmIntervalTimer(Item) ? full : copied;
    }
    return Item->AnyDataCompletes ? copied : full;
}

VOID StoreReceivedData(PDEVICE_EXTENSION Ext, PUCHAR Data, ULONG Length)
{
    ULONG level = RingLevel(Ext);
    ULONG space = Ext->ReadBufferSize - level;
    ULONG waitMask = ReadULongNoFence(&Ext->WaitMask);
    UCHAR eventChar = ReadUCharNoFence(&Ext->SpecialChars->EventChar);
    USHORT events = 0;
    ULONG stored = 0;
    BOOLEAN overrun = FALSE;
    ULONG last;

    if (level > Ext->ReadBuf90Pct) {
        /* Held off too late: the chunk is dropped, only the error says so. */
        InterlockedOr((LONG volatile *)&Ext->CommStatus->Errors, SERIAL_ERROR_QUEUEOVERRUN);
        return;
    }
    if (Length > space) {
        overrun = TRUE;
        if (!Ext->ReadBufferRewound) {
            Ext->PerfStats->BufferOverrunErrorCount += Length - space;
        }
    } else {
        PutIntoRing(Ext, Data, Length);
        stored = Length;
    }

    if ((waitMask & SERIAL_EV_RXFLAG) && eventChar != 0 && HoldsByte(Data, Length, eventChar)) {
        events |= SERIAL_EV_RXFLAG;
    }
    if (overrun) {
        InterlockedOr((LONG volatile *)&Ext->CommStatus->Errors, SERIAL_ERROR_QUEUEOVERRUN);
        if ((ReadULongNoFence(&Ext->HandFlow->FlowReplace) & SERIAL_ERROR_CHAR) && level != 0) {
            last = (Offset(Ext, Ext->ReadIn) + RingSlots(Ext) - 1) % RingSlots(Ext);
            Ext->ReadBuffer[last] = ReadUCharNoFence(&Ext->SpecialChars->ErrorChar);
        }
    }
    Ext->PerfStats->ReceivedCount += Length;
    if (stored != 0) {
        events |= SERIAL_EV_RXCHAR;
        if (level + stored > Ext->ReadBuf80Pct) {
            events |= SERIAL_EV_RX80FULL;
        }
    }
    if (events != 0) {
        UpdateEventState(Ext, events, events, FALSE);
    }
}

VOID RaiseRxEvents(PDEVICE_EXTENSION Ext, BOOLEAN TakeLock)
{
    KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql = irql;
    ULONG waitMask = ReadULongNoFence(&Ext->WaitMask);
    UCHAR eventChar = ReadUCharNoFence(&Ext->SpecialChars->EventChar);
    USHORT events = 0;
    ULONG level;

    if (TakeLock) {
        oldIrql = AcquireLockAt(&Ext->ReadLock, irql);
    }
    level = RingLevel(Ext);
    if (level != 0) {
        if (waitMask & SERIAL_EV_RXCHAR) {
            events |= SERIAL_EV_RXCHAR;
        }
        if ((waitMask & SERIAL_EV_RXFLAG) && eventChar != 0 &&
            RingHolds(Ext, Offset(Ext, Ext->ReadOut), level, eventChar)) {
            events |= SERIAL_EV_RXFLAG;
        }
        if (events != 0 && ReadUCharNoFence(&Ext->RxEventLatch) == 0) {
            UpdateEventState(Ext, events, events, FALSE);
            WriteUCharNoFence(&Ext->RxEventLatch, 1);
        }
    }
    if (TakeLock) {
        ReleaseLockAt(&Ext->ReadLock, oldIrql, irql);
    }
}
