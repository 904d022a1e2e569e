// The dispatch queue and thread: power requests ahead of the rest,
// cancellation of queued requests, requests left at port deletion, the
// manager reaping dispatch threads, and recycling of queue entries.
#include <gtest/gtest.h>

#include "harness.h"
#include "probe.h"
#include "yk/debuglog.hpp"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

#include <ntddser.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <vector>

namespace {

using ykt::AsyncRequest;
using ykt::PdoSetup;
using ykt::Driver;
using ykt::FakeBus;
using Request = std::shared_ptr<AsyncRequest>;

const AsyncRequest::Params kPower{IRP_MJ_POWER, IRP_MN_QUERY_POWER, 0, SystemPowerState, PowerSystemWorking};
// The system holds a device's next query or set power request of a kind
// (system, device) until the driver starts it with PoStartNextPowerIrp, so
// power requests queued at once by the driver are of different kinds.
const AsyncRequest::Params kDevicePower{IRP_MJ_POWER, IRP_MN_QUERY_POWER, 0, DevicePowerState, PowerDeviceD0};
const AsyncRequest::Params kPowerSequence{IRP_MJ_POWER, IRP_MN_POWER_SEQUENCE};
const AsyncRequest::Params kControl{IRP_MJ_DEVICE_CONTROL, 0, IOCTL_SERIAL_GET_BAUD_RATE};
const AsyncRequest::Params kRemove{IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE};
const AsyncRequest::Params kCreate{IRP_MJ_CREATE};
const AsyncRequest::Params kClose{IRP_MJ_CLOSE};

// A started port whose dispatch thread can be held busy: a QUERY_DEVICE_TEXT
// travels down to the PDO, which keeps it until released.
class DispatchQueue : public testing::Test {
protected:
    void SetUp() override
    {
        yk::platform::ClearDebugLog();  // the trace of this test's port alone
        ASSERT_EQ(driver_.Load(), STATUS_SUCCESS);
        bus_ = std::make_unique<FakeBus>();
        NTSTATUS added = 0;
        NTSTATUS started = 0;
        pdo_ = ykt::Plug(driver_, *bus_, PdoSetup{}, &added, &started);
        ASSERT_EQ(added, STATUS_SUCCESS);
        ASSERT_EQ(started, STATUS_SUCCESS);
        fdo_ = ykt::StackTop(pdo_);
        YkPortView view;
        ASSERT_TRUE(YkProbePort("COM5", &view));
        portDO_ = view.PortDO;
        Settle();
    }

    // The dispatch thread counts a request done just after completing it:
    // waits until it has finished with everything it took.
    void Settle()
    {
        for (int i = 0; i < 1000 && View().DispatchEntriesQueued != 0; i++) {
            yk::platform::Sleep(1);
        }
    }

    void TearDown() override
    {
        Release();
        if (!removed_) {
            ykt::Unplug(pdo_);
        }
        bus_.reset();
        driver_.Unload();
    }

    void Hold()
    {
        bus_->Hold(IRP_MN_QUERY_DEVICE_TEXT);
        holder_ = AsyncRequest::Send(fdo_, {IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_TEXT});
        ASSERT_TRUE(bus_->WaitHeld());
    }

    void Release()
    {
        if (holder_) {
            bus_->Release();
            EXPECT_TRUE(holder_->Wait());
            holder_.reset();
        }
    }

    Request Send(const AsyncRequest::Params &params) { return AsyncRequest::Send(fdo_, params); }

    std::vector<PIRP> Queue()
    {
        PIRP irps[32];
        size_t n = YkProbeQueue(portDO_, irps, 32);
        return std::vector<PIRP>(irps, irps + std::min<size_t>(n, 32));
    }

    YkPortView View()
    {
        YkPortView view{};
        EXPECT_TRUE(YkProbePort("COM5", &view));
        return view;
    }

