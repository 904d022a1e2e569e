// Deferred work for device models (latency, timed behaviour). The bus driver
// provides a scheduler driven by kernel timers, so models follow the
// platform's clock; tests of the models alone use ManualScheduler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace yk::sim {

class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Runs `work` once, `delay` from now, on the scheduler's own thread.
    virtual void After(std::chrono::microseconds delay, std::function<void()> work) = 0;
};

// A scheduler whose time moves only when told to.
class ManualScheduler : public Scheduler {
public:
    void After(std::chrono::microseconds delay, std::function<void()> work) override;
    // Moves time forward, running every piece of work that falls due, in
    // order of due time (then of scheduling). Returns how many ran.
    size_t Advance(std::chrono::microseconds by);
    size_t Pending() const;
    std::chrono::microseconds Now() const;

private:
    struct Item {
        std::chrono::microseconds due;
        uint64_t seq;
        std::function<void()> work;
    };
    mutable std::mutex mutex_;
    std::chrono::microseconds now_{0};
    uint64_t seq_ = 0;
    std::vector<Item> items_;
};

}  // namespace yk::sim
