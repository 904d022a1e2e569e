// The optional report of IRPs that stay pending too long: a timer set for the
// moment the oldest unreported IRP reaches the limit (virtual minutes under
// the virtual clock) looks at the IRPs still out then.
#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "internal/verifier.h"
#include "io/io_internal.h"
#include "yk/verifier.hpp"

using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::io {
namespace {

// Keeps a table of IRPs in flight and reports each one once when it has been out for the limit.
// Sends enter an IRP and refresh its latest driver, and completion takes it out. One timer serves
// the whole table: it is set for the earliest deadline, and its DPC collects the late IRPs and
// sets it again for the next. The table, the timer and the armed deadline change only under the
// one lock. Setting the limit must come first, as that call initializes the timer and DPC.
constexpr ULONGLONG kMinute = 60ULL * 10000000ULL;

// An IRP sent while the report is on, until it is completed.
struct Watched {
    PIRP irp = nullptr;
    ULONGLONG sentAt = 0;
    bool reported = false;
    // The latest driver it was given to.
    UCHAR major = 0;
    UCHAR minor = 0;
    PDEVICE_OBJECT device = nullptr;
};

struct Watch {
    std::mutex lock;
    std::atomic<ULONGLONG> limit{0};  // 100-ns units, 0 = off (read without the lock on every send)
    std::map<const IrpRecord *, Watched> irps;
    ULONGLONG armedFor = 0;  // deadline the timer is set for, 0 = not set
    KTIMER timer;
    KDPC dpc;
    bool initialized = false;
};

Watch &W()
{
    // Never deleted, so a late send or timer callback still finds it during process exit.
    static Watch &watch = *new Watch;
    return watch;
}

// Needs the lock held. An earlier deadline already set is kept, since its callback sets the next
// one: with a limit of 2 minutes and IRPs sent at minutes 0 and 1, the timer stays at 2 and then
// moves to 3.
void ArmLocked(Watch &w, ULONGLONG deadline)
{
    if (w.armedFor != 0 && w.armedFor <= deadline) {
        return;
    }
    ULONGLONG now = KeQueryInterruptTime();
    LARGE_INTEGER due;
    // Negative means relative to now; a deadline already past becomes the shortest wait, 100 ns.
    due.QuadPart = -static_cast<LONGLONG>(deadline > now ? deadline - now : 1);
    w.armedFor = deadline;
    KeSetTimer(&w.timer, due, &w.dpc);
}

VOID CheckPendingTimes(PKDPC, PVOID, PVOID, PVOID)
{
    Watch &w = W();
    ULONGLONG limit;
    {
        std::lock_guard<std::mutex> guard(w.lock);
        // The timer has fired. Left nonzero, this old deadline would make ArmLocked refuse every
        // later one.
        w.armedFor = 0;
        limit = w.limit;
    }
    if (limit == 0) {
        return;
    }
    ULONGLONG now = KeQueryInterruptTime();
    ULONGLONG next = 0;
    std::vector<std::string> late;
    {
        std::lock_guard<std::mutex> guard(w.lock);
        for (auto &[record, watched] : w.irps) {
            if (watched.reported) {
                continue;
            }
            ULONGLONG due = watched.sentAt + limit;
            if (due > now) {
                next = next == 0 || due < next ? due : next;
                continue;
            }
            watched.reported = true;
            char text[160];
            std::snprintf(text, sizeof text, "IRP %p (major 0x%02x, minor 0x%02x) sent to device %p %llu minute(s) ago",
                          static_cast<void *>(watched.irp), watched.major, watched.minor,
                          static_cast<void *>(watched.device),
                          static_cast<unsigned long long>((now - watched.sentAt) / kMinute));
            late.emplace_back(text);
        }
    }
    if (next != 0) {
        std::lock_guard<std::mutex> guard(w.lock);
        ArmLocked(w, next);
    }
    // Reported from copied text after the lock is released, as the IRPs may complete meanwhile.
    for (const std::string &text : late) {
        Report(Rule::IrpPendingTooLong, nullptr, "%s is still pending (limit %llu minute(s))", text.c_str(),
               static_cast<unsigned long long>(limit / kMinute));
    }
}

}  // namespace

void WatchPendingTime(PIRP irp, IrpRecord &record)
{
    Watch &w = W();
    // An IRP already in the table goes on even at limit 0, so its driver stays current.
    if (!record.watched && w.limit.load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(w.lock);
    // Read again, as the report may have been turned off before the lock was taken.
    ULONGLONG limit = w.limit.load(std::memory_order_relaxed);
    if (!record.watched) {
        if (limit == 0) {
            return;
        }
        w.irps[&record] = Watched{irp, record.sentAt, false};
        record.watched = true;
        ArmLocked(w, record.sentAt + limit);
    }
    Watched &watched = w.irps[&record];
    if (const CallFrame *last = record.frames) {
        watched.major = last->major;
        watched.minor = last->minor;
        watched.device = last->device;
    }
}

void UnwatchPendingTime(IrpRecord &record)
{
    if (!record.watched) {
        return;
    }
    Watch &w = W();
    std::lock_guard<std::mutex> guard(w.lock);
    // The key is the record's address, so the entry must go before the record does.
    w.irps.erase(&record);
    record.watched = false;
}

}  // namespace yk::io

namespace yk::platform {

void ReportIrpsPendingLongerThan(uint32_t minutes)
{
    auto &w = yk::io::W();
    std::lock_guard<std::mutex> guard(w.lock);
    if (!w.initialized) {
        KeInitializeTimer(&w.timer);
        KeInitializeDpc(&w.dpc, yk::io::CheckPendingTimes, nullptr);
        w.initialized = true;
    }
    w.limit = static_cast<ULONGLONG>(minutes) * yk::io::kMinute;
    // A callback already under way finds the limit 0 and returns; entries stay until their IRPs
    // are unwatched.
    if (minutes == 0 && w.armedFor != 0) {
        KeCancelTimer(&w.timer);
        w.armedFor = 0;
    }
}

}  // namespace yk::platform
