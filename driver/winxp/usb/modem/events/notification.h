/*
 * notification.h - the CDC notifications of the interrupt pipe as the
 * notification thread takes them apart.
 *
 * The bytes come from the device and are not trusted: a notification is
 * taken only when every field it uses lies within the bytes that arrived
 * and within the data length the notification itself declares. The parser
 * is plain code with no kernel calls, so that it can be fuzzed alone.
 */
#pragma once

#include <wdm.h>

/* bNotification codes */
#define CDC_NOTIFY_NETWORK_CONNECTION 0x00
#define CDC_NOTIFY_RESPONSE_AVAILABLE 0x01
#define CDC_NOTIFY_SERIAL_STATE 0x20
#define CDC_NOTIFY_CONNECTION_SPEED_CHANGE 0x2A

/* The 8-byte header every notification starts with, then its data. */
#define CDC_NOTIFY_HEADER_SIZE 8
#define CDC_SERIAL_STATE_DATA_SIZE 2
#define CDC_SPEED_CHANGE_DATA_SIZE 8

/* SERIAL_STATE bitmap bits the port uses */
#define CDC_SERIAL_STATE_RX_CARRIER 0x0001
#define CDC_SERIAL_STATE_TX_CARRIER 0x0002
#define CDC_SERIAL_STATE_BREAK 0x0004
#define CDC_SERIAL_STATE_RING 0x0008

/* The line-state bits of the event word a SERIAL_STATE sets (DCD, DSR,
 * break, ring). */
#define NOTIFY_LINE_STATE_MASK 0x0170

typedef enum _NOTIFICATION_KIND {
    NotificationNone,        /* nothing arrived */
    NotificationIgnored,     /* well formed, but no code the port acts on */
    NotificationMalformed,   /* a field would lie beyond what arrived */
    NotificationSerialState, /* SerialState is valid */
    NotificationSpeedChange, /* DownstreamRate and UpstreamRate are valid */
} NOTIFICATION_KIND;

typedef struct _CDC_NOTIFICATION {
    UCHAR Code;
    USHORT SerialState;
    ULONG DownstreamRate;
    ULONG UpstreamRate;
} CDC_NOTIFICATION, *PCDC_NOTIFICATION;

/* Reads the notification in the first Received bytes of Buffer. Nothing
 * beyond Received is read; *Notification is filled for the two kinds that
 * carry data and zeroed otherwise. */
NOTIFICATION_KIND ParseNotification(const UCHAR *Buffer, ULONG Received, PCDC_NOTIFICATION Notification);

/* The event-word line levels of a SERIAL_STATE bitmap: DCD to EV_RLSD,
 * DSR to EV_DSR, break to EV_BREAK, ring to EV_RING; the error and
 * reserved bits are dropped. */
USHORT SerialStateLines(USHORT Bitmap);