    Driver driver_;
    std::unique_ptr<FakeBus> bus_;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT portDO_ = nullptr;
    Request holder_;
    bool removed_ = false;
};

TEST_F(DispatchQueue, PowerRequestGoesBehindThePowerRequestsAtTheHead)
{
    Hold();
    Request p1 = Send(kPower);
    Request p2 = Send(kDevicePower);
    Request c1 = Send(kControl);
    EXPECT_EQ(Queue(), (std::vector<PIRP>{p1->Irp(), p2->Irp(), c1->Irp()}));
    Request p3 = Send(kPowerSequence);
    EXPECT_EQ(Queue(), (std::vector<PIRP>{p1->Irp(), p2->Irp(), p3->Irp(), c1->Irp()}));
    for (const Request &r : {p1, p2, p3, c1}) {
        EXPECT_EQ(r->SendStatus(), STATUS_PENDING);
    }
    EXPECT_EQ(View().DispatchEntriesQueued, 5);  // the held request is being processed

    Release();
    for (const Request &r : {p1, p2, p3}) {
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->Status(), STATUS_SUCCESS);
        EXPECT_EQ(r->Completions(), 1);
    }
    ASSERT_TRUE(c1->Wait());
    EXPECT_EQ(c1->Completions(), 1);
    // The three, and the device query the port asks for to answer the
    // system query.
    EXPECT_EQ(bus_->MajorCount(pdo_, IRP_MJ_POWER), 4);
}

TEST_F(DispatchQueue, PowerRequestGoesToTheHeadOfOtherRequests)
{
    Hold();
    Request c1 = Send(kControl);
    Request c2 = Send(kControl);
    Request p = Send(kPower);
    EXPECT_EQ(Queue(), (std::vector<PIRP>{p->Irp(), c1->Irp(), c2->Irp()}));
    Release();
    for (const Request &r : {c1, c2, p}) {
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->Completions(), 1);
    }
}

// The cancel routine sees the request first: it leaves the queue at once and
// completes, cancelled, while the dispatch thread is still busy.
TEST_F(DispatchQueue, CancelledWhileQueuedCompletesOnceCancelRoutineFirst)
{
    Hold();
    Request keep = Send(kControl);
    Request cancelled = Send(kControl);
    EXPECT_TRUE(cancelled->Cancel());
    ASSERT_TRUE(cancelled->Wait());
    EXPECT_EQ(cancelled->Status(), STATUS_CANCELLED);
    EXPECT_EQ(Queue(), std::vector<PIRP>{keep->Irp()});
    YkPortView view = View();
    EXPECT_EQ(view.DispatchEntriesQueued, 2);
    EXPECT_EQ(view.CancelledLength, 0u);

    Release();
    ASSERT_TRUE(keep->Wait());
    EXPECT_EQ(keep->Completions(), 1);
    EXPECT_EQ(cancelled->Completions(), 1);
    Settle();
    EXPECT_EQ(View().DispatchEntriesQueued, 0);
}

// The dispatch thread sees the request first: the canceller has taken the
// cancel routine away but not run it yet. The thread fails the request; the
// late cancel routine finds nothing to do.
TEST_F(DispatchQueue, CancelledWhileQueuedCompletesOnceThreadFirst)
{
    Hold();
    Request cancelled = Send(kControl);
    PIRP irp = cancelled->Irp();
    irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    ASSERT_NE(routine, nullptr);

    Release();
    ASSERT_TRUE(cancelled->Wait());
    EXPECT_EQ(cancelled->Status(), STATUS_CANCELLED);

    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    irp->CancelIrql = irql;
    routine(fdo_, irp);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    EXPECT_EQ(cancelled->Completions(), 1);
    Settle();
    YkPortView view = View();
    EXPECT_EQ(view.DispatchEntriesQueued, 0);
    EXPECT_EQ(view.QueueLength, 0u);
    EXPECT_EQ(view.CancelledLength, 0u);
    EXPECT_EQ(view.Outstanding[0], 0);
}

// A request already marked cancelled when it arrives is not queued.
TEST_F(DispatchQueue, RequestCancelledBeforeQueueingIsRefusedAtOnce)
{
    int32_t entries = View().DispatchEntriesAllocated;
    AsyncRequest::Params params = kControl;
    params.markCancelled = true;
    Request late = Send(params);
    EXPECT_EQ(late->SendStatus(), STATUS_CANCELLED);
    ASSERT_TRUE(late->Done());
    EXPECT_EQ(late->Status(), STATUS_CANCELLED);
    YkPortView view = View();
    EXPECT_EQ(view.Outstanding[0], 0);
    EXPECT_EQ(view.DispatchEntriesQueued, 0);
    EXPECT_EQ(view.DispatchEntriesAllocated, entries);
}

