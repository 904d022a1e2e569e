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

constexpr ULONGLONG kMinute = 60ULL * 10000000ULL;

struct Hold {
    // Where the acquisition was made: the driver's __FILE__ (a literal, which
    // lives as long as the driver's image) and __LINE__; text is made only
    // when a report needs it.
    const char *file = nullptr;
    ULONG line = 0;
    ULONGLONG at = 0;       // interrupt time of the acquisition
    bool reportedOld = false;
};

// " from file:line" for a hold whose place is known, else "".
std::string FromPlace(const Hold &hold)
{
    return hold.file == nullptr ? std::string() : " from " + std::string(hold.file) + ":" + std::to_string(hold.line);
}

// The outstanding holds of one lock, by tag, with where and when each was
// taken, and the limits the driver gave at initialisation (0 = none).
struct Tracker {
    std::mutex lock;
    std::map<PVOID, std::vector<Hold>> holds;
    size_t count = 0;
    ULONG highWatermark = 0;
    ULONGLONG maxLocked = 0;  // 100-ns units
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

// Reports the holds older than the lock's MaxLockedMinutes (each once), as
// the checked remove lock does whenever the lock is used.
void CheckHoldTimes(PIO_REMOVE_LOCK lock, Tracker *tracker, const void *site)
{
    std::vector<std::pair<PVOID, Hold>> old;
    {
        std::lock_guard<std::mutex> guard(tracker->lock);
        if (tracker->maxLocked == 0) {
            return;
        }
        ULONGLONG now = KeQueryInterruptTime();
        for (auto &[tag, holds] : tracker->holds) {
            for (Hold &hold : holds) {
                if (!hold.reportedOld && now - hold.at > tracker->maxLocked) {
                    hold.reportedOld = true;
                    old.emplace_back(tag, hold);
                }
            }
        }
    }
    for (const auto &[tag, hold] : old) {
        Report(Rule::RemoveLockHeldTooLong, site,
               "remove lock %p: the hold with tag %p%s has lasted %llu minute(s), longer than its "
               "MaxLockedMinutes (%llu)",
               static_cast<void *>(lock), tag, FromPlace(hold).c_str(),
               static_cast<unsigned long long>((KeQueryInterruptTime() - hold.at) / kMinute),
               static_cast<unsigned long long>(tracker->maxLocked / kMinute));
    }
}

// Drops one hold of `tag`. The count reaching zero here means the lock was
// released more often than acquired: the remove event is set before
// IoReleaseRemoveLockAndWait, which would then not wait.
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
            --tracker->count;
        }
    }
    // While this hold still counts, the lock (and its tracker) cannot go:
    // the last release's KeSetEvent may let the waiter delete both.
    CheckHoldTimes(lock, tracker, site);
    LONG count = InterlockedDecrement(&lock->Common.IoCount);
    // Past the decrement only the pointer's value is used unless this was
    // the last hold: another holder's release may end the wait and free it.
    bool removed = count > 0 || __atomic_load_n(&lock->Common.Removed, __ATOMIC_SEQ_CST);
    if (count < 0 || (count == 0 && !removed)) {
        Report(Rule::RemoveLockCountZero, site,
               "%s on remove lock %p (tag %p) brought its count to %d%s: it was released more often than acquired",
               routine, static_cast<void *>(lock), tag, count,
               removed ? "" : " before IoReleaseRemoveLockAndWait");
    } else if (!known) {
        Report(Rule::RemoveLockUnknownTag, site, "%s on remove lock %p with tag %p, which holds no acquisition",
               routine, static_cast<void *>(lock), tag);
    }
    if (count == 0) {
        KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

size_t ReportHolds(PIO_REMOVE_LOCK lock, Tracker *tracker, const char *when, const void *site)
{
    std::string list;
    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(tracker->lock);
        for (const auto &[tag, holds] : tracker->holds) {
            for (const Hold &hold : holds) {
                char text[64];
                std::snprintf(text, sizeof text, "%stag %p", list.empty() ? "" : "; ", tag);
                list += text;
                list += FromPlace(hold);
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

void ReportRemoveLockHoldsAtDelete(PDEVICE_OBJECT device, const void *site)
{
    const void *start = nullptr;
    SIZE_T bytes = 0;
    if (!ExtensionOf(device, &start, &bytes)) {
        return;
    }
    for (const auto &[lock, tracker] : LocksIn(start, bytes)) {
        ReportHolds(lock, tracker, "IoDeleteDevice", site);
    }
}

void ForgetRemoveLocksIn(const void *start, SIZE_T bytes)
{
    for (const auto &[lock, tracker] : LocksIn(start, bytes)) {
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
    if (RemlockSize == sizeof(IO_REMOVE_LOCK)) {
        // The checked lock's limits (the lock without its debug block has none).
        tracker->highWatermark = HighWatermark;
        tracker->maxLocked = static_cast<ULONGLONG>(MaxLockedMinutes) * kMinute;
    }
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
    size_t holds;
    ULONG highWatermark;
    {
        std::lock_guard<std::mutex> guard(tracker->lock);
        tracker->holds[Tag].push_back(Hold{File, Line, KeQueryInterruptTime(), false});
        holds = ++tracker->count;
        highWatermark = tracker->highWatermark;
    }
    if (highWatermark != 0 && holds > highWatermark) {
        Report(Rule::RemoveLockHighWatermark, site,
               "IoAcquireRemoveLock on remove lock %p: %zu holds, more than its HighWatermark of %u",
               static_cast<void *>(RemoveLock), holds, highWatermark);
    }
    CheckHoldTimes(RemoveLock, tracker, site);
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
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) <= 0) {
        Report(Rule::RemoveLockCountZero, site,
               "IoReleaseRemoveLockAndWait on remove lock %p brought its count to zero on dropping the lock's own "
               "reference: the caller does not hold the lock (acquire it first), or it was released once too often",
               static_cast<void *>(RemoveLock));
        KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    } else {
        Release(RemoveLock, tracker, Tag, "IoReleaseRemoveLockAndWait", site);
    }
    KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
