// A filter device of the tests: attached to a device stack, it counts the
// requests of each major and Plug and Play minor function, and the URBs of
// each function, that pass it and sends them on, and follows the wait-wake
// requests to their end. The test detaches it (Detach) while nothing is attached
// above it: above an FDO before the device is removed, below one after.
#pragma once

#include <wdm.h>

namespace ykusb {

class CountingFilter {
public:
    // Attaches a new filter to the top of `device`'s stack. A filter that
    // copies passes each request on in a stack location of its own (as a
    // filter that sets a completion routine does), so that the stack needs
    // one location more for it; otherwise it skips its own location.
    enum class Pass { Skip, Copy };
    explicit CountingFilter(PDEVICE_OBJECT device, Pass pass = Pass::Skip);
    ~CountingFilter();
    CountingFilter(const CountingFilter &) = delete;
    CountingFilter &operator=(const CountingFilter &) = delete;

    PDEVICE_OBJECT Device() const { return device_; }
    int Major(UCHAR major) const;
    int PnpMinor(UCHAR minor) const;
    // The status the last Plug and Play request of `minor` carried on its
    // way down past the filter.
    NTSTATUS PnpStatusSeen(UCHAR minor) const;
    int Urb(USHORT function) const;
    // Wait-wake requests that passed the filter, and those that have ended.
    int WaitWakes() const;
    int WaitWakesEnded() const;
    static constexpr USHORT kUrbFunctions = 0x40;
    // Detaches and deletes the filter (the destructor does it when the test
    // did not).
    void Detach();

    struct State;

private:
    PDEVICE_OBJECT device_ = nullptr;
    State *state_ = nullptr;
};

}  // namespace ykusb
