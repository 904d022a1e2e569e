/*
 * Runs delayed work on a clock that moves only in Advance, on the calling thread, by due time and
 * then by order of scheduling.
 */
#include "yk/sim/scheduler.hpp"

#include <algorithm>

namespace yk::sim {

void ManualScheduler::After(std::chrono::microseconds delay, std::function<void()> work)
{
    std::lock_guard lock(mutex_);
    items_.push_back(Item{now_ + std::max(delay, std::chrono::microseconds(0)), seq_++, std::move(work)});
}

size_t ManualScheduler::Advance(std::chrono::microseconds by)
{
    std::chrono::microseconds target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + by;
    }
    size_t ran = 0;
    // Picks the next item afresh each round, so work scheduled by other work still runs if due in
    // time. With items due at 5 and 10, Advance(7) from 0 runs one and leaves the clock at 7.
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            auto next = std::min_element(items_.begin(), items_.end(), [](const Item &a, const Item &b) {
                return a.due != b.due ? a.due < b.due : a.seq < b.seq;
            });
            if (next == items_.end() || next->due > target) {
                now_ = target;
                return ran;
            }
            now_ = std::max(now_, next->due);
            work = std::move(next->work);
            items_.erase(next);
        }
        // No lock is held here, so the work can call After.
        work();
        ++ran;
    }
}

size_t ManualScheduler::Pending() const
{
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::chrono::microseconds ManualScheduler::Now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

}  // namespace yk::sim
