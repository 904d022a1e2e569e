// Fuzzes the parser of the CDC notifications that arrive on a port's
// interrupt pipe. The input is the packet as the device sent it; it is
// copied to a buffer of exactly its size, so that a read past the bytes
// received is a sanitizer report. What the parser accepts is checked
// against the rules it must keep: a notification is taken only when its
// header and the fields it is read for lie within the bytes received, and
// then whatever its wLength declares.

#include <wdm.h>
#include <ntddser.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "events/notification.h"

namespace {

void Check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

uint16_t U16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t U32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) {
        std::memcpy(packet.get(), data, size);
    }
    const uint8_t *bytes = size == 0 ? nullptr : packet.get();
    CDC_NOTIFICATION n;
    std::memset(&n, 0xCC, sizeof n);
    NOTIFICATION_KIND kind = ParseNotification(bytes, static_cast<ULONG>(size), &n);

    switch (kind) {
    case NotificationNone:
        Check(size == 0);
        break;
    case NotificationMalformed:
        Check(size != 0);
        Check(n.SerialState == 0 && n.DownstreamRate == 0 && n.UpstreamRate == 0);
        break;
    case NotificationIgnored:
        Check(size >= CDC_NOTIFY_HEADER_SIZE);
        Check(data[1] != CDC_NOTIFY_SERIAL_STATE && data[1] != CDC_NOTIFY_CONNECTION_SPEED_CHANGE);
        break;
    case NotificationSerialState:
        Check(size >= 10 && data[1] == CDC_NOTIFY_SERIAL_STATE);
        Check(n.SerialState == U16(data + 8));
        Check((SerialStateLines(n.SerialState) & ~NOTIFY_LINE_STATE_MASK) == 0);
        break;
    case NotificationSpeedChange:
        Check(size >= 16 && data[1] == CDC_NOTIFY_CONNECTION_SPEED_CHANGE);
        Check(n.DownstreamRate == U32(data + 8) && n.UpstreamRate == U32(data + 12));
        break;
    default:
        Check(false);
    }
    // Every notification of a code the port uses is taken once its fields
    // arrived.
    if (size >= 10 && data[1] == CDC_NOTIFY_SERIAL_STATE) {
        Check(kind == NotificationSerialState);
    }
    if (size >= 16 && data[1] == CDC_NOTIFY_CONNECTION_SPEED_CHANGE) {
        Check(kind == NotificationSpeedChange);
    }
    if (size >= 8 && data[1] != CDC_NOTIFY_SERIAL_STATE && data[1] != CDC_NOTIFY_CONNECTION_SPEED_CHANGE) {
        Check(kind == NotificationIgnored);
    }
    return 0;
}