// Requests still queued when the port is deleted complete once, cancelled.
// This is the driver's last port: its removal waits for every other hold on
// the port, which the queued requests give back only when they are failed.
TEST_F(DispatchQueue, RequestsQueuedAtDeletionCompleteCancelled)
{
    Hold();
    Request remove = Send(kRemove);
    Request c1 = Send(kControl);
    Request c2 = Send(kControl);
    EXPECT_EQ(Queue(), (std::vector<PIRP>{remove->Irp(), c1->Irp(), c2->Irp()}));
    Release();
    removed_ = true;
    ASSERT_TRUE(remove->Wait(60000));
    EXPECT_EQ(remove->Status(), STATUS_SUCCESS);
    for (const Request &r : {c1, c2}) {
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->Status(), STATUS_CANCELLED);
        EXPECT_EQ(r->Completions(), 1);
    }
    YkPortView gone;
    EXPECT_FALSE(YkProbePort("COM5", &gone));
    // The fake bus's device is configured as a CDC-type port (type 1).
    EXPECT_EQ(ykt::LinesWith("     Device(1) Removed by Driver").size(), 1u);
    YkDriverView driver;
    YkProbeDriver(&driver);
    EXPECT_EQ(driver.AddDeviceState, 2);
}

// The manager stops the dispatch thread of a deleted port and frees its
// slot; the port's thread never runs for a later port of the same slot.
TEST_F(DispatchQueue, ManagerReapsTheDispatchThreadOfADeletedPort)
{
    YkSlotView slot;
    ASSERT_TRUE(YkProbeSlot(0, &slot));
    EXPECT_TRUE(slot.InUse);
    EXPECT_TRUE(slot.Thread);
    ykt::Unplug(pdo_);
    removed_ = true;
    bool freed = false;
    for (int i = 0; i < 1000 && !freed; i++) {
        ASSERT_TRUE(YkProbeSlot(0, &slot));
        freed = !slot.InUse;
        if (!freed) {
            yk::platform::Sleep(10);
        }
    }
    EXPECT_TRUE(freed);
    EXPECT_FALSE(slot.Thread);
    EXPECT_FALSE(slot.PendingCleanup);
}

// Entries are recycled: once a port has queued as many requests at once as
// it ever will, queueing allocates nothing more.
TEST_F(DispatchQueue, SteadyStateQueueingAllocatesNothing)
{
    auto burst = [&] {
        Hold();
        std::vector<Request> requests;
        for (int i = 0; i < 5; i++) {
            // No system request: the port answers one with a device
            // request of its own, whose IRP is allocated each time.
            const AsyncRequest::Params *power[] = {&kPowerSequence, &kDevicePower, &kPowerSequence};
            requests.push_back(Send(i % 2 ? kControl : *power[i / 2]));
        }
        Release();
        for (auto &r : requests) {
            ASSERT_TRUE(r->Wait());
        }
    };
    burst();
    Settle();
    int32_t entries = View().DispatchEntriesAllocated;
    EXPECT_EQ(entries, 6);
    // The notification thread re-reads the registry every five seconds and
    // allocates while it does. A window of bursts lasts far less than that,
    // so of three windows in a row at most one can hold such a read: a
    // request that allocates shows in all three.
    uint64_t allocated[3];
    for (uint64_t &extra : allocated) {
        LARGE_INTEGER begin;
        LARGE_INTEGER end;
        KeQuerySystemTime(&begin);
        uint64_t before = yk::platform::AllocationCount();
        for (int i = 0; i < 4; i++) {
            burst();
        }
        Settle();
        extra = yk::platform::AllocationCount() - before;
        KeQuerySystemTime(&end);
        ASSERT_LT(end.QuadPart - begin.QuadPart, 10000000LL) << "a window lasts under a second";
    }
    EXPECT_EQ(View().DispatchEntriesAllocated, entries);
    EXPECT_EQ(*std::min_element(allocated, allocated + 3), 0u)
        << allocated[0] << ", " << allocated[1] << ", " << allocated[2] << " allocations";
}

