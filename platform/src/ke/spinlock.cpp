// Spin locks: real spinning locks owned by a thread, with the verifier's
// ownership checks and lock-order history.
#include <sched.h>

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
    std::mutex lock;
    std::map<const void *, std::map<const void *, const void *>> after;
    std::map<const void *, std::set<const void *>> before;
    std::set<std::pair<const void *, const void *>> reported;
};

Order &O()
{
    static Order &order = *new Order;
    return order;
}

void RecordOrder(const void *held, const void *heldSite, const void *taken, const void *site)
{
    Order &o = O();
    const void *reverseSite = nullptr;
    bool inversion = false;
    {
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

inline ULONG_PTR OwnerTag(PKTHREAD thread) { return reinterpret_cast<ULONG_PTR>(thread) | 1; }

}  // namespace

void AcquireSpinLockRaw(PKSPIN_LOCK lock, const void *site)
{
    PKTHREAD self = CurrentThread();
    ULONG_PTR tag = OwnerTag(self);
    auto *word = reinterpret_cast<std::atomic<ULONG_PTR> *>(lock);
    if (word->load(std::memory_order_relaxed) == tag) {
        yk::verifier::Report(yk::verifier::Rule::SpinLockAlreadyOwned, site,
                             "spin lock %p acquired again by the thread that holds it", lock);
        return;
    }
    if (yk::verifier::PerCallChecks()) {
        for (const HeldLock &held : self->Held) {
            RecordOrder(held.lock, held.site, lock, site);
        }
    }
    unsigned spins = 0;
    for (;;) {
        ULONG_PTR expected = 0;
        if (word->compare_exchange_weak(expected, tag, std::memory_order_acquire, std::memory_order_relaxed)) {
            break;
        }
        if (++spins > 64) {
            sched_yield();
        }
    }
    self->Held.push_back(HeldLock{lock, site});
}

void ReleaseSpinLockRaw(PKSPIN_LOCK lock, const void *site)
{
    PKTHREAD self = CurrentThread();
    auto *word = reinterpret_cast<std::atomic<ULONG_PTR> *>(lock);
    if (word->load(std::memory_order_relaxed) != OwnerTag(self)) {
        yk::verifier::Report(yk::verifier::Rule::SpinLockNotOwned, site,
                             "spin lock %p released by a thread that does not hold it", lock);
        return;
    }
    for (auto it = self->Held.rbegin(); it != self->Held.rend(); ++it) {
        if (it->lock == lock) {
            self->Held.erase(std::next(it).base());
            break;
        }
    }
    word->store(0, std::memory_order_release);
}

void ForgetMemory(const void *start, SIZE_T bytes, const void *site)
{
    auto inside = [&](const void *p) {
        return p >= start && static_cast<const char *>(p) < static_cast<const char *>(start) + bytes;
    };
    {
        Order &o = O();
        std::lock_guard<std::mutex> guard(o.lock);
        for (auto it = o.after.lower_bound(start); it != o.after.end() && inside(it->first);) {
            for (const auto &[taken, unused] : it->second) {
                o.before[taken].erase(it->first);
            }
            it = o.after.erase(it);
        }
        for (auto it = o.before.lower_bound(start); it != o.before.end() && inside(it->first);) {
            for (const void *held : it->second) {
                auto a = o.after.find(held);
                if (a != o.after.end()) {
                    a->second.erase(it->first);
                }
            }
            it = o.before.erase(it);
        }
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
    ReleaseSpinLockRaw(SpinLock, YK_CALLER());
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
