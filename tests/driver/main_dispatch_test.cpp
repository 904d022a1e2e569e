// Admission at the main dispatch routine: refused control codes, power
// requests while removal is pending or for an FDO the port was taken from,
// device controls on a port that is not usable, requests for no port, and
// CREATE through the FDO stack.
#include <gtest/gtest.h>

#include "harness.h"
#include "probe.h"
#include "yk/debuglog.hpp"
#include "yk/iokernel.hpp"
#include "yk/registry.hpp"
#include "yk/threads.hpp"

#include <ntddser.h>

#include <memory>

namespace {

using ykt::AsyncRequest;
using ykt::PdoSetup;
using ykt::Driver;
using ykt::FakeBus;
using Request = std::shared_ptr<AsyncRequest>;

const AsyncRequest::Params kPower{IRP_MJ_POWER, IRP_MN_QUERY_POWER, 0, SystemPowerState, PowerSystemWorking};

class MainDispatch : public testing::Test {
protected:
    void Plug(bool start)
    {
        ASSERT_EQ(driver_.Load(), STATUS_SUCCESS);
        bus_ = std::make_unique<FakeBus>();
        pdo_ = bus_->AddPdo(PdoSetup{});
        // The request trace is on, as with the default registry.
        yk::platform::SetDword(bus_->DriverKey(pdo_), "YKDriverDebugMask", 0x70000074);
        ASSERT_EQ(driver_.AddDevice(pdo_), STATUS_SUCCESS);
        fdo_ = ykt::StackTop(pdo_);
        if (start) {
            ASSERT_EQ(ykt::SendPnp(fdo_, IRP_MN_START_DEVICE).Status, STATUS_SUCCESS);
        }
        YkPortView view;
        ASSERT_TRUE(YkProbePort("COM5", &view));
        portDO_ = view.PortDO;
    }

    void TearDown() override
    {
        if (filter_ != nullptr) {
            bus_->DetachFilter(filter_);
        }
        if (pdo_ != nullptr) {
            ykt::Unplug(pdo_);
        }
        bus_.reset();
        driver_.Unload();
    }