// A cancel that lands while the request is being queued is never lost: the
// request completes cancelled at once, while the dispatch thread is still
// busy with another request, and exactly once. The canceller runs on its
// own thread and strikes at a random moment around the queueing.
TEST_F(DispatchQueue, CancelRacingTheQueueingCompletesTheRequestOnce)
{
    std::mt19937 random(8);
    for (int iteration = 0; iteration < 2000; iteration++) {
        Hold();
        std::atomic<PIRP> target{nullptr};
        std::atomic<bool> ready{false};
        yk::platform::HostThread canceller([&] {
            PIRP irp;
            ready.store(true);
            while ((irp = target.load()) == nullptr) {
            }
            IoCancelIrp(irp);
        });
        while (!ready.load()) {
        }
        // The sender lets the canceller go first and then sends after a
        // delay of its own, so that the cancel falls before, inside or after
        // the queueing.
        unsigned spins = (unsigned)(random() % 3000);
        AsyncRequest::Params params = kControl;
        params.beforeSend = [&](PIRP irp) {
            target.store(irp);
            for (unsigned i = 0; i < spins; i++) {
                std::atomic_signal_fence(std::memory_order_seq_cst);
            }
        };
        Request r = Send(params);
        canceller.Join();
        ASSERT_TRUE(r->Wait()) << "a cancel was lost in iteration " << iteration;
        EXPECT_EQ(r->Status(), STATUS_CANCELLED);
        Release();
        EXPECT_EQ(r->Completions(), 1);
        Settle();
        ASSERT_EQ(View().Outstanding[0], 0);
    }
}

// Every way a request can end without being processed gives its remove-lock
// hold back with the tag it was taken with: an open holds with no tag, a
// close takes no hold (it ends the open's, and is never refused or
// cancelled), every other request holds with itself. The verifier stops the
// test on a release with a tag that was never taken.
enum class Ending { AlreadyCancelled, CancelledInQueue, QueuedAtRemoval };
struct HoldCase {
    const char *name;
    AsyncRequest::Params request;
    bool openFirst;
    Ending ending;
    NTSTATUS status;
    bool portDeleted;
};

class RemoveLockTags : public DispatchQueue, public testing::WithParamInterface<HoldCase> {};

