// Spin locks: locks owned by a thread, with the verifier's ownership checks
// and lock-order history. A contended acquire spins briefly, then sleeps on a
// futex; the holder wakes one sleeper when it lets the lock go.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "internal/apc.h"
#include "internal/inuse.h"
#include "internal/spinlock.h"
#include "internal/thread.h"
#include "internal/verifier.h"
#include "ke/ke_internal.h"

namespace yk::ke {
namespace {

// For each lock A, the locks taken while A was held, with where that happened.
struct Order {
    // Guards all three maps, which every thread shares.
    std::mutex lock;
    // after[A][B] is the site where B was first taken while A was held.
    std::map<const void *, std::map<const void *, const void *>> after;
    // The mirror of `after`: before[B] holds A whenever after[A] has B. ForgetMemory uses it to
    // find the edges that lead to a lock without walking the whole history, so both maps must
    // change together.
    std::map<const void *, std::set<const void *>> before;
    // Pairs already reported, lower address first, so that A-B and B-A share one key and are
    // reported once.
    std::set<std::pair<const void *, const void *>> reported;
};

Order &O()
{
    // Allocated once and never deleted, so that threads still running while the process exits can
    // go on using it.
    static Order &order = *new Order;
    return order;
}

// Adds the edge held -> taken and looks for its reverse. If B was once taken under A, after[A][B]
// exists; taking A under B then finds B in after[A] and reports both sites. Only direct pairs are
// compared, not longer chains.
void RecordOrder(const void *held, const void *heldSite, const void *taken, const void *site)
{
    Order &o = O();
    const void *reverseSite = nullptr;
    bool inversion = false;
    {
        // Held for the lookup and the update only; the report is made after the block, outside
        // this mutex.
        std::lock_guard<std::mutex> guard(o.lock);
        auto rev = o.after.find(taken);
        if (rev != o.after.end()) {
            auto it = rev->second.find(held);
            if (it != rev->second.end()) {
                auto key = std::make_pair(std::min(held, taken), std::max(held, taken));
                if (o.reported.insert(key).second) {
                    inversion = true;
                    reverseSite = it->second;
                }
            }
        }
        auto &edges = o.after[held];
        if (edges.find(taken) == edges.end()) {
            edges[taken] = site;
            o.before[taken].insert(held);
        }
    }
    if (inversion) {
        yk::verifier::Report(yk::verifier::Rule::LockOrderInversion, site,
                             "spin lock %p taken while holding %p (taken in %s), but elsewhere %p was taken "
                             "while holding %p (in %s)",
                             taken, held, yk::verifier::DescribeAddress(heldSite).c_str(), held, taken,
                             yk::verifier::DescribeAddress(reverseSite).c_str());
    }
}

// The lock word: 0 when free, else the owner's tag, with kContended set once a
// thread has slept (or is about to sleep) on it. Thread records are aligned
// well beyond 4, so both low bits are free.
constexpr ULONG_PTR kOwned = 1;
constexpr ULONG_PTR kContended = 2;
constexpr unsigned kSpinsBeforeSleep = 100;

// On a big-endian machine the first four bytes would be the high half, which holds neither flag.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the futex waits on the low half of the lock word");

// A record at 0x1000 gives the tag 0x1001, and the word reads 0x1003 once kContended is set.
inline ULONG_PTR OwnerTag(PKTHREAD thread) { return reinterpret_cast<ULONG_PTR>(thread) | kOwned; }

inline std::atomic<ULONG_PTR> *Word(PKSPIN_LOCK lock) { return reinterpret_cast<std::atomic<ULONG_PTR> *>(lock); }

// The futex sees the low 32 bits of the word, which hold both flags: any
// release clears kContended, so a sleeper can never miss the release it waits
// for, whatever the owner's upper bits.
inline uint32_t *FutexWord(PKSPIN_LOCK lock) { return reinterpret_cast<uint32_t *>(lock); }

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Sleeps while the word still holds `seen`. Threads whose wake-up this one has put off are woken
// first, since the lock may depend on one of them getting to run.
void WaitForRelease(PKSPIN_LOCK lock, ULONG_PTR seen)
{
    WakeDeferredThreads();
    // The kernel compares the low half with `seen` before it sleeps and returns at once if they
    // differ, so a release just before the call is not slept through. The result is ignored
    // because Lock reads the word again after any return.
    syscall(SYS_futex, FutexWord(lock), FUTEX_WAIT_PRIVATE, static_cast<uint32_t>(seen), nullptr, nullptr, 0);
}

void WakeOneWaiter(PKSPIN_LOCK lock)
{
    syscall(SYS_futex, FutexWord(lock), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Tries once, then spins up to 100 times, then sleeps until a release. `seen` carries the last
// value read; a failed exchange refreshes it.
void Lock(PKSPIN_LOCK lock, ULONG_PTR tag)
{
    std::atomic<ULONG_PTR> *word = Word(lock);
    ULONG_PTR seen = 0;
    if (word->compare_exchange_strong(seen, tag, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
    }
    for (unsigned spins = 0; spins < kSpinsBeforeSleep; ++spins) {
        CpuRelax();
        seen = word->load(std::memory_order_relaxed);
        // The plain load comes first so that spinning threads don't fight over the cache line with
        // exchanges that must fail.
        if (seen == 0 &&
            word->compare_exchange_weak(seen, tag, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
    }
    // From here on the lock is taken marked contended: this thread cannot know
    // whether others still sleep behind it, so its release must wake one.
    seen = word->load(std::memory_order_relaxed);
    for (;;) {
        if (seen == 0) {
            if (word->compare_exchange_weak(seen, tag | kContended, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        // The flag must be in the word before this thread sleeps: Unlock wakes nobody when it
        // finds it clear. If the word changed meanwhile, the loop starts over with the new value.
        if ((seen & kContended) == 0 &&
            !word->compare_exchange_weak(seen, seen | kContended, std::memory_order_relaxed,
                                         std::memory_order_relaxed)) {
            continue;
        }
        WaitForRelease(lock, seen | kContended);
        seen = word->load(std::memory_order_relaxed);
    }
}

void Unlock(PKSPIN_LOCK lock)
{
    // One exchange frees the lock and reads the flag, so no thread can set it unnoticed in
    // between. Waking one sleeper is enough: it takes the lock marked contended, and its own
    // release wakes the next.
    if (Word(lock)->exchange(0, std::memory_order_release) & kContended) {
        WakeOneWaiter(lock);
    }
}

}  // namespace

ULONG_PTR SpinLockOwnerTag(PKSPIN_LOCK lock)
{
    // Without the flag the result compares directly with SpinLockTagOf: 0x1003 gives 0x1001, and a
    // free lock gives 0.
    return Word(lock)->load(std::memory_order_acquire) & ~kContended;
}

ULONG_PTR SpinLockTagOf(PKTHREAD thread) { return OwnerTag(thread); }

void AcquireSpinLockRaw(PKSPIN_LOCK lock, const void *site)
{
    PKTHREAD self = CurrentThread();
    ULONG_PTR tag = OwnerTag(self);
    // A relaxed load will do, since only this thread puts its own tag in the word. Going on would
    // wait forever for itself. The lock is not added to Held again, so a single release still
    // frees it.
    if ((Word(lock)->load(std::memory_order_relaxed) & ~kContended) == tag) {
        yk::verifier::Report(yk::verifier::Rule::SpinLockAlreadyOwned, site,
                             "spin lock %p acquired again by the thread that holds it", lock);
        return;
    }
    // Done before Lock, so that an inversion is reported even if this acquire then deadlocks.
    if (yk::verifier::PerCallChecks()) {
        for (const HeldLock &held : self->Held) {
            RecordOrder(held.lock, held.site, lock, site);
        }
    }
    Lock(lock, tag);
    self->Held.push_back(HeldLock{lock, site});
}

void ReleaseSpinLockRaw(PKSPIN_LOCK lock, const void *site)
{
    PKTHREAD self = CurrentThread();
    if ((Word(lock)->load(std::memory_order_relaxed) & ~kContended) != OwnerTag(self)) {
        yk::verifier::Report(yk::verifier::Rule::SpinLockNotOwned, site,
                             "spin lock %p released by a thread that does not hold it", lock);
        return;
    }
    // Searched from the newest, the usual one to go first, but locks may be released in any order.
    for (auto it = self->Held.rbegin(); it != self->Held.rend(); ++it) {
        if (it->lock == lock) {
            // A reverse iterator's base() lies one past its element, hence std::next: with Held
            // {A, B} and `it` at B, it.base() is end() and std::next(it).base() is B.
            self->Held.erase(std::next(it).base());
            break;
        }
    }
    Unlock(lock);
    // Wake-ups put off under spin locks wait for the last one to go, so that a woken thread does
    // not run straight into a lock this one still holds.
    if (self->Held.empty()) {
        WakeDeferredThreads();
    }
}

// Drops the order history of all locks within the range. A new lock at an old address would
// otherwise inherit its edges and cause false inversions.
void ForgetMemory(const void *start, SIZE_T bytes, const void *site)
{
    auto inside = [&](const void *p) {
        // The end is exclusive: for 0x1000 and 16 bytes, 0x100F is inside and 0x1010 is not.
        return p >= start && static_cast<const char *>(p) < static_cast<const char *>(start) + bytes;
    };
    {
        Order &o = O();
        std::lock_guard<std::mutex> guard(o.lock);
        // The map is sorted by address, so the walk starts at the range and stops at the first key
        // past it.
        for (auto it = o.after.lower_bound(start); it != o.after.end() && inside(it->first);) {
            for (const auto &[taken, unused] : it->second) {
                o.before[taken].erase(it->first);
            }
            it = o.after.erase(it);
        }
        // Second pass, for edges from locks outside the range to locks inside it.
        for (auto it = o.before.lower_bound(start); it != o.before.end() && inside(it->first);) {
            for (const void *held : it->second) {
                auto a = o.after.find(held);
                if (a != o.after.end()) {
                    a->second.erase(it->first);
                }
            }
            it = o.before.erase(it);
        }
        // Either half of a pair can lie in the range, so this set is scanned in full.
        for (auto it = o.reported.begin(); it != o.reported.end();) {
            it = (inside(it->first) || inside(it->second)) ? o.reported.erase(it) : std::next(it);
        }
    }
}

}  // namespace yk::ke

using namespace yk::ke;
using yk::verifier::Report;
using yk::verifier::Rule;

extern "C" VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    if (SpinLock == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeInitializeSpinLock(NULL)");
        return;
    }
    *SpinLock = 0;
    yk::inuse::NoteObject(SpinLock, yk::inuse::Kind::SpinLock);
}

extern "C" KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    PKTHREAD self = CurrentThread();
    KIRQL old = self->Irql;
    if (SpinLock == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeAcquireSpinLock(NULL)");
        return old;
    }
    if (old > DISPATCH_LEVEL) {
        Report(Rule::IrqlPageableCall, YK_CALLER(), "KeAcquireSpinLock at IRQL %u", old);
    }
    self->Irql = DISPATCH_LEVEL;
    AcquireSpinLockRaw(SpinLock, YK_CALLER());
    return old;
}

extern "C" VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    if (SpinLock == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeReleaseSpinLock(NULL)");
        return;
    }
    PKTHREAD self = CurrentThread();
    // The lock goes before the level drops, so that the APCs delivered below never run with it
    // held.
    ReleaseSpinLockRaw(SpinLock, YK_CALLER());
    // The lock is already free here; only the change of level is refused.
    if (NewIrql > DISPATCH_LEVEL) {
        Report(Rule::IrqlBadLower, YK_CALLER(), "KeReleaseSpinLock to IRQL %u", NewIrql);
        return;
    }
    if (NewIrql < DISPATCH_LEVEL && !self->Held.empty()) {
        Report(Rule::IrqlBadLower, YK_CALLER(), "KeReleaseSpinLock lowers to IRQL %u while %zu spin lock(s) are held",
               NewIrql, self->Held.size());
    }
    self->Irql = NewIrql;
    if (NewIrql < APC_LEVEL) {
        DeliverApcs();
    }
}

// Leaves the IRQL as it is: the caller must already have raised it. A call below DISPATCH_LEVEL is
// reported but still takes the lock.
extern "C" VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (SpinLock == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeAcquireSpinLockAtDpcLevel(NULL)");
        return;
    }
    PKTHREAD self = CurrentThread();
    if (self->Irql < DISPATCH_LEVEL) {
        Report(Rule::IrqlNotDispatch, YK_CALLER(), "KeAcquireSpinLockAtDpcLevel called at IRQL %u", self->Irql);
    }
    AcquireSpinLockRaw(SpinLock, YK_CALLER());
}

extern "C" VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (SpinLock == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeReleaseSpinLockFromDpcLevel(NULL)");
        return;
    }
    PKTHREAD self = CurrentThread();
    if (self->Irql < DISPATCH_LEVEL) {
        Report(Rule::IrqlNotDispatch, YK_CALLER(), "KeReleaseSpinLockFromDpcLevel called at IRQL %u", self->Irql);
    }
    ReleaseSpinLockRaw(SpinLock, YK_CALLER());
}
