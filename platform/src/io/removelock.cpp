// Remove locks, with the checked-build tracking of every hold by tag.
#include <cstdio>
#include <map>
#include <string>

#include "internal/verifier.h"
#include "io/io_internal.h"
#include "yk/iokernel.hpp"

using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::io {
namespace {

constexpr LONG kSignature = 0x6C526F49;  // "IoRl"

// The outstanding holds of one lock, by tag, with where each was taken.
struct Tracker {
    std::mutex lock;
    std::map<PVOID, std::vector<std::string>> holds;
};

struct Registry {
    std::mutex lock;
    std::map<PIO_REMOVE_LOCK, std::unique_ptr<Tracker>> trackers;
};

Registry &Locks()
{
    static Registry &r = *new Registry;
    return r;
}

Tracker *Find(PIO_REMOVE_LOCK lock)
{
    std::lock_guard<std::mutex> guard(Locks().lock);
    auto it = Locks().trackers.find(lock);
    return it == Locks().trackers.end() ? nullptr : it->second.get();
}

bool ValidSize(ULONG size)
{
    return size == sizeof(IO_REMOVE_LOCK) || size == sizeof(IO_REMOVE_LOCK_COMMON_BLOCK);
}

Tracker *Checked(PIO_REMOVE_LOCK lock, ULONG size, const char *routine, const void *site)
{
    if (lock == nullptr) {
        Report(Rule::NullParameter, site, "%s(NULL)", routine);
        return nullptr;
    }
    if (!ValidSize(size)) {
        Report(Rule::InvalidParameter, site, "%s: RemlockSize %u is not the size of a remove lock", routine, size);
        return nullptr;
    }
    Tracker *tracker = Find(lock);
    if (tracker == nullptr) {
        Report(Rule::InvalidParameter, site, "%s on %p, which was never initialised with IoInitializeRemoveLock",
               routine, static_cast<void *>(lock));
    }
    return tracker;
}

void Release(PIO_REMOVE_LOCK lock, Tracker *tracker, PVOID tag, const char *routine, const void *site)
{
    bool known;
    {
        std::lock_guard<std::mutex> guard(tracker->lock);
        auto it = tracker->holds.find(tag);
        known = it != tracker->holds.end();
        if (known) {
            it->second.pop_back();
            if (it->second.empty()) {
                tracker->holds.erase(it);
            }
        }
    }
    if (!known) {
        Report(Rule::RemoveLockUnknownTag, site, "%s on remove lock %p with tag %p, which holds no acquisition",
               routine, static_cast<void *>(lock), tag);
    }
    LONG count = InterlockedDecrement(&lock->Common.IoCount);
    if (count == 0) {
        KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    } else if (count < 0) {
        Report(Rule::InvalidParameter, site, "%s: remove lock %p released more often than it was acquired", routine,
               static_cast<void *>(lock));
    }
}

size_t ReportHolds(PIO_REMOVE_LOCK lock, Tracker *tracker, const char *when, const void *site)
{
    std::string list;
    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(tracker->lock);
        for (const auto &[tag, places] : tracker->holds) {
            for (const std::string &place : places) {
                char text[64];
                std::snprintf(text, sizeof text, "%stag %p", list.empty() ? "" : "; ", tag);
                list += text;
                if (!place.empty()) {
                    list += " from " + place;
                }
                ++count;
            }
        }
    }
    if (count != 0) {
        Report(Rule::RemoveLockHeldAtDelete, site, "remove lock %p still has %zu hold(s) at %s: %s",
               static_cast<void *>(lock), count, when, list.c_str());
    }
    return count;
}

// Locks lying in [start, start + bytes), or every lock when start is null.
std::vector<std::pair<PIO_REMOVE_LOCK, Tracker *>> LocksIn(const void *start, SIZE_T bytes)
{
    std::vector<std::pair<PIO_REMOVE_LOCK, Tracker *>> out;
    std::lock_guard<std::mutex> guard(Locks().lock);
    auto begin = reinterpret_cast<ULONG_PTR>(start);
    for (const auto &[lock, tracker] : Locks().trackers) {
        auto at = reinterpret_cast<ULONG_PTR>(lock);
        if (start == nullptr || (at >= begin && at < begin + bytes)) {
            out.emplace_back(lock, tracker.get());
        }
    }
    return out;
}

bool ExtensionOf(PDEVICE_OBJECT device, const void **start, SIZE_T *bytes)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    DeviceRecord *record = FindDeviceLocked(device);
    if (record == nullptr || device->DeviceExtension == nullptr) {
        return false;
    }
    *start = device->DeviceExtension;
    *bytes = record->extensionSize;
    return true;
}

}  // namespace

