// Host threads that take part in the simulated system.
#pragma once

#include <functional>
#include <memory>

namespace yk::platform {

// A host thread (test or tool code) registered with the kernel before it
// starts, so the virtual clock counts it as runnable from the start.
class HostThread {
public:
    explicit HostThread(std::function<void()> body);
    ~HostThread();  // joins
    void Join();
    HostThread(const HostThread &) = delete;
    HostThread &operator=(const HostThread &) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Marks the calling thread as blocked outside the kernel (e.g. joining a host
// thread) for the scope, so the virtual clock can move meanwhile.
class OutsideWait {
public:
    OutsideWait();
    ~OutsideWait();
};

// Registers the calling host thread with the kernel now (it would be on its
// first kernel call otherwise), so the virtual clock counts it as runnable.
void AttachCurrentThread();

// Lets a host thread sleep in virtual or real time.
void Sleep(uint64_t milliseconds);

}  // namespace yk::platform
