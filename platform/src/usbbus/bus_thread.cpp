// The bus thread: runs posted work in order and timed work when it falls
// due, blocking only in kernel waits so that the virtual clock can move.

#include <algorithm>
#include <thread>

#include "bus.hpp"
#include "internal/dispatcher.h"
#include "internal/thread.h"

namespace yk::usbbus {

// Runs bus work one item at a time through a queue, a flag saying that somebody is draining it,
// and a wake event. Post queues work and wakes the thread unless a drainer is active, while
// RunOrPost may claim the flag and run the work in the submitter's context. After keeps delayed
// work in a separate list and arms one kernel timer for the earliest entry; its DPC only sets the
// wake event, and Run picks up what is due. Work is called with the mutex released, so it may post
// more.
BusThread &TheBusThread()
{
    static auto &thread = *new BusThread();  // lives as long as the process
    return thread;
}

BusThread::BusThread()
{
    // Each wait consumes the signal and several sets collapse into one, which is enough because
    // Run empties the queue on every wake it acts on.
    KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
    KeInitializeTimer(&timer_);
    KeInitializeDpc(&dpc_, &BusThread::TimerDpc, this);
    ke::StartInternalThread("usb bus", 16, [this] { Run(); });
}

VOID BusThread::TimerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    KeSetEvent(&static_cast<BusThread *>(context)->wake_, IO_NO_INCREMENT, FALSE);
}

void BusThread::Post(std::function<void()> work)
{
    bool wake;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        // A drainer checks the queue and clears running_ under the same lock, so it is bound to
        // see this item if the flag is still set.
        wake = !running_;
    }
    if (wake) {
        KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);
    }
}

void BusThread::RunOrPost(std::function<void()> work)
{
    PKTHREAD self = ke::CurrentThread();
    bool here = self->SystemThread && self->Irql == PASSIVE_LEVEL;
    if (here) {
        std::lock_guard lock(mutex_);
        // Testing and claiming form one locked step. Requests sent from within the work then find
        // running_ set and are queued instead of nesting.
        here = !running_ && queue_.empty();
        running_ = running_ || here;
    }
    if (!here) {
        Post(std::move(work));
        return;
    }
    work();
    // What that work posted (its completions, and transfers the completion
    // routines sent) follows here; a bound keeps the submitter from being
    // held by a stream of work that is not its own.
    DrainInline(64);
}

void BusThread::DrainInline(int limit)
{
    for (int n = 0;; ++n) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            // With a limit of 64, items 0 to 63 run and the check at n == 64 gives the bus up even
            // if more is queued.
            if (queue_.empty() || n == limit) {
                running_ = false;
                // The bus thread may have used up a timer's wake while the submitter ran, so it is
                // signalled again even with an empty queue; otherwise due timed work would be
                // stranded.
                bool wake = !queue_.empty() || missedWake_;
                missedWake_ = false;
                if (!wake) {
                    return;
                }
            } else {
                work = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        if (!work) {
            KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);  // the rest, and timers due meanwhile
            return;
        }
        work();
    }
}

// Delayed work that is not yet due does not count. Calling this from bus work would never return,
// since running_ stays set.
void BusThread::WaitUntilIdle()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!running_ && queue_.empty()) {
                return;
            }
        }
        std::this_thread::yield();
    }
}

void BusThread::After(std::chrono::microseconds delay, std::function<void()> work)
{
    // Kernel time counts in 100 ns units: 250 microseconds become 2500, and a negative delay
    // counts as 0.
    ULONGLONG ticks = static_cast<ULONGLONG>(std::max<int64_t>(delay.count(), 0)) * 10;
    std::lock_guard lock(mutex_);
    timed_.push_back(Timed{ke::InterruptTime() + ticks, seq_++, std::move(work)});
    ArmTimerLocked();
}

void BusThread::ArmTimerLocked()
{
    if (timed_.empty()) {
        return;
    }
    auto next = std::min_element(timed_.begin(), timed_.end(), [](const Timed &a, const Timed &b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    // If armed for 500, an entry due at 800 changes nothing, while one due at 300 sets the timer
    // anew; Run arms it for 500 later.
    if (armedFor_ != 0 && armedFor_ <= next->due) {
        return;  // already armed for that moment or earlier
    }
    ULONGLONG now = ke::InterruptTime();
    LARGE_INTEGER due;
    // A negative value means relative time. An entry already due gets one tick.
    due.QuadPart = -static_cast<LONGLONG>(next->due > now ? next->due - now : 1);
    armedFor_ = next->due;
    KeSetTimer(&timer_, due, &dpc_);
}

void BusThread::Run()
{
    for (;;) {
        KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, nullptr);
        {
            std::lock_guard lock(mutex_);
            if (running_) {
                missedWake_ = true;  // the submitter running bus work wakes us when it is done
                continue;
            }
            running_ = true;
        }
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                // Posted work goes first; timed work runs only once the queue is empty.
                if (!queue_.empty()) {
                    work = std::move(queue_.front());
                    queue_.pop_front();
                } else {
                    ULONGLONG now = ke::InterruptTime();
                    auto due = std::min_element(timed_.begin(), timed_.end(), [](const Timed &a, const Timed &b) {
                        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
                    });
                    if (due != timed_.end() && due->due <= now) {
                        work = std::move(due->work);
                        timed_.erase(due);
                    } else {
                        // Without this reset the past moment would make ArmTimerLocked return
                        // early, and later entries would never get a timer.
                        if (armedFor_ != 0 && armedFor_ <= now) {
                            armedFor_ = 0;  // that timer has fired
                        }
                        ArmTimerLocked();
                        running_ = false;
                        break;
                    }
                }
            }
            work();
        }
    }
}

void CompleteAtDispatch(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    // Both fields are filled in before completion, after which the IRP is no longer ours.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
}

NTSTATUS NtStatusFor(USBD_STATUS status)
{
    if (USBD_SUCCESS(status)) {
        return STATUS_SUCCESS;
    }
    switch (status) {
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_BUFFER_TOO_SMALL:
        return STATUS_BUFFER_TOO_SMALL;
    case USBD_STATUS_TIMEOUT:
        return STATUS_IO_TIMEOUT;
    case USBD_STATUS_ERROR_BUSY:
        return STATUS_DEVICE_BUSY;
    default:
        // Stalls, protocol errors and the like.
        return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace yk::usbbus
