// A device leaving the bus: in the middle of a transfer, or pulled out.

#include <atomic>

#include "yk/threads.hpp"

#include "scripted_fixture.hpp"

namespace yk::usbbus::test {
namespace {

using Response = sim::ScriptedModel::Response;

// Takes devices off the bus in different ways and checks what happens to pending requests, later
// requests and the PDOs themselves. A disconnect or unplug fails outstanding requests and leaves
// the PDOs in place until RemoveGone removes them, whereas removing the PDO of a present device
// cancels its requests and keeps the PDO. The removal hook reports a departure to whoever
// registered it. Hooks here capture locals by reference, so they must be replaced before those
// locals go out of scope.
TEST_F(ScriptedOnBus, DisconnectInTheMiddleOfATransferFailsPendingAndNewRequests)
{
    std::atomic<int> hookCalls{0};
    std::vector<PDEVICE_OBJECT> hookPdos;
    KEVENT hooked;
    KeInitializeEvent(&hooked, NotificationEvent, FALSE);
    // hookPdos is a plain vector. It is filled before the event is set and read only after the
    // wait on that event, which keeps the two threads apart.
    SetRemovalHook([&](DeviceId id, const std::vector<PDEVICE_OBJECT> &pdos) {
        EXPECT_EQ(id, plugged.id);
        hookPdos = pdos;
        ++hookCalls;
        KeSetEvent(&hooked, IO_NO_INCREMENT, FALSE);
    });

    UCHAR notification[16];
    Request interrupt(pdo);
    // No data is queued for this pipe, so the request is a bystander that only the disconnect can
    // finish.
    Urb n = BulkRequest(notify, notification, 16, USBD_SHORT_TRANSFER_OK);
    ASSERT_EQ(interrupt.SendUrb(n.get()), STATUS_PENDING);

    // The device hands over 40 bytes and then vanishes within the same transfer, so the read must
    // report both the failure and the partial count.
    Model().QueueTransfer(0x82, Response::Disconnect(sim::Bytes(40, 7)));
    UCHAR buffer[512];
    Request read(pdo);
    Urb r = BulkRequest(in, buffer, sizeof buffer, kReadFlags);
    read.SendUrb(r.get());
    EXPECT_EQ(read.Wait(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(r->UrbBulkOrInterruptTransfer.TransferBufferLength, 40u) << "bytes moved before the disconnect";
    EXPECT_EQ(interrupt.Wait(), STATUS_DEVICE_NOT_CONNECTED);

    // The URB status is the same for every kind of request, but the NTSTATUS differs: transfers
    // and class requests give STATUS_DEVICE_NOT_CONNECTED, pipe resets and aborts give
    // STATUS_NO_SUCH_DEVICE.
    struct Case {
        const char *name;
        Urb urb;
        NTSTATUS status;
    } cases[] = {
        {"read", BulkRequest(in, buffer, 64, kReadFlags), STATUS_DEVICE_NOT_CONNECTED},
        {"class request", ClassRequest(URB_FUNCTION_CLASS_INTERFACE, false, 0x22, 1, 0, nullptr, 0),
         STATUS_DEVICE_NOT_CONNECTED},
        {"pipe reset", PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE, notify), STATUS_NO_SUCH_DEVICE},
        {"abort", PipeRequest(URB_FUNCTION_ABORT_PIPE, out), STATUS_NO_SUCH_DEVICE},
    };
    for (auto &c : cases) {
        EXPECT_EQ(RunUrb(pdo, c.urb.get()), c.status) << c.name;
        EXPECT_EQ(c.urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE) << c.name;
    }
    UCHAR data[100] = {};
    Urb write = BulkRequest(out, data, sizeof data, 0);
    EXPECT_EQ(RunUrb(pdo, write.get()), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(write->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u) << "a write to a gone device moved nothing";

    KeWaitForSingleObject(&hooked, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(hookCalls.load(), 1);
    EXPECT_EQ(hookPdos, std::vector<PDEVICE_OBJECT>{pdo});
    SetRemovalHook(nullptr);

    // The Plug and Play manager removes the PDO; it goes for good.
    RemoveGone(pdo);
    EXPECT_TRUE(io::IsDeleted(pdo));
    EXPECT_EQ(FunctionOf(pdo), nullptr);
    // With its only PDO already removed, the device has nothing left to hand back.
    EXPECT_TRUE(Unplug(plugged.id).empty());
}

// Whoever set the removal hook may be gone once it sets another: a call of
// the old hook still running is waited for.
TEST_F(ScriptedOnBus, ReplacingTheRemovalHookWaitsForItsCallsUnderWay)
{
    // The two events form a handshake: entered tells the test that the hook is running, and
    // release keeps it there until the test lets go.
    KEVENT entered, release;
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    std::atomic<bool> hookReturned{false};
    SetRemovalHook([&](DeviceId, const std::vector<PDEVICE_OBJECT> &) {
        KeSetEvent(&entered, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        hookReturned = true;
    });
    // This call has to return while the hook is still blocked, since the same thread sets release
    // further down.
    Model().Disconnect();
    KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, nullptr);
    std::atomic<bool> replaced{false};
    // Replacing the hook blocks until the running call returns, so it needs its own thread. On the
    // test thread, the KeSetEvent that frees the hook would never be reached.
    platform::HostThread replacer([&] {
        SetRemovalHook(nullptr);
        replaced = true;
        EXPECT_TRUE(hookReturned.load()) << "replaced while the old hook still ran";
    });
    // Gives the replacer time to get through too early. A slow replacer can only hide an error
    // here, not make a correct run fail.
    platform::Sleep(50);
    EXPECT_FALSE(replaced.load()) << "the call under way is waited for";
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    // The join comes before the checks and keeps the captured flags alive for as long as the
    // thread uses them.
    replacer.Join();
    EXPECT_TRUE(replaced.load());
    RemoveGone(pdo);
    EXPECT_TRUE(io::IsDeleted(pdo));
}

TEST_F(ScriptedOnBus, RemovalEndsWhatTheClientLeftAndKeepsAPresentDevice)
{
    // The device never answers this read, so only the removal can end it.
    Model().QueueTransfer(0x82, Response::NeverComplete());
    UCHAR buffer[64];
    Request read(pdo);
    Urb r = BulkRequest(in, buffer, 64, kReadFlags);
    ASSERT_EQ(read.SendUrb(r.get()), STATUS_PENDING);
    EXPECT_EQ(SendPnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    // Done is checked before Wait, because Wait would block and so hide a completion that came
    // after the removal returned.
    EXPECT_TRUE(read.Done()) << "removal waits for the requests it ended";
    EXPECT_EQ(read.Wait(), STATUS_CANCELLED);
    EXPECT_FALSE(io::IsDeleted(pdo)) << "the device is still on the bus";
    Urb after = BulkRequest(in, buffer, 64, kReadFlags);
    EXPECT_EQ(RunUrb(pdo, after.get()), STATUS_NO_SUCH_DEVICE);

    // Started again, it works again.
    EXPECT_EQ(SendPnp(pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    // The device never left the bus, so the same PDO pointer can be started and configured again.
    Selected again = SelectAllInterfaces(pdo);
    EXPECT_EQ(again.status, STATUS_SUCCESS);
}

TEST(UsbBusUnplug, PulledDeviceFailsItsRequestsAndItsPdosGoAtRemoval)
{
    // This test has no fixture, so it plugs the modem, removes its PDOs and releases the driver
    // itself.
    PluggedDevice modem = Plug(sim::MakeBuiltinModem());
    ASSERT_EQ(modem.functions.size(), 3u);
    Selected s = SelectAllInterfaces(modem.functions[1].pdo);
    UCHAR buffer[64];
    Request read(modem.functions[1].pdo);
    Urb r = BulkRequest(PipeFor(s, 0x83), buffer, 64, kReadFlags);
    ASSERT_EQ(read.SendUrb(r.get()), STATUS_PENDING);

    std::vector<PDEVICE_OBJECT> pdos = Unplug(modem.id);
    // All three functions go together, although only one of them had a request pending.
    EXPECT_EQ(pdos.size(), 3u);
    EXPECT_EQ(read.Wait(), STATUS_DEVICE_NOT_CONNECTED);
    // The device record outlives the unplug and disappears only after its PDOs have been removed,
    // as the null result after the loop shows.
    EXPECT_NE(GetDevice(modem.id), nullptr);
    for (PDEVICE_OBJECT pdo : pdos) {
        RemoveGone(pdo);
        EXPECT_TRUE(io::IsDeleted(pdo));
    }
    EXPECT_EQ(GetDevice(modem.id), nullptr);
    EXPECT_TRUE(ReleaseDriver());
}

}  // namespace
}  // namespace yk::usbbus::test
