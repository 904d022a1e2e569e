// The event tests' port: the write tests' port (a CDC modem function with
// its interrupt pipe, or a vendor serial function without one) with the
// serial event controls as an application uses them, and the notifications
// the device sends on its interrupt pipe.
#pragma once

#include <gtest/gtest.h>
#include <ntddser.h>
#include <usb.h>

#include "event_probe.h"
#include "write_port.hpp"
#include "yk/threads.hpp"

#include <memory>

namespace ykevents {

using namespace ykwrite;

constexpr uint8_t kInterruptIn = 0x83;
constexpr uint8_t kBulkIn = 0x81;
constexpr ULONG kWaitNotify = 0x222004;

inline Bytes SerialState(uint16_t bits, uint8_t iface = 0)
{
    return Bytes{0xA1, 0x20, 0, 0, iface, 0, 2, 0, static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)};
}

inline Bytes SpeedChange(uint32_t down, uint32_t up)
{
    Bytes n{0xA1, 0x2A, 0, 0, 0, 0, 8, 0};
    for (int i = 0; i < 4; i++) {
        n.push_back(static_cast<uint8_t>(down >> (8 * i)));
    }
    for (int i = 0; i < 4; i++) {
        n.push_back(static_cast<uint8_t>(up >> (8 * i)));
    }
    return n;
}

// A held control with its output value.
struct Held {
    std::shared_ptr<ULONG> value = std::make_shared<ULONG>(0xDEADBEEF);
    yk::host::RequestPtr request;
    bool Done() const { return request->Done(); }
    yk::host::IoResult Wait() const { return request->Wait(); }
};

class EventPort : public WritePort {
public:
    explicit EventPort(const PortOptions &options = {}) : WritePort(options) {}
    using WritePort::Start;

    YkEventView Events() const
    {
        YkEventView v{};
        YkEventViewOf(PortDO(), &v);
        return v;
    }

    // Interrupt-in transfers the driver has sent so far.
    size_t InterruptTransfers()
    {
        size_t n = 0;
        for (const auto &seen : Model().Log()) {
            if (seen.endpoint == kInterruptIn) {
                n++;
            }
        }
        return n;
    }

    // Sends a notification packet and waits until the driver has handled
    // it (its next interrupt transfer is out).
    void Notify(const Bytes &packet)
    {
        size_t before = InterruptTransfers();
        ASSERT_TRUE(WaitUntil([&] { return Model().PendingIn(kInterruptIn) == 1; })) << "no interrupt transfer out";
        Model().SendPacket(kInterruptIn, packet);
        ASSERT_TRUE(WaitUntil([&] { return InterruptTransfers() > before; })) << "the notification was not handled";
    }

    yk::host::IoResult Control(ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength)
    {
        return yk::host::DeviceIoControl(Handle(), code, in, inLength, out, outLength);
    }
    NTSTATUS SetMask(ULONG mask) { return Control(IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4, nullptr, 0).status; }
    ULONG ModemStatus()
    {
        ULONG value = 0xDEADBEEF;
        yk::host::IoResult r = Control(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &value, 4);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 4u);
        return value;
    }
    Held StartControl(ULONG code)
    {
        Held h;
        h.request = yk::host::StartDeviceIoControl(Handle(), code, nullptr, 0, h.value.get(), 4);
        return h;
    }
    Held StartWait() { return StartControl(IOCTL_SERIAL_WAIT_ON_MASK); }
    Held StartWaitNotify() { return StartControl(kWaitNotify); }
};

// The held request ended with STATUS_SUCCESS and this value.
inline void ExpectCompleted(const Held &h, ULONG value)
{
    ASSERT_TRUE(WaitUntil([&] { return h.Done(); })) << "still held";
    yk::host::IoResult r = h.Wait();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(*h.value, value) << std::hex << "0x" << *h.value << " instead of 0x" << value;
}

}  // namespace ykevents
