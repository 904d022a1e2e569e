// System threads, host threads and the per-thread kernel record.
#include <pthread.h>

#include <thread>

#include "internal/object.h"
#include "internal/thread.h"
#include "internal/verifier.h"
#include "ke/dispatcher_state.h"
#include "ke/ke_internal.h"
#include "yk/threads.hpp"

namespace yk::ke {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer instrumentation enlarges stack frames, so these builds get 1 MiB.
constexpr size_t kSystemThreadStack = 1024 * 1024;
#else
constexpr size_t kSystemThreadStack = 192 * 1024;  // kernel stacks are small
#endif

// Null until the thread first calls CurrentThread, unless its start code set it. It is a plain
// pointer and owns nothing.
thread_local PKTHREAD tCurrent = nullptr;

// The thread ends: its object is signalled before it leaves the dispatcher,
// so that a thread joining it counts as runnable again before this one stops
// counting, and the clock cannot move in between.
void TerminateThread(PKTHREAD self)
{
    IdleFinding finding;
    {
        // Signalling and unregistering share one hold of the lock, so no other thread sees the
        // state between them.
        std::lock_guard guard(DispatcherLock());
        self->State = ThreadState::Terminated;
        self->Header.SignalState = 1;
        SignalObjectLocked(&self->Header);
        finding = UnregisterThreadLocked(self);
    }
    ReportIdleFinding(finding);
}

// Ends the kernel life of a host thread that called into the kernel when the
// host thread ends.
struct ForeignRegistration {
    // Set only by CurrentThread, for host threads that wandered in. Threads started by Trampoline
    // or HostThread set tCurrent themselves and leave this null, because their records are freed
    // elsewhere.
    PKTHREAD thread = nullptr;
    ~ForeignRegistration()
    {
        if (thread != nullptr) {
            TerminateThread(thread);
            tCurrent = nullptr;
            // A plain delete, as such a record was never registered with yk::ob and has no
            // reference count.
            delete thread;
        }
    }
};
thread_local ForeignRegistration tForeign;

// Hands the record and body to a new thread. The new thread deletes it once pthread_create
// succeeds; otherwise LaunchThread does.
struct Launch {
    PKTHREAD thread;
    std::function<void()> body;
};

// Last step of a thread run by Trampoline: reports spin locks or a raised IRQL left behind, then
// gives up the record.
void ExitCurrentThread()
{
    PKTHREAD self = tCurrent;
    if (!self->Held.empty()) {
        yk::verifier::Report(yk::verifier::Rule::SpinLockHeldAtExit, nullptr,
                             "system thread ended holding %zu spin lock(s)", self->Held.size());
        self->Held.clear();
    }
    if (self->Irql != PASSIVE_LEVEL) {
        yk::verifier::Report(yk::verifier::Rule::IrqlBadLower, nullptr, "system thread ended at IRQL %u",
                             self->Irql);
    }
    // Must come before the thread terminates: it will make no later wait or lock release that
    // would wake them.
    WakeDeferredThreads();
    TerminateThread(self);
    // Cleared before the reference goes, since dropping the last one deletes the record.
    tCurrent = nullptr;
    yk::ob::Dereference(self, nullptr);  // the running thread's own reference
}

void *Trampoline(void *arg)
{
    auto *launch = static_cast<Launch *>(arg);
    tCurrent = launch->thread;
    // PsTerminateSystemThread ends a thread by throwing, so the destructors of the frames it
    // leaves still run.
    try {
        launch->body();
    } catch (const ThreadExit &) {
        // PsTerminateSystemThread
    }
    // Destroys whatever the body captured while tCurrent is still valid, so that those destructors
    // can call into the kernel.
    delete launch;
    ExitCurrentThread();
    return nullptr;
}

// Registers the thread as runnable and starts it; false when the host
// cannot create another thread.
bool LaunchThread(PKTHREAD thread, std::function<void()> body)
{
    {
        // Registered before the thread exists. Otherwise, if the creator blocked before the new
        // thread ran, the clock could find nobody runnable and move on.
        std::lock_guard guard(DispatcherLock());
        RegisterThreadLocked(thread);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kSystemThreadStack);
    // Nobody joins these host threads; waiting for one goes through its thread object.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto *launch = new Launch{thread, std::move(body)};
    pthread_t id;
    int rc = pthread_create(&id, &attr, Trampoline, launch);
    pthread_attr_destroy(&attr);
    // Takes the registration back. The count of runnable threads drops, which may itself bring up
    // a deadlock or stall, so the finding is handled as at a normal end.
    if (rc != 0) {
        delete launch;
        IdleFinding finding;
        {
            std::lock_guard guard(DispatcherLock());
            finding = UnregisterThreadLocked(thread);
        }
        ReportIdleFinding(finding);
        return false;
    }
    return true;
}

}  // namespace

