// The optional report of IRPs that stay pending too long: a timer set for the
// moment the oldest unreported IRP reaches the limit (virtual minutes under
// the virtual clock) looks at the IRPs still out then.
#include <cstdio>
#include <string>

#include "internal/verifier.h"
#include "io/io_internal.h"
#include "yk/verifier.hpp"

using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::io {
namespace {

constexpr ULONGLONG kMinute = 60ULL * 10000000ULL;

struct Watch {
    std::mutex lock;
    ULONGLONG limit = 0;     // 100-ns units, 0 = off
    ULONGLONG armedFor = 0;  // deadline the timer is set for, 0 = not set
    KTIMER timer;
    KDPC dpc;
    bool initialized = false;
};

Watch &W()
{
    static Watch &watch = *new Watch;
    return watch;
}

void ArmLocked(Watch &w, ULONGLONG deadline)
{
    if (w.armedFor != 0 && w.armedFor <= deadline) {
        return;
    }
    ULONGLONG now = KeQueryInterruptTime();
    LARGE_INTEGER due;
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
        std::lock_guard<std::mutex> guard(IrpLock());
        ForEachIrpLocked([&](PIRP irp, IrpRecord &record) {
            if (!record.sent || record.pendingReported || record.sentAt == 0) {
                return;
            }
            ULONGLONG due = record.sentAt + limit;
            if (due > now) {
                next = next == 0 || due < next ? due : next;
                return;
            }
            record.pendingReported = true;
            const CallFrame *last = record.frames.empty() ? nullptr : record.frames.back().get();
            char text[160];
            std::snprintf(text, sizeof text, "IRP %p (major 0x%02x, minor 0x%02x) sent to device %p %llu minute(s) ago",
                          static_cast<void *>(irp), last ? last->major : 0, last ? last->minor : 0,
                          last ? static_cast<void *>(last->device) : nullptr,
                          static_cast<unsigned long long>((now - record.sentAt) / kMinute));
            late.emplace_back(text);
        });
    }
    if (next != 0) {
        std::lock_guard<std::mutex> guard(w.lock);
        ArmLocked(w, next);
    }
    for (const std::string &text : late) {
        Report(Rule::IrpPendingTooLong, nullptr, "%s is still pending (limit %llu minute(s))", text.c_str(),
               static_cast<unsigned long long>(limit / kMinute));
    }
}

}  // namespace

void WatchPendingTime(ULONGLONG sentAt)
{
    Watch &w = W();
    std::lock_guard<std::mutex> guard(w.lock);
    if (w.limit != 0) {
        ArmLocked(w, sentAt + w.limit);
    }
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
    w.limit = minutes * yk::io::kMinute;
    if (minutes == 0 && w.armedFor != 0) {
        KeCancelTimer(&w.timer);
        w.armedFor = 0;
    }
}

}  // namespace yk::platform
