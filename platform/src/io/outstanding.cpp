// The IRPs each device's driver holds pending, listed by device so that
// IoDeleteDevice looks at the device's own and not at every IRP in the
// system. Devices share a list by hash, each list under its own lock.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "internal/verifier.h"
#include "io/io_internal.h"

using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::io {
namespace {

constexpr size_t kLists = 256;

struct OutstandingList {
    std::mutex lock;
    CallFrame *head = nullptr;
};

OutstandingList &ListOf(PDEVICE_OBJECT device)
{
    static auto &lists = *new std::array<OutstandingList, kLists>;
    auto bits = reinterpret_cast<uintptr_t>(device);
    return lists[(bits >> 4 ^ bits >> 12) % kLists];
}

// The device's own remove request is what its driver deletes it for: it may
// still hold that one. So may it hold a close: the I/O manager keeps the
// device object referenced until the close completes, and the last close of
// a device whose hardware is gone is where such a device goes.
bool Outstanding(const CallFrame &frame)
{
    bool removal = frame.major == IRP_MJ_PNP && frame.minor == IRP_MN_REMOVE_DEVICE;
    bool close = frame.major == IRP_MJ_CLOSE;
    return frame.inUse && frame.returnedPending && !frame.reached && !frame.orphan && !removal && !close;
}

}  // namespace

void UpdateOutstanding(CallFrame &frame)
{
    bool want = Outstanding(frame);
    if (want == frame.listed) {
        return;
    }
    OutstandingList &list = ListOf(frame.device);
    std::lock_guard<std::mutex> guard(list.lock);
    if (want) {
        frame.outPrev = nullptr;
        frame.outNext = list.head;
        if (list.head != nullptr) {
            list.head->outPrev = &frame;
        }
        list.head = &frame;
    } else {
        if (frame.outPrev != nullptr) {
            frame.outPrev->outNext = frame.outNext;
        } else {
            list.head = frame.outNext;
        }
        if (frame.outNext != nullptr) {
            frame.outNext->outPrev = frame.outPrev;
        }
        frame.outPrev = frame.outNext = nullptr;
    }
    frame.listed = want;
}

void CheckIrpsOutstandingAt(PDEVICE_OBJECT device, const void *site)
{
    struct Held {
        PIRP irp;
        UCHAR major;
        UCHAR minor;
    };
    std::vector<Held> held;
    {
        OutstandingList &list = ListOf(device);
        std::lock_guard<std::mutex> guard(list.lock);
        for (CallFrame *frame = list.head; frame != nullptr; frame = frame->outNext) {
            if (frame->device != device) {
                continue;
            }
            bool seen = std::any_of(held.begin(), held.end(), [&](const Held &h) { return h.irp == frame->irp; });
            if (!seen) {
                held.push_back(Held{frame->irp, frame->major, frame->minor});
            }
        }
    }
    if (held.empty()) {
        return;
    }
    std::sort(held.begin(), held.end(), [](const Held &a, const Held &b) { return a.irp < b.irp; });
    std::string list;
    for (const Held &h : held) {
        char text[96];
        std::snprintf(text, sizeof text, "%sIRP %p (major 0x%02x, minor 0x%02x)", list.empty() ? "" : "; ",
                      static_cast<void *>(h.irp), h.major, h.minor);
        list += text;
    }
    Report(Rule::IrpsOutstandingAtDelete, site,
           "IoDeleteDevice on device %p while its driver still holds %zu IRP(s) it returned STATUS_PENDING for: %s",
           static_cast<void *>(device), held.size(), list.c_str());
}

}  // namespace yk::io