TEST_P(RemoveLockTags, EveryEndingGivesBackTheHoldItTook)
{
    const HoldCase &c = GetParam();
    Request open;
    if (c.openFirst) {
        open = Send(kCreate);
        ASSERT_TRUE(open->Wait());
        ASSERT_EQ(open->Status(), STATUS_SUCCESS);
        ASSERT_EQ(View().Outstanding[0], 1) << "the open keeps its hold";
    }
    Request removal;
    Request r;
    AsyncRequest::Params params = c.request;
    switch (c.ending) {
    case Ending::AlreadyCancelled:
        params.markCancelled = true;
        r = Send(params);
        break;
    case Ending::CancelledInQueue:
        Hold();
        r = Send(params);
        r->Cancel();
        break;
    case Ending::QueuedAtRemoval:
        Hold();
        removal = Send(kRemove);
        r = Send(params);
        removed_ = true;
        break;
    }
    Release();
    ASSERT_TRUE(r->Wait(60000));
    EXPECT_EQ(r->Status(), c.status);
    EXPECT_EQ(r->Completions(), 1);
    if (removal) {
        ASSERT_TRUE(removal->Wait(60000));
        EXPECT_EQ(removal->Status(), STATUS_SUCCESS);
    }
    YkPortView view{};
    bool present = YkProbePort("COM5", &view);
    EXPECT_EQ(present, !c.portDeleted);
    if (present) {
        Settle();
        view = View();
        // What is left is the open's own hold, when the port is still open.
        EXPECT_EQ(view.Outstanding[0], view.PortOpen ? 1 : 0);
        if (view.PortOpen) {
            Request close = Send(kClose);
            ASSERT_TRUE(close->Wait());
            EXPECT_EQ(View().Outstanding[0], 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RemoveLockTags,
    testing::Values(
        HoldCase{"OpenAlreadyCancelled", kCreate, false, Ending::AlreadyCancelled, STATUS_CANCELLED, false},
        HoldCase{"OpenCancelledInQueue", kCreate, false, Ending::CancelledInQueue, STATUS_CANCELLED, false},
        HoldCase{"OpenQueuedAtRemoval", kCreate, false, Ending::QueuedAtRemoval, STATUS_CANCELLED, true},
        HoldCase{"CloseAlreadyCancelled", kClose, true, Ending::AlreadyCancelled, STATUS_SUCCESS, false},
        HoldCase{"CloseCancelledInQueue", kClose, true, Ending::CancelledInQueue, STATUS_SUCCESS, false},
        HoldCase{"CloseQueuedAtRemovalEndsThePort", kClose, true, Ending::QueuedAtRemoval, STATUS_SUCCESS, true},
        HoldCase{"ControlAlreadyCancelled", kControl, false, Ending::AlreadyCancelled, STATUS_CANCELLED, false},
        HoldCase{"ControlCancelledInQueue", kControl, false, Ending::CancelledInQueue, STATUS_CANCELLED, false},
        HoldCase{"ControlQueuedAtRemoval", kControl, false, Ending::QueuedAtRemoval, STATUS_CANCELLED, true}),
    [](const testing::TestParamInfo<HoldCase> &info) { return std::string(info.param.name); });

// A request cancelled before the port's first start (the port has no
// notification thread yet) completes as soon as the dispatch thread is free,
// not when the port is started one day.
TEST(DispatchQueueBeforeStart, CancelledRequestCompletesPromptly)
{
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    {
        FakeBus bus;
        PDEVICE_OBJECT pdo = bus.AddPdo(PdoSetup{});
        ASSERT_EQ(driver.AddDevice(pdo), STATUS_SUCCESS);
        PDEVICE_OBJECT fdo = ykt::StackTop(pdo);
        YkPortView view{};
        ASSERT_TRUE(YkProbePort("COM5", &view));
        EXPECT_FALSE(view.NotifyThread);

        bus.Hold(IRP_MN_QUERY_DEVICE_TEXT);
        Request holder = AsyncRequest::Send(fdo, {IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_TEXT});
        ASSERT_TRUE(bus.WaitHeld());
        Request r = AsyncRequest::Send(fdo, kCreate);
        ASSERT_TRUE(r->Cancel());
        bus.Release();
        ASSERT_TRUE(holder->Wait());
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->Status(), STATUS_CANCELLED);
        EXPECT_EQ(r->Completions(), 1);
        ASSERT_TRUE(YkProbePort("COM5", &view));
        EXPECT_FALSE(view.NotifyThread);
        EXPECT_EQ(view.Outstanding[0], 0);
        ykt::Unplug(pdo, false);
    }
    driver.Unload();
}

// Unloading right after the last removal: the manager's final pass stops the
// dispatch threads it had not reaped yet, and nothing of them is left.
TEST(ManagerAtUnload, StopsEveryDispatchThreadBeforeExiting)
{
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    {
        FakeBus bus;
        std::vector<PDEVICE_OBJECT> pdos;
        for (const char *name : {"COM5", "COM6", "COM7", "COM8"}) {
            PdoSetup setup;
            setup.portName = name;
            pdos.push_back(ykt::Plug(driver, bus, setup));
        }
        for (PDEVICE_OBJECT pdo : pdos) {
            ykt::Unplug(pdo);
        }
    }
    driver.Unload();
    EXPECT_EQ(yk::platform::CheckPoolLeaks("driver unload"), 0u);
}

// A slot still waiting for its reap when the driver unloads: the manager's
// last pass stops its dispatch thread before the manager exits.
TEST(ManagerAtUnload, LastPassStopsAThreadStillWaitingForItsReap)
{
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    int32_t index = YkProbePlantPendingSlot();
    ASSERT_GE(index, 0);
    YkSlotView slot;
    ASSERT_TRUE(YkProbeSlot(index, &slot));
    EXPECT_TRUE(slot.PendingCleanup);
    EXPECT_TRUE(slot.Thread);
    EXPECT_FALSE(YkProbePlantedThreadStopped());
    driver.Unload();
    EXPECT_TRUE(YkProbePlantedThreadStopped());
    EXPECT_EQ(yk::platform::CheckPoolLeaks("driver unload"), 0u);
}

}  // namespace