PKTHREAD NewThreadObject(const char *name, KPRIORITY priority)
{
    auto *thread = new _KTHREAD;
    thread->Header.Type = ThreadObject;
    thread->Header.SignalState = 0;
    InitializeListHead(&thread->Header.WaitListHead);
    thread->Name = name;
    thread->Priority = priority;
    return thread;
}

// Unlike CurrentThread, never creates a record; null for a thread that has not called in.
PKTHREAD CurrentThreadIfKnown() { return tCurrent; }

// Gives an unknown host thread a record on its first call and the same one from then on.
PKTHREAD CurrentThread()
{
    if (tCurrent == nullptr) {
        PKTHREAD thread = NewThreadObject("host thread", 8);
        thread->Foreign = true;
        {
            std::lock_guard guard(DispatcherLock());
            RegisterThreadLocked(thread);
        }
        // Arms the destructor that ends and frees the record when this host thread exits.
        tForeign.thread = thread;
        tCurrent = thread;
    }
    return tCurrent;
}

void EnsureSystemThreads()
{
    // The caller counts as runnable before the new threads can block.
    CurrentThread();
    static std::once_flag once;
    std::call_once(once, [] {
        StartDpcThreads();
        std::thread(RealClockThreadBody).detach();
    });
}

// The only reference belongs to the running thread, which drops it at its end. The returned
// pointer carries none, so it may dangle once the routine returns.
PKTHREAD StartInternalThread(const char *name, KPRIORITY priority, std::function<void()> routine)
{
    PKTHREAD thread = NewThreadObject(name, priority);
    yk::ob::Register(thread, yk::ob::Kind::Thread, 1, [thread] { delete thread; });
    if (!LaunchThread(thread, std::move(routine))) {
        yk::ob::Dereference(thread, nullptr);
        return nullptr;
    }
    return thread;
}

}  // namespace yk::ke

using namespace yk::ke;
using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

extern "C" NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                         POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                         PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext)
{
    CheckIrql(PASSIVE_LEVEL, "PsCreateSystemThread", YK_CALLER());
    if (ThreadHandle == nullptr || StartRoutine == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "PsCreateSystemThread without a handle pointer or start routine");
        return STATUS_INVALID_PARAMETER;
    }
    if (ProcessHandle != nullptr) {
        Report(Rule::InvalidParameter, YK_CALLER(), "PsCreateSystemThread for a process: drivers create system threads");
        return STATUS_INVALID_PARAMETER;
    }
    (void)ObjectAttributes;
    PKTHREAD thread = NewThreadObject("system thread", 8);
    thread->SystemThread = true;
    // One reference for the running thread, one for the handle.
    yk::ob::Register(thread, yk::ob::Kind::Thread, 1, [thread] { delete thread; });
    // The handle is made before the thread starts. A routine that returns at once drops the
    // thread's own reference, and the handle's then keeps the record alive for the code below.
    HANDLE handle = yk::ob::CreateHandle(thread, DesiredAccess);
    if (!LaunchThread(thread, [StartRoutine, StartContext] { StartRoutine(StartContext); })) {
        // No thread will run to drop its reference, so both are given back here and the record is
        // freed.
        yk::ob::CloseHandle(handle, nullptr);
        yk::ob::Dereference(thread, nullptr);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ThreadHandle = handle;
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
        ClientId->UniqueThread = thread;
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    PKTHREAD self = CurrentThread();
    if (!self->SystemThread) {
        Report(Rule::InvalidParameter, YK_CALLER(), "PsTerminateSystemThread called outside a system thread");
    }
    CheckIrql(PASSIVE_LEVEL, "PsTerminateSystemThread", YK_CALLER());
    // Unwinds through the start routine to Trampoline, so nothing after the call runs. A catch-all
    // handler on the way that does not rethrow would keep the thread alive.
    throw ThreadExit{ExitStatus};
}

