// Internals of the simulated USB bus driver.
//
// Threads: dispatch routines run in the caller's context and queue work for
// the bus thread, or, for a driver's system thread at PASSIVE_LEVEL with the
// bus idle, run it there (RunOrPost). Bus work (in either place, one at a
// time, in order) hands transfers to the device models at PASSIVE_LEVEL and
// completes requests at DISPATCH_LEVEL. Idle callbacks and the removal hook
// run on system worker threads, never as bus work, because they send
// requests and wait; idle callbacks on the critical queue, so that work
// items of the delayed queue blocked waiting for something cannot hold them
// up.
//
// Locks: the cancel spin lock may be held while a PDO's mutex is taken,
// never the reverse; no lock is held while calling a model or completing a
// request.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbioctl.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "yk/sim/device.hpp"
#include "yk/usbbus.hpp"

namespace yk::usbbus {

// ---- the bus thread and its timers (also the models' scheduler) ----
class BusThread : public sim::Scheduler {
public:
    BusThread();
    // Runs `work` as bus work at PASSIVE_LEVEL, in posting order: on the bus
    // thread, or in a submitter's context that is running bus work then.
    // Callable from any thread at any IRQL up to DISPATCH_LEVEL.
    void Post(std::function<void()> work);
    // Hands a transfer to the device as a host controller does: in the
    // submitter's context, and the completions it brings about run there
    // next, as the controller's DPC would on the same processor once the
    // IRQL allows. Only a driver's own system thread at PASSIVE_LEVEL, and
    // only while the bus has nothing queued or running (so that nothing is
    // overtaken); otherwise the work is posted.
    void RunOrPost(std::function<void()> work);
    // Returns once nothing is queued or running.
    void WaitUntilIdle();
    void After(std::chrono::microseconds delay, std::function<void()> work) override;

private:
    struct Timed {
        ULONGLONG due;
        uint64_t seq;
        std::function<void()> work;
    };
    void Run();
    // Runs what is queued in the caller's context, at most `limit` items,
    // then gives the bus up (running_ was set by the caller).
    void DrainInline(int limit);
    void ArmTimerLocked();
    static VOID TimerDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

    KEVENT wake_;
    KTIMER timer_;
    KDPC dpc_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::vector<Timed> timed_;
    uint64_t seq_ = 0;
    ULONGLONG armedFor_ = 0;
    // Someone runs bus work: the bus thread, or a submitter in RunOrPost.
    // Whoever it is drains the queue before giving the bus up, so a post
    // meanwhile needs no wake-up.
    bool running_ = false;
    bool missedWake_ = false;  // the bus thread woke while a submitter ran
};

BusThread &TheBusThread();

// Completes a request at DISPATCH_LEVEL (as bus work).
void CompleteAtDispatch(PIRP irp, NTSTATUS status, ULONG_PTR information);
// NTSTATUS a client sees for a USBD status.
NTSTATUS NtStatusFor(USBD_STATUS status);

class PdoState;

// The bus owns a request while it is in flight; this record hangs on the
// request (Tail.Overlay.DriverContext[0]) until it is completed.
struct PendingIrp {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    std::shared_ptr<PdoState> pdo;
    sim::TransferPtr transfer;  // the step in flight (guarded by the PDO mutex)
    bool cancelled = false;     // set by the cancel routine (PDO mutex)
    uintptr_t pipe = 0;         // pipe handle of a transfer, 0 for the default pipe
    UCHAR *buffer = nullptr;    // the client's transfer buffer
    PMDL mdl = nullptr;         // the MDL it came from, when the URB gave one
    ULONG length = 0;
};

struct PipeRecord {
    sim::EndpointInfo endpoint;
    uint8_t interfaceNumber = 0;
};

struct DeviceRecord;

VOID CancelPending(PDEVICE_OBJECT device, PIRP irp);
VOID CancelIdle(PDEVICE_OBJECT device, PIRP irp);
VOID CancelWaitWake(PDEVICE_OBJECT device, PIRP irp);

// One PDO: a function of a device.
class PdoState : public std::enable_shared_from_this<PdoState> {
public:
    PdoState(std::shared_ptr<DeviceRecord> owner, size_t index, PDEVICE_OBJECT pdo)
        : owner(owner), device(*owner), index(index), pdo(pdo)
    {
    }