    NTSTATUS Control(PDEVICE_OBJECT target, ULONG code)
    {
        Request r = AsyncRequest::Send(target, {IRP_MJ_DEVICE_CONTROL, 0, code});
        EXPECT_TRUE(r->Wait());
        EXPECT_EQ(r->Completions(), 1);
        return r->Status();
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
    PDEVICE_OBJECT filter_ = nullptr;
};

// Where the main dispatch routine sends a device control.
enum class Admission {
    Refused,          // completed at once with STATUS_UNSUCCESSFUL
    Queued,           // waits on the port's dispatch queue
    InCallerContext,  // served at once in the caller's thread, never queued
};
struct CodeCase {
    ULONG code;
    Admission admission;
};

// Codes of transfer type METHOD_NEITHER or with bit 0x400 (but for the three
// private controls that carry it) are refused before anything else looks at
// the request; the two wait-mask controls are served
// in the caller's context; every other code waits for the dispatch thread.
// On a port neither started nor open, admitted codes are refused with
// STATUS_DELETE_PENDING. What the handlers then answer is not looked at:
// the dispatch thread is kept busy, so queued requests are seen queued.
TEST_F(MainDispatch, AdmitsEachControlCodeWhereItBelongs)
{
    const CodeCase cases[] = {
        {CTL_CODE(FILE_DEVICE_SERIAL_PORT, 50, METHOD_NEITHER, FILE_ANY_ACCESS), Admission::Refused},
        {IOCTL_SERIAL_GET_BAUD_RATE | METHOD_NEITHER, Admission::Refused},
        {CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x100, METHOD_BUFFERED, FILE_ANY_ACCESS), Admission::Refused},
        // The three private controls that carry bit 0x400 have handlers;
        // any other code with the bit is refused.
        {0x1B3E80, Admission::Queued},  // WIN2K_DUN_IOCTL
        {0x223414, Admission::Queued},  // driver id
        {0x223418, Admission::Queued},  // service key
        {0x223410, Admission::Refused},
        {0x1B3E84, Admission::Refused},
        {IOCTL_SERIAL_GET_BAUD_RATE, Admission::Queued},
        {IOCTL_SERIAL_PURGE, Admission::Queued},
        // A code no serial control handler knows is still the handlers' to
        // refuse.
        {CTL_CODE(FILE_DEVICE_SERIAL_PORT, 50, METHOD_OUT_DIRECT, FILE_ANY_ACCESS), Admission::Queued},
        {0x222004, Admission::Queued},  // wait-notify
        {IOCTL_SERIAL_SET_WAIT_MASK, Admission::InCallerContext},
        {IOCTL_SERIAL_WAIT_ON_MASK, Admission::InCallerContext},
    };
    Plug(false);
    for (const CodeCase &c : cases) {
        NTSTATUS expected = c.admission == Admission::Refused ? STATUS_UNSUCCESSFUL : STATUS_DELETE_PENDING;
        EXPECT_EQ(Control(fdo_, c.code), expected) << std::hex << c.code;
    }
    ASSERT_EQ(ykt::SendPnp(fdo_, IRP_MN_START_DEVICE).Status, STATUS_SUCCESS);
    bus_->Hold(IRP_MN_QUERY_DEVICE_TEXT);
    Request holder = AsyncRequest::Send(fdo_, {IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_TEXT});
    ASSERT_TRUE(bus_->WaitHeld());
    for (const CodeCase &c : cases) {
        for (PDEVICE_OBJECT target : {fdo_, portDO_}) {
            Request r = AsyncRequest::Send(target, {IRP_MJ_DEVICE_CONTROL, 0, c.code});
            size_t queued = View().QueueLength;
            switch (c.admission) {
            case Admission::Refused:
                EXPECT_TRUE(r->Done()) << std::hex << c.code;
                EXPECT_EQ(r->Status(), STATUS_UNSUCCESSFUL) << std::hex << c.code;
                EXPECT_EQ(queued, 0u) << std::hex << c.code;
                break;
            case Admission::Queued:
                EXPECT_FALSE(r->Done()) << std::hex << c.code;
                EXPECT_EQ(queued, 1u) << std::hex << c.code;
                break;
            case Admission::InCallerContext:
                EXPECT_EQ(queued, 0u) << std::hex << c.code;
                break;
            }
            if (!r->Done()) {
                r->Cancel();
            }
            ASSERT_TRUE(r->Wait()) << std::hex << c.code;
            EXPECT_EQ(r->Completions(), 1);
        }
    }
    bus_->Release();
    ASSERT_TRUE(holder->Wait());
    // The dispatch thread gives the held request's hold back just after the
    // device below completed it.
    for (int i = 0; i < 1000 && View().Outstanding[0] != 0; i++) {
        yk::platform::Sleep(1);
    }
    EXPECT_EQ(View().Outstanding[0], 0);
}

TEST_F(MainDispatch, PurgeIsMarkedBeforeItWaitsInTheQueue)
{
    Plug(true);
    bus_->Hold(IRP_MN_QUERY_DEVICE_TEXT);
    Request holder = AsyncRequest::Send(fdo_, {IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_TEXT});
    ASSERT_TRUE(bus_->WaitHeld());
    const int32_t before = View().PurgeSequence;
    Request purge = AsyncRequest::Send(fdo_, {IRP_MJ_DEVICE_CONTROL, 0, IOCTL_SERIAL_PURGE});
    EXPECT_EQ(purge->SendStatus(), STATUS_PENDING);
    EXPECT_FALSE(purge->Done());
    // The purge waits behind the held request, already marked.
    YkPortView view = View();
    EXPECT_EQ(view.QueueLength, 1u);
    EXPECT_EQ(view.PurgeSequence, before + 1);
    bus_->Release();
    ASSERT_TRUE(holder->Wait());
    ASSERT_TRUE(purge->Wait());
}

TEST_F(MainDispatch, PowerWhileRemovalPendingIsRefused)
{
    Plug(true);
    ASSERT_EQ(ykt::SendPnp(fdo_, IRP_MN_SURPRISE_REMOVAL).Status, STATUS_SUCCESS);
    uint64_t startNext = yk::io::StartNextPowerIrpCount();
    int powerAtPdo = bus_->MajorCount(pdo_, IRP_MJ_POWER);
    Request power = AsyncRequest::Send(fdo_, kPower);
    ASSERT_TRUE(power->Wait());
    EXPECT_EQ(power->Status(), STATUS_DELETE_PENDING);
    EXPECT_EQ(yk::io::StartNextPowerIrpCount(), startNext + 1);
    EXPECT_EQ(bus_->MajorCount(pdo_, IRP_MJ_POWER), powerAtPdo);
}

TEST_F(MainDispatch, PowerForAPortNotStartedGoesStraightDown)
{
    Plug(false);
    Request power = AsyncRequest::Send(fdo_, kPower);
    ASSERT_TRUE(power->Wait());
    EXPECT_EQ(power->Status(), STATUS_SUCCESS);
    EXPECT_EQ(bus_->MajorCount(pdo_, IRP_MJ_POWER), 1);
    YkPortView view = View();
    EXPECT_EQ(view.DispatchEntriesAllocated, 0);  // never queued
    EXPECT_EQ(view.Outstanding[0], 0);
}

// A CREATE sent to the port device object of a started port travels through
// the top of the FDO stack and comes back through the FDO; on a port that is
// not started it is taken on the port directly.
// An FDO whose device was surprise-removed, and whose port was bound to a
// new device since, passes power requests down its own stack: never down
// the new device's.
TEST_F(MainDispatch, PowerForAnFdoThePortWasTakenFromStaysOnItsStack)
{
    Plug(true);
    PDEVICE_OBJECT oldPdo = pdo_;
    PDEVICE_OBJECT oldFdo = fdo_;
    ASSERT_EQ(ykt::SendPnp(oldFdo, IRP_MN_SURPRISE_REMOVAL).Status, STATUS_SUCCESS);
    PDEVICE_OBJECT newPdo = bus_->AddPdo(PdoSetup{});
    ASSERT_EQ(driver_.AddDevice(newPdo), STATUS_SUCCESS);
    ASSERT_EQ(ykt::SendPnp(ykt::StackTop(newPdo), IRP_MN_START_DEVICE).Status, STATUS_SUCCESS);
    ASSERT_EQ(View().Fdo, ykt::StackTop(newPdo)) << "the port was bound again";

    int oldBefore = bus_->MajorCount(oldPdo, IRP_MJ_POWER);
    int newBefore = bus_->MajorCount(newPdo, IRP_MJ_POWER);
    Request power = AsyncRequest::Send(oldFdo, kPower);
    ASSERT_TRUE(power->Wait());
    EXPECT_EQ(power->Completions(), 1);
    EXPECT_EQ(bus_->MajorCount(oldPdo, IRP_MJ_POWER), oldBefore + 1);
    EXPECT_EQ(bus_->MajorCount(newPdo, IRP_MJ_POWER), newBefore);

    ASSERT_EQ(ykt::SendPnp(oldFdo, IRP_MN_REMOVE_DEVICE).Status, STATUS_SUCCESS);
    pdo_ = newPdo;
}

TEST_F(MainDispatch, CreateTravelsThroughTheFdoStack)
{
    Plug(true);
    filter_ = bus_->AttachFilter(fdo_);
    ASSERT_NE(filter_, nullptr);
    yk::platform::ClearDebugLog();
    Request open = AsyncRequest::Send(portDO_, {IRP_MJ_CREATE});
    ASSERT_TRUE(open->Wait());
    EXPECT_EQ(open->Completions(), 1);
    EXPECT_EQ(bus_->FilterCount(filter_, IRP_MJ_CREATE), 1);
    auto lines = ykt::LinesWith("IRP_MJ_CREATE");
    ASSERT_EQ(lines.size(), 1u);
    char prefix[96];
    std::snprintf(prefix, sizeof(prefix), "<COM5 0X%016llX::0x%016llX:IRQL-0:", (unsigned long long)(uintptr_t)fdo_,
                  (unsigned long long)(uintptr_t)portDO_);
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    // The open succeeded: close the port again.
    Request close = AsyncRequest::Send(portDO_, {IRP_MJ_CLOSE});
    ASSERT_TRUE(close->Wait());
}

TEST_F(MainDispatch, CreateOnAPortNotStartedIsTakenDirectly)
{
    Plug(false);
    yk::platform::ClearDebugLog();
    Request open = AsyncRequest::Send(portDO_, {IRP_MJ_CREATE});
    ASSERT_TRUE(open->Wait());
    auto lines = ykt::LinesWith("IRP_MJ_CREATE");
    ASSERT_EQ(lines.size(), 1u);
    char prefix[96];
    std::snprintf(prefix, sizeof(prefix), "<COM5 0X%016llX::0x%016llX:", (unsigned long long)(uintptr_t)portDO_,
                  (unsigned long long)(uintptr_t)portDO_);
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    // The open succeeded: close the port again.
    Request close = AsyncRequest::Send(portDO_, {IRP_MJ_CLOSE});
    ASSERT_TRUE(close->Wait());
}

// A request for a device object that belongs to no port fails at once; it is
// traced, naming the driver, only at debug level 4 and above.
TEST(NoPort, RequestFailsAndIsTracedAtLevelFour)
{
    Driver driver;
    ASSERT_EQ(driver.Load("modem3g"), STATUS_SUCCESS);
    PDEVICE_OBJECT stray = nullptr;
    ASSERT_EQ(IoCreateDevice(driver.Object(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &stray), STATUS_SUCCESS);
    stray->Flags &= ~DO_DEVICE_INITIALIZING;

    yk::platform::ClearDebugLog();
    Request r = AsyncRequest::Send(stray, {IRP_MJ_CREATE});
    ASSERT_TRUE(r->Wait());
    EXPECT_EQ(r->Status(), STATUS_DELETE_PENDING);
    auto lines = ykt::LinesWith("IRP_MJ_CREATE");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("<modem3g 0X", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("::0x0000000000000000:IRQL-0:"), std::string::npos) << lines[0];

    // An add-device loads debug level 3: no more such lines.
    {
        FakeBus bus;
        PDEVICE_OBJECT pdo = bus.AddPdo(PdoSetup{});
        yk::platform::SetDword(bus.DriverKey(pdo), "YKDriverDebugMask", 0x13);
        ASSERT_EQ(driver.AddDevice(pdo), STATUS_SUCCESS);
        yk::platform::ClearDebugLog();
        Request quiet = AsyncRequest::Send(stray, {IRP_MJ_CLOSE});
        ASSERT_TRUE(quiet->Wait());
        EXPECT_EQ(quiet->Status(), STATUS_DELETE_PENDING);
        EXPECT_EQ(ykt::LinesWith("IRP_MJ_CLOSE").size(), 0u);
        ykt::Unplug(pdo, false);
    }
    IoDeleteDevice(stray);
    driver.Unload();
}

}  // namespace