extern "C" PKTHREAD KeGetCurrentThread(VOID) { return CurrentThread(); }

extern "C" KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    CheckIrql(DISPATCH_LEVEL, "KeSetPriorityThread", YK_CALLER());
    if (Thread == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeSetPriorityThread(NULL)");
        return 0;
    }
    // Accepts 1 to 31. Anything else changes nothing and returns the present priority.
    if (Priority < LOW_PRIORITY + 1 || Priority > HIGH_PRIORITY) {
        Report(Rule::InvalidParameter, YK_CALLER(), "KeSetPriorityThread priority %d out of range", Priority);
        return Thread->Priority;
    }
    KPRIORITY old = Thread->Priority;
    Thread->Priority = Priority;
    return old;
}

extern "C" KPRIORITY KeQueryPriorityThread(PKTHREAD Thread)
{
    if (Thread == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "KeQueryPriorityThread(NULL)");
        return 0;
    }
    return Thread->Priority;
}

extern "C" KPROCESSOR_MODE ExGetPreviousMode(VOID) { return CurrentThread()->PreviousMode; }

// ---------------------------------------------------------------- host threads

namespace yk::platform {

// `record` belongs to the HostThread and is deleted in Join.
struct HostThread::State {
    std::thread thread;
    PKTHREAD record = nullptr;
    bool joined = false;
};

HostThread::HostThread(std::function<void()> body) : state_(std::make_unique<State>())
{
    // The creator must count as runnable before the new thread can block.
    yk::ke::CurrentThread();
    PKTHREAD record = yk::ke::NewThreadObject("host thread", 8);
    record->Foreign = true;
    {
        std::lock_guard guard(yk::ke::DispatcherLock());
        yk::ke::RegisterThreadLocked(record);
    }
    state_->record = record;
    state_->thread = std::thread([record, body = std::move(body)] {
        // Set before the body runs, so that CurrentThread finds this record instead of making a
        // second one.
        yk::ke::tCurrent = record;
        body();
        yk::ke::TerminateThread(record);
        yk::ke::tCurrent = nullptr;
    });
}

// Blocks until the body has returned, unless Join was called before.
HostThread::~HostThread() { Join(); }

void HostThread::Join()
{
    if (state_->joined) {
        return;
    }
    state_->joined = true;
    // A kernel wait on the thread object: the clock stays put until the
    // thread has ended, and a thread that never ends is a deadlock the
    // verifier reports. When it only records, the wait ends early; wait again.
    PVOID object = state_->record;
    const void *site = __builtin_return_address(0);
    while (yk::ke::WaitForObjects(1, &object, WaitAny, nullptr, nullptr, site) != STATUS_WAIT_0) {
    }
    // The object is signalled inside TerminateThread, while the thread is still running. Only the
    // host join shows that it is done with the record, which can then be deleted.
    state_->thread.join();
    delete state_->record;
}

void AttachCurrentThread() { yk::ke::CurrentThread(); }

void Sleep(uint64_t milliseconds)
{
    LARGE_INTEGER interval;
    // Negative means relative to now, in 100-ns units: 5 ms becomes -50000.
    interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    yk::ke::WaitForObjects(0, nullptr, WaitAny, &interval, nullptr, __builtin_return_address(0));
}

}  // namespace yk::platform