    const std::shared_ptr<DeviceRecord> owner;  // the device lives as long as any of its PDO states
    DeviceRecord &device;
    const size_t index;
    const PDEVICE_OBJECT pdo;
    PluggedFunction info;

    std::mutex mutex;
    bool gone = false;     // the device left the bus, or surprise removal
    bool removed = false;  // IRP_MN_REMOVE_DEVICE seen
    bool deleted = false;  // IoDeleteDevice called
    DEVICE_POWER_STATE power = PowerDeviceD0;
    uint32_t generation = 0;
    uintptr_t configurationHandle = 0;
    std::map<uintptr_t, PipeRecord> pipes;  // by handle
    std::set<PendingIrp *> pending;
    PIRP idleIrp = nullptr;
    PIRP waitWakeIrp = nullptr;
    KEVENT drained;  // set when `pending` is empty (notification)

    sim::Function &Function();

    // ---- requests ----
    NTSTATUS InternalDeviceControl(PIRP irp);
    NTSTATUS Pnp(PIRP irp);
    NTSTATUS Power(PIRP irp);

    // The device is gone: end idle and wait-wake requests.
    void DeviceGone();
    // The model signalled resume.
    void RemoteWakeup();
    // The hub gives up a pending idle request (EndIdleRequest).
    bool EndIdleRequest(NTSTATUS status);

    // ---- internals (the bus's own files) ----
    NTSTATUS SubmitUrb(PIRP irp, PURB urb);
    NTSTATUS SubmitIdle(PIRP irp);
    // Queues a request: registers the record, installs the cancel routine.
    // Returns STATUS_PENDING, or the status the request was completed with.
    NTSTATUS Pend(PendingIrp *rec);
    void StartControl(PendingIrp *rec, const sim::SetupPacket &setup, bool copyOut);
    void StartPipeTransfer(PendingIrp *rec, const PipeRecord &pipe, bool shortOk);
    void StartSelectConfiguration(PendingIrp *rec);
    void StartResetPipe(PendingIrp *rec, const PipeRecord &pipe);
    void AbortPipe(PendingIrp *rec);
    // Runs a control transfer for `rec` and calls `next` as bus work with
    // its result, unless the request was cancelled meanwhile.
    void RunStep(PendingIrp *rec, const sim::SetupPacket &setup, sim::Bytes out,
                 std::function<void(const sim::Transfer::Result &)> next);
    void Finish(PendingIrp *rec, USBD_STATUS usbd, std::optional<NTSTATUS> nt = std::nullopt);
    void AbortAll(USBD_STATUS status);
    void CompletePowerIrp(PIRP irp, NTSTATUS status);

    // Takes a held request out of its slot unless its cancel routine owns it.
    PIRP TakeHeld(PIRP &slot);
    void ArmRemoteWake();
    bool idleCallbackCalled = false;
};

// A plugged device and its PDOs.
struct DeviceRecord : public sim::DeviceObserver {
    DeviceId id = 0;
    unsigned port = 0;
    std::unique_ptr<sim::Device> device;
    std::vector<std::shared_ptr<PdoState>> pdos;
    bool unplugged = false;  // pulled out with Unplug: no removal hook

    void DeviceDisconnected() override;
    void RemoteWakeup(size_t function) override;
};

// The PDO state behind a device object of the bus, or nullptr.
std::shared_ptr<PdoState> PdoFrom(PDEVICE_OBJECT device);
// Forgets a PDO (after IoDeleteDevice); drops the device once all are gone.
void ForgetPdo(PdoState &pdo);
// The test hook run before an idle callback (empty when none).
std::function<void(PDEVICE_OBJECT)> IdleCallbackHook();
// The test hook run as a device power state is set (empty when none).
std::function<void(PDEVICE_OBJECT, DEVICE_POWER_STATE)> DevicePowerHook();

}  // namespace yk::usbbus
