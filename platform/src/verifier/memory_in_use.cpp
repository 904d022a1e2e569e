// Freed memory that still holds something in use: the address index and the
// check made when pool or a device object goes.
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "internal/dispatcher.h"
#include "internal/inuse.h"
#include "internal/spinlock.h"
#include "internal/thread.h"
#include "internal/verifier.h"
#include "io/io_internal.h"
#include "yk/verifier.hpp"

namespace yk::inuse {
namespace {

using Key = std::pair<uintptr_t, Kind>;

// Ordered by address and then by kind, so everything inside a block of memory is one contiguous
// run of keys. One address can carry several kinds at once, each with its own entry. The lock
// guards the map.
struct Index {
    std::mutex lock;
    std::map<Key, unsigned> entries;  // kernel objects: 1; holds: how many
};

Index &I()
{
    // Created on first use and never destroyed, so a free that runs during static destruction
    // still finds a working lock and map.
    static Index &index = *new Index;
    return index;
}

// Off for benchmarks that leave the verifier off: nothing is noted, and a
// free finds nothing in the index.
std::atomic<bool> gIndexOn{true};

// Relaxed order is enough because the flag publishes no other data; the map has its own lock.
bool IndexOn() { return gIndexOn.load(std::memory_order_relaxed); }

uintptr_t At(const void *p) { return reinterpret_cast<uintptr_t>(p); }

const char *HeldName(Kind kind)
{
    switch (kind) {
    case Kind::Urb: return "a URB";
    case Kind::Mdl: return "an MDL";
    case Kind::TransferBuffer: return "a transfer buffer";
    default: return "an object";
    }
}

// Takes the entries of [start, start + bytes) out of the index.
std::vector<Key> TakeRange(const void *start, SIZE_T bytes)
{
    // The keys are copied out and the lock dropped on return, so callers can run their checks and
    // reports without holding the index lock.
    std::vector<Key> taken;
    if (!IndexOn()) {
        return taken;
    }
    Index &index = I();
    std::lock_guard<std::mutex> guard(index.lock);
    // Kind{} is the zero value, so the search starts with the first key at the start address. For
    // 0x40 bytes at 0x1000 the loop takes 0x1000 through 0x103F and leaves an entry at 0x1040.
    auto it = index.entries.lower_bound(Key{At(start), Kind{}});
    while (it != index.entries.end() && it->first.first < At(start) + bytes) {
        taken.push_back(it->first);
        it = index.entries.erase(it);
    }
    return taken;
}

// An owner tag of 0 means the lock is free, and freeing its memory is then fine. Otherwise the tag
// is compared with that of the current thread to word the report and to decide whose held list
// needs repair.
void CheckSpinLock(PKSPIN_LOCK lock, const void *site)
{
    ULONG_PTR owner = yk::ke::SpinLockOwnerTag(lock);
    if (owner == 0) {
        return;
    }
    PKTHREAD self = yk::ke::CurrentThread();
    bool mine = owner == yk::ke::SpinLockTagOf(self);
    yk::verifier::Report(yk::verifier::Rule::PoolFreedActiveObject, site,
                         "memory freed while it holds a spin lock (%p) that %s holds", static_cast<void *>(lock),
                         mine ? "the freeing thread" : "another thread");
    if (mine) {
        // The lock goes with the memory: the thread no longer holds it.
        std::erase_if(self->Held, [lock](const yk::ke::HeldLock &held) { return held.lock == lock; });
    }
}

// Runs after the entry has left the index. Each case also detaches the object from the dispatcher,
// so that no timer, wait or DPC refers to the memory once it is gone; a report is made only if
// there was something to detach.
void CheckObject(const Key &key, const void *site)
{
    auto *object = reinterpret_cast<void *>(key.first);
    using yk::verifier::Report;
    using yk::verifier::Rule;
    switch (key.second) {
    case Kind::Timer:
        if (yk::ke::DequeueTimerIfSet(static_cast<PKTIMER>(object))) {
            Report(Rule::PoolFreedActiveObject, site, "memory freed while it holds a timer (%p) that is still set",
                   object);
        }
        [[fallthrough]];  // a timer is a dispatcher object too
    case Kind::DispatcherObject:
        // The waiters are abandoned before the report, and the return value is how many there
        // were.
        if (size_t waiters = yk::ke::AbandonWaiters(static_cast<PDISPATCHER_HEADER>(object)); waiters != 0) {
            Report(Rule::PoolFreedActiveObject, site,
                   "memory freed while %zu thread(s) wait on the dispatcher object (%p) it holds", waiters, object);
        }
        break;
    case Kind::Dpc:
        if (yk::ke::DequeueDpcIfQueued(static_cast<PKDPC>(object))) {
            Report(Rule::PoolFreedActiveObject, site, "memory freed while it holds a queued DPC (%p)", object);
        }
        break;
    case Kind::SpinLock:
        CheckSpinLock(static_cast<PKSPIN_LOCK>(object), site);
        break;
    case Kind::Urb:
    case Kind::Mdl:
    case Kind::TransferBuffer:
        break;  // checked before anything is taken
    }
}

}  // namespace

// Sets the count to 1 instead of adding, so initializing the same object again leaves a single
// entry.
void NoteObject(const void *object, Kind kind)
{
    if (!IndexOn()) {
        return;
    }
    Index &index = I();
    std::lock_guard<std::mutex> guard(index.lock);
    index.entries[Key{At(object), kind}] = 1;
}

// Counted, unlike NoteObject: two requests that use the same buffer make the count 2, and the
// buffer stays in use until both have called Release.
void Hold(const void *address, Kind kind)
{
    if (address == nullptr || !IndexOn()) {
        return;
    }
    Index &index = I();
    std::lock_guard<std::mutex> guard(index.lock);
    ++index.entries[Key{At(address), kind}];
}

void Release(const void *address, Kind kind)
{
    if (address == nullptr || !IndexOn()) {
        return;
    }
    Index &index = I();
    std::lock_guard<std::mutex> guard(index.lock);
    auto it = index.entries.find(Key{At(address), kind});
    // An address that is not in the index is ignored, for example one held before the index was
    // cleared. The decrement happens only when the entry was found, and the entry goes when the
    // count reaches 0.
    if (it != index.entries.end() && --it->second == 0) {
        index.entries.erase(it);
    }
}

// Drops leftover entries for a range that is being handed out again, so a later free is not
// checked against objects of its former use.
void NewMemory(const void *start, SIZE_T bytes) { TakeRange(start, bytes); }

void ForgetSystemMemory(const void *start, SIZE_T bytes) { TakeRange(start, bytes); }

// Works in two passes. The first only looks for uses that forbid the free and changes nothing in
// the index; the second takes the entries and checks each kernel object. False means the caller
// must keep the memory allocated.
bool FreeMemory(const void *start, SIZE_T bytes, const void *site)
{
    std::vector<Key> held;
    if (IndexOn()) {
        Index &index = I();
        std::lock_guard<std::mutex> guard(index.lock);
        for (auto it = index.entries.lower_bound(Key{At(start), Kind{}});
             it != index.entries.end() && it->first.first < At(start) + bytes; ++it) {
            // Depends on the order of the Kind enumerators: the counted holds come from Urb
            // onward, and the kernel objects before it.
            if (it->first.second >= Kind::Urb) {
                held.push_back(it->first);
            }
        }
    }
    // Called even when holds were found, so one free reports both the IRPs and the USB holds
    // before it is refused.
    bool irpHeld = yk::io::ReportIrpsHeldIn(start, bytes, site);
    for (const Key &key : held) {
        yk::verifier::Report(yk::verifier::Rule::PoolFreedActiveObject, site,
                             "memory freed while it holds %s (%p) that the USB bus still uses for a request; the "
                             "memory stays",
                             HeldName(key.second), reinterpret_cast<void *>(key.first));
    }
    if (irpHeld || !held.empty()) {
        return false;
    }
    // Reached only when the memory really goes. From here on the entries are gone, so a second
    // call for the same range would find none of them.
    for (const Key &key : TakeRange(start, bytes)) {
        CheckObject(key, site);
    }
    yk::io::ForgetIrpsIn(start, bytes);
    yk::ke::ForgetMemory(start, bytes, site);
    return true;
}

}  // namespace yk::inuse

// Clears the index in both directions. After switching on, only objects noted from then on are
// known; after switching off, no old entry is left to match reused addresses.
void yk::platform::SetMemoryInUseChecks(bool on)
{
    yk::inuse::Index &index = yk::inuse::I();
    std::lock_guard<std::mutex> guard(index.lock);
    yk::inuse::gIndexOn.store(on);
    index.entries.clear();
}
