/*
 * notification.cpp - taking apart a CDC notification from the interrupt
 * pipe.
 */
#include "events/notification.h"
#include <ntddser.h>

// Turns the raw bytes of a CDC notification into a kind and host-order fields, and a serial state
// bitmap into event-word bits. ParseNotification checks the length before the little-endian
// readers run, since they check nothing themselves. HandleNotification acts on the kind and passes
// the bitmap on to SerialStateLines.
static USHORT ReadU16(const UCHAR *Bytes)
{
    return (USHORT)(Bytes[0] | (Bytes[1] << 8));
}

// Each byte is widened before its shift, as a top byte of 0x80 or more would overflow an int. 00
// C2 01 00 reads as 115200.
static ULONG ReadU32(const UCHAR *Bytes)
{
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) | ((ULONG)Bytes[3] << 24);
}

NOTIFICATION_KIND ParseNotification(const UCHAR *Buffer, ULONG Received, PCDC_NOTIFICATION Notification)
{
    ULONG needed;

    RtlZeroMemory(Notification, sizeof(*Notification));
    if (Received == 0) {
        return NotificationNone;
    }
    if (Buffer == NULL || Received < CDC_NOTIFY_HEADER_SIZE) {
        return NotificationMalformed;
    }
    Notification->Code = Buffer[1];
    switch (Buffer[1]) {
    case CDC_NOTIFY_SERIAL_STATE:
        needed = CDC_SERIAL_STATE_DATA_SIZE;
        break;
    case CDC_NOTIFY_CONNECTION_SPEED_CHANGE:
        needed = CDC_SPEED_CHANGE_DATA_SIZE;
        break;
    default:
        return NotificationIgnored;
    }
    /* The fields are read only when they arrived. wLength is not examined:
     * modems that get it wrong still send the data after the header. */
    if (Received - CDC_NOTIFY_HEADER_SIZE < needed) {
        // Cleared so that a malformed result carries no code; an ignored one keeps it.
        Notification->Code = 0;
        return NotificationMalformed;
    }
    if (Buffer[1] == CDC_NOTIFY_SERIAL_STATE) {
        Notification->SerialState = ReadU16(Buffer + CDC_NOTIFY_HEADER_SIZE);
        return NotificationSerialState;
    }
    Notification->DownstreamRate = ReadU32(Buffer + CDC_NOTIFY_HEADER_SIZE);
    Notification->UpstreamRate = ReadU32(Buffer + CDC_NOTIFY_HEADER_SIZE + 4);
    return NotificationSpeedChange;
}

// Bitmap 0x0003 gives 0x0030. The results stay within NOTIFY_LINE_STATE_MASK; a line added here
// belongs there too.
USHORT SerialStateLines(USHORT Bitmap)
{
    USHORT lines = 0;

    if (Bitmap & CDC_SERIAL_STATE_RX_CARRIER) {
        lines |= SERIAL_EV_RLSD;
    }
    if (Bitmap & CDC_SERIAL_STATE_TX_CARRIER) {
        lines |= SERIAL_EV_DSR;
    }
    if (Bitmap & CDC_SERIAL_STATE_BREAK) {
        lines |= SERIAL_EV_BREAK;
    }
    if (Bitmap & CDC_SERIAL_STATE_RING) {
        lines |= SERIAL_EV_RING;
    }
    return lines;
}
