/*
 * write_framing.cpp - the framed form of a write for devices that asked for
 * it: every pair of data bytes travels as a group of four, 0xFF 0xFF and
 * the two bytes; an odd last byte travels as 0xFF 0xFF and the byte.
 *
 * The framed form is built in the port's framing buffer, which only the
 * write thread uses. The buffer is filled with 0xFF when it is allocated
 * and only the data positions are ever written, so the marker bytes are
 * always in place.
 */
#include "write/write.h"
#include "core/driver.h"

ULONG FramedLength(ULONG Length)
{
    return 2 * Length + (Length & 1);
}

ULONG FramedDataSent(ULONG Length, ULONG FramedRemaining)
{
    ULONG sent = FramedLength(Length) - FramedRemaining;
    ULONG partial = sent % 4;

    /* A transfer may end anywhere inside a group: only the data bytes of
     * the groups it carried count, not its marker bytes. */
    return (sent / 4) * 2 + (partial > 2 ? partial - 2 : 0);
}

NTSTATUS BuildFramedForm(PDEVICE_EXTENSION Ext, PIO_ITEM Item)
{
    ULONG needed;
    ULONG i;

    if (Item->Length > (MAXULONG - 2) / 2) {
        return STATUS_NO_MEMORY;
    }
    needed = 2 * Item->Length + 2;
    if (Ext->FramingBufferSize < needed || Ext->FramingBuffer == NULL) {
        if (Ext->FramingBuffer != NULL) {
            ExFreePoolWithTag(Ext->FramingBuffer, ZR_POOL_TAG);
        }
        Ext->FramingBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, needed, ZR_POOL_TAG);
        if (Ext->FramingBuffer == NULL) {
            /* The next framed write tries again. */
            Ext->FramingBufferSize = 0;
            return STATUS_NO_MEMORY;
        }
        Ext->FramingBufferSize = needed;
        RtlFillMemory(Ext->FramingBuffer, needed, 0xFF);
    }
    for (i = 0; i < Item->Length; ++i) {
        /* Byte 2k goes to 4k + 2, byte 2k + 1 to 4k + 3. */
        Ext->FramingBuffer[(i / 2) * 4 + 2 + (i & 1)] = Item->Buffer[i];
    }
    return STATUS_SUCCESS;
}