size_t CheckRemoveLockHolds(PDEVICE_OBJECT device, const char *when)
{
    const void *start = nullptr;
    SIZE_T bytes = 0;
    if (device != nullptr && !ExtensionOf(device, &start, &bytes)) {
        return 0;
    }
    size_t total = 0;
    for (const auto &[lock, tracker] : LocksIn(start, bytes)) {
        total += ReportHolds(lock, tracker, when, nullptr);
    }
    return total;
}

void ForgetRemoveLocksIn(PDEVICE_OBJECT device, const void *site)
{
    const void *start = nullptr;
    SIZE_T bytes = 0;
    if (!ExtensionOf(device, &start, &bytes)) {
        return;
    }
    for (const auto &[lock, tracker] : LocksIn(start, bytes)) {
        ReportHolds(lock, tracker, "IoDeleteDevice", site);
        std::lock_guard<std::mutex> guard(Locks().lock);
        Locks().trackers.erase(lock);
    }
}

}  // namespace yk::io

using namespace yk::io;

extern "C" VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                                         ULONG HighWatermark, ULONG RemlockSize)
{
    const void *site = YK_CALLER();
    CheckIrql(PASSIVE_LEVEL, "IoInitializeRemoveLock", site);
    if (Lock == nullptr) {
        Report(Rule::NullParameter, site, "IoInitializeRemoveLock(NULL)");
        return;
    }
    if (!ValidSize(RemlockSize)) {
        Report(Rule::InvalidParameter, site, "IoInitializeRemoveLock: RemlockSize %u is not the size of a remove lock",
               RemlockSize);
        return;
    }
    auto tracker = std::make_unique<Tracker>();
    Lock->Common.Removed = FALSE;
    Lock->Common.IoCount = 1;
    KeInitializeEvent(&Lock->Common.RemoveEvent, NotificationEvent, FALSE);
    if (RemlockSize == sizeof(IO_REMOVE_LOCK)) {
        Lock->Dbg = IO_REMOVE_LOCK_DBG_BLOCK{};
        Lock->Dbg.Signature = kSignature;
        Lock->Dbg.HighWatermark = HighWatermark;
        Lock->Dbg.MaxLockedTicks = static_cast<LONGLONG>(MaxLockedMinutes) * 60 * 10000000;
        Lock->Dbg.AllocateTag = static_cast<LONG>(AllocateTag);
        InitializeListHead(&Lock->Dbg.LockList);
        Lock->Dbg.Blocks = tracker.get();
    }
    std::lock_guard<std::mutex> guard(Locks().lock);
    Locks().trackers[Lock] = std::move(tracker);
}

extern "C" NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                                          ULONG RemlockSize)
{
    const void *site = YK_CALLER();
    CheckIrql(DISPATCH_LEVEL, "IoAcquireRemoveLock", site);
    Tracker *tracker = Checked(RemoveLock, RemlockSize, "IoAcquireRemoveLock", site);
    if (tracker == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    InterlockedIncrement(&RemoveLock->Common.IoCount);
    if (__atomic_load_n(&RemoveLock->Common.Removed, __ATOMIC_SEQ_CST)) {
        if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0) {
            KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
        }
        return STATUS_DELETE_PENDING;
    }
    std::string place;
    if (File != nullptr) {
        place = std::string(File) + ":" + std::to_string(Line);
    }
    std::lock_guard<std::mutex> guard(tracker->lock);
    tracker->holds[Tag].push_back(std::move(place));
    return STATUS_SUCCESS;
}

extern "C" VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    const void *site = YK_CALLER();
    CheckIrql(DISPATCH_LEVEL, "IoReleaseRemoveLock", site);
    if (Tracker *tracker = Checked(RemoveLock, RemlockSize, "IoReleaseRemoveLock", site)) {
        Release(RemoveLock, tracker, Tag, "IoReleaseRemoveLock", site);
    }
}

extern "C" VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    const void *site = YK_CALLER();
    CheckIrql(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWait", site);
    Tracker *tracker = Checked(RemoveLock, RemlockSize, "IoReleaseRemoveLockAndWait", site);
    if (tracker == nullptr) {
        return;
    }
    __atomic_store_n(&RemoveLock->Common.Removed, TRUE, __ATOMIC_SEQ_CST);
    // Drop the lock's own bias, then the caller's hold; the last release of
    // any hold signals the event.
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0) {
        Report(Rule::InvalidParameter, site,
               "IoReleaseRemoveLockAndWait on remove lock %p without holding it (acquire it first)",
               static_cast<void *>(RemoveLock));
        KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    } else {
        Release(RemoveLock, tracker, Tag, "IoReleaseRemoveLockAndWait", site);
    }
    KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
